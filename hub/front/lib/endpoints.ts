// The rules of the user's own API endpoints that the endpoints panel and
// the setup share: provider presets, Bedrock regions and address forms,
// labels, context and effort options, access statuses, the address check
// and the access answer's reading. The page checks for convenience only;
// the engine checks every address again.
import type { Reply } from "./engine_client";

export type Protocol = "openai" | "anthropic";

export interface Preset {
  id: string;
  label: string;
  short: string;
  baseUrl: string;
  protocol: Protocol | null;
  icon: string | null;
}

const preset = (id: string, label: string, baseUrl: string, protocol: Protocol | null, icon: string | null, short = label): Preset => ({
  id,
  label,
  short,
  baseUrl,
  protocol,
  icon,
});

export const defaultRegion = "eu-central-1";
const runtimeHost = (region: string) => `bedrock-runtime.${region}.amazonaws.com`;
const mantleHost = (region: string) => `bedrock-mantle.${region}.api.aws`;

export type BedrockKind = "claude" | "openai";
export const bedrockPaths: Record<BedrockKind, string> = { claude: "/anthropic", openai: "/openai/v1" };

export function bedrockAddress(kind: BedrockKind, region: string): string {
  return `https://${runtimeHost(region)}${bedrockPaths[kind]}`;
}

// In the order of the provider grid and menu.
export const presets: Preset[] = [
  preset("openai", "OpenAI", "https://api.openai.com/v1", "openai", "openai"),
  preset("anthropic", "Anthropic", "https://api.anthropic.com", "anthropic", "anthropic"),
  preset("bedrock-claude", "Amazon Bedrock (Claude)", bedrockAddress("claude", defaultRegion), "anthropic", "amazon", "Bedrock · Claude"),
  preset("bedrock", "Amazon Bedrock (OpenAI models)", bedrockAddress("openai", defaultRegion), "openai", "amazon", "Bedrock · OpenAI"),
  preset("openrouter", "OpenRouter", "https://openrouter.ai/api/v1", "openai", null),
  preset("gemini", "Google Gemini (OpenAI-compatible)", "https://generativelanguage.googleapis.com/v1beta/openai", "openai", "google", "Google Gemini"),
  preset("groq", "Groq", "https://api.groq.com/openai/v1", "openai", null),
  preset("mistral", "Mistral", "https://api.mistral.ai/v1", "openai", "mistral"),
  preset("deepseek", "DeepSeek", "https://api.deepseek.com/v1", "openai", "deepseek"),
  preset("xai", "xAI", "https://api.x.ai/v1", "openai", "xai"),
  preset("together", "Together AI", "https://api.together.xyz/v1", "openai", null),
  preset("fireworks", "Fireworks", "https://api.fireworks.ai/inference/v1", "openai", null),
  preset("other", "Other API", "", null, null),
];

export const presetById: ReadonlyMap<string, Preset> = new Map(presets.map((p) => [p.id, p]));
export const openaiAddress = presets[0].baseUrl;
export const otherPreset = presets[presets.length - 1];

export const regions: Array<{ id: string; label: string }> = [
  { id: "eu-central-1", label: "Europe (Frankfurt)" },
  { id: "eu-west-1", label: "Europe (Ireland)" },
  { id: "eu-west-3", label: "Europe (Paris)" },
  { id: "eu-north-1", label: "Europe (Stockholm)" },
  { id: "us-east-1", label: "US East (N. Virginia)" },
  { id: "us-east-2", label: "US East (Ohio)" },
  { id: "us-west-2", label: "US West (Oregon)" },
  { id: "ap-northeast-1", label: "Asia Pacific (Tokyo)" },
  { id: "ap-southeast-2", label: "Asia Pacific (Sydney)" },
];

export const regionOptionText = (region: { id: string; label: string }) => `${region.label} · ${region.id}`;

const trimAddress = (text: string) => text.trim().replace(/\/+$/, "");

function parse(text: string): URL | null {
  try {
    return new URL(text);
  } catch {
    return null;
  }
}

export interface BedrockAddress {
  kind: BedrockKind;
  region: string;
}

// A runtime host with /anthropic or /openai/v1, or a mantle host with /anthropic.
export function bedrockOf(text: string): BedrockAddress | null {
  const url = parse(trimAddress(text));
  if (!url || url.protocol !== "https:") return null;
  const host = url.hostname.toLowerCase();
  const labels = host.split(".");
  const region = labels[1] ?? "";
  if (!/^[a-z0-9-]+$/.test(region)) return null;
  const path = url.pathname.replace(/\/+$/, "");
  if (host === runtimeHost(region)) {
    if (path === bedrockPaths.claude) return { kind: "claude", region };
    if (path === bedrockPaths.openai) return { kind: "openai", region };
    return null;
  }
  if (host === mantleHost(region) && path === bedrockPaths.claude) return { kind: "claude", region };
  return null;
}

