// The All apps screen: the engine notice, Darovo's line, the getting-started
// steps, and each card's action from its row, release and install.
import { act, cleanup, fireEvent, render, screen, within } from "@testing-library/react";
import { afterEach, describe, expect, it } from "vitest";
import { AppsHome, darovoLine, engineNotice, homeSteps, modelChosen } from "@/features/apps/home";
import { installStore } from "@/features/apps/install_store";
import { UpdatesContext, type UpdatesValue } from "@/features/apps/updates";
import { EngineContext, type EngineState, initialEngineState } from "@/lib/engine_state";
import type { AppRow, ReleaseInfo } from "@/lib/hub_records";
import { installBridge } from "./test_bridge";

afterEach(() => {
  cleanup();
  installStore.forgetForTest();
});

const row = (id: string, extra: Partial<AppRow> = {}): AppRow => ({ id, installed: false, running: false, devCopy: false, version: null, ...extra });
const signedIn = { signedIn: true, session: "active" };

describe("Darovo's line", () => {
  it.each([
    [{ bots: 3, launched: 1, flying: 1, needsYou: 2 }, "1 bot launched · 1 flying · 2 need you"],
    [{ bots: 4, launched: 2, flying: 0, needsYou: 1 }, "2 bots launched · 1 needs you"],
    [{ bots: 1, launched: 0, flying: 0, needsYou: 0 }, "No bots launched"],
    [{ bots: 0, launched: 0, flying: 0, needsYou: 0 }, null],
    [null, null],
  ])("%j reads %s", (counts, line) => expect(darovoLine(counts)).toBe(line));
});

describe("the engine notice", () => {
  it.each([
    ["error", null, "The Engine is not answering", false],
    ["stopped", null, "The Engine is stopped", false],
    ["ready", { runtime: { installed: false } }, "Local models are not set up", true],
    ["ready", { runtime: { installed: true } }, null, false],
    ["ready", null, null, false],
    ["connecting", { runtime: { installed: false } }, null, false],
  ] as const)("phase %s with status %j", (phase, status, title, setUp) => {
    const notice = engineNotice(phase, status);
    expect(notice?.title ?? null).toBe(title);
    expect(notice?.setUp ?? false).toBe(setUp);
  });
});

describe("the getting-started steps", () => {
  it.each([
    [{ source: "custom", custom: { id: "e1" }, local: { model: null } }, true],
    [{ source: "custom", custom: null, local: { model: "qwen3:8b" } }, false],
    [{ source: "local", custom: null, local: { model: "qwen3:8b" } }, true],
    [{ source: "tessivar", custom: { id: "e1" }, local: { model: null } }, false],
    [null, false],
  ])("the model step of %j is done: %s", (llm, done) => expect(modelChosen(llm)).toBe(done));

  it("follows the account, the runtime and the installed apps, and each action goes to its place", () => {
    const went: string[] = [];
    let scrolled = 0;
    const steps = homeSteps(
      { account: { signedIn: true, session: "expired" }, status: { runtime: { installed: true } }, llm: null, rows: { pallex: row("pallex", { installed: true }) } },
      (name) => went.push(name),
      () => scrolled++,
    );
    expect(steps.map((s) => [s.key, s.done])).toEqual([
      ["sign-in", false],
      ["runtime", true],
      ["model", false],
      ["app", true],
    ]);
    expect(steps[2].hint).toBe('Download one from the catalog and press Use. Pick one marked "Fits your GPU".');
    for (const step of steps) step.action?.run();
    expect(went).toEqual(["account", "models", "models"]);
    expect(scrolled).toBe(1);
  });
});

function updates(latest: Record<string, ReleaseInfo | null>, channel: string, rows: AppRow[]): UpdatesValue {
  const none = async () => {};
  const states = Object.fromEntries(rows.map((r) => [r.id, r]));
  return { channel, latest, states, appUpdates: [], hubUpdate: null, hubNotes: [], unseen: [], dismiss: () => {}, checkNow: none, refreshStates: none };
}

