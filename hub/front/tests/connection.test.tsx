// The page's engine connection with a fake hub, a fake client and a fake
// clock: the attempt and its back-off, sleeping while hidden, every kind of
// engine event, the user's stop and start, and the install outcomes.
import { act, render } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import type { EngineClient, EngineConnection, EngineEvent, Reply } from "@/lib/engine_client";
import { EngineConnector, retryDelays } from "@/features/engine/connection";
import { EngineProvider } from "@/features/engine/engine_provider";
import { type EngineState, useEngine } from "@/lib/engine_state";
import { notificationPrefs, resetNotificationsForTest } from "@/lib/notifications";
import { FakeClock, settle } from "./fake_clock";

const connection: EngineConnection = { baseUrl: "http://127.0.0.1:4000", secret: "s", app: "hub" };

// The hub: engine_connection answers `connect()`, app_installed `installed`,
// every command is recorded, emit() sends a hub event.
function fakeHub() {
  const calls: Array<{ cmd: string; args: Record<string, unknown> }> = [];
  const listeners = new Map<number, { event: string; handler: (r: { event: string; payload: unknown }) => void }>();
  let next = 1;
  const hub = {
    calls,
    connect: (): Promise<unknown> => Promise.resolve(connection),
    installed: (_id: string): Promise<unknown> => Promise.resolve(false),
    emit(event: string, payload: unknown) {
      for (const l of [...listeners.values()]) if (l.event === event) l.handler({ event, payload });
    },
    commands: (name: string) => calls.filter((c) => c.cmd === name),
  };
  window.__TESSIVAR_HUB__ = {
    invoke(cmd: string, args: Record<string, unknown> = {}) {
      calls.push({ cmd, args });
      if (cmd === "engine_connection") return hub.connect();
      if (cmd === "app_installed") return hub.installed(String(args.id));
      return Promise.resolve(null);
    },
    listen(event, handler) {
      const id = next++;
      listeners.set(id, { event, handler });
      return id;
    },
    unlisten(id) {
      listeners.delete(id as number);
    },
  };
  return hub;
}

interface Stream {
  emit(kind: string, data?: unknown): void;
  end(error?: unknown): void;
  closed: boolean;
}

// The client: each route answers from `replies` (a value, or an Error to
// fail), the event streams and tracked events are kept.
function fakeClient() {
  const replies: Record<string, Reply | Error> = {
    status: { version: "1.0.0", connections: 1 },
    gpu: { scheduler: { busy: false } },
    account: { signedIn: false },
    llm: { active: "local:a" },
    darovo: { counts: { bots: 1 } },
    notifications: { enabled: true, updates: false },
    appearance: { theme: "dark", font: "manrope", weight: "regular", saved: true },
  };
  const streams: Stream[] = [];
  const tracked: Array<{ event: string; props?: Record<string, unknown> }> = [];
  const calls: string[] = [];
  const answer = (name: string) => () => {
    calls.push(name);
    const reply = replies[name];
    return reply instanceof Error ? Promise.reject(reply) : Promise.resolve(reply ?? {});
  };
  const client = {
    app: "hub",
    status: answer("status"),
    gpu: answer("gpu"),
    account: answer("account"),
    shutdown: answer("shutdown"),
    llm: { status: answer("llm") },
    darovo: { status: answer("darovo") },
    notifications: { get: answer("notifications") },
    appearance: { get: answer("appearance"), set: (body: Reply) => (calls.push(`appearance.set ${JSON.stringify(body)}`), Promise.resolve({})) },
    analytics: {
      track: (event: { event: string; props?: Record<string, unknown> }) => (tracked.push(event), Promise.resolve({ queued: true })),
    },
    events(onEvent: (event: EngineEvent) => void, onEnd?: (error?: unknown) => void) {
      const stream: Stream = {
        closed: false,
        emit: (kind, data = {}) => !stream.closed && onEvent(kind === "hello" ? { kind, data } : { kind, data, at: 1 }),
        end: (error) => !stream.closed && onEnd?.(error),
      };
      streams.push(stream);
      return () => {
        stream.closed = true;
      };
    },
  };
  return { replies, streams, tracked, calls, client: client as unknown as EngineClient, stream: () => streams[streams.length - 1] };
}

let clock: FakeClock;
let hub: ReturnType<typeof fakeHub>;
let fake: ReturnType<typeof fakeClient>;
let connector: EngineConnector;
let stop: (() => void) | null;
let visibility: DocumentVisibilityState;

