// What the account screens read of the engine's account view: which card
// the Account page shows, names and initials, the linked-account names,
// the plan tables and rows, and the welcome grant with its due rules and
// message estimates. Pure functions of the view.
import type { Reply } from "@/lib/engine_client";
import { isRecord } from "@/lib/errors";
import type { HostedModel } from "@/lib/model_choice";
import { creditEstimate, formatClockTime } from "@/ui/format";
import { type KeyValueStorage, readText, welcomeCreditsSeenKey } from "@/ui/storage";

export type AccountCard = "linked" | "signedIn" | "signIn";

// A link notice wins over an expired session: signing in again would only
// meet the same e-mail once more.
export function accountCard(account: Reply | null): AccountCard {
  if (account?.signedIn !== true) return "signIn";
  if (isRecord(account.linkRequired)) return "linked";
  return account.session === "active" ? "signedIn" : "signIn";
}

const text = (value: unknown): string | null => (typeof value === "string" && value !== "" ? value : null);
const user = (account: Reply | null): Reply | null => (isRecord(account?.user) ? account.user : null);

export function accountEmail(account: Reply | null): string | null {
  return text(user(account)?.email);
}

// The account page falls back to "Tessivar user", the account button to "".
export function displayName(account: Reply | null, fallback = "Tessivar user"): string {
  const who = user(account);
  return text(who?.name) ?? text(who?.email) ?? fallback;
}

export function initials(name: string): string {
  return name
    .split(/\s+/)
    .filter((word) => word !== "")
    .slice(0, 2)
    .map((word) => [...word][0].toUpperCase())
    .join("");
}

const connectionNames: Record<string, string> = {
  "google-oauth2": "Google",
  windowslive: "Microsoft",
  github: "GitHub",
  apple: "Apple",
  "Username-Password-Authentication": "email and password",
};

const shownAs = (table: Record<string, string>, key: string): string =>
  Object.prototype.hasOwnProperty.call(table, key) ? table[key] : key;

export function linkedHint(linkRequired: unknown): string {
  const connections = isRecord(linkRequired) && Array.isArray(linkRequired.connections) ? linkRequired.connections : [];
  const names = connections.map((name) => shownAs(connectionNames, String(name)));
  const method = names.length > 0 ? names.join(" or ") : "another sign-in method";
  return `It was made with ${method}. Sign in with that method once on the portal to connect both, then come back here.`;
}

// The maker's plans by key (the main plan's `tier`, else its `plan`).
const planNames: Record<string, string> = {
  free: "Free",
  starter: "Starter",
  plus: "Plus",
  pro: "Pro",
  max: "Max",
  team: "Team",
  business: "Business",
  enterprise: "Enterprise",
};

const nimbrelPlanNames: Record<string, string> = {
  free: "Nimbrel Free",
  hobby: "Nimbrel Hobby",
  plus: "Nimbrel Plus",
  pro: "Nimbrel Pro",
  max: "Nimbrel Max",
};

const entitlementsOf = (account: Reply | null): Reply | null =>
  isRecord(account?.entitlements) ? account.entitlements : null;

// null while the entitlements have not been read.
export function planName(account: Reply | null): string | null {
  const entitlements = entitlementsOf(account);
  if (!entitlements) return null;
  const main = isRecord(entitlements.quodex) ? entitlements.quodex : {};
  const key = text(main.tier) ?? text(main.plan);
  return key === null ? "No plan" : shownAs(planNames, key);
}

export interface PlanRow {
  label: string;
  value: string;
  line?: string;
}

const whole = (value: unknown): number => (typeof value === "number" && Number.isFinite(value) ? Math.round(value) : 0);

// The "Plan", "Nimbrel" and "Credits" rows, or null while the plan is read.
const balanceFormat = new Intl.NumberFormat("en-US");

