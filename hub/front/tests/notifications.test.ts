// The notification gate: preferences, the focus rule, repeats within 15 s
// and the pruning past 200 keys, the permission, and every failure
// answering false.
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import {
  loadNotificationPrefs,
  notificationPrefs,
  notify,
  recentNotificationKeys,
  resetNotificationsForTest,
  setNotificationPrefs,
} from "@/lib/notifications";

interface Call {
  cmd: string;
  args: Record<string, unknown>;
}

let calls: Call[];
let granted: boolean;
let answer: string;
let sendFails: boolean;

function installHub() {
  window.__TESSIVAR_HUB__ = {
    invoke(cmd: string, args: Record<string, unknown> = {}) {
      calls.push({ cmd, args });
      if (cmd === "plugin:notification|is_permission_granted") return Promise.resolve(granted);
      if (cmd === "plugin:notification|request_permission") return Promise.resolve(answer);
      if (cmd === "plugin:notification|notify") return sendFails ? Promise.reject("no notification daemon") : Promise.resolve(null);
      return Promise.resolve(null);
    },
  };
}

const sent = () => calls.filter((c) => c.cmd === "plugin:notification|notify").map((c) => c.args.options);
let focused: boolean;

beforeEach(() => {
  vi.useFakeTimers();
  vi.setSystemTime(1_000_000);
  resetNotificationsForTest();
  calls = [];
  granted = true;
  answer = "granted";
  sendFails = false;
  focused = false;
  vi.spyOn(document, "hasFocus").mockImplementation(() => focused);
  installHub();
});

afterEach(() => {
  delete window.__TESSIVAR_HUB__;
  vi.useRealTimers();
  vi.restoreAllMocks();
});

describe("preferences", () => {
  it("overlay the defaults; the engine's answer is applied, a failure leaves them", async () => {
    expect(notificationPrefs()).toEqual({
      enabled: true,
      questions: true,
      finished: true,
      problems: true,
      updates: true,
      whenFocused: false,
    });
    setNotificationPrefs({ updates: false });
    expect(notificationPrefs().updates).toBe(false);
    setNotificationPrefs({ whenFocused: true });
    expect(notificationPrefs()).toMatchObject({ updates: true, whenFocused: true });
    setNotificationPrefs();
    expect(notificationPrefs().whenFocused).toBe(false);

    await loadNotificationPrefs({ notifications: { get: async () => ({ enabled: false, problems: false }), set: vi.fn() } } as never);
    expect(notificationPrefs()).toMatchObject({ enabled: false, problems: false, updates: true });
    await loadNotificationPrefs({ notifications: { get: () => Promise.reject(new Error("down")), set: vi.fn() } } as never);
    expect(notificationPrefs().enabled).toBe(false);
  });

  it("turned off, or the category off, nothing is shown", async () => {
    setNotificationPrefs({ enabled: false });
    expect(await notify("updates", "Quodex 2.0", "Ready")).toBe(false);
    setNotificationPrefs({ updates: false });
    expect(await notify("updates", "Quodex 2.0", "Ready")).toBe(false);
    expect(await notify("problems", "Quodex 2.0", "Ready")).toBe(true);
    expect(sent()).toEqual([{ title: "Quodex 2.0", body: "Ready" }]);
  });
});

describe("notify", () => {
  it("with the window in front shows nothing unless whenFocused", async () => {
    focused = true;
    expect(await notify("updates", "A", "b")).toBe(false);
    expect(calls).toEqual([]);
    vi.spyOn(document, "visibilityState", "get").mockReturnValue("hidden");
    expect(await notify("updates", "A", "b")).toBe(true);
    vi.restoreAllMocks();
    vi.spyOn(document, "hasFocus").mockImplementation(() => true);
    setNotificationPrefs({ whenFocused: true });
    expect(await notify("updates", "B", "b")).toBe(true);
  });

  it("shows one of two calls with the same key within 15 s, and both with different keys", async () => {
    expect(await notify("updates", "Pallex 1.2", "x")).toBe(true);
    vi.advanceTimersByTime(14_999);
    expect(await notify("updates", "Pallex 1.2", "y")).toBe(false);
    expect(await notify("updates", "Pallex 1.2", "z", "pallex-1.2.1")).toBe(true);
    expect(await notify("finished", "Pallex 1.2", "w")).toBe(true);
    vi.advanceTimersByTime(1);
    expect(await notify("updates", "Pallex 1.2", "again")).toBe(true);
    expect(sent()).toHaveLength(4);
  });

  it("keeps all of 201 keys sent within 15 s, and prunes only the old ones past 200", async () => {
    for (let i = 0; i < 201; ++i) await notify("updates", `v${i}`, "");
    expect(recentNotificationKeys()).toBe(201);
    vi.advanceTimersByTime(10_000);
    await notify("updates", "recent-1", "");
    expect(recentNotificationKeys()).toBe(202);
    vi.advanceTimersByTime(5_001);
    await notify("updates", "recent-2", "");
    // the 201 first are older than 15 s now
    expect(recentNotificationKeys()).toBe(2);
  });

  it("asks for permission when not granted; a refusal answers false and still holds the key", async () => {
    granted = false;
    answer = "denied";
    expect(await notify("updates", "Nimbrel", "x")).toBe(false);
    expect(calls.map((c) => c.cmd)).toEqual(["plugin:notification|is_permission_granted", "plugin:notification|request_permission"]);
    answer = "granted";
    expect(await notify("updates", "Nimbrel", "x")).toBe(false);
    vi.advanceTimersByTime(15_000);
    expect(await notify("updates", "Nimbrel", "x")).toBe(true);
    expect(sent()).toHaveLength(1);
  });

  it("answers false with no notification interface and when the send fails", async () => {
    delete window.__TESSIVAR_HUB__;
    expect(await notify("updates", "Outside", "x")).toBe(false);
    installHub();
    sendFails = true;
    expect(await notify("updates", "Fails", "x")).toBe(false);
    window.__TESSIVAR_HUB__ = { invoke: () => Promise.reject("Command plugin:notification|is_permission_granted not allowed by ACL") };
    expect(await notify("updates", "Refused", "x")).toBe(false);
  });
});
