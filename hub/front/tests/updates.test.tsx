// Updates: seen keys, the desktop notice, the toast's states and texts,
// the title bar's menu and "Update all", the Hub version row (only a
// missing document counts as the latest), "What's new" and its mascot.
import { act, cleanup, fireEvent, render, screen } from "@testing-library/react";
import type { ReactNode } from "react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { installStore } from "@/features/apps/install_store";
import { useAppsState } from "@/features/apps/use_apps";
import { FakeClock } from "./fake_clock";
import { storageKeys } from "@/ui/storage";
import { HubVersionRow, meansLatest } from "@/features/apps/hub_version_row";
import hubReleases from "@/features/apps/hub_releases.json";
import { readSeenKeys, storeSeenKeys } from "@/features/apps/seen";
import { UpdateToast } from "@/features/apps/update_toast";
import { UpdatesButton } from "@/features/apps/updates_button";
import { type AppUpdate, appUpdatesOf, updateNotice, UpdatesContext, type UpdatesValue } from "@/features/apps/updates";
import { entriesSince, forgetFirstRunForTest, WhatsNewCard, whatsNewMascot } from "@/features/apps/whats_new";
import { installBridge } from "./test_bridge";

const settle = () => act(() => new Promise((done) => setTimeout(done, 0)));

const quodex: AppUpdate = { id: "quodex", name: "Tessivar Quodex", version: "1.1.0", running: false, notes: ["Faster", "Smaller"] };
const pallex: AppUpdate = { id: "pallex", name: "Tessivar Pallex", version: "2.0.0", running: false, notes: [] };

function value(extra: Partial<UpdatesValue> = {}): UpdatesValue {
  return {
    channel: "stable",
    latest: {},
    states: {},
    appUpdates: [],
    hubUpdate: null,
    hubNotes: [],
    unseen: [],
    dismiss: vi.fn(),
    checkNow: vi.fn(async () => {}),
    refreshStates: vi.fn(async () => {}),
    ...extra,
  };
}

function withUpdates(given: UpdatesValue, children: ReactNode) {
  return render(<UpdatesContext.Provider value={given}>{children}</UpdatesContext.Provider>);
}

const toastText = () => ({
  title: screen.getByRole("status").querySelector("strong")?.textContent,
  text: screen.getByRole("status").querySelector("p")?.textContent,
  buttons: screen.queryAllByRole("button").map((b) => b.textContent),
});

beforeEach(() => {
  localStorage.clear();
  installStore.forgetForTest();
});
afterEach(() => {
  cleanup();
  delete window.__TESSIVAR_HUB__;
  vi.useRealTimers();
});

describe("the apps-state hook", () => {
  it("reads the app rows on mount, every 15 s and after each finished install", async () => {
    const { emit } = installBridge({ installs_active: [] });
    const clock = new FakeClock();
    const given = value();
    const Cards = () => {
      useAppsState(clock);
      return null;
    };
    const view = withUpdates(given, <Cards />);
    await settle();
    expect(given.refreshStates).toHaveBeenCalledTimes(1);
    await act(() => clock.advance(15_000));
    expect(given.refreshStates).toHaveBeenCalledTimes(2);
    act(() => emit("hub:install", { id: "quodex", stage: "installing", version: "1.1.0" }));
    act(() => emit("hub:install", { id: "quodex", stage: "done", version: "1.1.0" }));
    expect(given.refreshStates).toHaveBeenCalledTimes(3);
    view.unmount();
    await act(() => clock.advance(30_000));
    expect(given.refreshStates).toHaveBeenCalledTimes(3);
  });
});

describe("seen keys", () => {
  it("keeps the union of the stored and current keys, the last 50", () => {
    const stored = Array.from({ length: 60 }, (_, i) => `quodex@1.0.${i}`);
    localStorage.setItem(storageKeys.updatesSeen, JSON.stringify(stored));
    const kept = storeSeenKeys(["hub@0.1.46", "quodex@1.0.59"]);
    expect(kept).toHaveLength(50);
    expect(kept[0]).toBe("quodex@1.0.11");
    expect(kept.at(-1)).toBe("hub@0.1.46");
    expect(readSeenKeys()).toEqual(kept);
  });
});

