// The main window: the screen tables, the stored screen, the hub's
// navigation requests, F1 and Escape, the title bar's window buttons, the
// sidebar's badges, and the palette's entries, ranking and limit.
import { act, cleanup, fireEvent, render, screen, waitFor, within } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { familyApps } from "@/features/apps/family";
import type { HubEventRecord } from "@/lib/hub_records";
import { EngineProvider } from "@/features/engine/engine_provider";
import { GuideProvider, useGuide, type Guide } from "@/features/setup/guide";
import { MainWindow } from "@/app/main_window";
import { UpdatesRoot } from "@/app/window_parts";
import { PageRoot } from "@/app/page_root";
import { buildPlaces, paletteLimit, searchPlaces } from "@/app/places";
import {
  isScreenId,
  screenForName,
  screenTitle,
  settingsGroups,
  storedScreen,
  tourLabels,
} from "@/app/screens";
import { SettingsScreen } from "@/app/settings_screen";
import { appsBadge, localBadge } from "@/app/sidebar";
import { tourOrder } from "@/features/setup/intros";
import type { ReactNode } from "react";
import { engineValue, withEngine } from "./engine_value";

// A hub bridge whose engine stays stopped; commands answer from `answers`.
function installHub(answers: Record<string, unknown> = {}) {
  const calls: string[] = [];
  const listeners = new Map<number, { event: string; handler: (r: HubEventRecord) => void }>();
  let next = 1;
  window.__TESSIVAR_HUB__ = {
    invoke(cmd) {
      calls.push(cmd);
      if (cmd === "engine_connection") return Promise.reject("ENGINE_STOPPED");
      return Promise.resolve(answers[cmd] ?? null);
    },
    listen(event, handler) {
      listeners.set(next, { event, handler });
      return next++;
    },
    unlisten(id) {
      listeners.delete(id as number);
    },
  };
  const emit = (event: string, payload: unknown) =>
    act(() => {
      for (const l of [...listeners.values()]) if (l.event === event) l.handler({ event, payload });
    });
  return { calls, emit };
}

const settle = () => act(() => new Promise((done) => setTimeout(done, 0)));

async function mount(answers: Record<string, unknown> = {}) {
  const hub = installHub(answers);
  render(<PageRoot />);
  await settle();
  return hub;
}

const title = () => document.querySelector(".hub-titlebar-title")?.textContent ?? "";
const activeTab = () => document.querySelector(".hub-settings-tab.active span")?.textContent ?? null;
const showsChat = () => document.querySelector('section[aria-label="Chat"]') !== null;

beforeEach(() => {
  localStorage.clear();
  delete window.__TESSIVAR_HUB__;
  window.matchMedia = ((query: string) => ({
    matches: false,
    media: query,
    addEventListener() {},
    removeEventListener() {},
  })) as unknown as typeof window.matchMedia;
});
afterEach(() => {
  cleanup();
  delete window.__TESSIVAR_HUB__;
});

