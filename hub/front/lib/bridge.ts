// The page's one way into the hub: hub commands, hub events and the shell
// services, through the bridge the hub puts into the page. Outside the hub
// (an ordinary browser) every operation has its own harmless answer, so
// every screen still draws there.
import type { EngineConnection } from "./engine_http";
import { isRecord } from "./errors";
import type {
  AppRow,
  BrowserAction,
  ChatEventPayloads,
  ChatSummary,
  DeskEntry,
  HubBridge,
  InstallProgress,
  NotificationSwitches,
  ReleaseInfo,
  UpdateRecord,
} from "./hub_records";

export const outsideHubText = "Open Tessivar Hub from its window.";

// Events of the page itself, not of the hub.
export const pageEvents = { setup: "hub:setup", appearance: "tessivar:appearance" } as const;

// The hub's refusal of a chat file operation, as the hub gave it.
export class ChatFsError extends Error {
  readonly code: string;

  constructor(code: string, message: string) {
    super(message);
    this.name = "ChatFsError";
    this.code = code;
  }
}

function bridge(): HubBridge | undefined {
  const hub = typeof window === "undefined" ? undefined : window.__TESSIVAR_HUB__;
  return hub && typeof hub.invoke === "function" ? hub : undefined;
}

export function insideHub(): boolean {
  return bridge() !== undefined;
}

// The hub refuses with a text (or, for chat_fs, {code, message}); callers
// get an Error carrying that text and nothing of the bridge's own.
function refusal(cmd: string, reason: unknown): Error {
  if (cmd === "chat_fs" && isRecord(reason) && typeof reason.code === "string")
    return new ChatFsError(reason.code, typeof reason.message === "string" ? reason.message : "");
  if (reason instanceof Error) return reason;
  if (isRecord(reason) && typeof reason.message === "string") return new Error(reason.message);
  return new Error(String(reason));
}

// Sends without the inside test: outside the hub this fails.
async function send<T>(cmd: string, args: Record<string, unknown> = {}): Promise<T> {
  try {
    return (await (window.__TESSIVAR_HUB__ as HubBridge).invoke(cmd, args)) as T;
  } catch (reason) {
    throw refusal(cmd, reason);
  }
}

// A hub command, or `outside()` when the page is not in the hub.
async function command<T>(cmd: string, args: Record<string, unknown>, outside: () => T): Promise<T> {
  if (!insideHub()) return outside();
  return send<T>(cmd, args);
}

const nothing = () => undefined;

// Any hub command by name (the chat screen's own ones among them).
export function invoke<T = unknown>(cmd: string, args: Record<string, unknown> = {}): Promise<T> {
  return command<T>(cmd, args, () => {
    throw new Error(outsideHubText);
  });
}

export const engineConnection = () => invoke<EngineConnection>("engine_connection");
export const setEngineStopped = (stopped: boolean) => command<void>("engine_set_stopped", { stopped }, nothing);
export const releaseChannel = () => command<string>("release_channel", {}, () => "stable");
export const appInstalled = (id: string) => command<boolean>("app_installed", { id }, () => false);
export const appsState = () => command<AppRow[]>("apps_state", {}, () => []);
export const appLatest = (id: string) => command<ReleaseInfo | null>("app_latest", { id }, () => null);
export const installApp = (id: string) => send<void>("install_app", { id });
export const installsActive = () => command<InstallProgress[]>("installs_active", {}, () => []);
export const pickFolder = (title?: string | null) => command<string | null>("pick_folder", { title: title ?? null }, () => null);
export const pickFile = (options: { title: string; filterName: string; extensions: string[] }) =>
  command<string | null>("pick_file", { ...options }, () => null);
export const saveTextFile = (options: { title: string; defaultName: string; contents: string }) =>
  command<string | null>("save_text_file", { ...options }, () => null);
