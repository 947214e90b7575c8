// The appearance store: reads the stored choice, applies it to the document
// and the hub's window, saves it, and keeps it in step with the engine.
import { useEffect, useState } from "react";
import { pageEvents, setWindowBackground, setWindowTheme } from "./bridge";
import { readText, removeKey, storageKeys, writeText } from "@/ui/storage";

export type Theme = "system" | "light" | "dark";
export type Weight = "regular" | "medium";
export type FontId = "manrope" | "bricolage" | "instrument" | "schibsted" | "figtree" | "mona" | "host";

export interface Appearance {
  theme: Theme;
  font: FontId;
  weight: Weight;
}

export const defaultAppearance: Appearance = { theme: "dark", font: "manrope", weight: "regular" };

// In the order the settings offer them. The start-up script in index.html
// holds the same ids and values (a test keeps them equal).
export const textFonts: ReadonlyArray<{ id: FontId; label: string; value: string }> = [
  { id: "manrope", label: "Manrope", value: "var(--font-manrope)" },
  { id: "bricolage", label: "Bricolage Grotesque", value: "var(--font-display)" },
  { id: "instrument", label: "Instrument Sans", value: "var(--font-text-instrument)" },
  { id: "schibsted", label: "Schibsted Grotesk", value: "var(--font-text-schibsted)" },
  { id: "figtree", label: "Figtree", value: "var(--font-text-figtree)" },
  { id: "mona", label: "Mona Sans", value: "var(--font-text-mona)" },
  { id: "host", label: "Host Grotesk", value: "var(--font-text-host)" },
];

// Each equal to that theme's --canvas.
export const windowBackgrounds = { dark: "#0e0e0d", light: "#f7f6f3" } as const;

export const themeKey = storageKeys.theme;
export const textFontKey = storageKeys.textFont;
export const fontTrialKey = storageKeys.fontTrial;
export const appearanceEvent = pageEvents.appearance;

const isFont = (value: unknown): value is FontId => textFonts.some((f) => f.id === value);

export function normalizeAppearance(value: unknown): Appearance {
  const v = (value !== null && typeof value === "object" ? value : {}) as Record<string, unknown>;
  const theme = v.theme === "system" || v.theme === "light" || v.theme === "dark" ? v.theme : "dark";
  return { theme, font: isFont(v.font) ? v.font : "manrope", weight: v.weight === "medium" ? "medium" : "regular" };
}

export function resolveTheme(theme: Theme): "light" | "dark" {
  if (theme === "light") return "light";
  if (theme === "dark") return "dark";
  return window.matchMedia("(prefers-color-scheme: light)").matches ? "light" : "dark";
}

export function readAppearance(): Appearance {
  try {
    const font = readText(textFontKey) ?? readText(fontTrialKey) ?? "{}";
    const parsed: unknown = JSON.parse(font);
    const fields = parsed !== null && typeof parsed === "object" ? parsed : {};
    return normalizeAppearance({ ...fields, theme: readText(themeKey) });
  } catch {
    return { ...defaultAppearance };
  }
}

export function applyAppearance(appearance: Appearance): void {
  const resolved = resolveTheme(appearance.theme);
  const root = document.documentElement;
  root.setAttribute("data-theme", resolved);
  root.style.setProperty("--font-body", textFonts.find((f) => f.id === appearance.font)?.value ?? "var(--font-manrope)");
  root.style.setProperty("--font-body-weight", appearance.weight === "medium" ? "500" : "400");
  const theme = appearance.theme === "system" ? null : resolved;
  void setWindowTheme(theme);
  void setWindowBackground(windowBackgrounds[resolved]);
}

export function storeAppearance(change: Partial<Appearance>): Appearance {
  const appearance = normalizeAppearance({ ...readAppearance(), ...change });
  // Storage unavailable or full: the choice still holds for this session.
  writeText(themeKey, appearance.theme);
  writeText(textFontKey, JSON.stringify({ font: appearance.font, weight: appearance.weight }));
  removeKey(fontTrialKey);
  applyAppearance(appearance);
  window.dispatchEvent(new CustomEvent(appearanceEvent, { detail: appearance }));
  return appearance;
}

type EngineSender = (appearance: Appearance) => void;
let engineSender: EngineSender | null = null;

// Installed by the engine connection once connected; stays for the page's life.
export function installEngineSender(sender: EngineSender): void {
  engineSender = sender;
}

export function setAppearance(change: Partial<Appearance>): void {
  storeAppearance(change);
  engineSender?.(readAppearance());
}

// The engine's side of the appearance: GET /engine/v1/appearance.
export interface AppearanceClient {
  getAppearance(): Promise<Appearance & { saved: boolean }>;
}

export async function loadEngineAppearance(client: AppearanceClient): Promise<"saved" | "not saved" | undefined> {
  let answer: Appearance & { saved: boolean };
  try {
    answer = await client.getAppearance();
  } catch {
    // the page's own appearance stays applied
    return undefined;
  }
  if (!answer.saved) return "not saved";
  storeAppearance(answer);
  return "saved";
}

export function useAppearance(): Appearance {
  const [appearance, setState] = useState<Appearance>(defaultAppearance);
  useEffect(() => {
    const follow = () => {
      const current = readAppearance();
      applyAppearance(current);
      setState(current);
    };
    const onStorage = (event: StorageEvent) => {
      if (event.key === themeKey || event.key === textFontKey) follow();
    };
    const scheme = window.matchMedia("(prefers-color-scheme: light)");
    follow();
    window.addEventListener("storage", onStorage);
    window.addEventListener(appearanceEvent, follow);
    scheme.addEventListener("change", follow);
    return () => {
      window.removeEventListener("storage", onStorage);
      window.removeEventListener(appearanceEvent, follow);
      scheme.removeEventListener("change", follow);
    };
  }, []);
  return appearance;
}

export function AppearanceFollower(): null {
  useAppearance();
  return null;
}
