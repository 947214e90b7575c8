// The model choice of one chat surface: what the user picked (kept in
// storage), the model in force when nothing was, the menu, and the state
// of included usage and hosted refusals for the surface's app.
import { type KeyValueStorage, readJson, writeJson } from "@/ui/storage";
import type { EngineClient, EngineEvent } from "./engine_client";
import { failureMessage, isRecord } from "./errors";
import { catalogModels } from "./setup_model";
import {
  type ChoiceRecord,
  choiceText,
  creditEstimate,
  type CreditsPerMTok,
  formatCredits,
  type IncludedUsage,
  nearLimit,
  type NearLimit,
  refusalCodes,
  stripProviderPrefix,
} from "@/ui/format";

export interface AppDefault {
  choice: ChoiceRecord;
  effort?: string | null;
}

export interface LocalChoice {
  choice: string;
  name: string;
  loaded?: boolean;
  contextLength?: number | null;
  hubDefault?: boolean;
}

export interface CustomChoice {
  choice: string;
  model?: string;
  contextLength?: number | null;
  effort?: string | null;
}

export interface HostedModel {
  choice: string;
  name: string;
  provider?: string;
  description?: string;
  icon?: string;
  tags?: string[];
  featured?: boolean;
  agents?: boolean;
  contextTokens?: number | null;
  creditsPerMTok?: CreditsPerMTok;
}

export interface ModelChoices {
  local?: LocalChoice[];
  custom?: CustomChoice[];
  hosted?: { open?: boolean; models?: HostedModel[] };
  appDefaults?: Record<string, AppDefault>;
  efforts?: string[];
}

export interface HubModelState {
  source?: string;
  custom?: { model?: string };
  model?: string | null;
  contextLength?: number | null;
  effort?: string | null;
  customAccess?: string;
  appDefaults?: Record<string, AppDefault>;
}

export interface Refusal {
  app?: string;
  error: {
    code: string;
    message: string;
    limit?: string;
    resetsAt?: unknown;
    balance?: number;
    veltraOffer?: unknown;
  };
}

export interface ModelChoiceState {
  choice: string | null;
  effort: string | null;
  choices: ModelChoices | null;
  hub: HubModelState | null;
  error: string | null;
  refusal: Refusal | null;
  near: NearLimit | null;
  portalUrl: string | null;
  // Catalog names by tag, from the catalog and the local choices; kept
  // across loads, so a model reads as "Qwen3.5 4B" even while the runtime
  // does not list it yet (an engine just started).
  names?: Record<string, string>;
}

export interface ResolvedModel {
  key: string | null;
  label: string;
  tag: string | null;
  custom: boolean;
  contextLength: number | null;
  effort: string | null;
  scope: "session" | "app" | "hub";
}

type ResolveInput = Pick<ModelChoiceState, "choice" | "effort" | "choices" | "hub" | "names">;

// The catalog name of a tag, ":latest" or not.
function nameOf(state: Pick<ModelChoiceState, "names">, tag: string | null | undefined): string | undefined {
  if (!tag || !state.names) return undefined;
  const bare = tag.endsWith(":latest") ? tag.slice(0, -":latest".length) : tag;
  return state.names[tag] ?? state.names[bare] ?? state.names[`${bare}:latest`];
}

// Catalog names by tag from the catalog reply.
export function catalogNames(catalog: unknown): Record<string, string> {
  const names: Record<string, string> = {};
  for (const model of catalogModels(isRecord(catalog) ? catalog : null)) if (typeof model.name === "string" && model.name !== "") names[model.tag] = model.name;
  return names;
}

const hubDefaultEntry = (choices: ModelChoices | null) => choices?.local?.find((entry) => entry.hubDefault);

function appDefaultOf(state: ResolveInput, app: string): AppDefault | undefined {
  return state.choices?.appDefaults?.[app] ?? state.hub?.appDefaults?.[app];
}

