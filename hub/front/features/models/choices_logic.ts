// The rules of the "Tessivar Models" and "Each app" tabs: included usage
// shares, the hosted catalog's order and estimates, the per-app model and
// effort menus with their save bodies, the open sessions' texts and ages,
// and the expert help menus.
import type { Reply } from "@/lib/engine_http";
import { type ChoiceRecord, choiceText, creditEstimate, formatCredits } from "@/ui/format";
import { endpointModel } from "./models_logic";

const list = (value: unknown): Reply[] => (Array.isArray(value) ? value.filter((v) => v && typeof v === "object") : []);
const record = (value: unknown): Reply | null => (value && typeof value === "object" && !Array.isArray(value) ? (value as Reply) : null);

// The share of an included-usage meter, in whole percent, at most 100.
export function meterPercent(meter: Reply | null | undefined): number {
  const limit = Number(meter?.limit ?? 0);
  if (!(limit > 0)) return 100;
  return Math.min(100, Math.round((Number(meter?.used ?? 0) / limit) * 100));
}

export function hostedModels(choices: Reply | null): Reply[] {
  const models = list(record(choices?.hosted)?.models);
  return [...models.filter((m) => m.featured === true), ...models.filter((m) => m.featured !== true)];
}

export function hostedFacts(model: Reply): { estimate: string; context: string } {
  const { message, task } = creditEstimate(record(model.creditsPerMTok));
  return {
    estimate: `~${formatCredits(message)} credits a message · ~${formatCredits(task)} a big task`,
    context: `${Math.round(Number(model.contextTokens ?? 0) / 1000)}K context`,
  };
}

export const effortLabels: Record<string, string> = {
  off: "Off",
  low: "Low",
  medium: "Medium",
  high: "High",
  xhigh: "Extra high",
  max: "Max",
};

export const effortLabel = (word: string) => effortLabels[word] ?? word;

export interface MenuOption {
  value: string;
  label: string;
  // a provider mark's icon and provider name, for hosted models
  icon?: string;
  provider?: string;
}

export function effortOptions(choices: Reply | null): MenuOption[] {
  const words = Array.isArray(choices?.efforts) ? choices.efforts.map(String) : [];
  return [{ value: "default", label: "Default effort" }, ...words.map((word) => ({ value: word, label: effortLabel(word) }))];
}

const hostedOpen = (choices: Reply | null) => record(choices?.hosted)?.open === true;
const approved = (llm: Reply | null) => llm?.customAccess === "approved";

export function hubDefaultText(choices: Reply | null, llm: Reply | null): string {
  if (llm?.source === "custom") return `Your endpoint · ${endpointModel(record(llm.custom)?.model)}`;
  const marked = list(choices?.local).find((c) => c.hubDefault === true);
  if (marked) return String(marked.name);
  const model = record(llm?.local)?.model;
  return typeof model === "string" && model !== "" ? model : "none yet";
}

export function appModelOptions(choices: Reply | null, llm: Reply | null): MenuOption[] {
  const options: MenuOption[] = [{ value: "hub", label: `Hub default · ${hubDefaultText(choices, llm)}` }];
  for (const c of list(choices?.local)) options.push({ value: String(c.choice), label: `${String(c.name)}${c.loaded === true ? " · loaded" : ""}` });
  if (approved(llm))
    for (const c of list(choices?.custom)) options.push({ value: String(c.choice), label: `Your endpoint · ${endpointModel(c.model)}` });
  if (hostedOpen(choices))
    for (const m of hostedModels(choices).filter((m) => m.agents === true))
      options.push({ value: String(m.choice), label: `Tessivar Models · ${String(m.name)}`, icon: String(m.icon ?? ""), provider: String(m.provider ?? "") });
  return options;
}

export interface AppRowState {
  model: string;
  // the saved model is no longer offered
  gone: boolean;
  effort: string;
  effortDisabled: boolean;
  saved: Reply | null;
  savedChoice: string | null;
}

