// EngineClient: the page's only way to the engine, one method per route.
// It keeps no state beyond the connection: no cache, no retry, no time-out;
// callers own their timers. Every failure is an EngineError.
import { accessToken, type EngineConnection, engineFetch, engineHeaders, type EngineHttp, type Reply } from "./engine_http";
import { EngineError, readJsonBody, replyError, unreachable } from "./errors";
import { readEventStream } from "./event_stream";
import { chatCompletion, type ChatRequest, dictation, type DictationRequest, type DictationResult } from "./streams";
import { type ReportRequest, sendReport } from "./report";
import { enhancePrompt, type ImproveRequest } from "./prompt_improve";

export type { EngineConnection, Reply } from "./engine_http";
export { EngineError } from "./errors";
export { readEventStream } from "./event_stream";
export type { ChatRequest, DictationRequest, DictationResult } from "./streams";
export type { ReportRequest } from "./report";

export interface EngineEvent {
  kind: string;
  data: unknown;
  at?: number;
}

export interface GpuLease {
  id: string;
  beat(): Promise<Reply>;
  release(): Promise<Reply>;
}

export interface SpeechResult {
  audio: Blob;
  credits: number | null;
}

type Body = Record<string, unknown>;
type Filters = Record<string, unknown>;

// One path segment. Every parameter is encoded, also those the engine
// takes raw, and "." or ".." would be resolved away by the URL parser
// (also in their %2E forms), so they are refused here: an id never
// reaches another route.
export function segment(value: unknown): string {
  const text = String(value);
  if (text === "." || text === "..") throw new EngineError(400, "invalid_id", `"${text}" is not a valid id.`);
  return encodeURIComponent(text);
}

// A query from the filters that pass `keep`, values written as text; "" when none remain.
function query(filters: Filters, keep: (value: unknown) => boolean): string {
  const parts = Object.entries(filters)
    .filter(([, value]) => keep(value))
    .map(([name, value]) => `${encodeURIComponent(name)}=${encodeURIComponent(String(value))}`);
  return parts.length ? `?${parts.join("&")}` : "";
}

const given = (value: unknown) => value !== undefined && value !== null;

export class EngineClient implements EngineHttp {
  readonly conn: EngineConnection;

  constructor(connection: EngineConnection) {
    this.conn = connection;
  }

  get app(): string {
    return this.conn.app;
  }

  headers(extra?: Record<string, string>): Record<string, string> {
    return engineHeaders(this.conn, extra);
  }

  call<T = Reply>(method: string, path: string, body?: unknown, signal?: AbortSignal): Promise<T> {
    return engineFetch<T>(this, method, path, body, signal);
  }

  // Raw requests of the binary helpers: the platform's failure passes unchanged.
  private send(method: string, path: string, init: RequestInit = {}): Promise<Response> {
    return fetch(this.conn.baseUrl + path, { ...init, method, headers: this.headers(init.headers as Record<string, string>) });
  }

  private async binaryError(reply: Response): Promise<EngineError> {
    return replyError(reply.status, await readJsonBody(reply), `HTTP ${reply.status}`, false);
  }

  // The engine's event stream until it ends or fails (then onEnd) or the
  // answered stop function is called (then nothing more is reported).
  events(onEvent: (event: EngineEvent) => void, onEnd?: (error?: unknown) => void): () => void {
    const controller = new AbortController();
    let stopped = false;
    const run = async () => {
      const reply = await fetch(this.conn.baseUrl + "/engine/v1/events", { headers: this.headers(), signal: controller.signal });
      if (!reply.ok || !reply.body) {
        // only frees the reply; the failure is the status thrown next
        void reply.body?.cancel().catch(() => {});
        throw new EngineError(reply.status, "events_failed", `HTTP ${reply.status}`);
      }
      await readEventStream(reply.body, (kind, data) => {
        if (stopped) return;
        onEvent(kind === "hello" ? { kind: "hello", data } : (data as EngineEvent));
      });
    };
    run().then(
      () => stopped || onEnd?.(),
      (error: unknown) => stopped || onEnd?.(error),
    );
    return () => {
      stopped = true;
      controller.abort();
    };
  }

  // Status and engine
  status = () => this.call("GET", "/engine/v1/status");
  clients = () => this.call("GET", "/engine/v1/clients");
  revokeClient = async (app: string) => this.call("DELETE", `/engine/v1/clients/${segment(app)}`);
  shutdown = () => this.call("POST", "/engine/v1/shutdown");