describe("the notice", () => {
  it("names the hub first and counts the apps", () => {
    expect(updateNotice(["quodex@1.1.0"], [quodex])).toEqual({
      title: "Tessivar Quodex has an update",
      body: "Open the Hub to install.",
      key: "updates:quodex@1.1.0",
    });
    expect(updateNotice(["hub@0.1.46", "quodex@1.1.0"], [quodex, pallex])?.title).toBe("2 Tessivar apps have updates");
    expect(updateNotice([], [quodex])).toBeNull();
  });

  it("lists only apps whose card offers an update", () => {
    const states = {
      quodex: { id: "quodex", installed: true, running: true, devCopy: false, version: "1.0.0" },
      pallex: { id: "pallex", installed: true, running: false, devCopy: true, version: "1.0.0" },
    };
    const latest = { quodex: { version: "1.1.0", notes: "- A\n- B" }, pallex: { version: "9.0.0", notes: "" } };
    expect(appUpdatesOf(states, latest)).toEqual([{ ...quodex, running: true, notes: ["A", "B"] }]);
  });
});

describe("the toast", () => {
  it("shows nothing without unseen updates; a dismissed one is still counted in the title bar", () => {
    withUpdates(value({ appUpdates: [quodex], unseen: [] }), <><UpdateToast /><UpdatesButton /></>);
    expect(screen.queryByRole("status")).toBeNull();
    expect(screen.getByRole("button").textContent).toContain("1 update");
  });

  it("has the title, text and buttons of each case", () => {
    const cases: Array<[string, Partial<UpdatesValue>, { title: string; text: string; buttons: string[] }]> = [
      ["the hub alone", { hubUpdate: "0.1.46", hubNotes: ["New"], unseen: ["hub@0.1.46"] },
        { title: "Tessivar Hub 0.1.46 is ready", text: "The Hub restarts after the update. Your apps keep running.", buttons: ["×", "Later", "Update and restart"] }],
      ["one app", { appUpdates: [quodex], unseen: ["quodex@1.1.0"] },
        { title: "Tessivar Quodex 1.1.0 is ready", text: "It takes a few seconds. Your work stays where it is.", buttons: ["×", "Later", "Update"] }],
      ["one running app", { appUpdates: [{ ...quodex, running: true }], unseen: ["quodex@1.1.0"] },
        { title: "Tessivar Quodex 1.1.0 is ready", text: "Close Tessivar Quodex first, then update it here.", buttons: ["×", "Later", "Show"] }],
      ["several", { hubUpdate: "0.1.46", appUpdates: [quodex, pallex], unseen: ["hub@0.1.46", "quodex@1.1.0", "pallex@2.0.0"] },
        { title: "3 updates are ready", text: "Tessivar Hub, Tessivar Quodex, Tessivar Pallex", buttons: ["×", "Later", "Show"] }],
      ["a seen hub update beside an unseen app", { hubUpdate: "0.1.46", appUpdates: [quodex], unseen: ["quodex@1.1.0"] },
        { title: "Tessivar Quodex 1.1.0 is ready", text: "It takes a few seconds. Your work stays where it is.", buttons: ["×", "Later", "Update"] }],
    ];
    for (const [what, given, want] of cases) {
      withUpdates(value(given), <UpdateToast />);
      expect(toastText(), what).toEqual(want);
      cleanup();
    }
  });

  it("lists the single update's notes, at most four, as text", () => {
    const notes = ["<img src=x onerror=alert(1)>", "b", "c", "d", "e"];
    withUpdates(value({ appUpdates: [{ ...quodex, notes }], unseen: ["quodex@1.1.0"] }), <UpdateToast />);
    const items = screen.getByRole("status").querySelectorAll("li");
    expect([...items].map((li) => li.textContent)).toEqual(notes.slice(0, 4));
    expect(screen.getByRole("status").querySelector("img")).toBeNull();
  });

  it("follows the app's install to its end, then goes idle and dismisses", async () => {
    const { emit } = installBridge({ install_app: () => new Promise(() => {}), installs_active: [] });
    const given = value({ appUpdates: [quodex], unseen: ["quodex@1.1.0"] });
    withUpdates(given, <UpdateToast />);
    fireEvent.click(screen.getByText("Update"));
    await settle();
    expect(toastText()).toMatchObject({ text: "Downloading Tessivar Quodex", buttons: [] });
    const bar = () => screen.getByRole("progressbar").getAttribute("aria-valuenow");
    expect(bar()).toBeNull();
    act(() => emit("hub:install", { id: "quodex", stage: "downloading", version: "1.1.0", received: 40, total: 100 }));
    expect(bar()).toBe("40");
    act(() => emit("hub:install", { id: "quodex", stage: "verifying", version: "1.1.0" }));
    expect(toastText().text).toBe("Checking the signature");
    act(() => emit("hub:install", { id: "quodex", stage: "installing", version: "1.1.0" }));
    expect(toastText().text).toBe("Installing Tessivar Quodex");
    vi.useFakeTimers();
    act(() => emit("hub:install", { id: "quodex", stage: "done", version: "1.1.0" }));
    expect(toastText()).toEqual({ title: "Updated", text: "Tessivar Quodex 1.1.0 is installed.", buttons: [] });
    expect(given.refreshStates).toHaveBeenCalled();
    act(() => vi.advanceTimersByTime(4_000));
    expect(given.dismiss).toHaveBeenCalled();
  });

  it("shows an install's failure with its message", async () => {
    const { emit } = installBridge({ install_app: () => new Promise(() => {}), installs_active: [] });
    withUpdates(value({ appUpdates: [pallex], unseen: ["pallex@2.0.0"] }), <UpdateToast />);
    fireEvent.click(screen.getByText("Update"));
    await settle();
    act(() => emit("hub:install", { id: "pallex", stage: "error", message: "The installer stopped with code 2." }));
    expect(toastText()).toMatchObject({ text: "The installer stopped with code 2.", buttons: ["×", "Later", "Update"] });
  });

  it("runs the hub's update with its progress, and shows its failure", async () => {
    let progress: (event: unknown) => void = () => {};
    let finish: (failure?: string) => void = () => {};
    const { listeners } = installBridge({
      "plugin:updater|check": { version: "0.1.46", body: "", rid: 3 },
      "plugin:updater|download_and_install": () =>
        new Promise<void>((done, fail) => (finish = (failure) => (failure ? fail(failure) : done()))),
    });
    progress = (event) => {
      for (const l of [...listeners.values()]) if (l.event === "updater:progress") l.handler({ event: l.event, payload: event });
    };
    withUpdates(value({ hubUpdate: "0.1.46", unseen: ["hub@0.1.46"] }), <UpdateToast />);
    fireEvent.click(screen.getByText("Update and restart"));
    await settle();
    expect(toastText().text).toBe("Downloading the Hub update");
    act(() => progress({ event: "Started", data: { contentLength: 200 } }));
    act(() => progress({ event: "Progress", data: { chunkLength: 50 } }));
    expect(toastText().text).toBe("Downloading the Hub update, 25%");
    finish("The download does not match its signature. It was not installed.");
    await settle();
    expect(toastText()).toMatchObject({ text: "The download does not match its signature. It was not installed.", buttons: ["×", "Later", "Update and restart"] });
  });
});

