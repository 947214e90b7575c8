// The GPU screen and the engine's status in the sidebar: the time texts,
// the fans' speed, the sidebar's line and memory text, the card picture's
// label, the GPU page's cards, unloads and jobs, the free button's result,
// "Right now" and "Getting started".
import { act, cleanup, fireEvent, render, screen, within } from "@testing-library/react";
import type { ReactNode } from "react";
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { ActivityList, activityItems } from "@/features/gpu/activity_list";
import { EngineSidebarStatus, freeResultMs } from "@/features/gpu/engine_sidebar_status";
import { fanStep, gpuCardLabel } from "@/features/gpu/gpu_card_graphic";
import { GpuPage, gpuPollMs } from "@/features/gpu/gpu_page";
import { durationText, elapsedText, fanSpeed, memoryText, sidebarLine, type SidebarInput } from "@/features/gpu/gpu_text";
import { StartChecklist, type StartStep } from "@/features/gpu/start_checklist";
import type { EngineClient } from "@/lib/engine_client";
import { EngineContext, type EngineState, type EngineValue, initialEngineState } from "@/lib/engine_state";
import { type Answer, json, recordingFetch } from "./engine_fetch";
import { FakeClock } from "./fake_clock";

const apps = [
  { id: "quodex", short: "Quodex", color: "#ffb547" },
  { id: "pallex", short: "Pallex", color: "#ff6b81" },
];
const gib = 2 ** 30;
const mib = 2 ** 20;

afterEach(() => {
  cleanup();
  window.localStorage.clear();
});

function engineValue(state: Partial<EngineState>): EngineValue {
  const none = async () => {};
  return {
    ...initialEngineState,
    phase: "ready",
    ...state,
    refreshStatus: none,
    reconnect: () => {},
    stopEngine: none,
    startEngine: none,
    setAccount: () => {},
    setLlm: () => {},
    setLibrarySync: () => {},
    trackHandoff: () => {},
  };
}

function withEngine(state: Partial<EngineState>, children: ReactNode) {
  return <EngineContext.Provider value={engineValue(state)}>{children}</EngineContext.Provider>;
}

const settle = () => act(() => new Promise((done) => setTimeout(done, 0)));

// Answers by path: GET /engine/v1/gpu and /engine/v1/models from the
// records given, unloads from `unload` (by model name).
function engineAnswers(
  fetch: ReturnType<typeof recordingFetch>,
  replies: { gpu?: unknown; models?: unknown[]; unload?: Record<string, Answer> },
) {
  fetch.fetch.mockImplementation(async (input: string | URL, init: RequestInit = {}) => {
    const url = String(input);
    const path = url.replace(/^http:\/\/[^/]+/, "");
    fetch.sent.push({ method: init.method ?? "GET", url, path, headers: [], body: init.body ? String(init.body) : undefined, signal: undefined });
    if (path === "/engine/v1/gpu") return json(replies.gpu ?? { vram: [], scheduler: {} });
    if (path === "/engine/v1/models") return json({ models: replies.models ?? [] });
    const unload = /^\/engine\/v1\/models\/([^/]+)\/unload$/.exec(path);
    if (unload) {
      const answer = replies.unload?.[decodeURIComponent(unload[1])] ?? json({ unloaded: true });
      if (answer instanceof Error) throw answer;
      return typeof answer === "function" ? answer(fetch.sent[fetch.sent.length - 1]) : answer;
    }
    if (path === "/engine/v1/gpu/free") return replies.unload?.free instanceof Response ? replies.unload.free : json({ freed: true });
    return json({});
  });
}

describe("time texts and the fans", () => {
  it.each([
    [999, "999 ms"],
    [1_500, "1.5 s"],
    [61_000, "1m 1s"],
    [501, "501 ms"],
  ])("a duration of %d ms is %s", (ms, text) => expect(durationText(ms)).toBe(text));

  it.each([
    [59_000, "59s"],
    [125_000, "2m 5s"],
    [-4_000, "0s"],
  ])("%d ms elapsed is %s", (ms, text) => expect(elapsedText(1_000_000, 1_000_000 + ms)).toBe(text));

  it.each([
    [false, true, 90, 0],
    [true, false, 5, 0.12],
    [true, false, null, 0.12],
    [true, false, 50, 1.1 + 1.6 * 0.5],
    [true, true, null, 1.1 + 1.6 * 0.45],
    [true, true, 3, 1.1 + 1.6 * 0.03],
    [true, true, 250, 2.7],
  ] as const)("fanSpeed(ready %s, busy %s, load %s) is %d", (ready, busy, load, speed) =>
    expect(fanSpeed(ready, busy, load)).toBeCloseTo(speed, 9),
  );

  it("speeds up faster than it slows down, a long frame counted as 0.1 s", () => {
    expect(fanStep(0, 0, 2, 0.5).v).toBeCloseTo(2 * 0.16, 9);
    expect(fanStep(2, 0, 0, 0.05).v).toBeCloseTo(2 - 2 * 0.045, 9);
    expect(fanStep(1, 350, 1, 0.1).angle).toBeCloseTo(26, 9);
  });

  it.each([
    [0.5, 0.2, false, "Graphics card, 50% of video memory used, load 20%"],
    [0.5, null, true, "Graphics card, 50% of video memory used, working"],
    [null, null, true, "Graphics card"],
  ] as const)("the picture of share %s and load %s reads its numbers", (share, load, busy, label) =>
    expect(gpuCardLabel(share, load, busy)).toBe(label),
  );
});

