// The engine's two streamed answers beside the event stream: the chat
// completion (OpenAI-style "data:" lines) and dictation (server-sent records).
import type { EngineClient } from "./engine_client";
import { isRecord, readJsonBody, replyError, unreachable } from "./errors";
import { readEventStream, readStreamText } from "./event_stream";

export interface ChatRequest {
  messages: unknown[];
  headers?: Record<string, string>;
  temperature?: number;
  maxTokens?: number;
  json?: boolean;
  thinking?: boolean;
  signal?: AbortSignal;
  // Called with the whole answer so far, after each piece.
  onDelta?: (text: string) => void;
}

const cancelled = () => new DOMException("Cancelled", "AbortError");

function member(value: unknown, ...path: Array<string | number>): unknown {
  let at = value;
  for (const key of path) {
    if (at === null || typeof at !== "object") return undefined;
    at = (at as Record<string | number, unknown>)[key];
  }
  return at;
}

export async function chatCompletion(client: EngineClient, request: ChatRequest): Promise<string> {
  const { signal } = request;
  const body: Record<string, unknown> = {
    model: "tessivar/active",
    messages: request.messages,
    stream: true,
    temperature: request.temperature ?? 0.7,
  };
  if (request.maxTokens !== undefined) body.max_tokens = request.maxTokens;
  if (request.json) body.response_format = { type: "json_object" };
  if (request.thinking === false) body.chat_template_kwargs = { enable_thinking: false };
  let reply: Response;
  try {
    reply = await fetch(client.conn.baseUrl + "/v1/chat/completions", {
      method: "POST",
      headers: client.headers({ ...request.headers, "content-type": "application/json", accept: "text/event-stream" }),
      body: JSON.stringify(body),
      signal,
    });
  } catch (failure) {
    throw signal?.aborted ? cancelled() : unreachable(failure);
  }
  if (!reply.ok) {
    const status = reply.status;
    throw replyError(status, await readJsonBody(reply), `The AI model returned an error (HTTP ${status}).`, false);
  }
  if (!reply.body) return "";
  let raw = "";
  let line = "";
  let answer = "";
  const takeLine = (text: string) => {
    const trimmed = text.trim();
    if (!trimmed.startsWith("data:")) return;
    const data = trimmed.slice(5).trim();
    if (data === "[DONE]") return;
    let parsed: unknown;
    try {
      parsed = JSON.parse(data);
    } catch {
      return;
    }
    const piece = member(parsed, "choices", 0, "delta", "content");
    if (typeof piece !== "string" || piece === "") return;
    answer += piece;
    request.onDelta?.(answer);
  };
  try {
    await readStreamText(reply.body, (text) => {
      raw += text;
      const lines = (line + text).split("\n");
      line = lines.pop() ?? "";
      lines.forEach(takeLine);
    });
  } catch (failure) {
    throw signal?.aborted ? cancelled() : failure;
  }
  takeLine(line);
  if (answer !== "" || !raw.trim().startsWith("{")) return answer;
  // A server that does not stream answers one whole reply.
  try {
    const content = member(JSON.parse(raw), "choices", 0, "message", "content");
    return typeof content === "string" ? content : "";
  } catch {
    return "";
  }
}

export interface DictationRequest {
  language: string;
  keyterms?: string[];
  signal?: AbortSignal;
  onEvent?: (event: Record<string, unknown> & { type: string }) => void;
}

export interface DictationResult {
  text: string;
  seconds: number;
  meter?: unknown;
  error?: { code: unknown; message: unknown };
  cancelled?: true;
}

export async function dictation(client: EngineClient, request: DictationRequest): Promise<DictationResult> {
  const { signal } = request;
  let reply: Response;
  try {
    reply = await fetch(client.conn.baseUrl + "/engine/v1/dictation", {
      method: "POST",
      headers: client.headers({ "content-type": "application/json" }),
      body: JSON.stringify({ language: request.language, keyterms: request.keyterms ?? [] }),
      signal,
    });
  } catch (failure) {
    if (signal?.aborted) return { text: "", seconds: 0, cancelled: true };
    throw unreachable(failure);
  }
  if (!reply.ok || !reply.body) {
    throw replyError(reply.status, await readJsonBody(reply), `HTTP ${reply.status}`, false);
  }
  const finals: string[] = [];
  let result: DictationResult = { text: "", seconds: 0 };
  try {
    await readEventStream(reply.body, (kind, data) => {
      const event: Record<string, unknown> & { type: string } = { ...(isRecord(data) ? data : {}), type: kind };
      const text = typeof event.text === "string" ? event.text.trim() : "";
      if (kind === "final" && text !== "") finals.push(text);
      if (kind === "done") {
        result = { text: "", seconds: event.seconds as number, meter: event.meter };
        if (event.error) result.error = { code: event.error, message: event.message || "" };
      }
      if (kind === "error") {
        result = { text: "", seconds: 0, meter: event.meter, error: { code: event.error, message: event.message } };
      }
      request.onEvent?.(event);
    });
  } catch (failure) {
    if (signal?.aborted) return { text: finals.join(" "), seconds: 0, cancelled: true };
    throw failure;
  }
  return { ...result, text: finals.join(" ") };
}