describe("the title bar's menu", () => {
  it("counts every update, shows each row and closes on Escape", async () => {
    installBridge({ installs_active: [] });
    withUpdates(value({ hubUpdate: "0.1.46", appUpdates: [quodex, { ...pallex, running: true }] }), <UpdatesButton />);
    const button = screen.getByRole("button");
    expect(button.textContent).toContain("3 updates");
    expect(button.getAttribute("title")).toBe("3 updates are ready");
    fireEvent.click(button);
    const menu = screen.getByRole("dialog", { name: "Updates" });
    expect(menu.textContent).toContain("Restarts the Hub. Your apps keep running.");
    expect(menu.textContent).toContain("Close Tessivar Pallex first.");
    const updates = screen.getAllByRole("button", { name: "Update" });
    expect(updates.map((b) => (b as HTMLButtonElement).disabled)).toEqual([false, false, true]);
    fireEvent.keyDown(document, { key: "Escape" });
    expect(screen.queryByRole("dialog")).toBeNull();
  });

  it("Update all starts the apps that can go, then the hub", async () => {
    const { calls } = installBridge({ installs_active: [], install_app: () => new Promise(() => {}), "plugin:updater|check": null });
    const running = { ...pallex, running: true };
    const nimbrel: AppUpdate = { id: "nimbrel", name: "Tessivar Nimbrel", version: "3.0.0", running: false, notes: [] };
    act(() => void installStore.start("nimbrel"));
    withUpdates(value({ hubUpdate: "0.1.46", appUpdates: [quodex, running, nimbrel] }), <UpdatesButton />);
    fireEvent.click(screen.getByRole("button"));
    fireEvent.click(screen.getByRole("button", { name: "Update all" }));
    await settle();
    const sent = calls.filter((c) => c.cmd === "install_app" || c.cmd === "plugin:updater|check").map((c) => `${c.cmd} ${c.args.id ?? ""}`);
    expect(sent).toEqual(["install_app nimbrel", "install_app quodex", "plugin:updater|check "]);
  });

  it("Update all is off when only running apps remain and no hub update", () => {
    installBridge({ installs_active: [] });
    withUpdates(value({ appUpdates: [{ ...quodex, running: true }, { ...pallex, running: true }] }), <UpdatesButton />);
    fireEvent.click(screen.getByRole("button"));
    expect((screen.getByRole("button", { name: "Update all" }) as HTMLButtonElement).disabled).toBe(true);
  });
});