export function resolveModel(state: ResolveInput, app: string): ResolvedModel {
  const appDefault = appDefaultOf(state, app);
  const key = state.choice ?? (appDefault?.choice ? choiceText(appDefault.choice) : null);
  const scope = state.choice ? "session" : appDefault ? "app" : "hub";
  const effort = state.choice ? state.effort : (appDefault?.effort ?? null);
  const { choices, hub } = state;
  if (key?.startsWith("local:")) {
    const entry = choices?.local?.find((e) => e.choice === key);
    const tag = key.slice("local:".length);
    return { key, label: entry?.name ?? nameOf(state, tag) ?? tag, tag, custom: false, contextLength: entry?.contextLength ?? null, effort, scope };
  }
  if (key?.startsWith("custom:")) {
    const entry = choices?.custom?.find((e) => e.choice === key);
    const label = entry?.model ? stripProviderPrefix(entry.model) : "endpoint model";
    return { key, label, tag: null, custom: true, contextLength: entry?.contextLength ?? null, effort: effort ?? entry?.effort ?? null, scope };
  }
  if (key?.startsWith("tessivar:")) {
    const model = choices?.hosted?.models?.find((m) => m.choice === key);
    const label = model?.name ?? key.slice("tessivar:".length);
    return { key, label, tag: null, custom: false, contextLength: model?.contextTokens ?? null, effort, scope };
  }
  const contextLength = hub?.contextLength ?? null;
  if (hub?.source === "custom") {
    const label = stripProviderPrefix(hub.custom?.model ?? "");
    return { key: null, label, tag: null, custom: true, contextLength, effort: hub.effort ?? null, scope: "hub" };
  }
  const label = hubDefaultEntry(choices)?.name ?? nameOf(state, hub?.model) ?? hub?.model ?? "No model";
  return { key: null, label, tag: hub?.model ?? null, custom: false, contextLength, effort: null, scope: "hub" };
}

export interface HostedOption {
  value: string;
  label: string;
  provider?: string;
  icon?: string;
  tags?: string[];
  featured?: boolean;
  agents?: boolean;
  note: string;
  detail: string;
}

export function hostedModelOption(model: HostedModel): HostedOption {
  const { message, task } = creditEstimate(model.creditsPerMTok);
  const price = model.creditsPerMTok ?? {};
  const lines = [
    `${model.provider ?? ""} · ${model.description || model.name}`,
    `About ${formatCredits(message)} credits per chat message, about ${formatCredits(task)} credits per big agent task.`,
    `${formatCredits(price.input ?? 0)} / ${formatCredits(price.output ?? 0)} credits per 1M tokens in / out.`,
  ];
  if (model.agents === false) lines.push("Chat only until it passes the tool check.");
  return {
    value: model.choice,
    label: model.name,
    provider: model.provider,
    icon: model.icon,
    tags: model.tags,
    featured: model.featured,
    agents: model.agents,
    note: `~${formatCredits(message)}/msg`,
    detail: lines.join("\n"),
  };
}

export interface PickerOption {
  value: string;
  label: string;
  note?: string;
  custom?: boolean;
}

export interface Picker {
  label: string;
  custom: boolean;
  effort: string | null;
  value: string | null;
  defaultLabel: string;
  options: PickerOption[];
  isDefault: boolean;
  hosted?: { open?: boolean; models: HostedOption[] };
  efforts: string[];
}

export interface ModelChoiceOptions {
  storage?: KeyValueStorage;
  key?: string;
  appName?: string;
}

const runAlphabet = "0123456789abcdefghijklmnopqrstuvwxyz";

function newRunId(app: string): string {
  const bytes = crypto.getRandomValues(new Uint8Array(8));
  return `${app}-${Array.from(bytes, (b) => runAlphabet[b % 36]).join("")}`;
}

const textOrNull = (value: unknown): string | null => (typeof value === "string" ? value : null);

type Listener = () => void;

export class ModelChoiceStore {
  private state: ModelChoiceState;
  private version = 0;
  private readonly listeners = new Set<Listener>();
  private readonly storage?: KeyValueStorage;
  private readonly key: string;
  private readonly appName?: string;
  readonly run: string;

  constructor(
    private readonly getClient: () => EngineClient | null | undefined,
    readonly app: string,
    options: ModelChoiceOptions = {},
  ) {
    this.storage = options.storage;
    this.key = options.key ?? `tessivar.${app}`;
    this.appName = options.appName;
    const saved = readJson(`${this.key}.model`, this.storage);
    const record = isRecord(saved) ? saved : {};
    this.state = {
      choice: textOrNull(record.choice),
      effort: textOrNull(record.effort),
      choices: null,
      hub: null,
      error: null,
      refusal: null,
      near: null,
      portalUrl: null,
    };
    const run = readJson(`${this.key}.run`, this.storage);
    if (typeof run === "string" && run !== "") {
      this.run = run;
    } else {
      this.run = newRunId(app);
      writeJson(`${this.key}.run`, this.run, this.storage);
    }
  }

  // For the page framework's external-store subscription.
  subscribe = (listener: Listener): (() => void) => {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  };
  getVersion = (): number => this.version;
  getState = (): ModelChoiceState => this.state;

  private set(change: Partial<ModelChoiceState>): void {
    this.state = { ...this.state, ...change };
    this.version += 1;
    for (const listener of [...this.listeners]) listener();
  }

  private save(): void {
    writeJson(`${this.key}.model`, { choice: this.state.choice, effort: this.state.effort }, this.storage);
  }