export function providerOf(text: string): Preset {
  const bedrock = bedrockOf(text);
  if (bedrock) return presetById.get(bedrock.kind === "claude" ? "bedrock-claude" : "bedrock") ?? otherPreset;
  const trimmed = trimAddress(text);
  return presets.find((p) => p.id !== "other" && p.baseUrl === trimmed) ?? otherPreset;
}

export function displayLabel(text: string): string {
  const provider = providerOf(text);
  const bedrock = bedrockOf(text);
  if (bedrock) return `${provider.label} · ${bedrock.region}`;
  if (provider.id !== "other") return provider.label;
  return parse(text.trim())?.host || text;
}

// Scheme, host and port, or null when the text does not parse.
export function originOf(text: string): string | null {
  const url = parse(text.trim());
  return url ? url.origin : null;
}

const localNames = new Set(["localhost", "local", "localdomain", "internal", "intranet", "lan", "home", "corp", "private", "test", "invalid", "example", "arpa"]);

export const addressMessages = {
  parse: `Enter the full address, for example ${openaiAddress}.`,
  https: "The address must start with https://.",
  userinfo: "Remove the user name and password from the address. Put the key in API key.",
  ip: "Use the provider's web address, not an IP address.",
  local: "Local and network addresses (localhost, 127.0.0.1, 192.168.x.x, .local) are not allowed.",
} as const;

// The first rule the address breaks, or null (also for an empty address).
export function checkAddress(text: string): string | null {
  const trimmed = text.trim();
  if (trimmed === "") return null;
  const url = parse(trimmed);
  if (!url) return addressMessages.parse;
  if (url.protocol !== "https:") return addressMessages.https;
  if (url.username !== "" || url.password !== "") return addressMessages.userinfo;
  const host = url.hostname.replace(/^\[|\]$/g, "").toLowerCase();
  if (/^[0-9.]+$/.test(host) || host.includes(":")) return addressMessages.ip;
  const labels = host.replace(/\.$/, "").split(".");
  if (!host.includes(".") || localNames.has(labels[labels.length - 1])) return addressMessages.local;
  return null;
}

export const addressOk = (text: string) => text.trim() !== "" && checkAddress(text) === null;

export const helpTexts = {
  anthropic:
    "Uses the Anthropic Messages API with prompt caching, so repeated agent turns cost less. Check connection lists the models your key can use.",
  bedrockClaude:
    "Use an Amazon Bedrock API key. Claude runs through Bedrock's Anthropic Messages API, with prompt caching. Bedrock does not list models here, so type the model ID from the Bedrock console, for example global.anthropic.claude-sonnet-5-5, or an eu. model ID to keep requests in the EU.",
  bedrockOpenai:
    "Use an Amazon Bedrock API key. This address serves the OpenAI models on Bedrock. Bedrock does not list them here, so type the model ID from the Bedrock console. For Claude, pick Amazon Bedrock (Claude).",
  general:
    "Pick your provider, or Other for another API on the internet: an OpenAI-compatible one (its https address, usually ending in /v1) or one that speaks the Anthropic Messages API. Local and network addresses such as localhost, 127.0.0.1 or 192.168.x.x are not allowed.",
} as const;

// The help under an address that passes the check.
export function addressHelp(provider: Preset): string {
  if (provider.id === "anthropic") return helpTexts.anthropic;
  if (provider.id === "bedrock-claude") return helpTexts.bedrockClaude;
  if (provider.id === "bedrock") return helpTexts.bedrockOpenai;
  return helpTexts.general;
}

// The preset's own help, where it has one.
export function presetHelp(provider: Preset): string | null {
  return provider.id === "anthropic" || provider.id === "bedrock-claude" || provider.id === "bedrock" ? addressHelp(provider) : null;
}

export const contextWindows = [8192, 16384, 32768, 65536, 131072, 262144, 524288, 1048576] as const;
export const defaultContext = 32768;

export function contextLabel(tokens: number): string {
  return tokens >= 1048576 ? `${tokens / 1048576}M` : `${tokens / 1024}K`;
}

export const efforts = ["low", "medium", "high", "xhigh", "max"] as const;
const effortLabels: Record<string, string> = { low: "Low", medium: "Medium", high: "High", xhigh: "XHigh", max: "Max" };

export function effortsFor(protocol: Protocol): readonly string[] {
  return protocol === "anthropic" ? efforts : efforts.slice(0, 3);
}