  // Account
  account = () => this.call("GET", "/engine/v1/account");
  signIn = (options?: { stepUp?: boolean }) =>
    this.call("POST", "/engine/v1/account/sign-in", options?.stepUp === true ? { stepUp: true } : undefined);
  signOut = () => this.call("POST", "/engine/v1/account/sign-out");
  refreshAccount = () => this.call("POST", "/engine/v1/account/refresh");
  accessToken = () => accessToken(this);

  // Models, runtime, hardware and GPU
  hardware = () => this.call("GET", "/engine/v1/hardware");
  installRuntime = () => this.call("POST", "/engine/v1/runtime/install");
  models = () => this.call("GET", "/engine/v1/models");
  pull = (name: string) => this.call("POST", "/engine/v1/models/pull", { name });
  pausePull = async (name: string) => this.call("POST", `/engine/v1/models/${segment(name)}/pause`);
  deleteModel = async (name: string) => this.call("DELETE", `/engine/v1/models/${segment(name)}`);
  unloadModel = async (name: string) => this.call("POST", `/engine/v1/models/${segment(name)}/unload`);
  gpu = () => this.call("GET", "/engine/v1/gpu");
  catalog = () => this.call("GET", "/engine/v1/catalog");
  refreshCatalog = () => this.call("POST", "/engine/v1/catalog/refresh");

  // An engine without the GPU route frees the runtime's models instead.
  freeGpu = async (): Promise<Reply> => {
    try {
      return await this.call("POST", "/engine/v1/gpu/free");
    } catch (error) {
      if (!(error instanceof EngineError) || error.status !== 404) throw error;
    }
    const reply = await this.call("POST", "/engine/v1/runtime/unload");
    return { freed: reply.unloaded };
  };

  // Keeping the lease alive with beat() is the holder's duty.
  lease = async (kind: string, options: { priority?: unknown; label?: string; signal?: AbortSignal } = {}): Promise<GpuLease> => {
    const { priority, label, signal } = options;
    const reply = await this.call("POST", "/engine/v1/gpu/lease", { kind, priority, label }, signal);
    const id = String(reply.id);
    return {
      id,
      beat: async () => this.call("POST", `/engine/v1/gpu/lease/${segment(id)}/beat`),
      release: async () => this.call("DELETE", `/engine/v1/gpu/lease/${segment(id)}`),
    };
  };

  // Storage and packs
  storage = () => this.call("GET", "/engine/v1/storage");
  moveStorage = (root: string | null) => this.call("POST", "/engine/v1/storage/move", { root });
  packs = {
    list: () => this.call("GET", "/engine/v1/packs"),
    install: async (id: string, options: Body = {}) => this.call("POST", `/engine/v1/packs/${segment(id)}/install`, options),
    resume: async (id: string) => this.call("POST", `/engine/v1/packs/${segment(id)}/resume`),
    pause: async (id: string) => this.call("POST", `/engine/v1/packs/${segment(id)}/pause`),
    remove: async (id: string) => this.call("DELETE", `/engine/v1/packs/${segment(id)}`),
    legacy: () => this.call("GET", "/engine/v1/packs/legacy"),
    removeLegacy: () => this.call("POST", "/engine/v1/packs/legacy/remove"),
  };

  // Model choice, endpoints and hosted models
  llm = {
    status: () => this.call("GET", "/engine/v1/llm"),
    setActive: (model: string) => this.call("POST", "/engine/v1/llm/active", { model }),
    settings: (body: Body) => this.call("POST", "/engine/v1/llm/settings", body),
    setSource: (source: string) => this.call("POST", "/engine/v1/llm/source", { source }),
    setCustom: (body: Body) => this.call("POST", "/engine/v1/llm/custom", body),
    setInAccount: async (id: string, on: boolean) => this.call("POST", `/engine/v1/llm/custom/${segment(id)}/account`, { on }),
    useCustom: async (id: string) => this.call("POST", `/engine/v1/llm/custom/${segment(id)}/use`),
    removeCustom: async (id: string) => this.call("DELETE", `/engine/v1/llm/custom/${segment(id)}`),
    clearCustom: () => this.call("DELETE", "/engine/v1/llm/custom"),
    choices: () => this.call("GET", "/engine/v1/llm/choices"),
    sessions: () => this.call("GET", "/engine/v1/llm/sessions"),
    setAppDefault: (body: Body) => this.call("POST", "/engine/v1/llm/app-default", body),
    expert: () => this.call("GET", "/engine/v1/llm/expert"),
    setExpert: (body: Body) => this.call("PUT", "/engine/v1/llm/expert", body),
    customModels: (body: Body) => this.call("POST", "/engine/v1/llm/custom/models", body),
    access: () => this.call("GET", "/engine/v1/custom-endpoint/access"),
    requestAccess: (body: Body) => this.call("POST", "/engine/v1/custom-endpoint/access", body),
  };
  hosted = {
    // true: go on with credits, false: wait, null: ask ("Ask me").
    setUsePurchased: (on: boolean | null) => this.call("PUT", "/engine/v1/hosted/usage", { usePurchased: on }),
  };
  usage = {
    get: () => this.call("GET", "/engine/v1/usage"),
    clear: () => this.call("DELETE", "/engine/v1/usage"),
    prices: () => this.call("GET", "/engine/v1/prices"),
  };