describe("screen ids and names", () => {
  it("knows every settings tab, in its group and order, and nothing else", () => {
    expect(settingsGroups.map((g) => [g.label, g.tabs.map((t) => `${t.id}:${t.label}${t.soon ? " (soon)" : ""}`)])).toEqual([
      ["Tessivar", ["general:General", "account:Account", "notifications:Notifications", "nest:Nest (soon)"]],
      ["Models and agents", ["models:Models", "teams:Agents", "tools:Agent tools", "gpu:GPU"]],
      ["This computer", ["engine:Engine", "storage:Storage", "privacy:Privacy", "phone:Phone", "connected:Connected apps"]],
    ]);
    const valid = ["chat", "apps", "library", "memory", "usage", "local", "app:quodex", "app:shellet-plus", "app:later-9", "settings:nest", "settings:connected"];
    const invalid = ["", "home", "settings", "settings:", "settings:packs", "settings:General", "app:", "app:Quodex", "app:a b", "newchat", "Chat", null, 3];
    for (const id of valid) expect(isScreenId(id), String(id)).toBe(true);
    for (const id of invalid) expect(isScreenId(id), String(id)).toBe(false);
  });

  it("maps names to screens", () => {
    const names: Array<[string, string | null]> = [
      ["chat", "chat"],
      ["newchat", "chat"],
      ["home", "apps"],
      ["library", "library"],
      ["memory", "memory"],
      ["usage", "usage"],
      ["local", "local"],
      ["settings", "settings:general"],
      ["packs", "settings:storage"],
      ["teams", "settings:teams"],
      ["nest", "settings:nest"],
      ["connected", "settings:connected"],
      ["apps", null],
      ["quodex", null],
      ["settings:gpu", null],
      ["Home", null],
      ["", null],
    ];
    for (const [name, id] of names) expect(screenForName(name), name).toBe(id);
    // Every tour step reaches a screen, and has its label.
    for (const step of tourOrder) {
      expect(screenForName(step), step).not.toBeNull();
      expect(tourLabels[step], step).toBeTruthy();
    }
  });

  it("titles each screen; the chat has none", () => {
    const titles: Array<[string, string | null]> = [
      ["chat", null],
      ["apps", "All apps"],
      ["library", "Library"],
      ["memory", "Memory"],
      ["usage", "Usage"],
      ["local", "Local AI"],
      ["app:pallex", "Tessivar Pallex"],
      ["app:nothing", "App"],
      ["settings:gpu", "Settings"],
    ];
    for (const [id, text] of titles) expect(screenTitle(id), id).toBe(text);
  });

  it("restores a stored screen id only", () => {
    const cases: Array<[string | null, string]> = [
      [null, "chat"],
      ["settings:nest", "settings:nest"],
      ["settings:packs", "chat"],
      ["app:darovo", "app:darovo"],
      ["memory", "memory"],
      ["{\"screen\":\"memory\"}", "chat"],
    ];
    for (const [stored, shown] of cases) {
      localStorage.clear();
      if (stored !== null) localStorage.setItem("hub.view", stored);
      expect(storedScreen(), String(stored)).toBe(shown);
    }
  });
});