// A saved effort the protocol does not offer shows as Default ("").
export function shownEffort(effort: string | null | undefined, protocol: Protocol): string {
  return effort && effortsFor(protocol).includes(effort) ? effort : "";
}

export function effortLabel(effort: string): string {
  return effortLabels[effort] ?? "Default";
}

export type AccessStatus = "approved" | "pending" | "rejected" | "revoked";
export const accessStatuses: Record<AccessStatus, { label: string; tone: "mint" | "amber" | "pink" }> = {
  approved: { label: "Approved", tone: "mint" },
  pending: { label: "Waiting for review", tone: "amber" },
  rejected: { label: "Not approved", tone: "pink" },
  revoked: { label: "Revoked", tone: "pink" },
};

export function accessStatusOf(value: unknown): { label: string; tone: "mint" | "amber" | "pink" | "neutral" } {
  return typeof value === "string" && value in accessStatuses ? accessStatuses[value as AccessStatus] : { label: String(value ?? ""), tone: "neutral" };
}

export interface RequestedEndpoint {
  id: string;
  baseUrl: string;
  origin: string;
  status: string;
  decisionNote: string | null;
}

const text = (value: unknown) => (typeof value === "string" ? value : "");

export function requestedEndpoints(access: Reply | null | undefined): RequestedEndpoint[] {
  const list = Array.isArray(access?.endpoints) ? (access.endpoints as unknown[]) : [];
  return list
    .filter((entry): entry is Reply => entry !== null && typeof entry === "object")
    .map((entry) => ({
      id: text(entry.id),
      baseUrl: text(entry.baseUrl),
      origin: text(entry.origin) || (originOf(text(entry.baseUrl)) ?? ""),
      status: text(entry.status),
      decisionNote: text(entry.decisionNote) || null,
    }));
}

export const approvedEndpoints = (access: Reply | null | undefined) => requestedEndpoints(access).filter((e) => e.status === "approved");

// The setup's reading: the account may already use its own endpoints.
export function accessGranted(access: Reply | null | undefined): boolean {
  if (!access) return false;
  return access.anyEndpoint === true || access.status === "approved" || access.legacyApproved === true || approvedEndpoints(access).length > 0;
}

// When the pending request was sent: the first pending endpoint's time
// (the reply's `submittedAt`), or the account's own pending status with
// `submittedAt`, else now. Null when nothing is pending.
export function pendingSince(access: Reply | null | undefined, now: number): number | null {
  if (!access) return null;
  const submitted = typeof access.submittedAt === "number" ? access.submittedAt : null;
  if (requestedEndpoints(access).some((e) => e.status === "pending")) return submitted ?? now;
  if (access.status === "pending") return submitted ?? now;
  return null;
}

// Dates are written in US English like every number of the page.
export const localDate = (time: number) => new Date(time).toLocaleDateString("en-US");

// The request form's limits and rules.
export const requestLimits = { fullName: 100, contactEmail: 254, company: 120, useCase: 2000, models: 300 } as const;
export const useCaseMinimum = 40;

export const emailOk = (value: string) => /^[^\s@]+@[^\s@]+\.[^\s@]+$/.test(value.trim());

export interface RequestDraft {
  baseUrl: string;
  contactEmail: string;
  fullName: string;
  company: string;
  useCase: string;
  models: string;
  acceptableUse: boolean;
  responsibility: boolean;
  review: boolean;
}

export function requestReady(draft: RequestDraft): boolean {
  return (
    addressOk(draft.baseUrl) &&
    emailOk(draft.contactEmail) &&
    draft.fullName.trim().length >= 2 &&
    draft.useCase.trim().length >= useCaseMinimum &&
    draft.acceptableUse &&
    draft.responsibility &&
    draft.review
  );
}

// "{n} more characters" below the minimum, else "{n}/2000".
export function useCaseCounter(useCase: string): string {
  const count = useCase.trim().length;
  return count < useCaseMinimum ? `${useCaseMinimum - count} more characters` : `${count}/${requestLimits.useCase}`;
}

// The request's body: texts trimmed, the optional ones only when given.
export function requestBody(draft: RequestDraft): Record<string, unknown> {
  const company = draft.company.trim();
  const models = draft.models.trim();
  return {
    baseUrl: draft.baseUrl.trim(),
    contactEmail: draft.contactEmail.trim(),
    fullName: draft.fullName.trim(),
    ...(company ? { company } : {}),
    useCase: draft.useCase.trim(),
    ...(models ? { models } : {}),
    accepted: { acceptableUse: draft.acceptableUse, responsibility: draft.responsibility, review: draft.review },
  };
}