function start(): EngineState {
  connector = new EngineConnector({ clock, makeClient: () => fake.client });
  stop = connector.start();
  return connector.snapshot();
}

const state = () => connector.snapshot();

function setDocumentVisible(visible: boolean) {
  visibility = visible ? "visible" : "hidden";
  document.dispatchEvent(new Event("visibilitychange"));
}

beforeEach(() => {
  clock = new FakeClock();
  hub = fakeHub();
  fake = fakeClient();
  stop = null;
  visibility = "visible";
  Object.defineProperty(document, "visibilityState", { configurable: true, get: () => visibility });
  localStorage.clear();
  resetNotificationsForTest();
});

afterEach(() => {
  stop?.();
  delete window.__TESSIVAR_HUB__;
});

describe("connection attempts", () => {
  it("reaches ready: first reads stored, the stream open, the status polled every 5 s", async () => {
    start();
    expect(state().phase).toBe("connecting");
    await settle();
    await settle();
    expect(state()).toMatchObject({
      phase: "ready",
      error: null,
      client: fake.client,
      status: { version: "1.0.0" },
      gpu: { busy: false },
      account: { signedIn: false },
      llm: { active: "local:a" },
      darovo: { bots: 1 },
    });
    expect(fake.streams).toHaveLength(1);
    expect(clock.pending()).toEqual([5_000]);
    fake.replies.status = { version: "1.0.1" };
    await clock.advance(5_000);
    expect(state().status).toEqual({ version: "1.0.1" });
    fake.replies.status = new Error("down");
    await clock.advance(5_000);
    expect(state()).toMatchObject({ phase: "ready", status: { version: "1.0.1" } });
    // The optional reads: the engine's notification preferences, its saved appearance taken as it is.
    expect(notificationPrefs()).toMatchObject({ enabled: true, updates: false, whenFocused: false });
    expect(fake.calls.filter((c) => c.startsWith("appearance.set"))).toEqual([]);
  });

  it("outside the hub: four failures 1.5 s apart, then error, retried every 8 s", async () => {
    delete window.__TESSIVAR_HUB__;
    start();
    await settle();
    const seen: Array<[string, string | null, number[]]> = [];
    for (let i = 0; i < 6; ++i) {
      seen.push([state().phase, state().error, clock.pending()]);
      await clock.advance(clock.pending()[0]);
    }
    const text = "Open Tessivar Hub from its window.";
    expect(seen).toEqual([
      ["connecting", null, [1_500]],
      ["connecting", null, [1_500]],
      ["connecting", null, [1_500]],
      ["connecting", null, [1_500]],
      ["error", text, [8_000]],
      ["error", text, [8_000]],
    ]);
  });

  it("a success restarts the count; a rejected text is the failure text", async () => {
    hub.connect = () => Promise.reject("the Engine did not answer its proof");
    start();
    await settle();
    for (let i = 0; i < 4; ++i) await clock.advance(clock.pending()[0]);
    expect(state()).toMatchObject({ phase: "error", error: "the Engine did not answer its proof" });
    hub.connect = () => Promise.resolve(connection);
    await clock.advance(8_000);
    expect(state()).toMatchObject({ phase: "ready", error: null });
    hub.connect = () => Promise.reject("no");
    connector.reconnect();
    await settle();
    expect(state()).toMatchObject({ phase: "connecting", error: null });
    expect(clock.pending()).toEqual([1_500]);
  });

  it("a failing first read fails the attempt and keeps the client", async () => {
    fake.replies.gpu = new Error("The Engine is not reachable.");
    start();
    await settle();
    expect(state()).toMatchObject({ phase: "connecting", client: fake.client });
    expect(clock.pending()).toEqual([1_500]);
    expect(fake.streams).toHaveLength(0);
  });

  it('"ENGINE_STOPPED" stops, clears the client, retries in 10 s and leaves the count', async () => {
    hub.connect = () => Promise.reject("other");
    start();
    for (let i = 0; i < 3; ++i) await clock.advance(1_500);
    expect(state().phase).toBe("connecting");
    hub.connect = () => Promise.reject("ENGINE_STOPPED");
    await clock.advance(1_500);
    expect(state()).toMatchObject({ phase: "stopped", error: null, client: null });
    expect(clock.pending()).toEqual([retryDelays.stopped]);
    // Four failures before the stop: the next one is the fifth.
    hub.connect = () => Promise.reject("other");
    await clock.advance(10_000);
    expect(state()).toMatchObject({ phase: "error", error: "other" });
  });

  it("the stream's end brings a new attempt 1.2 s later; the old stream is closed", async () => {
    start();
    await settle();
    fake.stream().end(new Error("reset"));
    expect(clock.pending()).toEqual([1_200, 5_000]);
    await clock.advance(1_199);
    expect(fake.streams).toHaveLength(1);
    await clock.advance(1);
    expect(fake.streams).toHaveLength(2);
    expect(fake.streams[0].closed).toBe(true);
    expect(state().phase).toBe("ready");
    expect(clock.pending()).toEqual([5_000]);
  });

  it("late results of a replaced attempt are dropped", async () => {
    let answer: (c: unknown) => void = () => {};
    hub.connect = () => new Promise((done) => (answer = done));
    start();
    const first = answer;
    hub.connect = () => Promise.resolve(connection);
    connector.reconnect();
    await settle();
    expect(state().phase).toBe("ready");
    first(connection);
    await settle();
    expect(fake.streams).toHaveLength(1);
  });

  it("stopEngine marks the hub, shuts the engine down and reconnects; startEngine unmarks", async () => {
    start();
    await settle();
    hub.connect = () => Promise.reject("ENGINE_STOPPED");
    await connector.stopEngine();
    await settle();
    expect(hub.commands("engine_set_stopped").map((c) => c.args)).toEqual([{ stopped: true }]);
    expect(fake.calls).toContain("shutdown");
    expect(state()).toMatchObject({ phase: "stopped", client: null });
    hub.connect = () => Promise.resolve(connection);
    await connector.startEngine();
    await settle();
    expect(hub.commands("engine_set_stopped").map((c) => c.args)).toEqual([{ stopped: true }, { stopped: false }]);
    expect(state().phase).toBe("ready");
  });

  it("refreshStatus stores the answer, does nothing without a client, and passes a failure on", async () => {
    hub.connect = () => Promise.reject("ENGINE_STOPPED");
    start();
    await settle();
    await connector.refreshStatus();
    expect(fake.calls).not.toContain("status");
    hub.connect = () => Promise.resolve(connection);
    connector.reconnect();
    await settle();
    fake.replies.status = { version: "2" };
    await connector.refreshStatus();
    expect(state().status).toEqual({ version: "2" });
    fake.replies.status = new Error("gone");
    await expect(connector.refreshStatus()).rejects.toThrow("gone");
  });

  it('"hub_opened" once per page, "first" or "returning" from the onboarding key', async () => {
    for (const [stored, launch] of [[null, "first"], ["done", "returning"]] as const) {
      if (stored) localStorage.setItem("hub.onboarding.v1", stored);
      fake = fakeClient();
      start();
      await settle();
      connector.reconnect();
      await settle();
      await vi.waitFor(() => expect(fake.tracked.filter((t) => t.event === "hub_opened")).toEqual([{ event: "hub_opened", props: { launch } }]));
      stop?.();
    }
  });

  it("an engine without a saved appearance takes the page's", async () => {
    localStorage.setItem("tessivar.theme", "light");
    fake.replies.appearance = { theme: "dark", font: "manrope", weight: "regular", saved: false };
    start();
    await vi.waitFor(() =>
      expect(fake.calls.filter((c) => c.startsWith("appearance.set"))).toEqual([
        'appearance.set {"theme":"light","font":"manrope","weight":"regular"}',
      ]),
    );
  });
});