describe("the sidebar's texts", () => {
  it.each([
    [3.2 * gib, 8 * gib, "3.2 / 8.0 GB"],
    [512 * mib, 8 * gib, "512 MB / 8.0 GB"],
  ])("memory %d of %d is written %s", (used, total, text) => expect(memoryText(used, total)).toBe(text));

  const base: SidebarInput = { phase: "ready", install: null, appInstall: null, pulls: {}, gpu: null, status: null, apps };
  const runtime = { stage: "downloading", received: 50, total: 100 };
  const app = { name: "Quodex", record: { id: "quodex", stage: "downloading", received: 30, total: 120 } };
  const pulls = { "qwen3:8b": { name: "qwen3:8b", status: "downloading", completed: 10, total: 100 } };
  const lease = { active: [{ id: "1", app: "quodex", kind: "image" }] };
  it.each([
    ["a runtime install first", { install: runtime, appInstall: app, pulls }, "Setting up local models · 50%", true],
    ["a failed runtime install does not count", { install: { stage: "error" }, appInstall: app, pulls }, "Installing Quodex · 25%", true],
    ["an app install before a download", { appInstall: app, pulls, gpu: lease }, "Installing Quodex · 25%", true],
    ["an app install past its total is capped", { appInstall: { ...app, record: { ...app.record, received: 500 } } }, "Installing Quodex · 100%", true],
    ["a verifying install without a share", { appInstall: { ...app, record: { id: "quodex", stage: "verifying" } } }, "Installing Quodex", true],
    ["a download before a lease", { pulls, gpu: lease }, "Downloading qwen3:8b · 10%", true],
    ["a download without a total", { pulls: { m: { name: "m", completed: 512 * mib } } }, "Downloading m · 512 MB", true],
    ["a running lease", { gpu: lease }, "Quodex is using the GPU", true],
    ["jobs", { status: { jobs: 2 } }, "Engine working", false],
    ["nothing", {}, "Engine awake", false],
    ["connecting", { phase: "connecting", install: runtime }, "Waking the Engine", true],
    ["asleep", { phase: "asleep" }, "Engine asleep", false],
    ["stopped", { phase: "stopped" }, "Engine stopped", false],
    ["error", { phase: "error" }, "Engine unreachable", false],
  ] as const)("%s", (_, input, text, bold) => {
    const line = sidebarLine({ ...base, ...(input as Partial<SidebarInput>) });
    expect(line.text).toBe(text);
    expect(line.bold).toBe(bold);
    expect(line.error === true).toBe(input === undefined ? false : (input as Partial<SidebarInput>).phase === "error");
  });
});