export const autostartGet = () => command<boolean>("autostart_get", {}, () => false);
export const autostartSet = (enabled: boolean) => command<void>("autostart_set", { enabled }, nothing);
export const openNotices = () => command<void>("open_notices", {}, nothing);
export const showWindow = () => command<void>("show_window", {}, nothing);
export const openLogs = () => command<void>("open_logs", {}, nothing);
export const windowsNotifications = () =>
  command<NotificationSwitches>("windows_notifications", {}, () => ({ system: true, appsOff: [] }));
export const openNotificationSettings = () => command<void>("open_notification_settings", {}, nothing);
// Whether this desktop has notification settings the hub knows how to open.
export const notificationSettingsKnown = () => command<boolean>("notification_settings_known", {}, () => false);

// Inside, only the hub's command decides what may open.
export const openUrl = (url: string) =>
  command<void>("open_url", { url }, () => {
    window.open(url, "_blank", "noopener");
  });

export const openApp = (id: string) => command<void>("open_app", { id }, nothing);

// A refused initial_screen counts as none.
export async function initialScreen(): Promise<string | null> {
  try {
    const name = await command<unknown>("initial_screen", {}, () => null);
    return typeof name === "string" && name !== "" ? name : null;
  } catch {
    return null;
  }
}

// Subscriptions answer the operation that ends them; outside the hub that
// does nothing and nothing is ever called back.
export type Unsubscribe = () => void;

export function listenHub(event: string, handler: (payload: unknown) => void): Unsubscribe {
  const hub = bridge();
  if (!hub?.listen) return nothing;
  const id = hub.listen(event, (record) => handler(record?.payload));
  let listening = true;
  return () => {
    if (!listening) return;
    listening = false;
    hub.unlisten?.(id);
  };
}

export function onInstallProgress(callback: (progress: InstallProgress) => void): Unsubscribe {
  return listenHub("hub:install", (payload) => callback(payload as InstallProgress));
}

// hub:visible comes when the hub shows its window (from the tray too,
// where the document may report no change of its own).
export function onWindowVisibility(callback: (visible: boolean) => void): Unsubscribe {
  if (!insideHub()) return nothing;
  const stopHub = listenHub("hub:visible", (payload) => callback(payload !== false));
  const onChange = () => callback(document.visibilityState === "visible");
  document.addEventListener("visibilitychange", onChange);
  return () => {
    stopHub();
    document.removeEventListener("visibilitychange", onChange);
  };
}

// The initial screen first, then each hub:navigate; one that arrives while
// initial_screen is still asked waits behind its answer.
export function onNavigate(callback: (screen: string) => void): Unsubscribe {
  if (!insideHub()) return nothing;
  let active = true;
  let waiting: string[] | null = [];
  const deliver = (name: string) => active && callback(name);
  const stopHub = listenHub("hub:navigate", (payload) => {
    if (typeof payload !== "string") return;
    if (waiting) waiting.push(payload);
    else deliver(payload);
  });
  void initialScreen().then((name) => {
    if (name) deliver(name);
    const queued = waiting ?? [];
    waiting = null;
    queued.forEach(deliver);
  });
  return () => {
    active = false;
    stopHub();
  };
}

// Shell services: thin calls of the granted operations.
export const appVersion = () => command<string | null>("plugin:app|version", {}, () => null);

// Failures are ignored: the page's own colours hold either way.
export async function setWindowTheme(value: "light" | "dark" | null): Promise<void> {
  await command("plugin:window|set_theme", { label: "main", value }, nothing).catch(nothing);
}

export async function setWindowBackground(value: string): Promise<void> {
  await command("plugin:window|set_background_color", { label: "main", value }, nothing).catch(nothing);
}

// The main window's own controls, for the page's title bar.
const mainWindow = { label: "main" };
export const minimizeWindow = () => command<void>("plugin:window|minimize", mainWindow, nothing);
export const toggleMaximizeWindow = () => command<void>("plugin:window|toggle_maximize", mainWindow, nothing);
export const closeWindow = () => command<void>("plugin:window|close", mainWindow, nothing);
export const windowMaximized = () => command<boolean>("plugin:window|is_maximized", mainWindow, () => false);