describe("visibility", () => {
  it("hidden: asleep with nothing open or scheduled; shown: a new attempt at once", async () => {
    start();
    await settle();
    fake.stream().emit("gateway.activity", { clientId: "c", name: "App" });
    for (const hide of [() => setDocumentVisible(false), () => hub.emit("hub:visible", false)]) {
      hide();
      expect(state().phase).toBe("asleep");
      expect(fake.stream().closed).toBe(true);
      expect(clock.pending()).toEqual([]);
      expect(state().gatewayActivity).toBeNull();
      await clock.advance(60_000);
      expect(state().phase).toBe("asleep");
      const streams = fake.streams.length;
      hub.emit("hub:visible", true);
      await settle();
      expect(state().phase).toBe("ready");
      expect(fake.streams).toHaveLength(streams + 1);
    }
  });

  it('"error" stays while hidden, with no retry; showing retries at once', async () => {
    delete window.__TESSIVAR_HUB__;
    hub = fakeHub();
    hub.connect = () => Promise.reject("no");
    start();
    for (let i = 0; i < 4; ++i) await clock.advance(1_500);
    expect(state().phase).toBe("error");
    setDocumentVisible(false);
    expect(state().phase).toBe("error");
    expect(clock.pending()).toEqual([]);
    const asked = hub.commands("engine_connection").length;
    hub.connect = () => Promise.resolve(connection);
    setDocumentVisible(true);
    await settle();
    expect(hub.commands("engine_connection")).toHaveLength(asked + 1);
    expect(state().phase).toBe("ready");
  });

  it("a shown window shown again starts nothing new", async () => {
    start();
    await settle();
    hub.emit("hub:visible", true);
    await settle();
    expect(fake.streams).toHaveLength(1);
    expect(fake.stream().closed).toBe(false);
  });
});

