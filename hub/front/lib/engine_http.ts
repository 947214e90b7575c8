// What every request to the engine shares, beneath the client and its
// parts: the connection, the reply type, the headers, the JSON fetch step
// and the account's access token (the answer reports take it to the
// maker's backend). The client and the streams build on this; none of
// them reaches back up to the client, only to what it is as an EngineHttp.
import { readJsonBody, replyError, unreachable } from "./errors";

export interface EngineConnection {
  baseUrl: string;
  secret: string;
  app: string;
  // An app on whose behalf the caller speaks; the hub never sets it.
  via?: string;
}

// Replies are the engine's; members beyond those a caller reads pass unchanged.
export type Reply = Record<string, any>;

// A connection and the headers sent over it: the client, whose headers a
// subclass may change for every request, streams and reports included.
export interface EngineHttp {
  readonly conn: EngineConnection;
  headers(extra?: Record<string, string>): Record<string, string>;
}

// In this order, names in lower case; a later member replaces an earlier one.
export function engineHeaders(conn: EngineConnection, extra?: Record<string, string>): Record<string, string> {
  const set: Record<string, string> = { "x-engine-api": "1", authorization: `Bearer ${conn.secret}` };
  if (conn.via !== undefined) set["x-engine-app"] = conn.via;
  for (const [name, value] of Object.entries(extra ?? {})) set[name.toLowerCase()] = value;
  return set;
}

// One JSON request: the body as JSON when given, the reply's JSON (or {})
// when it is a success, an EngineError otherwise.
export async function engineFetch<T = Reply>(
  http: EngineHttp,
  method: string,
  path: string,
  body?: unknown,
  signal?: AbortSignal,
): Promise<T> {
  let reply: Response;
  try {
    reply = await fetch(http.conn.baseUrl + path, {
      method,
      headers: http.headers(body === undefined ? undefined : { "content-type": "application/json" }),
      body: body === undefined ? undefined : JSON.stringify(body),
      signal,
    });
  } catch (failure) {
    throw unreachable(failure);
  }
  const parsed = await readJsonBody(reply);
  if (signal?.aborted) throw unreachable(signal.reason);
  if (!reply.ok) throw replyError(reply.status, parsed, `HTTP ${reply.status}`, true);
  return (parsed ?? {}) as T;
}

export const accessToken = (http: EngineHttp) => engineFetch(http, "GET", "/engine/v1/account/token");