  chat = (request: ChatRequest): Promise<string> => chatCompletion(this, request);
  // A request rewritten (or a dictation cleaned up) through chat.
  enhancePrompt = (request: ImproveRequest): Promise<string> => enhancePrompt(this, request);

  // Memory
  memory = {
    remember: (body: Body) => this.call("POST", "/engine/v1/memory/remember", body),
    recall: (body: Body) => this.call("POST", "/engine/v1/memory/recall", body),
    list: (filters: Filters = {}) =>
      this.call("GET", `/engine/v1/memory/items${query(filters, (v) => given(v) && v !== "" && v !== false)}`),
    projects: () => this.call("GET", "/engine/v1/memory/projects"),
    update: async (id: string, body: Body) => this.call("PUT", `/engine/v1/memory/items/${segment(id)}`, body),
    remove: async (id: string) => this.call("DELETE", `/engine/v1/memory/items/${segment(id)}`),
    settings: () => this.call("GET", "/engine/v1/memory/settings"),
    setSettings: (body: Body) => this.call("PUT", "/engine/v1/memory/settings", body),
    importPreview: (body: Body) => this.call("POST", "/engine/v1/memory/import/preview", body),
    import: (body: Body) => this.call("POST", "/engine/v1/memory/import", body),
    imports: () => this.call("GET", "/engine/v1/memory/imports"),
    undoImport: async (id: string) => this.call("DELETE", `/engine/v1/memory/imports/${segment(id)}`),
    export: () => this.call("GET", "/engine/v1/memory/export"),
  };

  // MCP servers
  mcp = {
    list: () => this.call("GET", "/engine/v1/mcp/servers"),
    peek: () => this.call("GET", "/engine/v1/mcp/servers?peek=1"),
    tools: () => this.call("GET", "/engine/v1/mcp/tools"),
    save: (name: string, config: unknown, originalName?: string) =>
      this.call("POST", "/engine/v1/mcp/servers", { name, config, originalName }),
    remove: async (name: string) => this.call("DELETE", `/engine/v1/mcp/servers/${segment(name)}`),
    setEnabled: async (name: string, enabled: boolean) =>
      this.call("POST", `/engine/v1/mcp/servers/${segment(name)}/enabled`, { enabled }),
    restart: async (name: string) => this.call("POST", `/engine/v1/mcp/servers/${segment(name)}/restart`),
    reload: () => this.call("POST", "/engine/v1/mcp/reload"),
    logs: async (name: string) => this.call("GET", `/engine/v1/mcp/servers/${segment(name)}/logs`),
    clearLogs: async (name: string) => this.call("DELETE", `/engine/v1/mcp/servers/${segment(name)}/logs`),
    import: (json: unknown) => this.call("POST", "/engine/v1/mcp/import", { json }),
    call: (server: string, tool: string, args: unknown) => this.call("POST", "/engine/v1/mcp/call", { server, tool, arguments: args }),
  };