describe("engine events", () => {
  async function ready() {
    start();
    await settle();
    return fake.stream();
  }

  const cases: Array<{ name: string; events: Array<[string, unknown?]>; want: Partial<EngineState> }> = [
    { name: "gpu", events: [["gpu", { busy: true }]], want: { gpu: { busy: true } } },
    {
      name: "a pull without total keeps the earlier total",
      events: [
        ["model.pull", { name: "m", status: "downloading", completed: 10, total: 100 }],
        ["model.pull", { name: "m", status: "downloading", completed: 20 }],
        ["model.pull", { name: "n", status: "pulling manifest" }],
      ],
      want: { pulls: { m: { name: "m", status: "downloading", completed: 20, total: 100 }, n: { name: "n", status: "pulling manifest" } }, modelsVersion: 0 },
    },
    {
      name: "a pull's success removes it and raises models; paused removes it",
      events: [
        ["model.pull", { name: "m", status: "downloading", total: 1 }],
        ["model.pull", { name: "n", status: "downloading", total: 1 }],
        ["model.pull", { name: "m", status: "success" }],
        ["model.pull", { name: "n", status: "paused" }],
      ],
      want: { pulls: {}, modelsVersion: 1 },
    },
    { name: "model.deleted, model.unloaded", events: [["model.deleted"], ["model.unloaded"]], want: { modelsVersion: 2 } },
    { name: "mcp.changed", events: [["mcp.changed"]], want: { mcpVersion: 1 } },
    {
      name: "pack.install merges, ends at done or paused, raises packs at done, paused or error",
      events: [
        ["pack.install", { id: "p", stage: "downloading", received: 1 }],
        ["pack.install", { id: "p", stage: "downloading", total: 9 }],
        ["pack.install", { id: "q", stage: "downloading" }],
        ["pack.install", { id: "q", stage: "error", message: "full" }],
        ["pack.install", { id: "r", stage: "downloading" }],
        ["pack.install", { id: "r", stage: "paused" }],
        ["pack.install", { id: "s", stage: "done" }],
      ],
      want: {
        packProgress: { p: { id: "p", stage: "downloading", received: 1, total: 9 }, q: { id: "q", stage: "error", message: "full" } },
        packsVersion: 3,
      },
    },
    { name: "pack.removed", events: [["pack.removed"]], want: { packsVersion: 1 } },
    {
      name: "gateway changes, consents and refusals",
      events: [["gateway.changed"], ["gateway.consent"], ["gateway.refused"]],
      want: { gatewayVersion: 3 },
    },
    { name: "phone", events: [["phone.changed"], ["phone.consent"]], want: { phoneVersion: 2 } },
    { name: "usage", events: [["usage.changed"]], want: { usageVersion: 1 } },
    { name: "memory", events: [["memory.changed"], ["memory.settings"]], want: { memoryVersion: 2 } },
    { name: "catalog", events: [["catalog.changed"]], want: { catalogVersion: 1 } },
    { name: "sessions", events: [["llm.session"], ["llm.expert"]], want: { sessionsVersion: 2 } },
    { name: "library.changed", events: [["library.changed"]], want: { libraryVersion: 1 } },
    { name: "teams", events: [["teams.changed"]], want: { teamsVersion: 1 } },
    {
      name: "storage.move, done raising models and packs",
      events: [["storage.move", { stage: "copying" }], ["storage.move", { stage: "done" }]],
      want: { storageMove: { stage: "done" }, modelsVersion: 1, packsVersion: 1 },
    },
    {
      name: "library.sync: the first value, a size alone, then each compared member",
      events: [
        ["library.sync", { backedUp: 1, failed: 0, enabled: true, kinds: ["a"], bytes: 1 }],
        ["library.sync", { backedUp: 1, failed: 0, enabled: true, kinds: ["b"], bytes: 2 }],
        ["library.sync", { backedUp: 2, failed: 0, enabled: true, kinds: ["b"] }],
        ["library.sync", { backedUp: 2, failed: 1, enabled: true, kinds: ["b"] }],
        ["library.sync", { backedUp: 2, failed: 1, enabled: false, kinds: ["b"] }],
        ["library.sync", { backedUp: 2, failed: 1, enabled: false, kinds: ["b", "c"] }],
      ],
      want: { librarySync: { backedUp: 2, failed: 1, enabled: false, kinds: ["b", "c"] }, libraryVersion: 4 },
    },
    {
      name: "handoffs of the hub only",
      events: [
        ["handoff", { id: "h1", source: "hub", state: "sent" }],
        ["handoff", { id: "h2", source: "quodex" }],
        ["handoff", { id: "h1", source: "hub", state: "taken" }],
      ],
      want: { handoffs: { h1: { id: "h1", source: "hub", state: "taken" } } },
    },
    { name: "darovo.bots.changed", events: [["darovo.bots.changed", { counts: { bots: 4 } }]], want: { darovo: { bots: 4 } } },
    { name: "llm.changed", events: [["llm.changed", { active: "local:b" }]], want: { llm: { active: "local:b" }, modelsVersion: 1 } },
    {
      name: "runtime.install, cleared at done",
      events: [["runtime.install", { stage: "downloading" }]],
      want: { install: { stage: "downloading" }, modelsVersion: 0 },
    },
    {
      name: "runtime.install done",
      events: [["runtime.install", { stage: "downloading" }], ["runtime.install", { stage: "done" }]],
      want: { install: null, modelsVersion: 1 },
    },
    {
      name: "the provider's own kinds ignored",
      events: [["hello", { version: "1", api: 1 }], ["app.connected", { app: "hub" }], ["log", { line: "x" }]],
      want: { modelsVersion: 0, gpu: { busy: false } },
    },
  ];
  for (const c of cases) {
    it(c.name, async () => {
      const stream = await ready();
      for (const [kind, data] of c.events) stream.emit(kind, data);
      expect(state()).toMatchObject(c.want);
    });
  }

  it("every counter starts at 0 and only its own event moves it", async () => {
    const stream = await ready();
    const before = state();
    stream.emit("usage.changed");
    const moved = Object.entries(state()).filter(([key, value]) => key.endsWith("Version") && value !== before[key as keyof EngineState]);
    expect(moved).toEqual([["usageVersion", 1]]);
  });

  it("the account: only signing-in to signed-in raises the window, never the first event", async () => {
    const stream = await ready();
    stream.emit("account", { signingIn: false, signedIn: true });
    expect(hub.commands("show_window")).toHaveLength(0);
    stream.emit("account", { signingIn: true, signedIn: false });
    stream.emit("account", { signingIn: false, signedIn: false });
    expect(hub.commands("show_window")).toHaveLength(0);
    stream.emit("account", { signingIn: true, signedIn: false });
    // The flag is kept across reconnections.
    connector.reconnect();
    await settle();
    fake.stream().emit("account", { signingIn: false, signedIn: true, email: "a@b.c" });
    expect(hub.commands("show_window")).toHaveLength(1);
    expect(state().account).toEqual({ signingIn: false, signedIn: true, email: "a@b.c" });
  });

  it("two gateway activities 5 s apart keep it until 8 s after the second", async () => {
    const stream = await ready();
    stream.emit("gateway.activity", { clientId: "c1", name: "One" });
    expect(state().gatewayActivity).toEqual({ clientId: "c1", name: "One", at: 0 });
    await clock.advance(5_000);
    stream.emit("gateway.activity", { clientId: "c2", name: "Two" });
    await clock.advance(7_999);
    expect(state().gatewayActivity).toEqual({ clientId: "c2", name: "Two", at: 5_000 });
    await clock.advance(1);
    expect(state().gatewayActivity).toBeNull();
  });

  it("darovo.flight reads the counts again; a failure keeps them", async () => {
    const stream = await ready();
    fake.replies.darovo = { counts: { bots: 2 } };
    stream.emit("darovo.flight", { id: "f" });
    await settle();
    expect(state().darovo).toEqual({ bots: 2 });
    fake.replies.darovo = new Error("down");
    stream.emit("darovo.flight", { id: "f" });
    await settle();
    expect(state().darovo).toEqual({ bots: 2 });
  });

  it("notification preferences and the appearance follow the engine, nothing sent back", async () => {
    const stream = await ready();
    stream.emit("notifications.changed", { enabled: false });
    expect(notificationPrefs()).toEqual({ enabled: false, questions: true, finished: true, problems: true, updates: true, whenFocused: false });
    stream.emit("appearance.changed", { theme: "light", font: "mona", weight: "medium" });
    expect(localStorage.getItem("tessivar.theme")).toBe("light");
    expect(document.documentElement.getAttribute("data-theme")).toBe("light");
    await settle();
    expect(fake.calls.filter((c) => c.startsWith("appearance.set"))).toEqual([]);
  });

  it("events of a closed stream change nothing", async () => {
    const stream = await ready();
    connector.reconnect();
    stream.emit("usage.changed");
    expect(state().usageVersion).toBe(0);
  });
});

