// The updates provider: when it checks (mount, sign-in, channel, every 4 h,
// on show after 30 min), what a check asks on each channel, dismissing,
// and the desktop notice sent once per key.
import { act, cleanup, render } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { resetNotificationsForTest } from "@/lib/notifications";
import { installStore } from "@/features/apps/install_store";
import { storageKeys } from "@/ui/storage";
import { UpdatesProvider, useUpdates, type UpdatesValue } from "@/features/apps/updates";
import { FakeClock } from "./fake_clock";
import { installBridge } from "./test_bridge";

const engine = vi.hoisted(() => ({ account: null as Record<string, unknown> | null }));
vi.mock("@/lib/engine_state", async (original) => ({ ...(await original<object>()), useEngine: () => engine }));

const settle = () => act(() => new Promise((done) => setTimeout(done, 0)));
const active = { signedIn: true, session: "active" };
const rows = [{ id: "quodex", installed: true, running: false, devCopy: false, version: "1.0.0" }];

let value: UpdatesValue;
function Probe() {
  value = useUpdates();
  return null;
}

function mount(answers: Record<string, unknown> = {}) {
  const bridge = installBridge({
    release_channel: "stable",
    apps_state: rows,
    app_latest: (args: { id: string }) => (args.id === "quodex" ? { version: "1.1.0", notes: "- Faster" } : null),
    "plugin:updater|check": { version: "0.1.46", body: "- New", rid: 1 },
    "plugin:notification|is_permission_granted": true,
    ...answers,
  });
  const clock = new FakeClock();
  const view = render(
    <UpdatesProvider clock={clock}>
      <Probe />
    </UpdatesProvider>,
  );
  const count = (cmd: string) => bridge.calls.filter((c) => c.cmd === cmd).length;
  return { ...bridge, clock, view, count };
}

beforeEach(() => {
  localStorage.clear();
  engine.account = null;
  installStore.forgetForTest();
  resetNotificationsForTest();
});
afterEach(() => {
  cleanup();
  delete window.__TESSIVAR_HUB__;
});

describe("the updates provider", () => {
  it("checks on mount, on sign-in, every 4 hours and on show after 30 minutes", async () => {
    const { clock, view, count, emit } = mount();
    await settle();
    expect([count("app_latest"), count("plugin:updater|check"), count("apps_state")]).toEqual([0, 1, 1]);
    expect(value.hubUpdate).toBe("0.1.46");
    expect(value.hubNotes).toEqual(["New"]);

    engine.account = active;
    view.rerender(
      <UpdatesProvider clock={clock}>
        <Probe />
      </UpdatesProvider>,
    );
    await settle();
    expect([count("app_latest"), count("plugin:updater|check")]).toEqual([7, 2]);
    expect(value.appUpdates.map((u) => `${u.id}@${u.version}`)).toEqual(["quodex@1.1.0"]);
    expect(value.latest.pallex).toBeNull();

    await act(() => clock.advance(600_000));
    act(() => emit("hub:visible", true));
    await settle();
    expect(count("plugin:updater|check")).toBe(2);
    await act(() => clock.advance(1_300_000));
    act(() => emit("hub:visible", true));
    await settle();
    expect(count("plugin:updater|check")).toBe(3);

    await act(() => clock.advance(14_400_000));
    expect(count("plugin:updater|check")).toBe(4);
  });

  it("on the dev channel looks up apps without sign-in and asks no hub update", async () => {
    const { count } = mount({ release_channel: "dev" });
    await settle();
    await settle();
    // The mount's check ran on "stable" before the channel was known.
    expect([count("app_latest"), count("plugin:updater|check")]).toEqual([7, 1]);
  });

  it("keeps the hub update when the updater fails during a check, and counts a failing lookup as none", async () => {
    let fail = false;
    engine.account = active;
    const { clock, count } = mount({
      "plugin:updater|check": () => {
        if (fail) throw new Error("The release host answered 503.");
        return { version: "0.1.46", body: "", rid: 1 };
      },
      app_latest: { reject: "Could not reach Tessivar: timeout" },
    });
    await settle();
    fail = true;
    await act(() => clock.advance(14_400_000));
    expect(count("plugin:updater|check")).toBe(2);
    expect(value.hubUpdate).toBe("0.1.46");
    expect(value.latest.quodex).toBeNull();
  });

  it("dismisses the current keys, and announces each key once per page life", async () => {
    engine.account = active;
    const { clock, count, calls } = mount();
    await settle();
    expect(value.unseen).toEqual(["hub@0.1.46", "quodex@1.1.0"]);
    expect(count("plugin:notification|notify")).toBe(1);
    expect(calls.find((c) => c.cmd === "plugin:notification|notify")?.args).toEqual({
      options: { title: "2 Tessivar apps have updates", body: "Open the Hub to install." },
    });

    act(() => value.dismiss());
    expect(value.unseen).toEqual([]);
    expect(JSON.parse(localStorage.getItem(storageKeys.updatesSeen) ?? "[]")).toEqual(["hub@0.1.46", "quodex@1.1.0"]);
    await act(() => clock.advance(14_400_000));
    expect(count("plugin:notification|notify")).toBe(1);
  });
});
