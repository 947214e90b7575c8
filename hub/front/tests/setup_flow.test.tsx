// The setup's rules and its dialog: the open decision, the finish's path
// and analytics values, slots said once, the download's remaining time on
// a fake clock, the mascot's state and the language.
import { act, cleanup, fireEvent, render, screen } from "@testing-library/react";
import { afterEach, describe, expect, it, vi } from "vitest";
import { SetupFlow } from "@/features/setup/setup_flow";
import {
  addSample,
  decideSetupOpen,
  engineHasModel,
  finishModel,
  finishPath,
  mascotState,
  minutesLeft,
  setupLanguage,
  sortHosted,
} from "@/features/setup/setup_logic";
import type { AudioLike } from "@/features/setup/voice_player";
import { setAnalyticsClient } from "@/lib/analytics";
import type { Reply } from "@/lib/engine_client";
import type { EngineValue } from "@/lib/engine_state";
import { isSetupDone, markSetupDone } from "@/lib/setup_model";
import { chunked, json, recordingFetch } from "./engine_fetch";
import { engineValue, withEngine } from "./engine_value";
import { FakeClock } from "./fake_clock";

afterEach(() => {
  cleanup();
  window.localStorage.clear();
  vi.useRealTimers();
});

describe("the open decision", () => {
  const none = { source: "local", local: { model: null }, custom: null, appDefaults: {} };
  it.each<[string, Reply, Reply | Error, "open" | "closed", string | null]>([
    ["done on the engine", none, { done: true }, "closed", null],
    ["a fresh engine", none, { done: false }, "open", null],
    ["an active local model", { ...none, local: { model: "llama3" } }, { done: false }, "closed", "existing"],
    ["a custom endpoint as the source", { ...none, source: "custom", custom: { id: "a" } }, { done: false }, "closed", "existing"],
    ["a hosted per-app default", { ...none, appDefaults: { quodex: { choice: { kind: "tessivar", id: "swift" } } } }, { done: false }, "closed", "existing"],
    ["a failed request", none, new Error("offline"), "open", null],
  ])("%s", async (_name, llm, setup, decision, path) => {
    const engine = recordingFetch();
    engine.answers.push(setup instanceof Error ? setup : json(setup));
    expect(await decideSetupOpen({ phase: "ready", client: engine.client, llm })).toBe(decision);
    await Promise.resolve();
    const done = engine.sent.filter((s) => s.path === "/engine/v1/setup/done").map((s) => JSON.parse(s.body ?? "{}").path);
    expect(done).toEqual(path ? [path] : []);
    expect(isSetupDone()).toBe(decision === "closed");
  });

  it("a custom source without an endpoint has no model", () => {
    expect(engineHasModel({ source: "custom", custom: null, local: { model: "x" } })).toBe(false);
  });

  it.each<[string, Partial<EngineValue>, "open" | "closed" | "wait"]>([
    ["stopped", { phase: "stopped" }, "open"],
    ["error", { phase: "error" }, "open"],
    ["connecting", { phase: "connecting" }, "wait"],
    ["asleep", { phase: "asleep" }, "wait"],
    ["ready before the model state", { phase: "ready", llm: null }, "wait"],
  ])("%s: %s without a request", async (_name, patch, decision) => {
    const engine = recordingFetch();
    expect(await decideSetupOpen({ client: engine.client, llm: null, phase: "ready", ...patch })).toBe(decision);
    expect(engine.sent).toEqual([]);
  });

  it("done in page storage: closed, no request", async () => {
    const engine = recordingFetch();
    markSetupDone();
    expect(await decideSetupOpen({ phase: "stopped", client: engine.client, llm: null })).toBe("closed");
    expect(engine.sent).toEqual([]);
  });
});

describe("the finish", () => {
  it.each<[string, Reply | null, "local" | "api" | "cloud", string]>([
    ["custom source", { source: "custom" }, "local", "api"],
    ["active local model", { source: "local", local: { model: "m" } }, "api", "local"],
    ["from api-sent without a model", { source: "local", local: { model: null } }, "api", "api"],
    ["nothing known", null, "cloud", "cloud"],
  ])("path with %s", (_name, llm, chosen, path) => expect(finishPath(llm, chosen)).toBe(path));

  it("model values", () => {
    expect(finishModel(true, null)).toBe("started");
    expect(finishModel(false, { source: "local", local: { model: "m" } })).toBe("existing");
    expect(finishModel(false, { source: "custom" })).toBe("existing");
    expect(finishModel(false, { source: "local", local: {} })).toBe("none");
  });
});