export function appRowState(choices: Reply | null, options: MenuOption[], app: string): AppRowState {
  const saved = record(record(choices?.appDefaults)?.[app]);
  const choice = record(saved?.choice);
  const savedChoice = choice ? choiceText(choice as unknown as ChoiceRecord) : null;
  const offered = savedChoice !== null && options.some((o) => o.value === savedChoice);
  return {
    model: offered ? (savedChoice as string) : "hub",
    gone: saved !== null && !offered,
    effort: typeof saved?.effort === "string" && saved.effort !== "" ? saved.effort : "default",
    effortDisabled: saved === null,
    saved,
    savedChoice,
  };
}

export function modelChangeBody(app: string, row: AppRowState, value: string): Reply {
  if (value === "hub") return { app, choice: null, effort: null };
  const effort = typeof row.saved?.effort === "string" && row.saved.effort !== "" ? row.saved.effort : null;
  return { app, choice: value, effort };
}

export function effortChangeBody(app: string, row: AppRowState, value: string): Reply | null {
  if (!row.saved) return null;
  return { app, choice: row.savedChoice, effort: value === "default" ? null : value };
}

// "just now", "<m> min ago", "<h> h ago".
export function ageText(lastSeen: number, now: number): string {
  const s = Math.max(0, Math.floor((now - lastSeen) / 1000));
  if (s < 60) return "just now";
  const m = Math.round(s / 60);
  if (m < 60) return `${m} min ago`;
  return `${Math.round(m / 60)} h ago`;
}

function choiceLabel(choices: Reply | null, choice: string): string | null {
  const local = list(choices?.local).find((c) => c.choice === choice);
  if (local) return String(local.name);
  const custom = list(choices?.custom).find((c) => c.choice === choice);
  if (custom) return endpointModel(custom.model);
  const hosted = hostedModels(choices).find((m) => m.choice === choice);
  return hosted ? String(hosted.name) : null;
}

export function sessionModelText(choices: Reply | null, session: Reply): string {
  const source = session.source === "custom" ? "Your endpoint · " : session.source === "tessivar" ? "Tessivar Models · " : "";
  let model = typeof session.choice === "string" ? choiceLabel(choices, session.choice) : null;
  if (model === null && session.source === "custom") model = endpointModel(session.model);
  if (model === null) {
    const local = list(choices?.local).find((c) => c.model === session.model);
    model = local ? String(local.name) : String(session.model ?? "");
  }
  const effort = typeof session.effort === "string" && session.effort !== "" ? ` · ${effortLabel(session.effort)}` : "";
  return `${source}${model}${effort}`;
}

export function sessionLabel(session: Reply): string {
  if (typeof session.label === "string" && session.label !== "") return session.label;
  return `Session ${String(session.run ?? "").slice(0, 8)}`;
}

export const expertCallLimits = [2, 4, 6, 10, 20];
export const expertCreditLimits = [2, 5, 10, 25, 50];

// The offered limits with the saved one, without repeats, ascending.
export function limitValues(offered: readonly number[], saved: unknown): number[] {
  const values = new Set(offered);
  if (typeof saved === "number" && Number.isFinite(saved)) values.add(saved);
  return [...values].sort((a, b) => a - b);
}

export function expertModelOptions(choices: Reply | null, canCustom: boolean, saved: unknown): { value: string; options: MenuOption[] } {
  const options: MenuOption[] = [];
  if (hostedOpen(choices))
    for (const m of hostedModels(choices))
      options.push({ value: String(m.choice), label: `Tessivar Models · ${String(m.name)}`, icon: String(m.icon ?? ""), provider: String(m.provider ?? "") });
  if (canCustom) for (const c of list(choices?.custom)) options.push({ value: String(c.choice), label: `Your endpoint · ${String(c.model)}` });
  const choice = record(saved);
  const value = choice ? choiceText(choice as unknown as ChoiceRecord) : "";
  if (value !== "" && !options.some((o) => o.value === value))
    options.unshift({ value, label: `${value.slice(value.indexOf(":") + 1)} (not available now)` });
  return { value, options };
}