describe("GpuPage", () => {
  let fetch: ReturnType<typeof recordingFetch>;
  beforeEach(() => {
    fetch = recordingFetch();
  });

  const page = (state: Partial<EngineState>, clock = new FakeClock()) =>
    render(withEngine({ client: fetch.client as EngineClient, ...state }, <GpuPage apps={apps} clock={clock} />));

  it("without a card shows one empty block, free for whoever asks, and no memory section", async () => {
    engineAnswers(fetch, { gpu: { vram: [], scheduler: {} } });
    page({});
    await settle();
    expect(screen.getByText("Your graphics card")).toBeTruthy();
    expect(screen.getByText("Run a model once to see your graphics card here.")).toBeTruthy();
    expect(screen.getByText("Free for whoever asks next")).toBeTruthy();
    expect(screen.queryByText("In video memory")).toBeNull();
    expect(screen.getByText("No jobs. When an app needs the GPU, it shows up here.")).toBeTruthy();
    expect(screen.getByText("Nothing yet.")).toBeTruthy();
  });

  it("shows the card, the holder with its leases, the waiting row and the recent jobs", async () => {
    const clock = new FakeClock();
    await clock.advance(200_000);
    const gpu = {
      owner: "image",
      active: [{ id: "a", kind: "image", app: "quodex", label: "<b>poster</b>", queuedAt: 60_000, grantedAt: 75_000 }],
      queue: [{ id: "b", kind: "llm", app: "nimbus-x", modelName: "qwen3:8b", queuedAt: 141_000, position: 2 }],
      recent: [
        { id: "c", kind: "llm", app: "hub", ranMs: 1_500, waitedMs: 500, outcome: "done" },
        { id: "d", kind: "video", app: "pallex", ranMs: 61_000, waitedMs: 501, outcome: "done" },
        { id: "e", kind: "image", app: "quodex", outcome: "cancelled" },
        { id: "f", kind: "image", app: "quodex", outcome: "reclaimed" },
      ],
    };
    engineAnswers(fetch, { gpu: { vram: [{ name: "Test GPU", used: 6 * gib, total: 8 * gib, utilization: 50, temperature: 61.4, live: false }] } });
    page({ gpu }, clock);
    await settle();
    expect(screen.getByText("Test GPU · video memory")).toBeTruthy();
    expect(screen.getByText("6.0 GB of 8.0 GB")).toBeTruthy();
    expect(screen.getByText("75% video memory · load 50% · 61°C · estimated from the models in memory")).toBeTruthy();
    expect(screen.getByText("Holding Image · 1 running, 1 waiting")).toBeTruthy();
    expect(screen.getByRole("img", { name: "Graphics card, 75% of video memory used, load 50%, working" })).toBeTruthy();
    expect(screen.getByText("Running for 2m 5s")).toBeTruthy();
    expect(screen.getByText("Waiting 59s")).toBeTruthy();
    expect(screen.getByText("#2 in line")).toBeTruthy();
    expect(screen.getByText("nimbus-x · qwen3:8b")).toBeTruthy();
    expect(screen.getByText("· <b>poster</b>")).toBeTruthy();
    expect(screen.getByText("ran 1.5 s")).toBeTruthy();
    expect(screen.getByText("ran 1m 1s, waited 501 ms")).toBeTruthy();
    expect(screen.getByText("cancelled while waiting")).toBeTruthy();
    expect(screen.getByText("stopped: no progress")).toBeTruthy();
    // The tick redraws the elapsed times.
    await act(() => clock.advance(gpuPollMs));
    expect(screen.getByText("Running for 2m 8s")).toBeTruthy();
  });

  it.each([
    ["an llm owner with nothing loaded is free", { owner: "llm", ownerModelName: "qwen3:8b" }, [], "Free · last used for qwen3:8b"],
    ["an llm owner with a loaded model holds", { owner: "llm", ownerModelName: "qwen3:8b" }, [{ name: "qwen3:8b", loaded: true }], "Holding qwen3:8b"],
  ])("%s", async (_, gpu, models, line) => {
    engineAnswers(fetch, { models });
    page({ gpu });
    await settle();
    expect(screen.getByText(line)).toBeTruthy();
  });

  it("offers Unload all only from two models, unloads one by one and stops at the first failure", async () => {
    const models = [
      { name: "a:1", loaded: true, vram: 2 * gib },
      { name: "b:2", loaded: true },
      { name: "c:3", loaded: true },
      { name: "d:4", loaded: false },
    ];
    engineAnswers(fetch, { models, unload: { "b:2": json({ error: { code: "unload_failed", message: "Could not unload the model." } }, 400) } });
    page({});
    await settle();
    expect(screen.queryByText("d:4")).toBeNull();
    expect(screen.getByText("2.0 GB")).toBeTruthy();
    fireEvent.click(screen.getByRole("button", { name: "Unload all" }));
    await settle();
    const unloads = fetch.sent.filter((s) => s.path.endsWith("/unload")).map((s) => s.path);
    expect(unloads).toEqual(["/engine/v1/models/a%3A1/unload", "/engine/v1/models/b%3A2/unload"]);
    expect(screen.getByText("Could not unload the model.")).toBeTruthy();
  });

  it("has no Unload all for one model; a running lease disables its button", async () => {
    engineAnswers(fetch, { models: [{ name: "a:1", loaded: true }] });
    page({ gpu: { owner: "llm", active: [{ id: "x", kind: "llm", app: "hub" }] } });
    await settle();
    expect(screen.queryByRole("button", { name: "Unload all" })).toBeNull();
    const one = screen.getByRole("button", { name: "Unload" }) as HTMLButtonElement;
    expect(one.disabled).toBe(true);
    expect(one.title).toBe("Wait for the running job to finish");
  });

  it("with a live card and no model says the memory belongs to other programs", async () => {
    engineAnswers(fetch, { gpu: { vram: [{ name: "Live", used: gib, total: 8 * gib, utilization: null, temperature: null, live: true }] } });
    page({});
    await settle();
    expect(screen.getByText(/^No model is in video memory\. The memory in use belongs to other programs, such as your desktop and your browser\.$/)).toBeTruthy();
  });

  it("polls every 3 s while ready, keeps the last numbers on a failure and stops when it goes away", async () => {
    const clock = new FakeClock();
    let failing = false;
    fetch.fetch.mockImplementation(async (input: string | URL) => {
      const path = String(input).replace(/^http:\/\/[^/]+/, "");
      fetch.sent.push({ method: "GET", url: String(input), path, headers: [], body: undefined, signal: undefined });
      if (failing) throw new TypeError("Failed to fetch");
      if (path === "/engine/v1/gpu") return json({ vram: [{ name: "Kept", used: gib, total: 4 * gib, live: true }] });
      return json({ models: [] });
    });
    const view = page({}, clock);
    await settle();
    failing = true;
    await act(() => clock.advance(gpuPollMs));
    expect(fetch.sent.filter((s) => s.path === "/engine/v1/gpu")).toHaveLength(2);
    expect(screen.getByText("Kept · video memory")).toBeTruthy();
    view.unmount();
    await clock.advance(3 * gpuPollMs);
    expect(fetch.sent.filter((s) => s.path === "/engine/v1/gpu")).toHaveLength(2);
    expect(clock.pending()).toEqual([]);
  });
});

