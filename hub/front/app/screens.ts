// The main window's screens: their ids, the settings tabs in their groups,
// the names by which the hub, help answers, the tour and other screens ask
// for one, the titles and the tour's labels. Pure tables and lookups.
import { familyApp } from "@/features/apps/family";
import { type KeyValueStorage, readText, storageKeys, writeText } from "@/ui/storage";

export interface SettingsTab {
  id: string;
  label: string;
  soon?: boolean;
}

export interface SettingsGroup {
  label: string;
  tabs: readonly SettingsTab[];
}

export const settingsGroups: readonly SettingsGroup[] = [
  {
    label: "Tessivar",
    tabs: [
      { id: "general", label: "General" },
      { id: "account", label: "Account" },
      { id: "notifications", label: "Notifications" },
      { id: "nest", label: "Nest", soon: true },
    ],
  },
  {
    label: "Models and agents",
    tabs: [
      { id: "models", label: "Models" },
      { id: "teams", label: "Agents" },
      { id: "tools", label: "Agent tools" },
      { id: "gpu", label: "GPU" },
    ],
  },
  {
    label: "This computer",
    tabs: [
      { id: "engine", label: "Engine" },
      { id: "storage", label: "Storage" },
      { id: "privacy", label: "Privacy" },
      { id: "phone", label: "Phone" },
      { id: "connected", label: "Connected apps" },
    ],
  },
];

export const settingsTabs: readonly SettingsTab[] = settingsGroups.flatMap((group) => group.tabs);

export const defaultScreen = "chat";

const plainScreens = new Set(["chat", "apps", "library", "memory", "usage", "local"]);
const appIdPattern = /^[a-z0-9-]+$/;

export function settingsTab(screen: string): string | null {
  if (!screen.startsWith("settings:")) return null;
  const tab = screen.slice("settings:".length);
  return settingsTabs.some((t) => t.id === tab) ? tab : null;
}

export function appOfScreen(screen: string): string | null {
  if (!screen.startsWith("app:")) return null;
  const id = screen.slice("app:".length);
  return appIdPattern.test(id) ? id : null;
}

export function isScreenId(value: unknown): value is string {
  if (typeof value !== "string") return false;
  return plainScreens.has(value) || appOfScreen(value) !== null || settingsTab(value) !== null;
}

// The screen a name asks for, or null: such a request is ignored.
export function screenForName(name: string): string | null {
  if (name === "chat" || name === "newchat") return "chat";
  if (name === "home") return "apps";
  if (name === "library" || name === "memory" || name === "usage" || name === "local") return name;
  if (name === "settings") return "settings:general";
  if (name === "packs") return "settings:storage";
  if (settingsTabs.some((t) => t.id === name)) return `settings:${name}`;
  return null;
}

const titles: Record<string, string> = {
  apps: "All apps",
  library: "Library",
  memory: "Memory",
  usage: "Usage",
  local: "Local AI",
};

// The title bar's text; the chat has none.
export function screenTitle(screen: string): string | null {
  if (screen in titles) return titles[screen];
  const app = appOfScreen(screen);
  if (app !== null) return familyApp(app)?.name ?? "App";
  if (screen.startsWith("settings:")) return "Settings";
  return null;
}

export const tourLabels: Record<string, string> = {
  home: "All apps",
  library: "Library",
  memory: "Memory",
  models: "Models",
  usage: "Usage",
  teams: "Agents",
  packs: "Storage",
  gpu: "GPU",
  connected: "Connected apps",
  account: "Account",
  nest: "Nest",
  settings: "Settings",
};

// The screen shown at start: the stored one when it is a screen id.
export function storedScreen(storage?: KeyValueStorage): string {
  const stored = readText(storageKeys.view, storage);
  return isScreenId(stored) ? stored : defaultScreen;
}

export function storeScreen(screen: string, storage?: KeyValueStorage): void {
  writeText(storageKeys.view, screen, storage);
}
