// The one error type of the engine client, and the client's own failures
// built from what came back (or did not).

export class EngineError extends Error {
  readonly status: number;
  readonly code: string;
  readonly detail: Record<string, unknown>;

  // status 0: no reply arrived.
  constructor(status: number, code: string, message: string, detail: Record<string, unknown> = {}) {
    super(message);
    this.name = "EngineError";
    this.status = status;
    this.code = code;
    this.detail = detail;
  }
}

export const unreachableText = "The Engine is not reachable.";

// The text of a failure: an Error's message, else the value as text.
export function failureMessage(failure: unknown): string {
  return failure instanceof Error ? failure.message : String(failure);
}

export function isRecord(value: unknown): value is Record<string, unknown> {
  return value !== null && typeof value === "object" && !Array.isArray(value);
}

const text = (value: unknown): string | undefined => (typeof value === "string" && value !== "" ? value : undefined);

// No reply at all: refused, failed or aborted.
export function unreachable(failure: unknown): EngineError {
  const message = failure instanceof Error ? failure.message : unreachableText;
  return new EngineError(0, "engine_unreachable", message);
}

// A non-2xx reply: the engine's {"error": {code, message, ...}}, or the
// generic code with `fallback` as the message. The whole error object is
// the detail only where the caller keeps it.
export function replyError(status: number, body: unknown, fallback: string, keepDetail: boolean): EngineError {
  const error = isRecord(body) && isRecord(body.error) ? body.error : undefined;
  return new EngineError(
    status,
    text(error?.code) ?? "error",
    text(error?.message) ?? fallback,
    keepDetail && error ? error : {},
  );
}

// A reply body as JSON; empty, unreadable or not JSON reads as {}.
export async function readJsonBody(reply: Response): Promise<unknown> {
  let body: string;
  try {
    body = await reply.text();
  } catch {
    return {};
  }
  if (body.trim() === "") return {};
  try {
    return JSON.parse(body) as unknown;
  } catch {
    return {};
  }
}
