// The agent's relay channel against a scripted router that answers on
// microtasks, its time-outs on fake timers, the run context and the
// per-user partitions, and the global shims.
import { afterEach, describe, expect, it, vi } from "vitest";
import { AgentRunContext, anotherRunText, UserPartitions } from "@/lib/agent_run";
import { installShims, type ShimScope } from "@/lib/agent_shims";
import { RelayChannel, RelayError, type RelayMessage } from "@/lib/relay";

afterEach(() => vi.useRealTimers());

// A channel whose sent messages are recorded; replies go in on a microtask.
function wired(maxPending?: number) {
  const sent: RelayMessage[] = [];
  const channel = new RelayChannel((message) => sent.push(message), maxPending);
  const reply = (message: RelayMessage) => new Promise<void>((done) => queueMicrotask(() => (channel.handleMessage(message), done())));
  return { channel, sent, reply };
}

async function failure(promise: Promise<unknown>): Promise<RelayError> {
  try {
    await promise;
  } catch (error) {
    expect(error).toBeInstanceOf(RelayError);
    return error as RelayError;
  }
  throw new Error("the call did not fail");
}

async function readAll(body: ReadableStream<unknown>): Promise<unknown[]> {
  const out: unknown[] = [];
  const reader = body.getReader();
  for (;;) {
    const { done, value } = await reader.read();
    if (done) return out;
    out.push(value);
  }
}

describe("relay requests", () => {
  it("numbers calls r_1, r_2 and settles each by its response; late and foreign messages are ignored", async () => {
    const { channel, sent, reply } = wired();
    const first = channel.request("fs.read", { path: "a" }, { runId: "run1" });
    const second = channel.request("fs.list", {});
    expect(sent).toEqual([
      { type: "rpc:request", id: "r_1", runId: "run1", method: "fs.read", params: { path: "a" }, timeoutMs: 30_000 },
      { type: "rpc:request", id: "r_2", runId: undefined, method: "fs.list", params: {}, timeoutMs: 30_000 },
    ]);
    await reply({ type: "rpc:response", id: "r_2", ok: false, error: { message: "no such folder" } });
    await reply({ type: "rpc:response", id: "r_1", ok: true, result: "text" });
    await expect(first).resolves.toBe("text");
    expect(await failure(second)).toMatchObject({ code: "E_IO", message: "no such folder", name: "RelayError" });
    expect(channel.handleMessage({ type: "rpc:response", id: "r_1", ok: true, result: "again" })).toBe(true);
    expect(channel.handleMessage({ type: "chat:other" })).toBe(false);
    expect(channel.handleMessage("rpc:response")).toBe(false);
    expect(channel.pendingCount).toBe(0);
  });

  it("refuses the 65th pending call without sending it", async () => {
    const { channel, sent } = wired();
    for (let i = 0; i < 64; i += 1) void channel.request("m", i).catch(() => undefined);
    expect(await failure(channel.request("m", 64))).toMatchObject({ code: "E_IO", message: "too many pending relay requests" });
    expect(sent).toHaveLength(64);
    channel.close();
  });

  it("times out, and a cancel by the signal sends rpc:cancel; the close sends none", async () => {
    vi.useFakeTimers();
    const { channel, sent } = wired();
    const slow = channel.request("web.fetch", {}, { timeoutMs: 5_000 });
    const aborts = new AbortController();
    const cancelled = channel.request("fs.write", {}, { signal: aborts.signal });
    const closed = channel.request("fs.stat", {});
    const failed = [failure(slow), failure(cancelled), failure(closed)];
    vi.advanceTimersByTime(5_000);
    aborts.abort();
    channel.close("router went away");
    const [a, b, c] = await Promise.all(failed);
    expect(a).toMatchObject({ code: "E_TIMEOUT", message: "web.fetch timed out after 5000ms" });
    expect(b).toMatchObject({ code: "E_CANCELLED", message: "fs.write cancelled" });
    expect(c).toMatchObject({ code: "E_DISCONNECTED", message: "router went away" });
    expect(sent.filter((m) => m.type === "rpc:cancel")).toEqual([
      { type: "rpc:cancel", id: "r_1" },
      { type: "rpc:cancel", id: "r_2" },
    ]);
    expect(await failure(channel.request("fs.stat", {}))).toMatchObject({ code: "E_DISCONNECTED", message: "relay channel is closed" });
    const done = new AbortController();
    done.abort();
    expect(await failure(wired().channel.request("m", {}, { signal: done.signal }))).toMatchObject({
      code: "E_CANCELLED",
      message: "request cancelled before send",
    });
  });
});