async function home(
  state: Partial<EngineState>,
  rows: AppRow[],
  latest: Record<string, ReleaseInfo | null>,
  channel = "stable",
  answers: Record<string, unknown> = {},
) {
  const bridge = installBridge({ apps_state: rows, installs_active: [], ...answers });
  const went: string[] = [];
  const engine = { ...initialEngineState, phase: "ready" as const, ...state } as never;
  render(
    <EngineContext.Provider value={engine}>
      <UpdatesContext.Provider value={updates(latest, channel, rows)}>
        <AppsHome go={(name) => went.push(name)} />
      </UpdatesContext.Provider>
    </EngineContext.Provider>,
  );
  await act(() => new Promise((done) => setTimeout(done, 0)));
  return { bridge, went };
}

const release = (version: string, notes = "- Faster\n- <b>bold</b>"): ReleaseInfo => ({ version, notes });
const card = (name: string) => within(screen.getByRole("article", { name }));

describe("AppsHome", () => {
  it("stopped: the notice has no button; ready without the runtime it offers the set-up", async () => {
    await home({ phase: "stopped" }, [], {});
    expect(screen.getByText("The Engine is stopped")).toBeTruthy();
    expect(screen.queryByRole("button", { name: /Set up local models/ })).toBeNull();
    cleanup();
    const { went } = await home({ status: { runtime: { installed: false } } }, [], {});
    fireEvent.click(screen.getByRole("button", { name: /Set up local models/ }));
    expect(went).toEqual(["models"]);
  });

  it("draws each card's action: open and update, close to update, install, checking, not released, sign in", async () => {
    const rows = [
      row("quodex", { installed: true, version: "1.0.0" }),
      row("pallex", { installed: true, version: "1.0.0", running: true }),
      row("darovo", { installed: true, version: "2.0.0" }),
    ];
    const latest = { quodex: release("1.1.0"), pallex: release("1.2.0"), nimbrel: release("0.9.0"), tinduro: null };
    const { bridge } = await home({ account: signedIn, darovo: { bots: 3, launched: 1, flying: 1, needsYou: 2 } }, rows, latest, "dev");
    await act(() => new Promise((done) => setTimeout(done, 0)));
    const quodex = card("Tessivar Quodex");
    expect(quodex.getByText("In development")).toBeTruthy();
    expect(quodex.getByText("v1.0.0")).toBeTruthy();
    const update = quodex.getByRole("button", { name: "Update to 1.1.0" });
    expect(update.getAttribute("title")).toBe("• Faster\n• <b>bold</b>");
    const pallex = card("Tessivar Pallex").getByRole("button", { name: "Close to update to 1.2.0" }) as HTMLButtonElement;
    expect(pallex.disabled).toBe(true);
    expect(pallex.title).toBe("Close Pallex to update it");
    fireEvent.click(pallex);
    expect(bridge.calls.filter((c) => c.cmd === "install_app")).toHaveLength(0);
    expect(card("Tessivar Nimbrel").getByRole("button", { name: "Install 0.9.0" })).toBeTruthy();
    expect(card("Tessivar Tinduro").getByText("Not released yet")).toBeTruthy();
    expect(card("Tessivar Shellet").getByText("Checking for a release")).toBeTruthy();
    expect(card("Tessivar Darovo").getByText("1 bot launched · 1 flying · 2 need you")).toBeTruthy();
    fireEvent.click(update);
    await act(() => new Promise((done) => setTimeout(done, 0)));
    expect(bridge.calls.filter((c) => c.cmd === "install_app").map((c) => c.args)).toEqual([{ id: "quodex" }]);
  });

  it("signed out shows the sign-in text; a refused install shows its message under the card", async () => {
    await home({}, [], { nimbrel: release("0.9.0") }, "stable", { install_app: { reject: "<img src=x> refused" } });
    expect(card("Tessivar Quodex").getByText("Sign in to install")).toBeTruthy();
    expect(card("Tessivar Quodex").getByText("Available")).toBeTruthy();
    fireEvent.click(card("Tessivar Nimbrel").getByRole("button", { name: "Install 0.9.0" }));
    await act(() => new Promise((done) => setTimeout(done, 0)));
    expect(card("Tessivar Nimbrel").getByText("<img src=x> refused")).toBeTruthy();
    expect(document.querySelector('img[src="x"]')).toBeNull();
  });
});