  // Automation, vault and Telegram link
  darovo = {
    status: () => this.call("GET", "/engine/v1/darovo"),
    bots: () => this.call("GET", "/engine/v1/darovo/bots"),
    bot: async (id: string) => this.call("GET", `/engine/v1/darovo/bots/${segment(id)}`),
    save: async (plan: Body) => this.call("PUT", `/engine/v1/darovo/bots/${segment(plan.id)}`, plan),
    remove: async (id: string) => this.call("DELETE", `/engine/v1/darovo/bots/${segment(id)}`),
    validate: (plan: Body) => this.call("POST", "/engine/v1/darovo/validate", plan),
    versions: async (id: string) => this.call("GET", `/engine/v1/darovo/bots/${segment(id)}/versions`),
    version: async (id: string, version: string | number) =>
      this.call("GET", `/engine/v1/darovo/bots/${segment(id)}/versions/${segment(version)}`),
    launch: async (id: string) => this.call("POST", `/engine/v1/darovo/bots/${segment(id)}/launch`),
    ground: async (id: string) => this.call("POST", `/engine/v1/darovo/bots/${segment(id)}/ground`),
    groundAll: () => this.call("POST", "/engine/v1/darovo/ground-all"),
    knowledge: {
      list: async (id: string) => this.call("GET", `/engine/v1/darovo/bots/${segment(id)}/knowledge`),
      put: async (id: string, name: string, data: unknown, text: unknown) =>
        this.call("PUT", `/engine/v1/darovo/bots/${segment(id)}/knowledge/${segment(name)}`, { data, text }),
      remove: async (id: string, name: string) =>
        this.call("DELETE", `/engine/v1/darovo/bots/${segment(id)}/knowledge/${segment(name)}`),
    },
    image: (body: Body, signal?: AbortSignal) => this.call("POST", "/engine/v1/darovo/image", body, signal),
    fly: async (id: string) => this.call("POST", `/engine/v1/darovo/bots/${segment(id)}/fly`),
    test: async (id: string) => this.call("POST", `/engine/v1/darovo/bots/${segment(id)}/test`),
    flights: ({ bot, limit }: { bot?: string; limit?: number } = {}) =>
      this.call("GET", `/engine/v1/darovo/flights${query({ bot, limit }, (v) => given(v) && v !== 0)}`),
    flight: async (id: string) => this.call("GET", `/engine/v1/darovo/flights/${segment(id)}`),
    answer: async (flight: string, stepId: string, answer: unknown) =>
      this.call("POST", `/engine/v1/darovo/flights/${segment(flight)}/answer`, { stepId, answer }),
    connections: () => this.call("GET", "/engine/v1/darovo/connections"),
    connectTelegram: (token: string) => this.call("PUT", "/engine/v1/darovo/connections/telegram", { token }),
    disconnectTelegram: () => this.call("DELETE", "/engine/v1/darovo/connections/telegram"),
    decideChat: async (chat: string | number, state: string, alias?: string) =>
      this.call("POST", `/engine/v1/darovo/connections/telegram/chats/${segment(chat)}`, alias ? { state, alias } : { state }),
  };
  vault = {
    list: () => this.call("GET", "/engine/v1/vault"),
    set: async (name: string, value: string) => this.call("PUT", `/engine/v1/vault/${segment(name)}`, { value }),
    remove: async (name: string) => this.call("DELETE", `/engine/v1/vault/${segment(name)}`),
  };

  // Teams and agents
  teams = {
    overview: () => this.call("GET", "/engine/v1/teams"),
    mine: (app?: string) => this.call("GET", `/engine/v1/teams/mine${query({ app }, given)}`),
    save: async (id: string, team: Body) => this.call("PUT", `/engine/v1/teams/${segment(id)}`, team),
    remove: async (id: string) => this.call("DELETE", `/engine/v1/teams/${segment(id)}`),
    assign: (teamId: string, app?: string) => this.call("POST", "/engine/v1/teams/assign", { teamId, app }),
    saveAgent: async (agent: Body) => this.call("PUT", `/engine/v1/agents/${segment(agent.id)}`, agent),
    removeAgent: async (id: string) => this.call("DELETE", `/engine/v1/agents/${segment(id)}`),
    importLegacy: (body: Body) => this.call("POST", "/engine/v1/teams/import", body),
  };

  // Library, media, backup and handoffs
  library = {
    list: (filters: Filters = {}) => this.call("GET", `/engine/v1/library${query(filters, (v) => given(v) && v !== "")}`),
    get: async (id: string) => this.call("GET", `/engine/v1/library/${segment(id)}`),
    register: (body: Body) => this.call("POST", "/engine/v1/library", body),
    remove: async (id: string) => this.call("DELETE", `/engine/v1/library/${segment(id)}`),
    sync: () => this.call("GET", "/engine/v1/library/sync"),
    setSync: (enabled: boolean) => this.call("POST", "/engine/v1/library/sync", { enabled }),
    removeFromCloud: (item: string) => this.call("POST", "/engine/v1/library/sync/remove", { item }),
    backUpAgain: (item: string) => this.call("POST", "/engine/v1/library/sync/include", { item }),
    clearCloud: () => this.call("POST", "/engine/v1/library/sync/clear"),
    backupNow: (item?: string) => this.call("POST", "/engine/v1/library/sync/now", given(item) ? { item } : {}),
  };

