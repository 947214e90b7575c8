// `for await` over a ReadableStream where the web view has none: the hub's
// WebKitGTK lacks ReadableStream.prototype[Symbol.asyncIterator], and the
// PDF reader's text extraction iterates a stream that way. Installed once,
// before that reader loads; an engine with its own iteration keeps it.

interface IterableStream {
  getReader(): ReadableStreamDefaultReader<unknown>;
}

// The stream's chunks through one reader; the lock goes when the chunks
// end, fail or the loop leaves early (which cancels the stream unless
// `preventCancel`), as the standard iteration does.
export function streamChunks<T>(stream: IterableStream, preventCancel = false): AsyncIterableIterator<T> {
  const reader = stream.getReader() as ReadableStreamDefaultReader<T>;
  let open = true;
  const release = () => {
    if (!open) return;
    open = false;
    reader.releaseLock();
  };
  return {
    async next(): Promise<IteratorResult<T>> {
      if (!open) return { done: true, value: undefined };
      let read: ReadableStreamReadResult<T>;
      try {
        read = await reader.read();
      } catch (failure) {
        release();
        throw failure;
      }
      if (read.done) {
        release();
        return { done: true, value: undefined };
      }
      return { done: false, value: read.value };
    },
    async return(value?: unknown): Promise<IteratorResult<T>> {
      if (open) {
        const cancelled = preventCancel ? undefined : reader.cancel(value);
        release();
        await cancelled;
      }
      return { done: true, value: undefined };
    },
    [Symbol.asyncIterator]() {
      return this;
    },
  };
}

// True when it installed the iteration on `proto` (the page's ReadableStream
// by default); false when there was one already or no stream at all.
export function installStreamIteration(proto: object | undefined = globalThis.ReadableStream?.prototype): boolean {
  if (!proto || typeof (proto as Record<symbol, unknown>)[Symbol.asyncIterator] === "function") return false;
  function values(this: IterableStream, options?: { preventCancel?: boolean }) {
    return streamChunks(this, options?.preventCancel === true);
  }
  for (const key of [Symbol.asyncIterator, "values"] as const) {
    if (key === "values" && typeof (proto as Record<string, unknown>).values === "function") continue;
    Object.defineProperty(proto, key, { value: values, writable: true, configurable: true, enumerable: false });
  }
  return true;
}
