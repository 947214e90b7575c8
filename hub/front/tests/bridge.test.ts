// The hub bridge: each command's answer outside the hub, refusals passed
// through inside, and the subscriptions with a test bridge.
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import * as hub from "@/lib/bridge";
import type { HubBridge } from "@/lib/hub_records";
import { installBridge } from "./test_bridge";

const settle = () => new Promise((done) => setTimeout(done, 0));

beforeEach(() => {
  delete window.__TESSIVAR_HUB__;
});
afterEach(() => {
  delete window.__TESSIVAR_HUB__;
  vi.restoreAllMocks();
});

describe("outside the hub", () => {
  it("is outside without the global or without its invoke function", () => {
    expect(hub.insideHub()).toBe(false);
    window.__TESSIVAR_HUB__ = {} as HubBridge;
    expect(hub.insideHub()).toBe(false);
    installBridge();
    expect(hub.insideHub()).toBe(true);
  });

  const fallbacks: Array<[string, () => Promise<unknown>, unknown]> = [
    ["engine_set_stopped", () => hub.setEngineStopped(true), undefined],
    ["release_channel", () => hub.releaseChannel(), "stable"],
    ["app_installed", () => hub.appInstalled("quodex"), false],
    ["open_app", () => hub.openApp("quodex"), undefined],
    ["apps_state", () => hub.appsState(), []],
    ["app_latest", () => hub.appLatest("quodex"), null],
    ["installs_active", () => hub.installsActive(), []],
    ["pick_folder", () => hub.pickFolder(), null],
    ["pick_file", () => hub.pickFile({ title: "t", filterName: "JSON", extensions: ["json"] }), null],
    ["save_text_file", () => hub.saveTextFile({ title: "t", defaultName: "a.txt", contents: "x" }), null],
    ["autostart_get", () => hub.autostartGet(), false],
    ["autostart_set", () => hub.autostartSet(true), undefined],
    ["open_notices", () => hub.openNotices(), undefined],
    ["show_window", () => hub.showWindow(), undefined],
    ["open_logs", () => hub.openLogs(), undefined],
    ["windows_notifications", () => hub.windowsNotifications(), { system: true, appsOff: [] }],
    ["open_notification_settings", () => hub.openNotificationSettings(), undefined],
    ["initial_screen", () => hub.initialScreen(), null],
    ["app version", () => hub.appVersion(), null],
    ["window theme", () => hub.setWindowTheme("dark"), undefined],
    ["window background", () => hub.setWindowBackground("#0e0e0d"), undefined],
    ["notification permission", () => hub.notificationPermissionGranted(), false],
    ["notification request", () => hub.requestNotificationPermission(), "denied"],
    ["notification", () => hub.sendNotification("t", "b"), undefined],
    ["updater check", () => hub.checkForUpdate(), null],
    ["restart", () => hub.restart(), undefined],
    ["chat_list", () => hub.chatCommands.list(), []],
    ["chat_pick_folder", () => hub.chatCommands.pickFolder(), null],
    ["chat_pick_files", () => hub.chatCommands.pickFiles(), []],
    ["chat_browser_bounds", () => hub.chatCommands.browserBounds("t", { x: 0, y: 0, width: 9, height: 9, visible: true }), undefined],
    ["chat_browser_close", () => hub.chatCommands.browserClose("t"), undefined],
  ];
  for (const [name, call, want] of fallbacks) {
    it(`${name} answers its fallback`, async () => {
      expect(await call()).toEqual(want);
    });
  }

  it("engine_connection fails with the one text, install_app is sent and fails", async () => {
    await expect(hub.engineConnection()).rejects.toThrow("Open Tessivar Hub from its window.");
    await expect(hub.invoke("chat_list")).rejects.toThrow("Open Tessivar Hub from its window.");
    await expect(hub.installApp("quodex")).rejects.toBeInstanceOf(Error);
  });

  it("open_url opens a new tab without opener", async () => {
    const open = vi.spyOn(window, "open").mockReturnValue(null);
    await hub.openUrl("https://tessivar.com/plans");
    expect(open).toHaveBeenCalledWith("https://tessivar.com/plans", "_blank", "noopener");
  });

  it("subscriptions do nothing and never call back", () => {
    const seen: unknown[] = [];
    const stops = [
      hub.onInstallProgress((p) => seen.push(p)),
      hub.onWindowVisibility((v) => seen.push(v)),
      hub.onNavigate((s) => seen.push(s)),
    ];
    document.dispatchEvent(new Event("visibilitychange"));
    stops.forEach((stop) => stop());
    expect(seen).toEqual([]);
  });
});