describe("the main window", () => {
  it("restores the Nest tab from hub.view, and ignores a tab that does not exist", async () => {
    localStorage.setItem("hub.view", "settings:nest");
    await mount();
    expect(title()).toBe("Settings");
    expect(activeTab()).toBe("Nest");
    expect(screen.getByText("Coming next")).toBeTruthy();
    cleanup();
    localStorage.setItem("hub.view", "settings:sound");
    await mount();
    expect(showsChat()).toBe(true);
    expect(title()).toBe("");
  });

  it("follows the hub: the start screen, packs stored, an unknown name ignored, newchat starting a chat", async () => {
    const hub = await mount({ initial_screen: "usage" });
    expect(title()).toBe("Usage");
    expect(localStorage.getItem("hub.view")).toBe("usage");
    hub.emit("hub:navigate", "packs");
    expect(activeTab()).toBe("Storage");
    expect(localStorage.getItem("hub.view")).toBe("settings:storage");
    hub.emit("hub:navigate", "nowhere");
    expect(activeTab()).toBe("Storage");
    expect(localStorage.getItem("hub.view")).toBe("settings:storage");
    // The conversation on screen, by its id.
    const chatArea = () => document.querySelector(".chat-screen")?.getAttribute("data-conversation");
    hub.emit("hub:navigate", "newchat");
    expect(showsChat()).toBe(true);
    const first = chatArea();
    expect(first).toBeTruthy();
    expect(localStorage.getItem("hub.view")).toBe("chat");
    hub.emit("hub:navigate", "newchat");
    await waitFor(() => expect(chatArea()).not.toBe(first));
    const second = chatArea();
    // A plain "chat" shows the chat without a new one.
    hub.emit("hub:navigate", "memory");
    hub.emit("hub:navigate", "chat");
    expect(chatArea()).toBe(second);
  });

  it("toggles help with F1 from any screen and keeps the key from the page", async () => {
    await mount();
    const help = () => screen.getByRole("button", { name: /Help/ });
    expect(help().getAttribute("aria-pressed")).toBe("false");
    expect(help().getAttribute("title")).toBe("Help (F1)");
    const press = () => fireEvent.keyDown(window, { key: "F1" });
    expect(press()).toBe(false);
    expect(help().getAttribute("aria-pressed")).toBe("true");
    fireEvent.click(screen.getByRole("button", { name: "Library" }));
    press();
    expect(help().getAttribute("aria-pressed")).toBe("false");
    fireEvent.click(help());
    expect(help().getAttribute("aria-pressed")).toBe("true");
  });

  it("leaves settings on Escape, but not from a field, over a dialog, or once the key was handled", async () => {
    localStorage.setItem("hub.view", "settings:gpu");
    await mount();
    const field = document.createElement("input");
    const editable = document.createElement("div");
    editable.contentEditable = "true";
    Object.defineProperty(editable, "isContentEditable", { value: true });
    document.body.append(field, editable);
    fireEvent.keyDown(field, { key: "Escape" });
    fireEvent.keyDown(editable, { key: "Escape" });
    const handled = new KeyboardEvent("keydown", { key: "Escape", cancelable: true, bubbles: true });
    handled.preventDefault();
    act(() => void window.dispatchEvent(handled));
    const dialog = document.createElement("div");
    dialog.setAttribute("role", "dialog");
    document.body.append(dialog);
    fireEvent.keyDown(window, { key: "Escape" });
    expect(activeTab()).toBe("GPU");
    dialog.remove();
    field.remove();
    editable.remove();
    fireEvent.keyDown(window, { key: "Escape" });
    expect(showsChat()).toBe(true);
    expect(localStorage.getItem("hub.view")).toBe("chat");
  });

  it("Escape outside settings changes nothing", async () => {
    localStorage.setItem("hub.view", "library");
    await mount();
    fireEvent.keyDown(window, { key: "Escape" });
    expect(title()).toBe("Library");
  });

  it("labels the window buttons by the window's state, asked again on each window-state event", async () => {
    let maximized = false;
    const hub = await mount({});
    expect(screen.getByRole("button", { name: "Maximize" })).toBeTruthy();
    window.__TESSIVAR_HUB__ = {
      ...window.__TESSIVAR_HUB__!,
      invoke: (cmd: string) => Promise.resolve(cmd === "plugin:window|is_maximized" ? maximized : null),
    };
    maximized = true;
    hub.emit("hub:window-state", { maximized: true });
    await settle();
    expect(screen.getByRole("button", { name: "Restore" })).toBeTruthy();
    expect(screen.getByRole("button", { name: "Minimize" })).toBeTruthy();
    expect(screen.getByRole("button", { name: "Close" })).toBeTruthy();
  });

  it("sends the window's operations for the title bar's buttons", async () => {
    const hub = await mount();
    for (const name of ["Minimize", "Maximize", "Close"]) fireEvent.click(screen.getByRole("button", { name }));
    await settle();
    const controls = ["is_maximized", "minimize", "toggle_maximize", "close"].map((op) => `plugin:window|${op}`);
    expect(hub.calls.filter((c) => controls.includes(c))).toEqual([
      "plugin:window|is_maximized",
      "plugin:window|minimize",
      "plugin:window|toggle_maximize",
      "plugin:window|close",
    ]);
  });

  it("walks the tour's screens without storing them, ringing the tab of a settings step", async () => {
    localStorage.setItem("hub.view", "memory");
    installHub();
    let guide: Guide | undefined;
    const Probe = () => {
      guide = useGuide();
      return null;
    };
    render(
      <EngineProvider>
        <UpdatesRoot>
          <GuideProvider>
            <Probe />
            <MainWindow />
          </GuideProvider>
        </UpdatesRoot>
      </EngineProvider>,
    );
    await settle();
    expect(title()).toBe("Memory");
    act(() => guide!.startTour());
    expect(title()).toBe("All apps");
    // The card loads with the first tour.
    expect(await screen.findByRole("dialog", { name: "Hub tour" })).toBeTruthy();
    fireEvent.keyDown(window, { key: "ArrowRight" });
    expect(activeTab()).toBe("Models");
    expect(document.querySelector(".hub-settings-tab.ringed span")?.textContent).toBe("Models");
    expect(localStorage.getItem("hub.view")).toBe("memory");
    // Escape ends the tour and stays in place: the card was a dialog.
    fireEvent.keyDown(window, { key: "Escape" });
    expect(guide!.tourStep).toBeNull();
    expect(title()).toBe("Memory");
  });
});

