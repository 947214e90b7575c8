// The settings pages' pure side: the notification kinds, the warning of
// the system switches, the privacy preview's entries and the phones'
// last-use texts.
import { isRecord } from "@/lib/errors";
import type { NotificationPrefs } from "@/lib/notifications";
import { type DesktopWords, desktopWords } from "@/ui/desktop";

export const notificationKinds: ReadonlyArray<{ key: keyof NotificationPrefs; label: string; hint: string }> = [
  { key: "questions", label: "Questions and approvals", hint: "An agent asks you something or waits for your OK." },
  { key: "finished", label: "Finished work", hint: "A long task, render or setup is done, or your app is running." },
  { key: "problems", label: "Problems", hint: "Something failed or stopped." },
  { key: "updates", label: "Updates", hint: "A new version of the Hub or an app is ready." },
];

export function readPrefs(reply: unknown, before: NotificationPrefs): NotificationPrefs {
  const next = { ...before };
  if (!isRecord(reply)) return next;
  for (const name of Object.keys(before) as Array<keyof NotificationPrefs>) if (typeof reply[name] === "boolean") next[name] = reply[name];
  return next;
}

export interface Switches {
  system: boolean;
  appsOff: string[];
}

export const blocked = (switches: Switches): boolean => !switches.system || switches.appsOff.length > 0;

export function blockedText(switches: Switches, words: DesktopWords = desktopWords()): string | null {
  const turnOn = `Turn them on in ${words.settingsPath}.`;
  if (!switches.system) return `Notifications are ${words.notificationsOff}, so nothing will appear. ${turnOn}`;
  if (switches.appsOff.length === 0) return null;
  return `${words.blocks} notifications from ${switches.appsOff.join(", ")}. ${turnOn}`;
}

export const sentText = (words: DesktopWords = desktopWords()): string => `Sent. If nothing appeared, check Do not disturb in ${words.settingsPath}.`;

export function readSwitches(reply: unknown): Switches {
  if (!isRecord(reply)) return { system: true, appsOff: [] };
  return {
    system: reply.system !== false,
    appsOff: Array.isArray(reply.appsOff) ? reply.appsOff.filter((name): name is string => typeof name === "string") : [],
  };
}

export interface PreviewEvent {
  event: string;
  properties: Record<string, unknown>;
}

const events = (value: unknown): PreviewEvent[] =>
  (Array.isArray(value) ? value : [])
    .filter(isRecord)
    .map((record) => ({ event: typeof record.event === "string" ? record.event : "", properties: isRecord(record.properties) ? record.properties : {} }));

// The pending events, then the recently sent ones: the last 20, newest first.
export function previewEntries(reply: unknown): PreviewEvent[] {
  const body = isRecord(reply) ? reply : {};
  return [...events(body.pending), ...events(body.recentlySent)].slice(-20).reverse();
}

// A phone's last use, m being the whole minutes since, rounded.
export function lastUseText(lastUsedAt: unknown, now: number): string {
  if (typeof lastUsedAt !== "number") return "Not used yet";
  const m = Math.round((now - lastUsedAt) / 60_000);
  if (m < 2) return "Used just now";
  if (m < 60) return `Used ${m} minutes ago`;
  if (m < 2_880) return `Used ${Math.round(m / 60)} hours ago`;
  return `Used ${new Date(lastUsedAt).toLocaleDateString("en-US")}`;
}