export function planRows(account: Reply | null): PlanRow[] | null {
  const entitlements = entitlementsOf(account);
  const plan = planName(account);
  if (!entitlements || plan === null) return null;
  const team = isRecord(entitlements.team) ? entitlements.team : null;
  const nimbrel = isRecord(entitlements.nimbrel) ? entitlements.nimbrel : null;
  const nimbrelKey = text(nimbrel?.plan);
  const credits = isRecord(entitlements.credits) ? entitlements.credits : {};
  const balance = typeof credits.balance === "number" && Number.isFinite(credits.balance) ? credits.balance : 0;
  return [
    {
      label: "Plan",
      value: plan,
      line: team ? `Team ${String(team.name ?? "")} · ${whole(team.memberCount)} members` : undefined,
    },
    nimbrel && nimbrelKey !== null
      ? {
          label: "Nimbrel",
          value: shownAs(nimbrelPlanNames, nimbrelKey),
          line: `${whole(nimbrel.remainingHours)} of ${whole(nimbrel.includedHours)} hours left`,
        }
      : { label: "Nimbrel", value: "No plan" },
    { label: "Credits", value: balanceFormat.format(balance), line: "1 credit = $0.01, for hosted AI" },
  ];
}

export function planCheckedLabel(account: Reply | null, format: (at: number) => string = formatClockTime): string {
  const at = account?.entitlementsAt;
  return typeof at === "number" && Number.isFinite(at) ? `Plan checked at ${format(at)}` : "Your plan";
}

// Welcome credits show for 30 days after their grant.
export const welcomeWindowMs = 2_592_000_000;

export interface WelcomeGrant {
  sub: string;
  amount: number;
  grantedAt: number;
  expiresAt: number | null;
}

const finite = (value: unknown): number | null => (typeof value === "number" && Number.isFinite(value) ? value : null);

export function welcomeGrant(account: Reply | null): WelcomeGrant | null {
  const sub = text(user(account)?.sub);
  const credits = entitlementsOf(account)?.credits;
  const welcome = isRecord(credits) && isRecord(credits.welcome) ? credits.welcome : null;
  const amount = finite(welcome?.amount);
  const grantedAt = finite(welcome?.grantedAt);
  if (sub === null || amount === null || grantedAt === null) return null;
  return { sub, amount, grantedAt, expiresAt: finite(welcome?.expiresAt) };
}

// Due for a grant above 0, under 30 days old, that this user has not closed.
export function welcomeDue(grant: WelcomeGrant | null, now: number, storage?: KeyValueStorage): grant is WelcomeGrant {
  if (!grant || !(grant.amount > 0)) return false;
  if (!(now - grant.grantedAt < welcomeWindowMs)) return false;
  return readText(welcomeCreditsSeenKey(grant.sub), storage) !== "1";
}

export type WelcomeModel = HostedModel & { defaultFor?: unknown };

export interface WelcomeExample {
  model: WelcomeModel;
  messages: number | null;
}

export function messagesFor(amount: number, model: WelcomeModel): number | null {
  const cost = creditEstimate(model.creditsPerMTok).message;
  return cost > 0 ? Math.floor(amount / cost) : null;
}

// The chat example (the model made default for chat, else the first
// featured one) and the agents example.
export function welcomeExamples(amount: number, models: readonly WelcomeModel[]): { chat: WelcomeExample | null; agents: WelcomeExample | null } {
  const example = (model: WelcomeModel | undefined) => (model ? { model, messages: messagesFor(amount, model) } : null);
  return {
    chat: example(models.find((m) => m.defaultFor === "chat") ?? models.find((m) => m.featured === true)),
    agents: example(models.find((m) => m.defaultFor === "agents")),
  };
}

// The hosted models of a choices reply: none unless the hosted models are open.
export function hostedModels(choices: unknown): WelcomeModel[] {
  const hosted = isRecord(choices) && isRecord(choices.hosted) ? choices.hosted : null;
  if (hosted?.open !== true || !Array.isArray(hosted.models)) return [];
  return hosted.models.filter((model): model is WelcomeModel => isRecord(model) && typeof model.choice === "string");
}
