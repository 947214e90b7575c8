// The appearance store: reading each stored form, saving, the window calls
// and storage that throws.
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import {
  type Appearance,
  appearanceEvent,
  defaultAppearance,
  fontTrialKey,
  installEngineSender,
  loadEngineAppearance,
  readAppearance,
  setAppearance,
  storeAppearance,
  textFontKey,
  themeKey,
} from "@/lib/appearance";

function prefersLight(light: boolean) {
  window.matchMedia = ((query: string) => ({
    matches: light && query === "(prefers-color-scheme: light)",
    media: query,
    addEventListener() {},
    removeEventListener() {},
  })) as unknown as typeof window.matchMedia;
}

const calls: Array<{ cmd: string; args: unknown }> = [];

beforeEach(() => {
  localStorage.clear();
  calls.length = 0;
  prefersLight(false);
  window.__TESSIVAR_HUB__ = {
    invoke: (cmd: string, args?: Record<string, unknown>) => {
      calls.push({ cmd, args });
      return Promise.resolve(null);
    },
  };
  document.documentElement.removeAttribute("data-theme");
  document.documentElement.removeAttribute("style");
});

afterEach(() => {
  vi.restoreAllMocks();
  delete window.__TESSIVAR_HUB__;
});

describe("readAppearance", () => {
  const cases: Array<{ name: string; keys: Record<string, string>; want: Appearance }> = [
    { name: "no keys", keys: {}, want: defaultAppearance },
    {
      name: "every key",
      keys: { [themeKey]: "light", [textFontKey]: '{"font":"mona","weight":"medium"}' },
      want: { theme: "light", font: "mona", weight: "medium" },
    },
    {
      name: "only the older trial key",
      keys: { [fontTrialKey]: '{"font":"figtree","weight":"medium"}' },
      want: { theme: "dark", font: "figtree", weight: "medium" },
    },
    {
      name: "the text font wins over the trial",
      keys: { [textFontKey]: '{"font":"host"}', [fontTrialKey]: '{"font":"figtree","weight":"medium"}' },
      want: { theme: "dark", font: "host", weight: "regular" },
    },
    {
      name: "a text font that is not JSON gives the whole default",
      keys: { [themeKey]: "light", [textFontKey]: "{font" },
      want: defaultAppearance,
    },
    { name: "an empty text font gives the whole default", keys: { [themeKey]: "system", [textFontKey]: "" }, want: defaultAppearance },
    {
      name: "an unknown font, theme and weight",
      keys: { [themeKey]: "sepia", [textFontKey]: '{"font":"comic","weight":"bold"}' },
      want: defaultAppearance,
    },
    { name: "system", keys: { [themeKey]: "system" }, want: { ...defaultAppearance, theme: "system" } },
    { name: "JSON that is no record", keys: { [textFontKey]: "7" }, want: defaultAppearance },
  ];
  for (const c of cases) {
    it(c.name, () => {
      for (const [key, value] of Object.entries(c.keys)) localStorage.setItem(key, value);
      expect(readAppearance()).toEqual(c.want);
    });
  }

  it("counts storage that throws as absent", () => {
    vi.spyOn(Storage.prototype, "getItem").mockImplementation(() => {
      throw new Error("denied");
    });
    expect(readAppearance()).toEqual(defaultAppearance);
  });
});

describe("storeAppearance and setAppearance", () => {
  it("writes both keys, drops the trial, applies and sends the event", () => {
    localStorage.setItem(fontTrialKey, '{"font":"figtree","weight":"medium"}');
    const seen: unknown[] = [];
    window.addEventListener(appearanceEvent, (e) => seen.push((e as CustomEvent).detail));
    storeAppearance({ theme: "light" });
    expect(localStorage.getItem(themeKey)).toBe("light");
    expect(localStorage.getItem(textFontKey)).toBe('{"font":"figtree","weight":"medium"}');
    expect(localStorage.getItem(fontTrialKey)).toBeNull();
    expect(seen).toEqual([{ theme: "light", font: "figtree", weight: "medium" }]);
    const root = document.documentElement;
    expect(root.getAttribute("data-theme")).toBe("light");
    expect(root.style.getPropertyValue("--font-body")).toBe("var(--font-text-figtree)");
    expect(root.style.getPropertyValue("--font-body-weight")).toBe("500");
    expect(calls).toEqual([
      { cmd: "plugin:window|set_theme", args: { label: "main", value: "light" } },
      { cmd: "plugin:window|set_background_color", args: { label: "main", value: "#f7f6f3" } },
    ]);
  });

  it("lets the window follow the system for system, with the resolved background", () => {
    prefersLight(true);
    storeAppearance({ theme: "system" });
    expect(document.documentElement.getAttribute("data-theme")).toBe("light");
    expect(calls).toEqual([
      { cmd: "plugin:window|set_theme", args: { label: "main", value: null } },
      { cmd: "plugin:window|set_background_color", args: { label: "main", value: "#f7f6f3" } },
    ]);
  });

  it("saves an unknown font as manrope", () => {
    storeAppearance({ font: "newer" as never });
    expect(localStorage.getItem(textFontKey)).toBe('{"font":"manrope","weight":"regular"}');
  });

  it("keeps the choice for the session when storage throws", () => {
    vi.spyOn(Storage.prototype, "setItem").mockImplementation(() => {
      throw new Error("full");
    });
    const seen: unknown[] = [];
    window.addEventListener(appearanceEvent, (e) => seen.push((e as CustomEvent).detail), { once: true });
    expect(() => storeAppearance({ theme: "light" })).not.toThrow();
    expect(document.documentElement.getAttribute("data-theme")).toBe("light");
    expect(seen).toHaveLength(1);
  });

  it("ignores a refused window call", async () => {
    window.__TESSIVAR_HUB__ = { invoke: () => Promise.reject("Command plugin:window|set_theme not allowed by ACL") };
    storeAppearance({ theme: "dark" });
    await new Promise((done) => setTimeout(done, 0));
    expect(document.documentElement.getAttribute("data-theme")).toBe("dark");
  });

  it("hands the whole appearance to the engine sender on a user change", () => {
    const sent: Appearance[] = [];
    installEngineSender((a) => sent.push(a));
    setAppearance({ font: "schibsted", weight: "medium" });
    expect(sent).toEqual([{ theme: "dark", font: "schibsted", weight: "medium" }]);
  });
});

describe("loadEngineAppearance", () => {
  it("stores a saved choice and reports an unsaved or failed one", async () => {
    localStorage.setItem(themeKey, "light");
    expect(await loadEngineAppearance({ getAppearance: async () => ({ ...defaultAppearance, saved: false }) })).toBe(
      "not saved",
    );
    expect(localStorage.getItem(themeKey)).toBe("light");
    expect(await loadEngineAppearance({ getAppearance: () => Promise.reject(new Error("down")) })).toBeUndefined();
    expect(
      await loadEngineAppearance({ getAppearance: async () => ({ theme: "dark", font: "mona", weight: "medium", saved: true }) }),
    ).toBe("saved");
    expect(readAppearance()).toEqual({ theme: "dark", font: "mona", weight: "medium" });
  });
});
