// The page's one connection to the engine: asks the hub where it is, reads
// the first status, GPU and account, keeps one event stream open and turns
// its events into shared state and change counters, polls the status,
// retries with a fixed back-off and sleeps while the window is hidden.
// EngineProvider holds one of these for the page's life.
import { exchangeAppearance } from "@/lib/engine_appearance";
import { appInstalled, engineConnection, onInstallProgress, onWindowVisibility, setEngineStopped, showWindow } from "@/lib/bridge";
import type { InstallProgress } from "@/lib/hub_records";
import { readText, storageKeys } from "@/ui/storage";
import { storeAppearance } from "@/lib/appearance";
import { familyAppId, setAnalyticsClient, trackEvent } from "@/lib/analytics";
import { EngineClient, type EngineConnection, type EngineEvent, type Reply } from "@/lib/engine_client";
import { type CounterName, type EngineActions, type EngineState, initialEngineState } from "@/lib/engine_state";
import { type Clock, systemClock } from "@/ui/clock";
import { failureMessage, isRecord } from "@/lib/errors";
import { loadNotificationPrefs, setNotificationPrefs } from "@/lib/notifications";

export const stoppedText = "ENGINE_STOPPED";
// Back-off, in ms: while failing, once failing for good, after a user stop,
// and after the event stream ended.
export const retryDelays = { failing: 1_500, error: 8_000, stopped: 10_000, streamEnded: 1_200 } as const;
export const failuresBeforeError = 5;
export const statusPollMs = 5_000;
export const gatewayActivityMs = 8_000;

// Events that only raise counters.
const counterEvents: Record<string, CounterName> = {
  "model.deleted": "modelsVersion",
  "model.unloaded": "modelsVersion",
  "mcp.changed": "mcpVersion",
  "pack.removed": "packsVersion",
  "gateway.changed": "gatewayVersion",
  "gateway.consent": "gatewayVersion",
  "gateway.refused": "gatewayVersion",
  "phone.changed": "phoneVersion",
  "phone.consent": "phoneVersion",
  "usage.changed": "usageVersion",
  "memory.changed": "memoryVersion",
  "memory.settings": "memoryVersion",
  "catalog.changed": "catalogVersion",
  "llm.session": "sessionsVersion",
  "llm.expert": "sessionsVersion",
  "library.changed": "libraryVersion",
  "teams.changed": "teamsVersion",
};

const record = (value: unknown): Reply => (isRecord(value) ? value : {});

// The map without `key`.
function without(map: Record<string, Reply>, key: string): Record<string, Reply> {
  const { [key]: _gone, ...rest } = map;
  return rest;
}

// A pull entry merged with new data; data without a figure keeps the old one.
function mergePull(old: Reply | undefined, data: Reply): Reply {
  const next = { ...old, ...data };
  for (const figure of ["completed", "total"]) {
    if ((data[figure] === undefined || data[figure] === null) && old?.[figure] !== undefined) next[figure] = old[figure];
  }
  return next;
}

function librarySyncMoved(before: Reply | null, after: Reply): boolean {
  if (!before) return false;
  const kinds = (value: Reply) => (Array.isArray(value.kinds) ? value.kinds.length : 0);
  return (
    before.backedUp !== after.backedUp ||
    before.failed !== after.failed ||
    before.enabled !== after.enabled ||
    kinds(before) !== kinds(after)
  );
}

// One attempt; cancelling it closes what it opened.
class Attempt {
  cancelled = false;
  private readonly cleanups: Array<() => void> = [];

  own(cleanup: () => void): void {
    if (this.cancelled) cleanup();
    else this.cleanups.push(cleanup);
  }

  cancel(): void {
    this.cancelled = true;
    for (const cleanup of this.cleanups.splice(0)) cleanup();
  }
}

export interface ConnectorOptions {
  clock?: Clock;
  makeClient?: (connection: EngineConnection) => EngineClient;
}

export class EngineConnector implements EngineActions {
  private state: EngineState = initialEngineState;
  private readonly listeners = new Set<() => void>();
  private readonly clock: Clock;
  private readonly makeClient: (connection: EngineConnection) => EngineClient;
  private visible = true;
  private attempt: Attempt | null = null;
  private failures = 0;
  private hubOpenedReported = false;
  private signingIn = false;
  private stopGatewayTimer: (() => void) | null = null;
  // The kind ("install" or "update") of each family app install under way.
  private readonly installKinds = new Map<string, { kind: "install" | "update" }>();

  constructor(options: ConnectorOptions = {}) {
    this.clock = options.clock ?? systemClock;
    this.makeClient = options.makeClient ?? ((connection) => new EngineClient(connection));
  }