// The providers a settings page reads: an asleep engine, updates and the guide.
const settingsRoot = (node: ReactNode) =>
  withEngine(engineValue({ phase: "asleep" }), (
    <UpdatesRoot>
      <GuideProvider>{node}</GuideProvider>
    </UpdatesRoot>
  ));

describe("the settings screen", () => {
  it("shows an unknown tab as General, marks Nest soon, the hub update after General and the tour's tab", () => {
    const chosen: string[] = [];
    render(settingsRoot(<SettingsScreen tab="sound" onTab={(t) => chosen.push(t)} ringed="gpu" hubUpdate={true} />));
    const nav = screen.getByRole("navigation", { name: "Settings" });
    expect(within(nav).getAllByRole("button").map((b) => b.textContent)).toEqual([
      "General",
      "Account",
      "Notifications",
      "Nestsoon",
      "Models",
      "Agents",
      "Agent tools",
      "GPU",
      "Engine",
      "Storage",
      "Privacy",
      "Phone",
      "Connected apps",
    ]);
    expect(within(nav).getByRole("img", { name: "Hub update" }).parentElement?.textContent).toBe("General");
    expect(activeTab()).toBe("General");
    expect(document.querySelector(".hub-settings-tab.ringed span")?.textContent).toBe("GPU");
    expect([...nav.querySelectorAll(".hub-settings-group-label")].map((l) => l.textContent)).toEqual([
      "Tessivar",
      "Models and agents",
      "This computer",
    ]);
    fireEvent.click(within(nav).getByRole("button", { name: "Engine" }));
    expect(chosen).toEqual(["engine"]);
  });

  it("has no hub-update mark without an update", () => {
    render(settingsRoot(<SettingsScreen tab="general" onTab={() => {}} ringed={null} hubUpdate={false} />));
    expect(screen.queryByRole("img", { name: "Hub update" })).toBeNull();
    expect(document.querySelector(".hub-settings-tab.ringed")).toBeNull();
  });
});

describe("the sidebar's badges", () => {
  it("counts installs and updates for All apps", () => {
    expect(appsBadge({ busy: { share: null }, updates: 3 })).toBe("Installing");
    expect(appsBadge({ busy: { share: 0.404 }, updates: 3 })).toBe("Installing 40%");
    expect(appsBadge({ busy: null, updates: 1 })).toBe("1 update");
    expect(appsBadge({ busy: null, updates: 4 })).toBe("4 updates");
    expect(appsBadge({ busy: null, updates: 0 })).toBeNull();
  });

  it("tells the Local AI's state", () => {
    const base = { phase: "ready" as const, install: null, pulls: {} };
    expect(localBadge({ ...base, phase: "stopped", install: { stage: "downloading" } })).toBe("Off");
    expect(localBadge({ ...base, install: { stage: "downloading" } })).toBe("Setting up");
    expect(localBadge({ ...base, install: { stage: "error" }, pulls: { a: { completed: 1, total: 3 } } })).toBe("33%");
    expect(
      localBadge({ ...base, pulls: { a: { completed: 5 }, b: { completed: 1, total: 2, error: "gone" }, c: { completed: 2, total: 3 } } }),
    ).toBe("67%");
    expect(localBadge(base)).toBeNull();
  });
});