  // A media path the engine answers, as an address; absent for no path.
  mediaUrl(path: string | null | undefined): string | undefined {
    return path ? this.conn.baseUrl + path : undefined;
  }

  handoffs = {
    targets: (item: string) => this.call("GET", `/engine/v1/handoffs/targets${query({ item }, () => true)}`),
    create: (body: Body) => this.call("POST", "/engine/v1/handoffs", body),
    list: () => this.call("GET", "/engine/v1/handoffs"),
    accept: async (id: string) => this.call("POST", `/engine/v1/handoffs/${segment(id)}/accept`),
    complete: async (id: string, body: Body) => this.call("POST", `/engine/v1/handoffs/${segment(id)}/complete`, body),
    reject: async (id: string, message: string) => this.call("POST", `/engine/v1/handoffs/${segment(id)}/reject`, { message }),
    cancel: async (id: string) => this.call("DELETE", `/engine/v1/handoffs/${segment(id)}`),
  };

  // Creation, brands and creation files
  pallex = {
    status: () => this.call("GET", "/engine/v1/pallex"),
    create: (job: Body) => this.call("POST", "/engine/v1/pallex/jobs", job),
    cancel: async (id: string) => this.call("DELETE", `/engine/v1/pallex/jobs/${segment(id)}`),
    models: () => this.call("GET", "/engine/v1/pallex/models"),
    voices: () => this.call("GET", "/engine/v1/pallex/voices"),
    voiceSample: async (id: string): Promise<Blob> => {
      const reply = await this.send("GET", `/engine/v1/pallex/voices/${segment(id)}/sample`);
      if (!reply.ok) throw await this.binaryError(reply);
      return reply.blob();
    },
    speech: async (body: Body, signal?: AbortSignal): Promise<SpeechResult> => {
      let reply: Response;
      try {
        reply = await this.send("POST", "/engine/v1/pallex/speech", {
          headers: { "content-type": "application/json" },
          body: JSON.stringify(body),
          signal,
        });
      } catch (failure) {
        throw unreachable(failure);
      }
      if (!reply.ok) throw replyError(reply.status, await readJsonBody(reply), `HTTP ${reply.status}`, true);
      const header = reply.headers.get("x-tessivar-credits");
      const credits = header === null || header.trim() === "" ? NaN : Number(header);
      const bytes = await reply.arrayBuffer();
      return { audio: new Blob([bytes], { type: "audio/mpeg" }), credits: Number.isFinite(credits) ? credits : null };
    },
    agentImageQuote: async (quality = "fast") =>
      this.call("GET", `/engine/v1/pallex/agent-image${query({ quality }, () => true)}`),
    agentImage: (body: Body, signal?: AbortSignal) => this.call("POST", "/engine/v1/pallex/agent-image", body, signal),
    quota: async (kind: string): Promise<never> => {
      throw new Error(`No daily ${kind} quota any more.`);
    },
  };
  creations = {
    list: async (collection: string) => this.call("GET", `/engine/v1/creations/${segment(collection)}`),
    get: async (collection: string, id: string) => this.call("GET", `/engine/v1/creations/${segment(collection)}/${segment(id)}`),
    save: async (collection: string, record: Body) =>
      this.call("PUT", `/engine/v1/creations/${segment(collection)}/${segment(record.id)}`, record),
    getFile: async (collection: string, id: string, file: string): Promise<ArrayBuffer> => {
      const reply = await this.send("GET", `/engine/v1/creations/${segment(collection)}/${segment(id)}/${segment(file)}`);
      if (!reply.ok) throw await this.binaryError(reply);
      return reply.arrayBuffer();
    },
    putFile: async (collection: string, id: string, file: string, bytes: BodyInit): Promise<void> => {
      const reply = await this.send("PUT", `/engine/v1/creations/${segment(collection)}/${segment(id)}/${segment(file)}`, {
        headers: { "content-type": "application/octet-stream" },
        body: bytes,
      });
      if (!reply.ok) throw await this.binaryError(reply);
      // only frees the reply: the upload has been answered
      void reply.body?.cancel().catch(() => {});
    },
  };
  brands = {
    list: () => this.call("GET", "/engine/v1/brands"),
    get: async (id: string) => this.call("GET", `/engine/v1/brands/${segment(id)}`),
    save: async (brand: Body) => this.call("PUT", `/engine/v1/brands/${segment(brand.id)}`, brand),
    fetchImage: (url: string) => this.call("POST", "/engine/v1/brands/fetch", { url }),
    putAsset: async (id: string, asset: string, dataUrl: string) =>
      this.call("PUT", `/engine/v1/brands/${segment(id)}/assets/${segment(asset)}`, { dataUrl }),
    deleteAsset: async (id: string, asset: string) => this.call("DELETE", `/engine/v1/brands/${segment(id)}/assets/${segment(asset)}`),
    asset: async (id: string, asset: string): Promise<Blob> => {
      const reply = await this.send("GET", `/engine/v1/brands/${segment(id)}/assets/${segment(asset)}`);
      if (!reply.ok) {
        // only frees the reply; the failure is thrown next
        void reply.body?.cancel().catch(() => {});
        throw new EngineError(reply.status, "not_found", "Asset not found.");
      }
      return reply.blob();
    },
  };

