// The family apps: version order (a release is newer than its own
// prerelease), release notes as points, progress texts, card state, and the
// install store's one join and its merge of installs_active, and the event
// of an opened app.
import { afterEach, describe, expect, it, vi } from "vitest";
import { cardState, isNewerVersion, notePoints, progressText } from "@/features/apps/card";
import { familyApps } from "@/features/apps/family";
import { InstallStore } from "@/features/apps/install_store";
import { openFamilyApp } from "@/features/apps/open_app";
import * as analytics from "@/lib/analytics";
import type { AppRow, InstallProgress } from "@/lib/hub_records";
import { installBridge } from "./test_bridge";

const settle = () => new Promise((done) => setTimeout(done, 0));

afterEach(() => {
  delete window.__TESSIVAR_HUB__;
  vi.restoreAllMocks();
});

describe("the family table", () => {
  it("holds the seven apps in order, Shellet without a mascot", () => {
    expect(familyApps.map((a) => a.id)).toEqual(["quodex", "pallex", "nimbrel", "tinduro", "darovo", "shellet", "shellet-plus"]);
    expect(familyApps.filter((a) => a.dark).map((a) => a.id)).toEqual(["shellet", "shellet-plus"]);
    expect(familyApps.find((a) => a.id === "shellet")?.sivar).toBeNull();
  });
});

describe("version order", () => {
  const cases: Array<[string, string, boolean]> = [
    ["1.10.0", "1.9.9", true],
    ["1.9.9", "1.10.0", false],
    ["1.2.0", "1.2.0", false],
    ["1.2.0-beta", "1.2.0", false],
    // the mend: an installed prerelease is offered its release
    ["1.2.0", "1.2.0-beta", true],
    ["1.2.0-rc2", "1.2.0-rc1", false],
    ["2.0.0-beta", "1.9.9", true],
    ["v1.2.1", "1.2.0", true],
    ["1.2.0+build7", "1.2.0", false],
    ["1.2.0", "1.2.0+build7", false],
    ["1.2.0+build7", "1.2.0-beta", true],
    ["1.2", "1.2.0", false],
    ["1.2.0.9", "1.2.0", false],
    ["1.x.1", "1.0.0", true],
    ["1.x.0", "1.0.0", false],
  ];
  for (const [candidate, current, newer] of cases) {
    it(`${candidate} ${newer ? "is" : "is not"} newer than ${current}`, () => {
      expect(isNewerVersion(candidate, current)).toBe(newer);
    });
  }
});

describe("release notes as points", () => {
  it("takes the marked lines without their marker, or every line", () => {
    expect(notePoints("Fixes:\r\n- Faster start\r\n*  Smaller download\n• New icon\n-no space")).toEqual([
      "Faster start",
      "Smaller download",
      "New icon",
    ]);
    expect(notePoints("  First line  \n\n\r\nSecond line")).toEqual(["First line", "Second line"]);
    expect(notePoints(null)).toEqual([]);
    expect(notePoints("")).toEqual([]);
  });
});

describe("progress texts", () => {
  const record = (extra: Partial<InstallProgress>): InstallProgress => ({ id: "quodex", stage: "downloading", ...extra });
  const cases: Array<[Partial<InstallProgress>, string]> = [
    [{ received: 0, total: null }, "Starting the download"],
    [{ received: 512_000, total: null }, "Downloading · 512 KB"],
    [{ received: 30e6, total: 120e6 }, "Downloading 25% · 30 MB of 120 MB"],
    [{ received: 1e9, total: 1.5e9 }, "Downloading 67% · 1.0 GB of 1.5 GB"],
    [{ received: 200, total: 100 }, "Downloading 100% · 0 KB of 0 KB"],
    [{ stage: "verifying" }, "Checking the signature"],
    [{ stage: "installing" }, "Installing"],
  ];
  for (const [extra, text] of cases) it(text, () => expect(progressText(record(extra))).toBe(text));
});