describe("EngineSidebarStatus", () => {
  let fetch: ReturnType<typeof recordingFetch>;
  beforeEach(() => {
    fetch = recordingFetch();
  });

  it("shows the card's memory, opens the GPU screen, frees once and shows the result for 3.5 s", async () => {
    const clock = new FakeClock();
    engineAnswers(fetch, { gpu: { vram: [{ name: "Test GPU", used: 3.2 * gib, total: 8 * gib, utilization: 12.4, live: true }] } });
    const opened: string[] = [];
    render(
      withEngine(
        { client: fetch.client as EngineClient, gpu: { owner: "llm" } },
        <EngineSidebarStatus onOpen={(s) => opened.push(s)} apps={apps} appInstall={null} clock={clock} />,
      ),
    );
    await settle();
    expect(screen.getByText("Engine awake")).toBeTruthy();
    expect(screen.getByText("3.2 / 8.0 GB · 12%")).toBeTruthy();
    const open = screen.getByTitle("Test GPU: open the GPU screen");
    fireEvent.click(open);
    expect(opened).toEqual(["gpu"]);
    const free = screen.getByRole("button", { name: "Free video memory" });
    fireEvent.click(free);
    fireEvent.click(free);
    await settle();
    expect(fetch.sent.filter((s) => s.path === "/engine/v1/gpu/free")).toHaveLength(1);
    expect(screen.getByText("Video memory freed")).toBeTruthy();
    await act(() => clock.advance(freeResultMs - 1));
    expect(screen.getByText("Video memory freed")).toBeTruthy();
    await act(() => clock.advance(1));
    expect(screen.queryByText("Video memory freed")).toBeNull();
  });

  it("shows the engine's refusal of a free", async () => {
    const clock = new FakeClock();
    engineAnswers(fetch, {
      unload: { free: json({ error: { code: "gpu_busy", message: "The GPU is working right now. Try again when it is done." } }, 409) },
    });
    render(
      withEngine(
        { client: fetch.client as EngineClient, gpu: { owner: "llm" } },
        <EngineSidebarStatus onOpen={() => {}} apps={apps} appInstall={null} clock={clock} />,
      ),
    );
    await settle();
    fireEvent.click(screen.getByRole("button", { name: "Free video memory" }));
    await settle();
    expect(screen.getByText("The GPU is working right now. Try again when it is done.")).toBeTruthy();
  });

  it.each([
    ["a running lease", { owner: "llm", active: [{ id: "1", app: "quodex", kind: "llm" }] }],
    ["image work last", { owner: "image" }],
    ["video work last", { owner: "video" }],
  ])("offers no free button with %s", async (_, gpu) => {
    engineAnswers(fetch, {});
    render(withEngine({ client: fetch.client as EngineClient, gpu }, <EngineSidebarStatus onOpen={() => {}} apps={apps} appInstall={null} clock={new FakeClock()} />));
    await settle();
    expect(screen.queryByRole("button", { name: "Free video memory" })).toBeNull();
  });

  it("while stopped reads no GPU, greys the card and opens the engine settings", async () => {
    engineAnswers(fetch, {});
    const opened: string[] = [];
    render(withEngine({ phase: "stopped", client: null }, <EngineSidebarStatus onOpen={(s) => opened.push(s)} apps={apps} appInstall={null} clock={new FakeClock()} />));
    await settle();
    expect(screen.getByText("Engine stopped")).toBeTruthy();
    fireEvent.click(screen.getByTitle("Engine settings"));
    expect(opened).toEqual(["engine"]);
    expect(fetch.sent).toHaveLength(0);
    expect(screen.getByRole("img", { name: "Graphics card" })).toBeTruthy();
  });
});