describe("download estimate, hosted order, mascot and language", () => {
  it("drops samples older than 12 s and estimates from the window's rate", () => {
    let samples = addSample([], 0, 0);
    expect(minutesLeft(samples, 1000, 0)).toBeNull();
    samples = addSample(samples, 6_000, 60);
    expect(minutesLeft(samples, 6060, 60)).toBe(10);
    samples = addSample(samples, 13_000, 200);
    expect(samples.map((s) => s.at)).toEqual([6_000, 13_000]);
    expect(minutesLeft(samples, 200 + 20 * 60 * 20, 200)).toBe(20);
    expect(minutesLeft(addSample(samples, 14_000, 200), 1000, 200)).not.toBeNull();
    expect(minutesLeft([{ at: 0, bytes: 5 }, { at: 1000, bytes: 5 }], 100, 5)).toBeNull();
  });

  it("sorts chat defaults, then featured, else stable", () => {
    const sorted = sortHosted([{ id: "a" }, { id: "b", featured: true }, { id: "c", defaultFor: "chat" }, { id: "d" }, { id: "e", featured: true }]);
    expect(sorted.map((m) => m.id)).toEqual(["c", "b", "e", "a", "d"]);
  });

  it("mascot precedence", () => {
    const base = { step: "choose" as const, speaking: false, signingIn: false, asking: false, testRunning: false, failing: false };
    expect(mascotState({ ...base, speaking: true, step: "hello" })).toBe("talk");
    expect(mascotState({ ...base, step: "hello", failing: true })).toBe("wave");
    expect(mascotState({ ...base, step: "signin", signingIn: true, asking: true })).toBe("work");
    expect(mascotState({ ...base, asking: true, failing: true })).toBe("think");
    expect(mascotState({ ...base, step: "progress", failing: true })).toBe("worried");
    expect(mascotState({ ...base, step: "progress" })).toBe("work");
    expect(mascotState({ ...base, step: "api-sent" })).toBe("idle");
    expect(mascotState(base)).toBe("point");
  });

  it("language: stored en or tr, else the web view's", () => {
    expect(setupLanguage(undefined, "tr-TR")).toBe("tr");
    window.localStorage.setItem("hub.setup.lang", "de");
    expect(setupLanguage(undefined, "TR")).toBe("tr");
    expect(setupLanguage(undefined, "en-GB")).toBe("en");
    window.localStorage.setItem("hub.setup.lang", "en");
    expect(setupLanguage(undefined, "tr-TR")).toBe("en");
  });
});