describe("install outcomes", () => {
  async function ready() {
    start();
    await settle();
    fake.tracked.length = 0;
  }

  const finished = () => fake.tracked.filter((t) => t.event === "app_install_finished").map((t) => t.props);

  it("install or update, done or error, family apps only; a failed app_installed counts as install", async () => {
    hub.installed = (id) => (id === "quodex" ? Promise.resolve(true) : id === "pallex" ? Promise.reject("refused") : Promise.resolve(false));
    await ready();
    const run = async (id: string, end: "done" | "error") => {
      hub.emit("hub:install", { id, stage: "downloading", received: 1 });
      hub.emit("hub:install", { id, stage: "installing" });
      await settle();
      hub.emit("hub:install", { id, stage: end });
    };
    await run("quodex", "done");
    await run("pallex", "error");
    await run("nimbrel", "done");
    await run("not-ours", "done");
    await vi.waitFor(() => expect(finished()).toHaveLength(3));
    expect(finished()).toEqual([
      { target: "quodex", kind: "update", outcome: "done" },
      { target: "pallex", kind: "install", outcome: "error" },
      { target: "nimbrel", kind: "install", outcome: "done" },
    ]);
    expect(hub.commands("app_installed").map((c) => c.args.id)).toEqual(["quodex", "pallex", "nimbrel"]);
  });

  it("an end without a start is an install, and the kind is forgotten after it", async () => {
    hub.installed = () => Promise.resolve(true);
    await ready();
    hub.emit("hub:install", { id: "tinduro", stage: "error", message: "x" });
    hub.emit("hub:install", { id: "tinduro", stage: "downloading" });
    await settle();
    hub.emit("hub:install", { id: "tinduro", stage: "done" });
    hub.emit("hub:install", { id: "tinduro", stage: "done" });
    await vi.waitFor(() => expect(finished()).toHaveLength(3));
    expect(finished().map((p) => p?.kind)).toEqual(["install", "update", "install"]);
  });
});

describe("EngineProvider and useEngine", () => {
  it("useEngine outside the provider throws", () => {
    const Probe = () => (useEngine(), null);
    vi.spyOn(console, "error").mockImplementation(() => {});
    expect(() => render(<Probe />)).toThrow("useEngine outside EngineProvider");
  });

  it("gives screens the connection and its operations; unmounting closes the stream", async () => {
    const seen: string[] = [];
    let reconnect = () => {};
    const Probe = () => {
      const engine = useEngine();
      seen.push(engine.phase);
      reconnect = engine.reconnect;
      return <span>{engine.modelsVersion}</span>;
    };
    const view = render(
      <EngineProvider clock={clock} makeClient={() => fake.client}>
        <Probe />
      </EngineProvider>,
    );
    await act(settle);
    expect(seen.at(-1)).toBe("ready");
    await act(async () => fake.stream().emit("model.deleted"));
    expect(view.container.textContent).toBe("1");
    await act(async () => reconnect());
    expect(fake.streams).toHaveLength(2);
    view.unmount();
    expect(fake.streams.every((s) => s.closed)).toBe(true);
    expect(clock.pending()).toEqual([]);
  });
});