  // Subscribes to the hub and starts the first attempt; answers the stop.
  start(): () => void {
    const stopVisibility = onWindowVisibility((visible) => this.setVisible(visible));
    const stopInstalls = onInstallProgress((progress) => this.onInstall(progress));
    this.restart();
    return () => {
      stopVisibility();
      stopInstalls();
      this.attempt?.cancel();
      this.attempt = null;
      this.clearGatewayTimer();
    };
  }

  subscribe = (listener: () => void): (() => void) => {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  };

  snapshot = (): EngineState => this.state;

  refreshStatus = async (): Promise<void> => {
    const client = this.state.client;
    if (!client) return;
    this.update({ status: await client.status() });
  };

  reconnect = (): void => this.restart();

  stopEngine = async (): Promise<void> => {
    await setEngineStopped(true);
    // the engine may already be gone; the stopped marker keeps it down
    await this.state.client?.shutdown().catch(() => {});
    this.restart();
  };

  startEngine = async (): Promise<void> => {
    await setEngineStopped(false);
    this.restart();
  };

  setAccount = (account: Reply | null): void => this.update({ account });
  setLlm = (llm: Reply | null): void => this.update({ llm });
  setLibrarySync = (librarySync: Reply | null): void => this.update({ librarySync });
  trackHandoff = (handoff: Reply): void =>
    this.update({ handoffs: { ...this.state.handoffs, [String(handoff.id)]: handoff } });

  private update(patch: Partial<EngineState>): void {
    const changed = (Object.keys(patch) as Array<keyof EngineState>).some((key) => patch[key] !== this.state[key]);
    if (!changed) return;
    this.state = { ...this.state, ...patch };
    for (const listener of [...this.listeners]) listener();
  }

  private bump(...names: CounterName[]): void {
    const patch: Partial<EngineState> = {};
    for (const name of names) patch[name] = this.state[name] + 1;
    this.update(patch);
  }

  // A new attempt replaces the current one; none runs while hidden.
  private restart(): void {
    this.attempt?.cancel();
    this.attempt = null;
    if (!this.visible) return;
    const attempt = new Attempt();
    this.attempt = attempt;
    void this.run(attempt);
  }

  private setVisible(visible: boolean): void {
    if (visible === this.visible) return;
    this.visible = visible;
    if (visible) {
      this.restart();
      return;
    }
    this.attempt?.cancel();
    this.attempt = null;
    // Nothing runs while hidden: the activity clears now rather than later.
    if (this.stopGatewayTimer) this.update({ gatewayActivity: null });
    this.clearGatewayTimer();
    if (this.state.phase !== "error") this.update({ phase: "asleep" });
  }

  private retryAfter(attempt: Attempt, ms: number): void {
    attempt.own(this.clock.after(ms, () => attempt === this.attempt && this.restart()));
  }

  private async run(attempt: Attempt): Promise<void> {
    this.update({ phase: "connecting" });
    let client: EngineClient;
    try {
      client = this.makeClient(await engineConnection());
      if (attempt.cancelled) return;
      this.update({ client });
      const [status, gpu, account] = await Promise.all([client.status(), client.gpu(), client.account()]);
      if (attempt.cancelled) return;
      this.update({ status, gpu: isRecord(gpu.scheduler) ? gpu.scheduler : null, account });
    } catch (failure) {
      if (!attempt.cancelled) this.failed(attempt, failureMessage(failure));
      return;
    }
    this.optionalReads(attempt, client);
    this.failures = 0;
    this.update({ error: null, phase: "ready" });
    setAnalyticsClient(client);
    this.reportHubOpened();
    attempt.own(
      client.events(
        (event) => !attempt.cancelled && this.onEvent(attempt, client, event),
        () => !attempt.cancelled && this.retryAfter(attempt, retryDelays.streamEnded),
      ),
    );
    attempt.own(
      this.clock.every(statusPollMs, () => this.keep(attempt, client.status(), (status) => ({ status }))),
    );
  }

  private failed(attempt: Attempt, text: string): void {
    if (text === stoppedText) {
      this.update({ phase: "stopped", error: null, client: null });
      this.retryAfter(attempt, retryDelays.stopped);
      return;
    }
    this.failures += 1;
    if (this.failures < failuresBeforeError) {
      this.retryAfter(attempt, retryDelays.failing);
      return;
    }
    this.update({ phase: "error", error: text });
    this.retryAfter(attempt, retryDelays.error);
  }

  // Started without waiting; a failure keeps what was there.
  private optionalReads(attempt: Attempt, client: EngineClient): void {
    this.keep(attempt, client.llm.status(), (llm) => ({ llm }));
    this.readDarovo(attempt, client);
    void loadNotificationPrefs(client);
    // the page keeps its own appearance and sends it with the next change
    void exchangeAppearance(client).catch(() => {});
  }