  // Gateway and phone link
  gateway = {
    status: () => this.call("GET", "/engine/v1/gateway"),
    setEnabled: (enabled: boolean) => this.call("POST", "/engine/v1/gateway/enabled", { enabled }),
    sync: () => this.call("POST", "/engine/v1/gateway/sync"),
    decide: async (id: string, allow: boolean) => this.call("POST", `/engine/v1/gateway/requests/${segment(id)}`, { allow }),
    revoke: async (clientId: string) => this.call("DELETE", `/engine/v1/gateway/grants/${segment(clientId)}`),
  };
  phone = {
    status: () => this.call("GET", "/engine/v1/phone"),
    setEnabled: (enabled: boolean) => this.call("POST", "/engine/v1/phone/enabled", { enabled }),
    decide: async (id: string, allow: boolean) => this.call("POST", `/engine/v1/phone/requests/${segment(id)}`, { allow }),
    forget: async (id: string) => this.call("DELETE", `/engine/v1/phone/devices/${segment(id)}`),
  };

  // Dictation: cancelling is aborting the signal given to dictate.
  dictate = (request: DictationRequest): Promise<DictationResult> => dictation(this, request);
  stopDictation = () => this.call("POST", "/engine/v1/dictation/stop");

  // Preferences, web access, analytics and help
  setup = {
    state: () => this.call("GET", "/engine/v1/setup"),
    done: (path: string) => this.call("POST", "/engine/v1/setup/done", { path }),
  };
  notifications = {
    get: () => this.call("GET", "/engine/v1/notifications"),
    set: (prefs: Body) => this.call("PUT", "/engine/v1/notifications", prefs),
  };
  appearance = {
    get: () => this.call("GET", "/engine/v1/appearance"),
    set: (prefs: Body) => this.call("PUT", "/engine/v1/appearance", prefs),
  };
  web = {
    fetch: (url: string) => this.call("POST", "/engine/v1/web/fetch", { url }),
    settings: () => this.call("GET", "/engine/v1/web/settings"),
    setSettings: (body: Body) => this.call("PUT", "/engine/v1/web/settings", body),
  };
  analytics = {
    state: () => this.call("GET", "/engine/v1/analytics"),
    setConsent: (granted: boolean, source: string) => this.call("POST", "/engine/v1/analytics/consent", { granted, source }),
    // Never fails: an event the engine cannot take is simply not queued.
    track: async (event: { event: string; props?: Body }, appVersion?: string): Promise<Reply> => {
      try {
        return await this.call("POST", "/engine/v1/analytics/events", { event: event.event, props: event.props, appVersion });
      } catch {
        // usage events never fail their caller
        return { queued: false };
      }
    },
    preview: () => this.call("GET", "/engine/v1/analytics/preview"),
  };
  help = {
    ask: (body: Body, signal?: AbortSignal) => this.call("POST", "/engine/v1/help/ask", body, signal),
    quota: () => this.call("GET", "/engine/v1/help/quota"),
  };

  // An answer report, to the maker's backend rather than the engine.
  report = (request: ReportRequest): Promise<Reply> => sendReport(this, request);
}
