// The page's one gate for system notifications: the user's preferences as
// the engine keeps them, nothing while the window is in front (unless
// asked), no repeat of a key within 15 s, and the shell's permission.
import {
  notificationPermissionGranted,
  requestNotificationPermission,
  sendNotification,
} from "./bridge";
import type { EngineClient } from "./engine_client";
import { failureMessage } from "./errors";

export interface NotificationPrefs {
  enabled: boolean;
  questions: boolean;
  finished: boolean;
  problems: boolean;
  updates: boolean;
  whenFocused: boolean;
}

export type NotificationCategory = "questions" | "finished" | "problems" | "updates";

export const defaultNotificationPrefs: Readonly<NotificationPrefs> = Object.freeze({
  enabled: true,
  questions: true,
  finished: true,
  problems: true,
  updates: true,
  whenFocused: false,
});

const repeatWindow = 15_000;
const keptKeys = 200;

let prefs: NotificationPrefs = { ...defaultNotificationPrefs };
const recent = new Map<string, number>();

export function setNotificationPrefs(given?: Partial<NotificationPrefs> | null): void {
  prefs = { ...defaultNotificationPrefs };
  for (const name of Object.keys(defaultNotificationPrefs) as Array<keyof NotificationPrefs>) {
    if (typeof given?.[name] === "boolean") prefs[name] = given[name];
  }
}

export function notificationPrefs(): NotificationPrefs {
  return { ...prefs };
}

export async function loadNotificationPrefs(client: Pick<EngineClient, "notifications">): Promise<void> {
  try {
    setNotificationPrefs((await client.notifications.get()) as Partial<NotificationPrefs>);
  } catch {
    // the engine's answer did not come: the current preferences hold
  }
}

function windowInFront(): boolean {
  try {
    return document.visibilityState === "visible" && document.hasFocus();
  } catch {
    return false;
  }
}

// Whether the gate showed the notification; when the shell refused it, the
// refusal's text (a test sent from the settings says it, every other
// caller only learns that nothing was shown).
export type NotifyOutcome = { shown: true } | { shown: false; refusal: string | null };

const notShown: NotifyOutcome = { shown: false, refusal: null };

export async function notify(
  category: NotificationCategory,
  title: string,
  body: string,
  key?: string,
): Promise<boolean> {
  return (await notifyOutcome(category, title, body, key)).shown;
}

export async function notifyOutcome(
  category: NotificationCategory,
  title: string,
  body: string,
  key?: string,
): Promise<NotifyOutcome> {
  if (!prefs.enabled || !prefs[category]) return notShown;
  if (!prefs.whenFocused && windowInFront()) return notShown;
  const id = key ?? `${category}:${title}`;
  const at = Date.now();
  const last = recent.get(id);
  if (last !== undefined && at - last < repeatWindow) return notShown;
  // Recorded before the permission step: a refused attempt also holds the
  // key back for the window.
  recent.set(id, at);
  if (recent.size > keptKeys) {
    for (const [old, sent] of recent) if (at - sent > repeatWindow) recent.delete(old);
  }
  try {
    if (!(await notificationPermissionGranted()) && (await requestNotificationPermission()) !== "granted") return notShown;
    await sendNotification(title, body);
    return { shown: true };
  } catch (failure) {
    return { shown: false, refusal: failureMessage(failure) };
  }
}

// The number of keys held, for tests of the pruning.
export const recentNotificationKeys = () => recent.size;
// Forgets the sent keys; only tests start over.
export function resetNotificationsForTest(): void {
  recent.clear();
  setNotificationPrefs();
}
