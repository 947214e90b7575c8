// The connection's line in place of a screen's engine data: its sentence
// per phase, Start for a person's stop, the screens' data back once ready;
// and a change that gets no answer in time going back with its text.
import { act, cleanup, fireEvent, render, screen } from "@testing-library/react";
import type { ReactNode } from "react";
import { afterEach, describe, expect, it, vi } from "vitest";
import { EnginePage, runtimeHint, statusCount } from "@/features/engine_page/engine_page";
import { LibraryPage } from "@/features/library/library_page";
import { MemoryPage } from "@/features/memory/memory_page";
import { UsagePage } from "@/features/usage/usage_page";
import { answerWithin, changeLimitMs, ConnectionLine, connectionSentence, noAnswerText } from "@/lib/connection_line";
import { EngineClient } from "@/lib/engine_client";
import type { Phase } from "@/lib/engine_state";
import { EngineError } from "@/lib/errors";
import { connection, json, routedFetch } from "./engine_fetch";
import { engineValue, withEngine } from "./engine_value";
import { FakeClock, settle } from "./fake_clock";

afterEach(() => {
  cleanup();
  vi.unstubAllGlobals();
});

describe("the connection's sentence", () => {
  const cases: Array<[Phase, string | null, string | null, string | null, boolean]> = [
    ["ready", null, null, null, false],
    ["stopped", null, "The Engine is stopped", "Start it in Settings > Engine when you need your models.", true],
    ["connecting", null, "Waking the Engine", null, false],
    ["asleep", null, "Engine asleep", null, false],
    ["error", "Tessivar Engine did not start. See ~/.tessivar/engine/logs/engine.log.", "The Engine is not answering",
      "Tessivar Engine did not start. See ~/.tessivar/engine/logs/engine.log.", false],
    ["error", null, "The Engine is not answering", "Tessivar can't reach the Engine. Check Settings > Engine, then try again.", false],
  ];
  it.each(cases)("%s (%s)", (phase, error, title, hint, start) => {
    const line = connectionSentence(phase, error);
    expect(line?.title ?? null).toBe(title);
    expect(line?.hint ?? null).toBe(hint);
    expect(line?.start ?? false).toBe(start);
    render(withEngine(engineValue({ phase, error }), <ConnectionLine>the screen's data</ConnectionLine>));
    expect(screen.queryByText("the screen's data") !== null).toBe(phase === "ready");
    if (title) expect(screen.getByRole("status").textContent).toContain(title);
    expect(screen.queryByRole("button", { name: "Start" }) !== null).toBe(start);
  });

  it("starts the engine from the line, and says why when the hub refuses", async () => {
    const startEngine = vi.fn().mockRejectedValueOnce(new Error("Could not start Tessivar Engine: no space left")).mockResolvedValueOnce(undefined);
    render(withEngine(engineValue({ phase: "stopped", client: null, startEngine }), <ConnectionLine />));
    fireEvent.click(screen.getByRole("button", { name: "Start" }));
    expect(screen.getByRole("button", { name: "Starting" })).toBeTruthy();
    await act(settle);
    expect(screen.getByText("Could not start Tessivar Engine: no space left")).toBeTruthy();
    fireEvent.click(screen.getByRole("button", { name: "Start" }));
    await act(settle);
    expect(startEngine).toHaveBeenCalledTimes(2);
    expect(screen.queryByText("Could not start Tessivar Engine: no space left")).toBeNull();
  });
});

describe("the screens while the connection is not ready", () => {
  const apps = [{ id: "quodex", name: "Tessivar Quodex" }];
  const screens: Array<[string, () => ReactNode, string]> = [
    ["Memory", () => <MemoryPage apps={apps} clock={new FakeClock()} />, "Answer in Turkish"],
    ["Library", () => <LibraryPage go={() => {}} clock={new FakeClock()} />, "Nothing here yet."],
    ["Usage", () => <UsagePage apps={apps} clock={new FakeClock()} />, "No tokens yet."],
  ];
  it.each(screens)("%s: the line in place of its data, the data once ready", async (_name, page, data) => {
    routedFetch({
      "GET /engine/v1/memory/settings": () => json({ enabled: true }),
      "GET /engine/v1/memory/items": () => json({ items: [{ id: "m1", type: "user", content: "Answer in Turkish", app: "quodex", updatedAt: 0 }] }),
      "GET /engine/v1/memory/projects": () => json({ projects: [] }),
      "GET /engine/v1/memory/imports": () => json({ imports: [] }),
      "GET /engine/v1/library": () => json({ items: [], total: 0 }),
      "GET /engine/v1/library/sync": () => json({ enabled: false, state: "idle", kinds: [] }),
      "GET /engine/v1/usage": () => json({ today: "2026-12-19", rows: [], names: {} }),
    });
    const client = new EngineClient(connection);
    const view = render(withEngine(engineValue({ phase: "stopped", client: null }), page()));
    await act(settle);
    expect(screen.getByText("The Engine is stopped")).toBeTruthy();
    for (const loading of ["Loading…", "Reading your library…", "0 tokens", data]) expect(screen.queryByText(loading, { exact: false })).toBeNull();
    view.rerender(withEngine(engineValue({ phase: "ready", client }), page()));
    await act(settle);
    expect(screen.getByText(data, { exact: false })).toBeTruthy();
    expect(screen.queryByText("The Engine is stopped")).toBeNull();
    // Stopped again: what was read before goes with the engine.
    view.rerender(withEngine(engineValue({ phase: "error", error: "Open Tessivar Hub from its window.", client }), page()));
    expect(screen.queryByText(data, { exact: false })).toBeNull();
    expect(screen.getByText("Open Tessivar Hub from its window.")).toBeTruthy();
  });
});

describe("a change with no answer", () => {
  it("settles as the engine answers, or fails with the no-answer text once the limit passes", async () => {
    const clock = new FakeClock();
    await expect(answerWithin(Promise.resolve(1), clock)).resolves.toBe(1);
    const refused = new EngineError(500, "io", "Could not save.");
    await expect(answerWithin(Promise.reject(refused), clock)).rejects.toBe(refused);
    expect(clock.pending()).toEqual([]);
    const silent = answerWithin(new Promise(() => {}), clock);
    const outcome = silent.catch((failure: unknown) => failure);
    await clock.advance(changeLimitMs - 1);
    await clock.advance(1);
    const failure = await outcome;
    expect(failure).toBeInstanceOf(EngineError);
    expect((failure as EngineError).message).toBe(noAnswerText);
  });

  it("puts the Memory switch back with the text when a frozen engine never answers", async () => {
    routedFetch({
      "GET /engine/v1/memory/settings": () => json({ enabled: true }),
      "GET /engine/v1/memory/items": () => json({ items: [] }),
      "GET /engine/v1/memory/projects": () => json({ projects: [] }),
      "GET /engine/v1/memory/imports": () => json({ imports: [] }),
      "PUT /engine/v1/memory/settings": () => new Promise<Response>(() => {}),
    });
    const clock = new FakeClock();
    render(withEngine(engineValue({ client: new EngineClient(connection) }), <MemoryPage apps={[]} clock={clock} />));
    await act(settle);
    const memory = () => screen.getByRole("switch", { name: "Memory" }).getAttribute("aria-checked");
    expect(memory()).toBe("true");
    fireEvent.click(screen.getByRole("switch", { name: "Memory" }));
    expect(memory()).toBe("false");
    await act(() => clock.advance(changeLimitMs - 1));
    expect(memory()).toBe("false");
    await act(() => clock.advance(1));
    expect(memory()).toBe("true");
    expect(screen.getByText(noAnswerText)).toBeTruthy();
  });
});

describe("the Engine page's figures", () => {
  it("shows counts only while ready, and a runtime's version and port only once installed", () => {
    expect([statusCount(true, 1), statusCount(true, undefined), statusCount(false, 2)]).toEqual(["1", "0", "—"]);
    expect(runtimeHint({ installed: true, running: true, version: "v0.35.1", port: 41234 })).toBe("Ollama v0.35.1 on port 41234");
    expect(runtimeHint({ installed: false, running: false, version: "v0.35.1", port: 48500 })).toBeUndefined();
    expect(runtimeHint(null)).toBeUndefined();
  });

  it("counts the open apps, not their streams, and no figure while stopped", () => {
    const status = { version: "0.1.45", startedAt: 0, pid: 7, connections: 2, openApps: 1, jobs: 0, runtime: { installed: false, version: "v0.35.1", port: 48500 } };
    routedFetch({ "GET /engine/v1/clients": () => json({ clients: [] }) });
    const clock = new FakeClock();
    const view = render(withEngine(engineValue({ client: new EngineClient(connection), status }), <EnginePage apps={[]} clock={clock} />));
    const value = (label: string) => screen.getByText(label).closest(".settings-row")?.querySelector(".settings-row-controls")?.textContent;
    expect(value("Open app windows")).toBe("1");
    expect(value("Jobs running")).toBe("0");
    expect(value("Local runtime")).toBe("Not set up");
    expect(screen.queryByText(/v0\.35\.1/)).toBeNull();
    view.rerender(withEngine(engineValue({ phase: "stopped", client: null, status }), <EnginePage apps={[]} clock={clock} />));
    expect(value("Open app windows")).toBe("—");
    expect(value("Jobs running")).toBe("—");
    expect(value("Local runtime")).toBe("—");
  });
});
