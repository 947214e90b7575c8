// The agent's relay channel: requests and streamed answers between the
// agent's tools and the request router, as plain "rpc:" messages. Every
// call has a time-out (a stream's restarts with each chunk), an abort
// signal that sends a cancel, and ends at the channel's close.
import "./agent_shims";

export type RelayCode = "E_IO" | "E_TIMEOUT" | "E_CANCELLED" | "E_DISCONNECTED" | (string & {});

export class RelayError extends Error {
  readonly code: RelayCode;

  constructor(code: RelayCode, message?: string) {
    super(message || code);
    this.code = code;
    this.name = "RelayError";
  }
}

export type RelayMessage = { type: string } & Record<string, unknown>;

export interface CallOptions {
  runId?: string;
  timeoutMs?: number;
  signal?: AbortSignal;
}

export interface RelayStream {
  status: number;
  headers: Record<string, string>;
  body: ReadableStream<unknown>;
  result: Promise<unknown>;
}

const defaultTimeoutMs = 30_000;

interface Entry {
  method: string;
  timer: ReturnType<typeof setTimeout> | undefined;
  detach: () => void;
}

interface UnaryEntry extends Entry {
  kind: "unary";
  resolve: (value: unknown) => void;
  reject: (error: RelayError) => void;
}

interface StreamEntry extends Entry {
  kind: "stream";
  headResolve: (head: { status: number; headers: Record<string, string> }) => void;
  headReject: (error: RelayError) => void;
  body: ReadableStreamDefaultController<unknown>;
  headCame: boolean;
  resultResolve: (value: unknown) => void;
  resultReject: (error: RelayError) => void;
  timeoutMs: number;
}

type Pending = UnaryEntry | StreamEntry;

function isRelayMessage(message: unknown): message is RelayMessage {
  if (message === null || typeof message !== "object") return false;
  const type = (message as { type?: unknown }).type;
  return typeof type === "string" && type.startsWith("rpc:");
}

function stringHeaders(value: unknown): Record<string, string> {
  if (value === null || typeof value !== "object") return {};
  return Object.fromEntries(Object.entries(value as Record<string, unknown>).map(([k, v]) => [k, String(v)]));
}

export class RelayChannel {
  private readonly pending = new Map<string, Pending>();
  private nextId = 1;
  private closed = false;

  constructor(
    private readonly send: (message: RelayMessage) => void,
    private readonly maxPending = 64,
  ) {}

  get pendingCount(): number {
    return this.pending.size;
  }

  request(method: string, params: unknown, options: CallOptions = {}): Promise<unknown> {
    const prepared = this.prepare(options);
    if (prepared instanceof RelayError) return Promise.reject(prepared);
    const { id, timeoutMs } = prepared;
    return new Promise((resolve, reject) => {
      const entry: UnaryEntry = { kind: "unary", method, resolve, reject, timer: undefined, detach: () => {} };
      this.arm(id, entry, timeoutMs, `${method} timed out after ${timeoutMs}ms`, options.signal);
      this.pending.set(id, entry);
      this.send({ type: "rpc:request", id, runId: options.runId, method, params, timeoutMs });
    });
  }

  stream(method: string, params: unknown, options: CallOptions = {}): Promise<RelayStream> {
    const prepared = this.prepare(options);
    if (prepared instanceof RelayError) return Promise.reject(prepared);
    const { id, timeoutMs } = prepared;
    let resultResolve: (value: unknown) => void = () => {};
    let resultReject: (error: RelayError) => void = () => {};
    const result = new Promise<unknown>((resolve, reject) => {
      resultResolve = resolve;
      resultReject = reject;
    });
    // A caller that reads only the body never looks at the result.
    result.catch(() => undefined);
    let controller!: ReadableStreamDefaultController<unknown>;
    const body = new ReadableStream<unknown>({
      start: (c) => {
        controller = c;
      },
      cancel: () => {
        if (this.pending.has(id)) this.abort(id, new RelayError("E_CANCELLED", `${method} cancelled`), false);
      },
    });
    const head = new Promise<{ status: number; headers: Record<string, string> }>((headResolve, headReject) => {
      const entry: StreamEntry = {
        kind: "stream",
        method,
        headResolve,
        headReject,
        body: controller,
        headCame: false,
        resultResolve,
        resultReject,
        timer: undefined,
        timeoutMs,
        detach: () => {},
      };
      this.arm(id, entry, timeoutMs, `${method} timed out after ${timeoutMs}ms`, options.signal);
      this.pending.set(id, entry);
      this.send({ type: "rpc:request", id, runId: options.runId, method, params, timeoutMs });
    });
    return head.then(({ status, headers }) => ({ status, headers, body, result }));
  }