describe("the palette", () => {
  const shown: string[] = [];
  const places = buildPlaces({ show: (s) => shown.push(s), setTheme: (t) => shown.push(`theme ${t}`) });
  const ids = (query: string) => searchPlaces(places, query).map((p) => p.id);

  it("holds the pages, the tabs not marked soon and all seven apps, then the themes", () => {
    expect(places.map((p) => p.id)).toEqual([
      "page:apps",
      "page:library",
      "page:memory",
      "page:usage",
      "page:settings",
      ...["general", "account", "notifications", "models", "teams", "tools", "gpu", "engine", "storage", "privacy", "phone", "connected"].map(
        (t) => `settings:${t}`,
      ),
      ...familyApps.map((a) => `app:${a.id}`),
      "theme:light",
      "theme:dark",
      "theme:system",
    ]);
    const teams = places.find((p) => p.id === "settings:teams")!;
    expect([teams.label, teams.group, teams.hint, teams.words]).toEqual(["Agents", "Settings", "Settings · Models and agents", "agents team crew lead roles"]);
    const app = places.find((p) => p.id === "app:shellet-plus")!;
    expect([app.label, app.group, app.hint, app.words]).toEqual(["Tessivar Shellet Plus", "Apps", "App", "shellet plus app open install"]);
  });

  it("offers the pinned pages for an empty search", () => {
    expect(ids("")).toEqual(["page:apps", "page:library", "page:memory", "page:usage", "page:settings"]);
    expect(ids("   ")).toEqual(ids(""));
  });

  it("ranks label-starts, then label-contains, then the rest, at most eight", () => {
    // "agents": the Agents tab starts with it, Agent tools holds "agent" but
    // not "agents"; the teams' words name it.
    expect(ids("agents")).toEqual(["settings:teams"]);
    expect(ids("agent")).toEqual(["settings:teams", "settings:tools"]);
    // "app": the themes' labels start with it, two labels hold it, and the
    // general tab's "appearance" and the Apps group bring the rest, cut at eight.
    expect(ids("app")).toEqual([
      "theme:light",
      "theme:dark",
      "theme:system",
      "page:apps",
      "settings:connected",
      "settings:general",
      "app:quodex",
      "app:pallex",
    ]);
    expect(paletteLimit).toBe(8);
    // Every word must occur; case does not count.
    expect(ids("THEME dark")).toEqual(["settings:general", "theme:dark"]);
    expect(ids("hafıza")).toEqual(["page:memory"]);
    expect(ids("nest")).toEqual([]);
    expect(ids("zzz")).toEqual([]);
    // A whole-label start beats an earlier entry that only holds it.
    expect(ids("gpu")[0]).toBe("settings:gpu");
  });

  it("runs an entry's action", () => {
    shown.length = 0;
    places.find((p) => p.id === "settings:storage")!.run();
    places.find((p) => p.id === "app:quodex")!.run();
    places.find((p) => p.id === "theme:light")!.run();
    expect(shown).toEqual(["settings:storage", "app:quodex", "theme light"]);
  });

  it("opens with Ctrl+K, moves with the arrows, runs with Enter and closes with Escape", async () => {
    await mount();
    const button = screen.getByRole("button", { name: /Search/ });
    expect(within(button).getByText("Ctrl+K")).toBeTruthy();
    fireEvent.keyDown(window, { key: "k", ctrlKey: true });
    const input = screen.getByRole("textbox", { name: "Search" });
    expect(document.activeElement).toBe(input);
    expect(screen.getByText("Go to")).toBeTruthy();
    fireEvent.change(input, { target: { value: "agent" } });
    const options = () => screen.getAllByRole("option").map((o) => [o.textContent, o.getAttribute("aria-selected")]);
    expect(options()).toEqual([
      ["AgentsSettings · Models and agents", "true"],
      ["Agent toolsSettings · Models and agents", "false"],
    ]);
    fireEvent.keyDown(input, { key: "ArrowDown" });
    fireEvent.keyDown(input, { key: "ArrowDown" });
    fireEvent.keyDown(input, { key: "ArrowUp" });
    expect(options()[1][1]).toBe("true");
    fireEvent.keyDown(input, { key: "Enter" });
    expect(screen.queryByRole("dialog", { name: "Search" })).toBeNull();
    expect(activeTab()).toBe("Agent tools");
    // A search that finds nothing says so under the field; Enter does nothing.
    fireEvent.click(button);
    const again = screen.getByRole("textbox", { name: "Search" });
    expect(screen.queryByText("No matches")).toBeNull();
    fireEvent.change(again, { target: { value: "zzqx" } });
    expect(screen.getByRole("status").textContent).toBe("No matches");
    expect(screen.queryAllByRole("option")).toHaveLength(0);
    fireEvent.keyDown(again, { key: "Enter" });
    expect(activeTab()).toBe("Agent tools");
    fireEvent.change(again, { target: { value: "agent" } });
    expect(screen.queryByText("No matches")).toBeNull();
    fireEvent.keyDown(again, { key: "Escape" });
    // Escape closes the palette and does not leave settings.
    fireEvent.click(button);
    fireEvent.keyDown(screen.getByRole("textbox", { name: "Search" }), { key: "Escape" });
    expect(screen.queryByRole("dialog", { name: "Search" })).toBeNull();
    expect(activeTab()).toBe("Agent tools");
  });
});