describe("Right now", () => {
  it("lists the runtime's setup, downloads, running and waiting leases in order", () => {
    const items = activityItems(
      {
        install: { stage: "downloading", received: 2 * mib, total: null },
        pulls: { "m:1": { name: "m:1", status: "pulling manifest" }, "n:2": { name: "n:2", completed: mib, total: 4 * mib } },
        gpu: {
          active: [{ id: "a", app: "pallex", kind: "video", label: "clip" }],
          queue: [{ id: "b", app: "quodex", kind: "llm", position: 1, label: "review" }],
        },
      },
      apps,
    );
    expect(items.map((i) => [i.title, i.detail, i.progress])).toEqual([
      ["Setting up the local runtime", "2 MB", "unknown"],
      ["Downloading m:1", "pulling manifest", "unknown"],
      ["Downloading n:2", "1 MB of 4 MB", 0.25],
      ["Pallex is running a video on the GPU", "clip", null],
      ["Quodex waits for the GPU", "Number 1 in line · review", null],
    ]);
    expect(items[3].color).toBe("#ff6b81");
  });

  it("draws nothing with nothing going on, else the count", () => {
    const empty = render(withEngine({}, <ActivityList apps={apps} />));
    expect(empty.container.innerHTML).toBe("");
    cleanup();
    render(withEngine({ gpu: { active: [{ id: "a", app: "hub", kind: "llm" }] } }, <ActivityList apps={apps} />));
    expect(screen.getByText("1 going on")).toBeTruthy();
    expect(screen.getByText("Hub is running a model on the GPU")).toBeTruthy();
  });
});

describe("Getting started", () => {
  const steps = (done: boolean[]): StartStep[] =>
    done.map((d, i) => ({ key: `s${i}`, title: `Step ${i}`, hint: `Hint ${i}`, done: d, action: { label: `Do ${i}`, run: () => {} } }));

  it("marks the first step not done as current, hides done hints and buttons, and hides for good", async () => {
    let tours = 0;
    const view = render(<StartChecklist steps={steps([true, false, false, true])} onTour={() => tours++} />);
    await settle();
    expect(screen.getByText("2 of 4 done")).toBeTruthy();
    expect(screen.getByText("Getting started")).toBeTruthy();
    const items = within(view.container).getAllByRole("listitem");
    expect(items[1].className).toContain("current");
    expect(screen.queryByText("Hint 0")).toBeNull();
    expect(screen.queryByRole("button", { name: "Do 0" })).toBeNull();
    expect(screen.getByRole("button", { name: "Do 1" }).getAttribute("data-variant")).toBe("primary");
    expect(screen.getByRole("button", { name: "Do 2" }).getAttribute("data-variant")).toBe("secondary");
    fireEvent.click(screen.getByRole("button", { name: "Take the tour" }));
    expect(tours).toBe(1);
    fireEvent.click(screen.getByRole("button", { name: "Hide" }));
    expect(view.container.innerHTML).toBe("");
    expect(window.localStorage.getItem("hub.guide.start.hidden.v1")).toBe("1");
    cleanup();
    render(<StartChecklist steps={steps([false])} onTour={() => {}} />);
    await settle();
    expect(screen.queryByText("Getting started")).toBeNull();
  });

  it("says all set when every step is done", async () => {
    render(<StartChecklist steps={steps([true, true])} onTour={() => {}} />);
    await settle();
    expect(screen.getByText("All set")).toBeTruthy();
    expect(screen.getByText("Every app now uses your model. The ? next to each screen title explains that screen again.")).toBeTruthy();
  });
});