  async load(): Promise<void> {
    const client = this.getClient();
    if (!client) return;
    const [choices, hub, account, catalog] = await Promise.allSettled([
      client.llm.choices(),
      client.llm.status(),
      client.account(),
      client.catalog(),
    ]);
    const names = { ...this.state.names, ...(catalog.status === "fulfilled" ? catalogNames(catalog.value) : {}) };
    if (choices.status === "rejected") {
      this.set({ choices: null, names });
      return;
    }
    for (const entry of (choices.value as ModelChoices).local ?? [])
      if (entry.choice.startsWith("local:") && entry.name) names[entry.choice.slice("local:".length)] = entry.name;
    const portal = account.status === "fulfilled" ? account.value.portalUrl : undefined;
    this.set({
      names,
      choices: choices.value as ModelChoices,
      hub: hub.status === "fulfilled" ? (hub.value as HubModelState) : null,
      error: null,
      portalUrl: typeof portal === "string" && portal !== "" ? portal : this.state.portalUrl,
    });
  }

  onEvent(event: EngineEvent): void {
    const data = (event.data ?? {}) as Record<string, unknown>;
    switch (event.kind) {
      case "llm.changed":
      case "model.deleted":
        void this.load();
        return;
      case "hosted.refused": {
        const code = (data.error as Refusal["error"] | undefined)?.code;
        if (data.app === this.app && (refusalCodes as readonly string[]).includes(code as string)) this.set({ refusal: data as unknown as Refusal });
        return;
      }
      case "hosted.usage":
        if (data.app === this.app) this.set({ refusal: null, near: nearLimit(data.included as IncludedUsage | undefined) });
        return;
      case "hosted.choice":
        if (data.usePurchased === true && this.state.refusal?.error.code === "usage_limit") this.set({ refusal: null });
        return;
    }
  }

  setChoice(choice: string | null): void {
    this.set({ choice, effort: choice !== null ? this.state.effort : null, error: null });
    this.save();
  }

  setEffort(effort: string | null): void {
    this.set({ effort });
    this.save();
  }

  // Used when a saved conversation is reopened.
  restore(choice: string | null, effort: string | null): void {
    if (choice === this.state.choice && effort === this.state.effort) return;
    this.set({ choice, effort: choice === null ? null : effort, error: null });
    this.save();
  }

  async saveAsDefault(): Promise<void> {
    const client = this.getClient();
    if (!client) return;
    const { choice, effort } = this.state;
    try {
      await client.llm.setAppDefault({ choice, effort: choice === null ? null : effort });
      await this.load();
    } catch (error) {
      this.set({ error: failureMessage(error) });
    }
  }

  async useCredits(): Promise<void> {
    const client = this.getClient();
    if (!client) return;
    try {
      await client.hosted.setUsePurchased(true);
      this.set({ refusal: null });
    } catch (error) {
      this.set({ error: failureMessage(error) });
    }
  }

  dismissRefusal(): void {
    this.set({ refusal: null });
  }

  headers(): Record<string, string> {
    const { choice, effort } = this.state;
    const set: Record<string, string> = { "x-engine-run": this.run };
    if (choice) set["x-engine-model"] = choice;
    if (choice && effort) set["x-engine-effort"] = effort;
    return set;
  }

  resolved(): ResolvedModel {
    return resolveModel(this.state, this.app);
  }

  picker(): Picker {
    const { choice, effort, choices, hub } = this.state;
    const resolved = this.resolved();
    const ownDefault = choices?.appDefaults?.[this.app];
    const defaultLabel = ownDefault
      ? `${this.appName || this.app} default · ${resolveModel({ ...this.state, choice: null }, this.app).label}`
      : `Hub default · ${
          hub?.source === "custom"
            ? `Your endpoint · ${stripProviderPrefix(hub.custom?.model ?? "")}`
            : (hubDefaultEntry(choices)?.name ?? nameOf(this.state, hub?.model) ?? hub?.model ?? "none yet")
        }`;
    const options: PickerOption[] = (choices?.local ?? []).map((entry) => ({
      value: entry.choice,
      label: entry.name,
      ...(entry.loaded ? { note: "loaded" } : {}),
    }));
    if (hub?.customAccess === "approved") {
      for (const entry of choices?.custom ?? [])
        options.push({ value: entry.choice, label: stripProviderPrefix(entry.model ?? ""), note: "your endpoint", custom: true });
    }
    const appDefault = appDefaultOf(this.state, this.app);
    const isDefault =
      !choice ||
      (appDefault !== undefined && choice === choiceText(appDefault.choice) && (effort ?? null) === (appDefault.effort ?? null));
    const models = choices?.hosted?.models ?? [];
    return {
      label: resolved.label,
      custom: resolved.custom,
      effort: resolved.effort,
      value: choice,
      defaultLabel,
      options,
      isDefault,
      ...(models.length ? { hosted: { open: choices?.hosted?.open, models: models.map(hostedModelOption) } } : {}),
      efforts: choices?.efforts ?? [],
    };
  }
}