describe("card state", () => {
  const row = (extra: Partial<AppRow> = {}): AppRow => ({ id: "quodex", installed: true, running: false, devCopy: false, version: "1.0.0", ...extra });
  const release = { version: "1.1.0", notes: "" };
  const cases: Array<[string, AppRow | undefined, typeof release | null, boolean]> = [
    ["a newer release is offered", row(), release, true],
    ["a development copy never is", row({ devCopy: true, version: "0.0.1" }), release, false],
    ["an unknown installed version never is", row({ version: null }), release, false],
    ["an app not installed is not updated", row({ installed: false }), release, false],
    ["the same version is not", row({ version: "1.1.0" }), release, false],
    ["no release, no update", row(), null, false],
    ["no row at all", undefined, release, false],
  ];
  for (const [what, given, latest, update] of cases) {
    it(what, () => expect(cardState(given, latest, undefined).update !== null).toBe(update));
  }

  it("is busy with its share only while an install runs", () => {
    const downloading: InstallProgress = { id: "quodex", stage: "downloading", received: 40, total: 100 };
    expect(cardState(row(), null, downloading)).toEqual({ installed: true, busy: true, update: null, share: 0.4 });
    expect(cardState(row(), null, { id: "quodex", stage: "verifying" })).toMatchObject({ busy: true, share: null });
    expect(cardState(row(), null, { id: "quodex", stage: "done", version: "1.1.0" })).toMatchObject({ busy: false, share: null });
    expect(cardState(row(), null, { id: "quodex", stage: "error", message: "x" })).toMatchObject({ busy: false });
  });
});

describe("the install store", () => {
  it("joins once, on first use, and never sets a later stage back", async () => {
    let answerActive: (records: InstallProgress[]) => void = () => {};
    const { calls, emit, listeners } = installBridge({
      installs_active: () => new Promise((done) => (answerActive = done)),
      install_app: () => new Promise(() => {}),
    });
    const store = new InstallStore();
    await settle();
    expect(calls).toEqual([]);

    let changes = 0;
    store.subscribe(() => changes++);
    store.snapshot();
    void store.start("darovo");
    await settle();
    expect(calls.filter((c) => c.cmd === "installs_active")).toHaveLength(1);
    expect([...listeners.values()].filter((l) => l.event === "hub:install")).toHaveLength(1);
    expect(store.snapshot().darovo).toEqual({ id: "darovo", stage: "downloading", version: "", received: 0, total: null });

    // Events that came before the answer.
    emit("hub:install", { id: "pallex", stage: "verifying", version: "2.0.0" });
    answerActive([
      { id: "pallex", stage: "downloading", version: "2.0.0", received: 5, total: 10 },
      { id: "quodex", stage: "downloading", version: "1.1.0", received: 3, total: 9 },
      { id: "darovo", stage: "installing", version: "3.0.0" },
    ]);
    await settle();
    const map = store.snapshot();
    expect(map.pallex.stage).toBe("verifying");
    expect(map.quodex).toMatchObject({ stage: "downloading", received: 3 });
    expect(map.darovo.stage).toBe("installing");
    expect(changes).toBeGreaterThan(0);

    // Each event replaces the app's whole record; done stays.
    emit("hub:install", { id: "quodex", stage: "done", version: "1.1.0" });
    expect(store.snapshot().quodex).toEqual({ id: "quodex", stage: "done", version: "1.1.0" });
  });

  it("turns a refused install_app into the app's error", async () => {
    installBridge({ install_app: { reject: "This app is already being installed." } });
    const store = new InstallStore();
    await store.start("quodex");
    expect(store.snapshot().quodex).toEqual({ id: "quodex", stage: "error", message: "This app is already being installed." });
  });

  it("fails outside the hub too, as an error", async () => {
    const store = new InstallStore();
    await store.start("quodex");
    expect(store.snapshot().quodex.stage).toBe("error");
  });
});

describe("opening an app", () => {
  it("records app_opened after success, for family ids only", async () => {
    const track = vi.spyOn(analytics, "trackEvent").mockImplementation(() => {});
    installBridge({ open_app: (args: { id: string }) => (args.id === "broken" ? Promise.reject("This app is not installed.") : null) });
    await openFamilyApp("pallex");
    await openFamilyApp("someone-else");
    await expect(openFamilyApp("broken")).rejects.toThrow("This app is not installed.");
    expect(track.mock.calls).toEqual([[{ event: "app_opened", props: { target: "pallex" } }]]);
    delete window.__TESSIVAR_HUB__;
    await openFamilyApp("tavory");
    expect(track).toHaveBeenLastCalledWith({ event: "app_opened", props: { target: "tavory" } });
  });
});
