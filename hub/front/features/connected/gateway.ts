// What the Connected apps page and the consent dialogs make of the gateway
// and phone records: labels, relative times, the status line, a grant's
// line, the request on screen and its countdown, the logo's address and
// the connection example. Pure functions.
import { defaultPortal } from "@/lib/account";
import type { Reply } from "@/lib/engine_client";
import { isRecord } from "@/lib/errors";

const typeLabels: Record<string, string> = { cli: "Command line", web: "Web app", native: "Desktop app" };
const scopeLabels: Record<string, string> = { chat: "Text", images: "Images" };

const own = (table: Record<string, string>, key: string) => Object.prototype.hasOwnProperty.call(table, key);

export function typeLabel(type: unknown): string | null {
  const key = String(type ?? "");
  return own(typeLabels, key) ? typeLabels[key] : null;
}

export function scopeLabel(scope: unknown): string {
  const key = String(scope);
  return own(scopeLabels, key) ? scopeLabels[key] : key;
}

export function scopesOf(record: Reply | null | undefined): string[] {
  return Array.isArray(record?.scopes) ? record.scopes.map(scopeLabel) : [];
}

export function relativeTime(at: unknown, now: number): string {
  if (typeof at !== "number" || !Number.isFinite(at)) return "never";
  const seconds = Math.max(0, Math.round((now - at) / 1000));
  if (seconds < 60) return "just now";
  if (seconds < 3600) return `${Math.floor(seconds / 60)} min ago`;
  if (seconds < 86400) return `${Math.floor(seconds / 3600)} h ago`;
  return `${Math.floor(seconds / 86400)} d ago`;
}

export function requestCount(count: unknown): string {
  const n = typeof count === "number" && Number.isFinite(count) ? count : 0;
  return `${n} request${n === 1 ? "" : "s"}`;
}

export function statusLine(status: Reply, signedIn: boolean): string {
  if (status.enabled !== true) return "Off. Apps cannot reach your model.";
  if (!signedIn) return "Sign in to Tessivar Hub so your apps can connect.";
  if (typeof status.error === "string" && status.error !== "") return status.error;
  if (status.running === true) return `On at 127.0.0.1:${String(status.port)}`;
  return "Starting";
}

export function registryApps(status: Reply | null): Reply[] {
  const apps = isRecord(status?.registry) ? status.registry.apps : null;
  return Array.isArray(apps) ? apps.filter(isRecord) : [];
}

export interface GrantView {
  clientId: string;
  name: string;
  app: Reply | null;
  line: string;
  scopes: string[];
}

export function grantView(grant: Reply, apps: readonly Reply[], now: number): GrantView {
  const clientId = String(grant.clientId);
  const app = apps.find((entry) => entry.clientId === grant.clientId) ?? null;
  const kind = app ? (typeLabel(app.type) ?? String(app.type ?? "")) : "No longer approved";
  const used = `${requestCount(grant.requestsToday)} today · last used ${relativeTime(grant.lastUsedAt, now)}`;
  return {
    clientId,
    name: typeof app?.name === "string" && app.name !== "" ? app.name : clientId,
    app,
    line: `${kind} · ${used}`,
    scopes: scopesOf(grant),
  };
}

export interface PendingRequest extends Reply {
  requestId: string;
  expiresAt: number;
}

export function pendingOf(status: unknown): PendingRequest[] {
  const list = isRecord(status) && Array.isArray(status.pending) ? status.pending : [];
  return list.filter(
    (entry): entry is PendingRequest => isRecord(entry) && typeof entry.requestId === "string" && typeof entry.expiresAt === "number",
  );
}

// The first request that has not expired.
export function liveRequest<T extends PendingRequest>(pending: readonly T[], now: number): T | null {
  return pending.find((request) => request.expiresAt > now) ?? null;
}

export function secondsLeft(expiresAt: number, now: number): number {
  return Math.max(0, Math.round((expiresAt - now) / 1000));
}

// "m:ss"
export function countdown(seconds: number): string {
  return `${Math.floor(seconds / 60)}:${String(seconds % 60).padStart(2, "0")}`;
}

export function logoUrl(backendUrl: unknown, clientId: unknown, logoHash: unknown): string | null {
  if (typeof backendUrl !== "string" || backendUrl === "") return null;
  const hash = typeof logoHash === "string" && logoHash !== "" ? `?v=${encodeURIComponent(logoHash)}` : "";
  return `${backendUrl}/apps/${encodeURIComponent(String(clientId))}/logo${hash}`;
}


export function appsAddress(portalUrl: unknown): string {
  return `${typeof portalUrl === "string" && portalUrl !== "" ? portalUrl : defaultPortal}/apps`;
}

export const connectExample = [
  'import OpenAI from "openai";',
  'import { connect } from "@tessivar-dev/connect";',
  "",
  'const tessivar = await connect({ clientId: "zeph_app_..." });',
  'const ai = new OpenAI({ baseURL: tessivar.baseURL, apiKey: "tessivar", fetch: tessivar.fetch });',
].join("\n");