describe("the dialog", () => {
  const played: string[] = [];
  const audio = (src: string): AudioLike => {
    played.push(src.replace(/^.*\/(\w+)\/([\w-]+)\.ogg$/, "$1/$2"));
    const ended: Array<() => void> = [];
    return {
      play: () => {
        queueMicrotask(() => ended.forEach((f) => f()));
      },
      pause: () => {},
      addEventListener: (type, listener) => type === "ended" && ended.push(listener),
    };
  };

  // Steps slide in after the last one has left: wait for the button, then press it.
  const press = async (name: string | RegExp) => {
    const button = await screen.findByRole("button", { name });
    await act(async () => fireEvent.click(button));
  };

  const catalog = { families: [{ models: [{ tag: "qwen3.5:0.8b", name: "Qwen3.5 0.8B", sizeGb: 5.0, description: "Small." }] }] };
  const signedIn = { signedIn: true, session: "active", user: { email: "ada@example.com" } };

  function answerByPath(engine: ReturnType<typeof recordingFetch>, replies: Record<string, unknown>) {
    engine.answers.length = 0;
    const route = (path: string) => replies[path] ?? {};
    for (let i = 0; i < 40; i++) engine.answers.push((sent) => json(route(`${sent.method} ${sent.path}`)));
  }

  it("says each slot once per opening; Finish from the plan with a model tracks skipped and existing", async () => {
    played.length = 0;
    const engine = recordingFetch();
    answerByPath(engine, { "GET /engine/v1/catalog": catalog, "GET /engine/v1/hardware": { ramTotal: 64 * 2 ** 30, gpus: [] } });
    setAnalyticsClient(engine.client);
    const onFinish = vi.fn();
    const onDone = vi.fn();
    const value = engineValue({ client: engine.client, account: signedIn, llm: { source: "local", local: { model: "llama3" } } });
    render(withEngine(value, <SetupFlow closable={false} apps={[]} onDone={onDone} onFinish={onFinish} startTour={() => {}} makeAudio={audio} clock={new FakeClock()} />));
    await press("Let's start");
    await act(async () => {});
    expect(played.slice(0, 2)).toEqual(["en/hello", "en/choose"]);
    await press(/^On this computer/);
    await press("Back");
    await press(/^On this computer/);
    expect(played.filter((p) => p === "en/local-intro")).toHaveLength(1);
    await press("Continue");
    expect(await screen.findByText("You already have llama3. All set.")).toBeTruthy();
    await press("Continue");
    await act(async () => {});
    const events = engine.sent.filter((s) => s.path === "/engine/v1/analytics/events").map((s) => JSON.parse(s.body ?? "{}"));
    expect(events).toEqual([
      expect.objectContaining({ event: "onboarding_finished", props: { outcome: "skipped", model: "existing", signed_in: true, tour: false } }),
    ]);
    expect(engine.sent.filter((s) => s.path === "/engine/v1/setup/done").map((s) => s.body)).toEqual(['{"path":"local"}']);
    expect(isSetupDone()).toBe(true);
    expect(onDone).toHaveBeenCalledTimes(1);
    expect(onFinish).toHaveBeenCalledWith("chat");
  });

  it("the plan's minutes; Download with the runtime missing installs it and keeps the pending model; the estimate on a fake clock", async () => {
    played.length = 0;
    const engine = recordingFetch();
    answerByPath(engine, { "GET /engine/v1/catalog": catalog, "GET /engine/v1/hardware": { ramTotal: 64 * 2 ** 30, gpus: [] } });
    const clock = new FakeClock();
    const props = { closable: true, apps: [{ name: "Tessivar Quodex", tagline: "Your AI dev team." }], onDone: () => {}, onFinish: () => {}, startTour: () => {}, makeAudio: audio, clock };
    const base = { client: engine.client, account: signedIn, llm: { source: "local", local: { model: null } }, status: { runtime: { installed: false } } };
    const view = render(withEngine(engineValue(base), <SetupFlow {...props} />));
    await press("Let's start");
    await press(/^On this computer/);
    await press("Continue");
    expect(await screen.findByText("5.0 GB · About 13 min on a typical connection")).toBeTruthy();
    await press("Download · 5.0 GB");
    await screen.findByText("Setting things up");
    expect(engine.sent.filter((s) => s.method === "POST").map((s) => s.path)).toEqual(["/engine/v1/runtime/install"]);
    expect(window.localStorage.getItem("hub.onboarding.auto.v1")).toBe("qwen3.5:0.8b");
    expect(screen.getByText("Quodex", { exact: false })).toBeTruthy();

    const gb = 1e9;
    const at = (completed: number) =>
      withEngine(engineValue({ ...base, status: { runtime: { installed: true } }, pulls: { "qwen3.5:0.8b": { total: 5 * gb, completed } } }), <SetupFlow {...props} />);
    view.rerender(at(0));
    await act(() => clock.advance(6_000));
    // 0.06 GB in 6 s: 10 MB/s, 4.94 GB to go
    view.rerender(at(0.06 * gb));
    expect(screen.getByText(/1% · about 9 min left$/)).toBeTruthy();
    // the first sample is older than 12 s now; the rate is that of the last 10 s
    await act(() => clock.advance(10_000));
    view.rerender(at(4.9 * gb));
    expect(screen.getByText(/98% · less than a minute left$/)).toBeTruthy();
    await act(async () => {});
    expect(played).toContain("en/almost");
    expect(played).not.toContain("en/wait-apps");
    await act(() => clock.advance(4_000));
    expect(played).toContain("en/wait-apps");
  });

  it("an active setup model starts the test on progress; an answer blank after trimming shows as …", async () => {
    played.length = 0;
    const engine = recordingFetch();
    const tag = "qwen3.5:0.8b";
    const delta = (content: string) => `data: ${JSON.stringify({ choices: [{ delta: { content } }] })}\n`;
    const replies: Record<string, unknown> = { "GET /engine/v1/catalog": catalog, "GET /engine/v1/hardware": { ramTotal: 64 * 2 ** 30, gpus: [] } };
    for (let i = 0; i < 40; i++)
      engine.answers.push((sent) => (sent.path === "/v1/chat/completions" ? chunked([delta("  "), delta("\n"), "data: [DONE]\n"]) : json(replies[`${sent.method} ${sent.path}`] ?? {})));
    const props = { closable: true, apps: [], onDone: () => {}, onFinish: () => {}, startTour: () => {}, makeAudio: audio, clock: new FakeClock() };
    const base = { client: engine.client, account: signedIn, status: { runtime: { installed: true } } };
    const view = render(withEngine(engineValue({ ...base, llm: { source: "local", local: { model: null } } }), <SetupFlow {...props} />));
    await press("Let's start");
    await press(/^On this computer/);
    await press("Continue");
    await press("Download · 5.0 GB");
    await screen.findByText("Setting things up");
    expect(engine.sent.filter((s) => s.method === "POST").map((s) => s.path)).toEqual(["/engine/v1/models/pull"]);
    view.rerender(withEngine(engineValue({ ...base, llm: { source: "local", local: { model: tag } } }), <SetupFlow {...props} />));
    expect(await screen.findByText("You're ready.")).toBeTruthy();
    expect(screen.getByText("…")).toBeTruthy();
    const chat = engine.sent.filter((s) => s.path === "/v1/chat/completions");
    expect(chat).toHaveLength(1);
    expect(JSON.parse(chat[0].body ?? "{}")).toMatchObject({
      messages: [{ role: "user", content: "Say hi to me in one short, friendly sentence." }],
      max_tokens: 80,
      temperature: 0.7,
    });
    expect(played).toContain("en/test");
  });
});