  handleMessage(message: unknown): boolean {
    if (!isRelayMessage(message)) return false;
    const id = typeof message.id === "string" ? message.id : "";
    const entry = this.pending.get(id);
    if (!entry) return true;
    switch (message.type) {
      case "rpc:response": {
        const failure = message.ok
          ? null
          : (() => {
              const error = (message.error ?? {}) as { code?: unknown; message?: unknown };
              return new RelayError(typeof error.code === "string" && error.code ? error.code : "E_IO", typeof error.message === "string" ? error.message : undefined);
            })();
        if (entry.kind === "unary") {
          this.settle(id, entry);
          if (failure) entry.reject(failure);
          else entry.resolve(message.result);
        } else if (failure) {
          this.failStream(id, entry, failure);
        } else {
          this.settle(id, entry);
          if (!entry.headCame) {
            entry.headCame = true;
            entry.headResolve({ status: 200, headers: {} });
          }
          entry.resultResolve(message.result);
          entry.body.close();
        }
        return true;
      }
      case "rpc:head":
        if (entry.kind === "stream" && !entry.headCame) {
          entry.headCame = true;
          entry.headResolve({ status: Number(message.status), headers: stringHeaders(message.headers) });
        }
        return true;
      case "rpc:chunk":
        if (entry.kind === "stream") {
          clearTimeout(entry.timer);
          entry.timer = setTimeout(
            () => this.abort(id, new RelayError("E_TIMEOUT", `stream timed out after ${entry.timeoutMs}ms without data`), false),
            entry.timeoutMs,
          );
          entry.body.enqueue(message.data);
        }
        return true;
      case "rpc:end":
        if (entry.kind === "stream") {
          this.settle(id, entry);
          entry.resultResolve(message.result);
          entry.body.close();
        }
        return true;
      default:
        return true;
    }
  }

  close(reason = "connection closed"): void {
    if (this.closed) return;
    this.closed = true;
    for (const id of [...this.pending.keys()]) this.abort(id, new RelayError("E_DISCONNECTED", reason), true);
  }

  private prepare(options: CallOptions): { id: string; timeoutMs: number } | RelayError {
    if (this.closed) return new RelayError("E_DISCONNECTED", "relay channel is closed");
    if (options.signal?.aborted) return new RelayError("E_CANCELLED", "request cancelled before send");
    if (this.pending.size >= this.maxPending) return new RelayError("E_IO", "too many pending relay requests");
    const id = `r_${this.nextId}`;
    this.nextId += 1;
    return { id, timeoutMs: options.timeoutMs ?? defaultTimeoutMs };
  }

  private arm(id: string, entry: Pending, timeoutMs: number, timeoutText: string, signal: AbortSignal | undefined): void {
    entry.timer = setTimeout(() => this.abort(id, new RelayError("E_TIMEOUT", timeoutText), false), timeoutMs);
    if (signal) {
      const onAbort = () => this.abort(id, new RelayError("E_CANCELLED", `${entry.method} cancelled`), false);
      signal.addEventListener("abort", onAbort, { once: true });
      entry.detach = () => signal.removeEventListener("abort", onAbort);
    }
  }

  private settle(id: string, entry: Pending): void {
    this.pending.delete(id);
    clearTimeout(entry.timer);
    entry.detach();
  }

  private failStream(id: string, entry: StreamEntry, error: RelayError): void {
    this.settle(id, entry);
    entry.resultReject(error);
    if (entry.headCame) entry.body.error(error);
    else entry.headReject(error);
  }

  // A time-out, a cancel or the close; only a close sends no cancel.
  private abort(id: string, error: RelayError, fromClose: boolean): void {
    const entry = this.pending.get(id);
    if (!entry) return;
    this.settle(id, entry);
    if (!fromClose && !this.closed) {
      try {
        this.send({ type: "rpc:cancel", id });
      } catch {
        // the other end is gone; the call fails all the same
      }
    }
    if (entry.kind === "unary") {
      entry.reject(error);
      return;
    }
    entry.resultReject(error);
    if (entry.headCame) entry.body.error(error);
    else entry.headReject(error);
  }
}
