// The search palette's entries ("places"): pages, settings tabs, family
// apps and the theme actions, with their search words, and the ranking of
// a search over them.
import {
  AppWindow,
  Bell,
  Bot,
  Cable,
  Cpu,
  Gauge,
  HardDrive,
  KeyRound,
  LayoutGrid,
  Library,
  Monitor,
  Moon,
  Brain,
  Server,
  Settings,
  Shield,
  Smartphone,
  Sun,
  UserRound,
  Wrench,
} from "lucide-react";
import { familyApps } from "@/features/apps/family";
import type { LucideIcon } from "@/ui/icon";
import { settingsGroups } from "./screens";
import type { Theme } from "@/lib/appearance";

export interface Place {
  id: string;
  label: string;
  group: string;
  hint?: string;
  icon: LucideIcon;
  words: string;
  pinned: boolean;
  run(): void;
}

export interface PlaceActions {
  show(screen: string): void;
  setTheme(theme: Theme): void;
}

export const settingsKeywords: Record<string, string> = {
  general: "settings appearance theme light dark system update version start windows tour release channel",
  account: "profile plan billing sign out credits subscription email",
  notifications: "alerts windows notify",
  models: "llm local ollama api endpoint key tessivar models context default",
  teams: "agents team crew lead roles",
  tools: "agent tools web access mcp servers",
  gpu: "graphics card vram video memory unload queue",
  engine: "engine restart stop logs runtime keys",
  storage: "disk folder move space drive packs old image video files",
  privacy: "data analytics usage telemetry policy",
  phone: "mobile android pair",
  connected: "connected apps api gateway sdk openai register",
};

const tabIcons: Record<string, LucideIcon> = {
  general: Settings,
  account: UserRound,
  notifications: Bell,
  models: Brain,
  teams: Bot,
  tools: Wrench,
  gpu: Cpu,
  engine: Server,
  storage: HardDrive,
  privacy: Shield,
  phone: Smartphone,
  connected: Cable,
};

export function buildPlaces(actions: PlaceActions): Place[] {
  const page = (id: string, label: string, words: string, icon: LucideIcon, screen: string): Place => ({
    id: `page:${id}`,
    label,
    group: "Pages",
    icon,
    words,
    pinned: true,
    run: () => actions.show(screen),
  });
  const theme = (value: Theme, label: string, words: string, icon: LucideIcon): Place => ({
    id: `theme:${value}`,
    label: `Appearance: ${label}`,
    group: "Actions",
    hint: "Theme",
    icon,
    words,
    pinned: false,
    run: () => actions.setTheme(value),
  });
  return [
    page("apps", "All apps", "home install apps", LayoutGrid, "apps"),
    page("library", "Library", "files images videos made backup cloud", Library, "library"),
    page("memory", "Memory", "remember rules decisions preferences project hafıza", KeyRound, "memory"),
    page("usage", "Usage", "tokens cost credits spend", Gauge, "usage"),
    page("settings", "Settings", "preferences options", Settings, "settings:general"),
    ...settingsGroups.flatMap((group) =>
      group.tabs
        .filter((tab) => !tab.soon)
        .map(
          (tab): Place => ({
            id: `settings:${tab.id}`,
            label: tab.label,
            group: "Settings",
            hint: `Settings · ${group.label}`,
            icon: tabIcons[tab.id] ?? Settings,
            words: settingsKeywords[tab.id] ?? "",
            pinned: false,
            run: () => actions.show(`settings:${tab.id}`),
          }),
        ),
    ),
    ...familyApps.map(
      (app): Place => ({
        id: `app:${app.id}`,
        label: app.name,
        group: "Apps",
        hint: "App",
        icon: AppWindow,
        words: `${app.short.toLowerCase()} app open install`,
        pinned: false,
        run: () => actions.show(`app:${app.id}`),
      }),
    ),
    theme("light", "Light", "theme light mode", Sun),
    theme("dark", "Dark", "theme dark mode", Moon),
    theme("system", "System", "theme system windows auto", Monitor),
  ];
}

export const paletteLimit = 8;

// The pinned entries for an empty search; else those in which every word
// of the search occurs (label, words or group, lower-cased), those whose
// label starts with the search first, then those whose label holds it.
export function searchPlaces(places: readonly Place[], query: string): Place[] {
  const search = query.trim().toLowerCase();
  if (search === "") return places.filter((place) => place.pinned);
  const words = search.split(/\s+/);
  const rank = (place: Place) => {
    const label = place.label.toLowerCase();
    if (label.startsWith(search)) return 0;
    return label.includes(search) ? 1 : 2;
  };
  return places
    .filter((place) => {
      const text = `${place.label.toLowerCase()} ${place.words} ${place.group.toLowerCase()}`;
      return words.every((word) => text.includes(word));
    })
    .map((place, order) => ({ place, order, rank: rank(place) }))
    .sort((a, b) => a.rank - b.rank || a.order - b.order)
    .slice(0, paletteLimit)
    .map((entry) => entry.place);
}
