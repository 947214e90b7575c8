// The stream iteration the page installs where the web view has none (the
// hub's WebKitGTK): chunks in order, the lock given back at the end, on a
// failure and on an early leave, which cancels the stream unless asked not
// to; an engine with its own iteration keeps it.
import { describe, expect, it } from "vitest";
import { installStreamIteration, streamChunks } from "@/lib/stream_iteration";

// A ReadableStream as that web view has it: everything but the iteration.
class BareStream<T> {
  readonly inner: ReadableStream<T>;
  constructor(source: UnderlyingDefaultSource<T>) {
    this.inner = new ReadableStream(source);
  }
  getReader() {
    return this.inner.getReader();
  }
}

const counting = (n: number, log: string[], fail?: Error) =>
  new BareStream<number>({
    start(controller) {
      for (let i = 1; i <= n; ++i) controller.enqueue(i);
      if (fail) controller.error(fail);
      else controller.close();
    },
    cancel(reason) {
      log.push(`cancel ${String(reason)}`);
    },
  });

describe("stream iteration", () => {
  it("installs on a prototype without it, and leaves one that has it", () => {
    const proto = { getReader() {} };
    expect(installStreamIteration(proto)).toBe(true);
    expect(typeof (proto as unknown as AsyncIterable<unknown>)[Symbol.asyncIterator]).toBe("function");
    expect(installStreamIteration(proto)).toBe(false);
    expect(installStreamIteration(ReadableStream.prototype)).toBe(false);
    expect(installStreamIteration(undefined)).toBe(false);
  });

  it("gives every chunk in order through for await, then the lock back", async () => {
    installStreamIteration(BareStream.prototype);
    const log: string[] = [];
    const stream = counting(3, log);
    const seen: number[] = [];
    for await (const n of stream as unknown as AsyncIterable<number>) seen.push(n);
    expect(seen).toEqual([1, 2, 3]);
    expect(stream.inner.locked).toBe(false);
    expect(log).toEqual([]);
  });

  it("cancels on an early leave, unless preventCancel; a failure reaches the loop", async () => {
    const log: string[] = [];
    const left = counting(5, log);
    for await (const n of streamChunks<number>(left)) if (n === 2) break;
    expect(left.inner.locked).toBe(false);
    expect(log).toEqual(["cancel undefined"]);

    const kept = counting(5, log);
    for await (const n of streamChunks<number>(kept, true)) if (n === 2) break;
    expect(kept.inner.locked).toBe(false);
    expect(log).toEqual(["cancel undefined"]);
    const rest: number[] = [];
    for await (const n of streamChunks<number>(kept)) rest.push(n);
    expect(rest).toEqual([3, 4, 5]);

    const broken = counting(1, log, new Error("cut"));
    const got: number[] = [];
    await expect(
      (async () => {
        for await (const n of streamChunks<number>(broken)) got.push(n);
      })(),
    ).rejects.toThrow("cut");
    expect(broken.inner.locked).toBe(false);
  });
});
