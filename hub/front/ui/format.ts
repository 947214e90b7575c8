// Formatting every screen shares: credits, sizes, reset times, model ids and
// choice texts, and the near-limit rule of included usage. Always en-US,
// whatever the user's locale.

const oneDecimal = new Intl.NumberFormat("en-US", { maximumFractionDigits: 1 });
const whole = new Intl.NumberFormat("en-US", { maximumFractionDigits: 0 });
const fixedOne = new Intl.NumberFormat("en-US", { minimumFractionDigits: 1, maximumFractionDigits: 1 });
const clock = new Intl.DateTimeFormat("en-US", { hour: "2-digit", minute: "2-digit", hourCycle: "h23" });
const weekday = new Intl.DateTimeFormat("en-US", { weekday: "short" });
const day = new Intl.DateTimeFormat("en-US", { year: "numeric", month: "2-digit", day: "2-digit" });

export function formatCredits(x: number): string {
  if (!(x >= 0.1)) return "<0.1";
  if (x < 10) return oneDecimal.format(x);
  return whole.format(x);
}

// A whole number with en-US grouping (1,200).
export function formatCount(x: number): string {
  return whole.format(x);
}

export interface CreditsPerMTok {
  input?: number;
  output?: number;
  cacheRead?: number | null;
}

// A chat message as 5,000 tokens in and 500 out; a big agent task as
// 100,000 in, 900,000 read from cache and 20,000 out.
export function creditEstimate(price: CreditsPerMTok | null | undefined): { message: number; task: number } {
  const input = price?.input ?? 0;
  const output = price?.output ?? 0;
  const cacheRead = price?.cacheRead ?? input;
  return {
    message: (5_000 * input + 500 * output) / 1_000_000,
    task: (100_000 * input + 900_000 * cacheRead + 20_000 * output) / 1_000_000,
  };
}

// Decimal units, as the catalog gives its models' sizes: a download of a
// "3.3 GB" model counts up to 3.3 GB.
const gb = 1e9;
const mb = 1e6;

export function formatSize(bytes: number): string {
  if (bytes >= gb) return `${fixedOne.format(bytes / gb)} GB`;
  if (bytes >= mb) return `${whole.format(bytes / mb)} MB`;
  return `${whole.format(bytes / 1000)} KB`;
}

// A vendor word is needed for anything to go: us.anthropic.x is x, eu.x stays.
const providerPrefix =
  /^(?:(?:global|us|eu|apac|jp|au|us-gov)\.)?(?:anthropic|openai|meta|amazon|mistral|cohere|deepseek|qwen|ai21|google)\./i;

export function stripProviderPrefix(model: string): string {
  return model.replace(providerPrefix, "");
}

function toDate(time: unknown): Date | null {
  if (time === null || time === undefined || time === "") return null;
  const date = time instanceof Date ? time : new Date(time as string | number);
  return Number.isNaN(date.getTime()) ? null : date;
}

// "09:05", local time.
export function formatClockTime(time: number | Date): string {
  return clock.format(time);
}

// "09:05" today (local time), "Mon 09:05" on another day; null without a time.
export function formatResetTime(time: unknown, now: unknown = Date.now()): string | null {
  const at = toDate(time);
  if (!at) return null;
  const text = formatClockTime(at);
  const today = toDate(now) ?? new Date();
  return day.format(at) === day.format(today) ? text : `${weekday.format(at)} ${text}`;
}

export interface ChoiceRecord {
  kind: string;
  model?: string;
  id?: string;
}

export function choiceText(choice: ChoiceRecord): string {
  return choice.kind === "local" ? `local:${choice.model ?? ""}` : `${choice.kind}:${choice.id ?? ""}`;
}

export interface UsageWindow {
  used: number;
  limit: number;
  resetsAt?: unknown;
}

export interface IncludedUsage {
  window?: UsageWindow | null;
  week?: UsageWindow | null;
  month?: UsageWindow | null;
}

export interface NearLimit {
  label: string;
  percent: number;
  resetsAt: unknown;
}

// The included-usage window closest to its limit, once at the threshold.
export function nearLimit(included: IncludedUsage | null | undefined, threshold = 0.8): NearLimit | null {
  if (!included) return null;
  const candidates: Array<[UsageWindow | null | undefined, string]> = [
    [included.window, "this 3-hour window"],
    included.month ? [included.month, "this month's Veltra fair use"] : [included.week, "this week"],
  ];
  let picked: NearLimit | null = null;
  for (const [window, label] of candidates) {
    if (!window || !(window.limit > 0)) continue;
    const share = window.used / window.limit;
    if (!(share >= threshold)) continue;
    if (picked && !(100 * share > picked.percent)) continue;
    picked = { label, percent: Math.min(100, Math.round(share * 100)), resetsAt: window.resetsAt };
  }
  return picked;
}

export const refusalCodes = ["usage_limit", "insufficient_credits", "models_not_open", "sign_in_required"] as const;

// The words dictation must spell exactly.
export const familyTerms = ["Tessivar", "Sivar", "Hub", "Engine", "Pallex", "Tinduro", "Darovo", "Shellet+"] as const;