  // A read whose answer is stored unless its attempt is gone; a failure keeps what was there.
  private keep(attempt: Attempt, read: Promise<Reply>, take: (reply: Reply) => Partial<EngineState>): void {
    read.then(
      (reply) => !attempt.cancelled && this.update(take(reply)),
      // optional reads and the poll: the last value stays
      () => {},
    );
  }

  private readDarovo(attempt: Attempt, client: EngineClient): void {
    this.keep(attempt, client.darovo.status(), (reply) => ({ darovo: record(reply.counts) }));
  }

  private reportHubOpened(): void {
    if (this.hubOpenedReported) return;
    this.hubOpenedReported = true;
    const launch = readText(storageKeys.onboarding) === "done" ? "returning" : "first";
    trackEvent({ event: "hub_opened", props: { launch } });
  }

  private clearGatewayTimer(): void {
    this.stopGatewayTimer?.();
    this.stopGatewayTimer = null;
  }

  private onEvent(attempt: Attempt, client: EngineClient, event: EngineEvent): void {
    const data = record(event.data);
    const counter = counterEvents[event.kind];
    if (counter) {
      this.bump(counter);
      return;
    }
    switch (event.kind) {
      case "gpu":
        this.update({ gpu: data });
        return;
      case "model.pull": {
        const name = String(data.name);
        const finished = data.status === "success" || data.status === "paused";
        const pulls = this.state.pulls;
        this.update({ pulls: finished ? without(pulls, name) : { ...pulls, [name]: mergePull(pulls[name], data) } });
        if (data.status === "success") this.bump("modelsVersion");
        return;
      }
      case "account": {
        const wasSigningIn = this.signingIn;
        this.signingIn = data.signingIn === true;
        if (wasSigningIn && data.signingIn === false && data.signedIn === true) void showWindow().catch(() => {}); // the window stays where it is
        this.update({ account: data });
        return;
      }
      case "pack.install": {
        const id = String(data.id);
        const packs = this.state.packProgress;
        const over = data.stage === "done" || data.stage === "paused";
        this.update({ packProgress: over ? without(packs, id) : { ...packs, [id]: { ...packs[id], ...data } } });
        if (over || data.stage === "error") this.bump("packsVersion");
        return;
      }
      case "storage.move":
        this.update({ storageMove: data });
        if (data.stage === "done") this.bump("modelsVersion", "packsVersion");
        return;
      case "notifications.changed":
        setNotificationPrefs(data);
        return;
      case "appearance.changed":
        storeAppearance(data);
        return;
      case "gateway.activity":
        this.clearGatewayTimer();
        this.update({ gatewayActivity: { clientId: data.clientId, name: data.name, at: this.clock.now() } });
        this.stopGatewayTimer = this.clock.after(gatewayActivityMs, () => {
          this.stopGatewayTimer = null;
          this.update({ gatewayActivity: null });
        });
        return;
      case "library.sync": {
        const moved = librarySyncMoved(this.state.librarySync, data);
        this.update({ librarySync: data });
        if (moved) this.bump("libraryVersion");
        return;
      }
      case "handoff":
        if (data.source === "hub") this.trackHandoff(data);
        return;
      case "darovo.bots.changed":
        this.update({ darovo: record(data.counts) });
        return;
      case "darovo.flight":
        this.readDarovo(attempt, client);
        return;
      case "llm.changed":
        this.update({ llm: data });
        this.bump("modelsVersion");
        return;
      case "runtime.install":
        this.update({ install: data.stage === "done" ? null : data });
        if (data.stage === "done") this.bump("modelsVersion");
        return;
      default:
        // "hello", "app.connected", log and bot notices: not the connection's.
        return;
    }
  }

  // "app_install_finished" with whether it was a first install or an update.
  private onInstall(progress: InstallProgress): void {
    const target = familyAppId(progress?.id);
    if (!target) return;
    if (progress.stage === "done" || progress.stage === "error") {
      const kind = this.installKinds.get(target)?.kind ?? "install";
      this.installKinds.delete(target);
      trackEvent({ event: "app_install_finished", props: { target, kind, outcome: progress.stage } });
      return;
    }
    if (this.installKinds.has(target)) return;
    const entry: { kind: "install" | "update" } = { kind: "install" };
    this.installKinds.set(target, entry);
    appInstalled(target).then(
      (installed) => (entry.kind = installed === true ? "update" : "install"),
      // unknown counts as a first install
      () => {},
    );
  }
}