// hub:window-state comes when the window is maximized, restored or resized.
export function onWindowState(callback: () => void): Unsubscribe {
  return listenHub("hub:window-state", () => callback());
}

export const notificationPermissionGranted = () =>
  command<boolean>("plugin:notification|is_permission_granted", {}, () => false);
export const requestNotificationPermission = () =>
  command<string>("plugin:notification|request_permission", {}, () => "denied");
export const sendNotification = (title: string, body: string) =>
  command<void>("plugin:notification|notify", { options: { title, body } }, nothing);

export const checkForUpdate = () => command<UpdateRecord | null>("plugin:updater|check", {}, () => null);

// Progress ("Started" with contentLength, "Progress" with chunkLength)
// comes as hub events on the channel named in onEvent.
export async function downloadAndInstallUpdate(rid: unknown, onProgress: (event: unknown) => void): Promise<void> {
  const channel = "updater:progress";
  const stop = listenHub(channel, onProgress);
  try {
    await invoke<void>("plugin:updater|download_and_install", { onEvent: channel, rid });
  } finally {
    stop();
  }
}

export const restart = () => command<void>("plugin:process|restart", {}, nothing);

// The page's own events: setup opened as a dialog, an appearance change.
export function requestSetup(): void {
  window.dispatchEvent(new Event(pageEvents.setup));
}

export function onSetupRequest(callback: () => void): Unsubscribe {
  window.addEventListener(pageEvents.setup, callback);
  return () => window.removeEventListener(pageEvents.setup, callback);
}

// The chat screen's commands and events. Outside the hub the list is empty and the pickers choose nothing, so the
// chat still draws there; every other chat command fails as invoke does.
export const chatCommands = {
  workspace: (id: string) => invoke<string>("chat_workspace", { id }),
  // Rejects with a ChatFsError.
  fs: (root: string, op: string, args: unknown) => invoke<unknown>("chat_fs", { root, op, args }),
  envInfo: () => invoke<Record<string, unknown>>("chat_env_info"),
  open: (root: string, path: string, reveal: boolean) => invoke<void>("chat_open", { root, path, reveal }),
  import: (id: string, path: string) => invoke<string>("chat_import", { id, path }),
  list: () => command<ChatSummary[]>("chat_list", {}, () => []),
  load: (id: string) => invoke<unknown>("chat_load", { id }),
  save: (id: string, conversation: unknown) => invoke<void>("chat_save", { id, conversation }),
  remove: (id: string) => invoke<void>("chat_delete", { id }),
  desk: (root: string) => invoke<DeskEntry[]>("chat_desk", { root }),
  peek: (root: string, path: string) => invoke<string>("chat_peek", { root, path }),
  pickFolder: () => command<string | null>("chat_pick_folder", {}, () => null),
  pickFiles: () => command<string[]>("chat_pick_files", {}, () => []),
  browserOpen: (tab: string, url: string) => invoke<string>("chat_browser_open", { tab, url }),
  browserBounds: (tab: string, bounds: { x: number; y: number; width: number; height: number; visible: boolean }) =>
    command<void>("chat_browser_bounds", { tab, ...bounds }, nothing),
  browserNav: (tab: string, action: BrowserAction) => invoke<void>("chat_browser_nav", { tab, action }),
  browserClose: (tab: string) => command<void>("chat_browser_close", { tab }, nothing),
  browserAct: (tab: string, op: string, args: Record<string, unknown>) =>
    invoke<unknown>("chat_browser_act", { tab, op, args }),
};

export function onChatEvent<K extends keyof ChatEventPayloads>(
  event: K,
  callback: (payload: ChatEventPayloads[K]) => void,
): Unsubscribe {
  return listenHub(event, (payload) => callback(payload as ChatEventPayloads[K]));
}