describe("inside the hub", () => {
  it("sends each command with its arguments and answers the hub's value", async () => {
    const { calls } = installBridge({
      engine_connection: { baseUrl: "http://127.0.0.1:1", secret: "s", app: "hub" },
      release_channel: "dev",
      apps_state: [{ id: "quodex", installed: true }],
      pick_folder: "/home/u/data",
    });
    expect(await hub.engineConnection()).toEqual({ baseUrl: "http://127.0.0.1:1", secret: "s", app: "hub" });
    expect(await hub.releaseChannel()).toBe("dev");
    expect(await hub.appsState()).toEqual([{ id: "quodex", installed: true }]);
    expect(await hub.pickFolder()).toBe("/home/u/data");
    await hub.pickFolder("Pick one");
    await hub.setEngineStopped(false);
    await hub.openUrl("https://x.test");
    await hub.setWindowTheme(null);
    await hub.sendNotification("Done", "Quodex is installed.");
    expect(calls).toEqual([
      { cmd: "engine_connection", args: {} },
      { cmd: "release_channel", args: {} },
      { cmd: "apps_state", args: {} },
      { cmd: "pick_folder", args: { title: null } },
      { cmd: "pick_folder", args: { title: "Pick one" } },
      { cmd: "engine_set_stopped", args: { stopped: false } },
      { cmd: "open_url", args: { url: "https://x.test" } },
      { cmd: "plugin:window|set_theme", args: { label: "main", value: null } },
      { cmd: "plugin:notification|notify", args: { options: { title: "Done", body: "Quodex is installed." } } },
    ]);
  });

  it("open_url leaves what may open to the hub", async () => {
    const open = vi.spyOn(window, "open");
    installBridge({ open_url: { reject: "Only https links can be opened." } });
    await expect(hub.openUrl("file:///etc/passwd")).rejects.toThrow("Only https links can be opened.");
    expect(open).not.toHaveBeenCalled();
  });

  it("passes refusals through as the hub's text, chat_fs as its error", async () => {
    installBridge({
      engine_connection: { reject: "ENGINE_STOPPED" },
      open_app: { reject: "This app is not installed." },
      "plugin:app|version": { reject: "Command plugin:app|version not allowed by ACL" },
      chat_fs: { reject: { code: "E_DENIED", message: "This folder is not shared with the chat." } },
      chat_save: { reject: "This chat is too long to save. Start a new one." },
    });
    await expect(hub.engineConnection()).rejects.toThrow(/^ENGINE_STOPPED$/);
    await expect(hub.openApp("quodex")).rejects.toThrow("This app is not installed.");
    await expect(hub.appVersion()).rejects.toThrow("Command plugin:app|version not allowed by ACL");
    await expect(hub.invoke("chat_save", { id: "c" })).rejects.toThrow("This chat is too long to save. Start a new one.");
    const error = await hub.invoke("chat_fs", { root: "/r", op: "read", args: {} }).catch((e: unknown) => e);
    expect(error).toBeInstanceOf(hub.ChatFsError);
    expect(error).toMatchObject({ code: "E_DENIED", message: "This folder is not shared with the chat." });
  });

  it("install progress until ended", () => {
    const { emit, listeners } = installBridge();
    const seen: unknown[] = [];
    const stop = hub.onInstallProgress((p) => seen.push(p));
    emit("hub:install", { id: "quodex", stage: "downloading", received: 1, total: 2 });
    emit("hub:visible", true);
    stop();
    stop();
    emit("hub:install", { id: "quodex", stage: "done" });
    expect(seen).toEqual([{ id: "quodex", stage: "downloading", received: 1, total: 2 }]);
    expect(listeners.size).toBe(0);
  });

  it("visibility from hub:visible and the document's own changes", () => {
    const { emit, listeners } = installBridge();
    const seen: boolean[] = [];
    let state: DocumentVisibilityState = "hidden";
    vi.spyOn(document, "visibilityState", "get").mockImplementation(() => state);
    const stop = hub.onWindowVisibility((v) => seen.push(v));
    document.dispatchEvent(new Event("visibilitychange"));
    emit("hub:visible", true);
    state = "visible";
    document.dispatchEvent(new Event("visibilitychange"));
    stop();
    emit("hub:visible", true);
    document.dispatchEvent(new Event("visibilitychange"));
    expect(seen).toEqual([false, true, true]);
    expect(listeners.size).toBe(0);
  });

  it("navigation: the initial screen first, then each hub:navigate", async () => {
    let answer: (name: unknown) => void = () => {};
    const { emit } = installBridge({ initial_screen: () => new Promise((done) => (answer = done)) });
    const seen: string[] = [];
    const stop = hub.onNavigate((s) => seen.push(s));
    await settle();
    emit("hub:navigate", "newchat");
    answer("connected");
    await settle();
    emit("hub:navigate", "settings");
    expect(seen).toEqual(["connected", "newchat", "settings"]);
    stop();
    emit("hub:navigate", "home");
    expect(seen).toHaveLength(3);
  });

  it("navigation: a refused, empty or missing initial screen counts as none", async () => {
    for (const answer of [{ reject: "Command initial_screen not allowed by ACL" }, "", null]) {
      const { emit } = installBridge({ initial_screen: answer });
      const seen: string[] = [];
      const stop = hub.onNavigate((s) => seen.push(s));
      await settle();
      emit("hub:navigate", "packs");
      stop();
      expect(seen).toEqual(["packs"]);
    }
  });

  it("navigation ended before initial_screen answers calls nothing back", async () => {
    installBridge({ initial_screen: "connected" });
    const seen: string[] = [];
    hub.onNavigate((s) => seen.push(s))();
    await settle();
    expect(seen).toEqual([]);
  });

  it("the updater's progress arrives on its channel until the install ends", async () => {
    let finish: () => void = () => {};
    const { calls, emit, listeners } = installBridge({ "plugin:updater|download_and_install": () => new Promise<void>((done) => (finish = done)) });
    const seen: unknown[] = [];
    const pending = hub.downloadAndInstallUpdate(7, (e) => seen.push(e));
    await settle();
    emit("updater:progress", { event: "Started", data: { contentLength: 10 } });
    finish();
    await pending;
    emit("updater:progress", { event: "Progress", data: { chunkLength: 5 } });
    expect(seen).toEqual([{ event: "Started", data: { contentLength: 10 } }]);
    expect(calls[0]).toEqual({ cmd: "plugin:updater|download_and_install", args: { onEvent: "updater:progress", rid: 7 } });
    expect(listeners.size).toBe(0);
  });
});

describe("page events", () => {
  it("hub:setup reaches its listeners until they end", () => {
    let opened = 0;
    const stop = hub.onSetupRequest(() => ++opened);
    hub.requestSetup();
    stop();
    hub.requestSetup();
    expect(opened).toBe(1);
    expect(hub.pageEvents).toEqual({ setup: "hub:setup", appearance: "tessivar:appearance" });
  });
});
