// A recording fetch for the client's tests: every request is kept as it
// went out (method, address, headers in their order, body), and the answer
// comes from a queue of replies or the default 200 {}.
import { vi } from "vitest";
import { EngineClient, type EngineConnection } from "@/lib/engine_client";

export interface Sent {
  method: string;
  url: string;
  path: string;
  headers: Array<[string, string]>;
  body: string | undefined;
  signal: AbortSignal | undefined;
}

export type Answer = Response | Error | ((sent: Sent) => Response | Promise<Response>);

export const connection: EngineConnection = { baseUrl: "http://127.0.0.1:4000", secret: "s3cret", app: "hub" };

export function json(value: unknown, status = 200, headers: Record<string, string> = {}): Response {
  return new Response(JSON.stringify(value), { status, headers: { "content-type": "application/json", ...headers } });
}

// A reply body fed in the given chunks, one per read; `fail` ends it with an error.
// `hold` keeps it open after the chunks; `signal` errors it on abort, as
// the platform's fetch does.
export function chunked(
  chunks: string[],
  options: { fail?: Error; status?: number; hold?: boolean; signal?: AbortSignal } = {},
): Response {
  const encoder = new TextEncoder();
  let i = 0;
  const stream = new ReadableStream<Uint8Array>({
    start(controller) {
      options.signal?.addEventListener("abort", () => controller.error(options.signal?.reason));
    },
    pull(controller) {
      if (i < chunks.length) {
        controller.enqueue(encoder.encode(chunks[i++]));
        return;
      }
      if (options.fail) controller.error(options.fail);
      else if (!options.hold) controller.close();
    },
  });
  return new Response(stream, { status: options.status ?? 200 });
}

export function recordingFetch() {
  const sent: Sent[] = [];
  const answers: Answer[] = [];
  const fetch = vi.fn(async (input: string | URL, init: RequestInit = {}) => {
    const url = String(input);
    const headers = Object.entries((init.headers ?? {}) as Record<string, string>);
    const body = init.body === undefined || init.body === null ? undefined : String(init.body);
    const record: Sent = { method: init.method ?? "GET", url, path: url.replace(/^http:\/\/[^/]+/, ""), headers, body, signal: init.signal ?? undefined };
    sent.push(record);
    if (init.signal?.aborted) throw init.signal.reason;
    const answer = answers.shift() ?? json({});
    if (answer instanceof Error) throw answer;
    return typeof answer === "function" ? answer(record) : answer;
  });
  vi.stubGlobal("fetch", fetch);
  return { sent, answers, fetch, client: new EngineClient(connection) };
}

// A fetch answering by method and path (the query left out of the match),
// 404 for any other request; every request is kept as it went out.
export function routedFetch(routes: Record<string, (sent: Sent) => Response | Promise<Response>>) {
  const sent: Sent[] = [];
  vi.stubGlobal(
    "fetch",
    vi.fn(async (input: string | URL, init: RequestInit = {}) => {
      const url = String(input);
      const path = url.replace(/^http:\/\/[^/]+/, "");
      const headers = Object.entries((init.headers ?? {}) as Record<string, string>);
      const body = init.body === undefined || init.body === null ? undefined : String(init.body);
      const record: Sent = { method: init.method ?? "GET", url, path, headers, body, signal: init.signal ?? undefined };
      sent.push(record);
      const route = routes[`${record.method} ${path.split("?")[0]}`];
      return route ? route(record) : json({ error: { code: "not_found", message: "No such route." } }, 404);
    }),
  );
  return sent;
}