describe("relay streams", () => {
  it("answers the head, then the chunks and the result", async () => {
    const { channel, reply } = wired();
    const call = channel.stream("http.fetch", { url: "x" });
    await reply({ type: "rpc:head", id: "r_1", status: 201, headers: { "content-type": "text/plain" } });
    const stream = await call;
    expect([stream.status, stream.headers]).toEqual([201, { "content-type": "text/plain" }]);
    await reply({ type: "rpc:chunk", id: "r_1", data: "a" });
    await reply({ type: "rpc:head", id: "r_1", status: 500 });
    await reply({ type: "rpc:chunk", id: "r_1", data: "b" });
    await reply({ type: "rpc:end", id: "r_1", result: { bytes: 2 } });
    expect(await readAll(stream.body)).toEqual(["a", "b"]);
    await expect(stream.result).resolves.toEqual({ bytes: 2 });
  });

  it("a response without a head answers 200 with no headers; an error response fails the head", async () => {
    const { channel, reply } = wired();
    const ok = channel.stream("a", {});
    await reply({ type: "rpc:response", id: "r_1", ok: true, result: 7 });
    const stream = await ok;
    expect([stream.status, stream.headers, await stream.result, await readAll(stream.body)]).toEqual([200, {}, 7, []]);
    const refused = channel.stream("b", {});
    await reply({ type: "rpc:response", id: "r_2", ok: false, error: { code: "E_DENIED", message: "not granted" } });
    expect(await failure(refused)).toMatchObject({ code: "E_DENIED", message: "not granted" });
  });

  it("chunks every 20 s keep a 30 s stream alive; 30 s of silence fails it", async () => {
    vi.useFakeTimers();
    const { channel, sent } = wired();
    const call = channel.stream("model.generate", {});
    channel.handleMessage({ type: "rpc:head", id: "r_1", status: 200 });
    const stream = await call;
    const reader = stream.body.getReader();
    for (let i = 0; i < 4; i += 1) {
      vi.advanceTimersByTime(20_000);
      channel.handleMessage({ type: "rpc:chunk", id: "r_1", data: i });
      expect(await reader.read()).toEqual({ done: false, value: i });
    }
    vi.advanceTimersByTime(30_000);
    const error = await reader.read().then(
      () => null,
      (e: unknown) => e,
    );
    expect(error).toMatchObject({ code: "E_TIMEOUT", message: "stream timed out after 30000ms without data" });
    await expect(stream.result).rejects.toMatchObject({ code: "E_TIMEOUT" });
    expect(sent[sent.length - 1]).toEqual({ type: "rpc:cancel", id: "r_1" });
  });

  it("cancelling the body cancels the call; a signal aborts a stream waiting for its head", async () => {
    const { channel, sent, reply } = wired();
    const call = channel.stream("m", {});
    await reply({ type: "rpc:head", id: "r_1", status: 200 });
    await (await call).body.cancel();
    const aborts = new AbortController();
    const waiting = channel.stream("n", {}, { signal: aborts.signal });
    aborts.abort();
    expect(await failure(waiting)).toMatchObject({ code: "E_CANCELLED", message: "n cancelled" });
    expect(sent.filter((m) => m.type === "rpc:cancel").map((m) => m.id)).toEqual(["r_1", "r_2"]);
    expect(channel.pendingCount).toBe(0);
  });
});

describe("the run context", () => {
  it("refuses a second run while the first one's promise is pending, allows nesting, and frees the slot after", async () => {
    const context = new AgentRunContext();
    const first = { userId: "u1" };
    let finish: () => void = () => {};
    const running = context.run(first, () => new Promise<void>((done) => (finish = done)));
    expect(context.run(first, () => context.getStore())).toBe(first);
    expect(() => context.run({ userId: "u2" }, () => 1)).toThrow(anotherRunText);
    finish();
    await running;
    expect(context.getStore()).toBeUndefined();
    expect(context.run({ userId: "u2" }, () => 2)).toBe(2);
    expect(() =>
      context.run({}, () => {
        throw new Error("boom");
      }),
    ).toThrow("boom");
    expect(context.getStore()).toBeUndefined();
  });
});

describe("user partitions", () => {
  it("makes one value per user, the current run's user or the local one, and sweeps the idle ones not kept", () => {
    vi.useFakeTimers();
    const context = new AgentRunContext();
    let made = 0;
    const parts = new UserPartitions(() => ({ n: (made += 1) }), context);
    expect(parts.current()).toEqual({ n: 1 });
    expect(parts.has("__local__")).toBe(true);
    context.run({ userId: "ana" }, () => expect(parts.current()).toEqual({ n: 2 }));
    parts.forUser("bob");
    vi.advanceTimersByTime(1_000);
    parts.forUser("bob");
    expect(parts.sweep(500, (id) => id === "__local__")).toBe(1);
    expect([parts.has("ana"), parts.has("bob"), parts.size]).toEqual([false, true, 2]);

    parts.startSweeping(2 * 3_600_000, () => false);
    parts.startSweeping(1, () => false);
    vi.advanceTimersByTime(600_000);
    expect(parts.size).toBe(2);
    vi.advanceTimersByTime(2 * 3_600_000);
    expect(parts.size).toBe(0);
    parts.stopSweeping();
    expect(vi.getTimerCount()).toBe(0);
  });
});

describe("the global shims", () => {
  it.each<[string, ShimScope, object]>([
    ["no process", {}, { env: {}, platform: "browser", pid: 0 }],
    ["a process without env and pid", { process: { platform: "x", pid: "7" } }, { env: {}, platform: "x", pid: 0 }],
    ["a whole process", { process: { env: { A: "1" }, pid: 12 } }, { env: { A: "1" }, pid: 12 }],
  ])("%s", (_name, scope, process) => {
    installShims(scope);
    expect(scope.process).toEqual(process);
    expect(typeof (scope.Buffer as { from?: unknown }).from).toBe("function");
  });

  it("keeps a Buffer the page has", () => {
    const own = { mine: true };
    const scope: ShimScope = { Buffer: own };
    installShims(scope);
    expect(scope.Buffer).toBe(own);
  });
});