describe("the Hub version row", () => {
  it("counts only a missing document as the latest", () => {
    expect(meansLatest("Download failed (404 Not Found).")).toBe(true);
    expect(meansLatest("The update document was Not Found")).toBe(true);
    expect(meansLatest("The release host answered 503.")).toBe(false);
    expect(meansLatest("error sending request: status code 500")).toBe(false);
  });

  const rowWith = async (check: unknown) => {
    installBridge({ "plugin:app|version": "0.1.45", "plugin:updater|check": check });
    render(<HubVersionRow />);
    await settle();
    const hint = screen.queryByText(/./, { selector: ".hub-version-text span" });
    return { label: screen.getByText(/^Tessivar Hub/).textContent, hint: hint?.textContent, failed: hint?.classList.contains("hub-version-error"), button: screen.getByRole("button") };
  };

  it("shows each answer of its check", async () => {
    const cases: Array<[unknown, string, string, boolean]> = [
      [null, "You have the latest Hub.", "Check for updates", false],
      [{ version: "0.1.46", body: "- A\n- B", rid: 1 }, "Version 0.1.46 is ready. The Hub restarts after the update; your apps keep running.", "Update and restart", false],
      [{ reject: "Could not reach the release host: 404 not found" }, "You have the latest Hub.", "Check for updates", false],
      [{ reject: "The release host answered 503." }, "The release host answered 503.", "Check for updates", true],
      // a build without the release key refuses rather than claiming the latest
      [{ reject: "This build cannot check for updates." }, "This build cannot check for updates.", "Check for updates", true],
    ];
    for (const [check, hint, button, failed] of cases) {
      const row = await rowWith(check);
      expect(row.label).toBe("Tessivar Hub 0.1.45");
      expect([row.hint, row.button.textContent, row.failed]).toEqual([hint, button, failed]);
      if (button === "Update and restart") expect(row.button.getAttribute("title")).toBe("• A\n• B");
      cleanup();
    }
  });

  it("is disabled outside the hub", () => {
    render(<HubVersionRow />);
    expect(screen.getByText("Tessivar Hub")).toBeTruthy();
    expect((screen.getByRole("button", { name: "Check for updates" }) as HTMLButtonElement).disabled).toBe(true);
  });
});

describe("What's new", () => {
  beforeEach(forgetFirstRunForTest);

  it("holds the 28 releases with 90 notes, 0.1.45 first", () => {
    expect(hubReleases.releases).toHaveLength(28);
    expect(hubReleases.releases.flatMap((r) => r.notes)).toHaveLength(90);
    expect(hubReleases.releases[0]).toMatchObject({ version: "0.1.45", date: "2026-11-06" });
    expect(hubReleases.releases.at(-1)).toMatchObject({ version: "0.1.18", date: "2026-10-17" });
    expect(hubReleases.releases[0].notes[2]).toBe("Chat now says under the message box that answers come from AI models and can be wrong.");
  });

  it("shows the three newest releases since the stored version", () => {
    expect(entriesSince("0.1.45", "0.1.41").map((r) => r.version)).toEqual(["0.1.45", "0.1.44", "0.1.43"]);
    expect(entriesSince("0.1.45", "0.1.45")).toEqual([]);
  });

  it("shows nothing on a fresh install and stores the version", () => {
    render(<WhatsNewCard version="0.1.45" />);
    expect(screen.queryByRole("dialog")).toBeNull();
    expect(localStorage.getItem(storageKeys.whatsNewSeen)).toBe("0.1.45");
  });

  it("after an update from 0.1.41 shows 0.1.45, 0.1.44 and 0.1.43 until closed", () => {
    localStorage.setItem(storageKeys.onboarding, "done");
    localStorage.setItem(storageKeys.whatsNewSeen, "0.1.41");
    render(<WhatsNewCard version="0.1.45" />);
    const card = screen.getByRole("dialog", { name: "What's new in Tessivar Hub 0.1.45" });
    expect([...card.querySelectorAll("h3")].map((h) => h.textContent)).toEqual(["Version 0.1.45", "Version 0.1.44", "Version 0.1.43"]);
    const mascot = whatsNewMascot("0.1.45");
    expect(card.textContent).toContain(`Hi, ${mascot.name} here. We just updated your Hub to 0.1.45!`);
    fireEvent.click(screen.getByText("Nice, thanks"));
    expect(screen.queryByRole("dialog")).toBeNull();
    expect(localStorage.getItem(storageKeys.whatsNewSeen)).toBe("0.1.45");
  });

  it("picks the mascot by the version's character codes", () => {
    // "0.1.45": 48+46+49+46+52+53 = 294, 294 % 4 = 2
    expect(whatsNewMascot("0.1.45").id).toBe("wembo");
    expect(whatsNewMascot("0.1.44").id).toBe("zirra");
    expect(whatsNewMascot("0.1.43").id).toBe("dessil");
    expect(whatsNewMascot("0.1.46").id).toBe("tovin");
  });
});
