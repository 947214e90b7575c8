// The engine's two streamed answers beside the event stream: the chat
// completion (OpenAI-style "data:" lines) and dictation (server-sent records).
import type { EngineHttp } from "./engine_http";
import { EngineError, isRecord, readJsonBody, replyError, unreachable, unreachableText } from "./errors";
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
  // Called with the whole reasoning so far, after each piece of the
  // stream's own reasoning field (`reasoning_content` or `reasoning`).
  onReasoning?: (text: string) => void;
  // OpenAI function tools offered to the model; sent only when given.
  tools?: unknown[];
  // Called once, at the end, with the answer's tool calls when it made any.
  onToolCalls?: (calls: ToolCall[]) => void;
}

// One function call of an answer; the arguments are JSON text as the model wrote it.
export interface ToolCall {
  id: string;
  type: "function";
  function: { name: string; arguments: string };
}

// The calls of a streamed answer come in pieces: each piece names its call
// by `index`; the id and name come once, the arguments in fragments.
class ToolCallMerge {
  private readonly byIndex = new Map<number, ToolCall>();

  add(pieces: unknown): void {
    if (!Array.isArray(pieces)) return;
    pieces.forEach((piece, position) => {
      if (piece === null || typeof piece !== "object") return;
      const { index, id } = piece as { index?: unknown; id?: unknown };
      const at = typeof index === "number" && Number.isInteger(index) ? index : position;
      let call = this.byIndex.get(at);
      if (!call) {
        call = { id: "", type: "function", function: { name: "", arguments: "" } };
        this.byIndex.set(at, call);
      }
      if (typeof id === "string" && id !== "") call.id = id;
      const name = member(piece, "function", "name");
      if (typeof name === "string" && name !== "") call.function.name = name;
      call.function.arguments += argumentsText(member(piece, "function", "arguments"));
    });
  }

  // In index order; a call the server gave no id gets one, so its answer can name it.
  calls(): ToolCall[] {
    return [...this.byIndex.entries()]
      .sort(([a], [b]) => a - b)
      .map(([at, call]) => (call.id === "" ? { ...call, id: `call_${at}` } : call));
  }
}

// Arguments are JSON text; a server that sends them as a value gets them written.
function argumentsText(value: unknown): string {
  if (typeof value === "string") return value;
  return value === undefined || value === null ? "" : JSON.stringify(value);
}

const cancelled = () => new DOMException("Cancelled", "AbortError");

// A streamed answer that ended without its end: no "[DONE]" and no
// `finish_reason`, as when the model's runtime dies mid-answer and the
// connection still closes cleanly.
export const brokenText = "The answer stopped before it was finished.";
export class BrokenAnswer extends Error {
  constructor() {
    super(brokenText);
    this.name = "BrokenAnswer";
  }
}

// The request never reached the engine: fetch's TypeError ("Failed to
// fetch", WebKit's bare "Load failed") says so in the browser's words, the
// connection's sentence says it in ours.
function notSent(failure: unknown): EngineError {
  return failure instanceof TypeError ? new EngineError(0, "engine_unreachable", unreachableText) : unreachable(failure);
}

function member(value: unknown, ...path: Array<string | number>): unknown {
  let at = value;
  for (const key of path) {
    if (at === null || typeof at !== "object") return undefined;
    at = (at as Record<string | number, unknown>)[key];
  }
  return at;
}

export async function chatCompletion(http: EngineHttp, request: ChatRequest): Promise<string> {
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
  if (request.tools !== undefined) body.tools = request.tools;
  let reply: Response;
  try {
    reply = await fetch(http.conn.baseUrl + "/v1/chat/completions", {
      method: "POST",
      headers: http.headers({ ...request.headers, "content-type": "application/json", accept: "text/event-stream" }),
      body: JSON.stringify(body),
      signal,
    });
  } catch (failure) {
    throw signal?.aborted ? cancelled() : notSent(failure);
  }
  if (!reply.ok) {
    const status = reply.status;
    throw replyError(status, await readJsonBody(reply), `The AI model returned an error (HTTP ${status}).`, false);
  }
  if (!reply.body) return "";
  let raw = "";
  let line = "";
  let answer = "";
  // Some event came, and "[DONE]" or a choice's finish_reason among them:
  // the answer is whole. An empty body is an empty answer, as before.
  let streamed = false;
  let ended = false;
  let reasoning = "";
  const merge = new ToolCallMerge();
  const takeLine = (text: string) => {
    const trimmed = text.trim();
    if (!trimmed.startsWith("data:")) return;
    const data = trimmed.slice(5).trim();
    streamed = true;
    if (data === "[DONE]") {
      ended = true;
      return;
    }
    let parsed: unknown;
    try {
      parsed = JSON.parse(data);
    } catch {
      return;
    }
    const finish = member(parsed, "choices", 0, "finish_reason");
    if (typeof finish === "string" && finish !== "") ended = true;
    merge.add(member(parsed, "choices", 0, "delta", "tool_calls"));
    const thought = member(parsed, "choices", 0, "delta", "reasoning_content") ?? member(parsed, "choices", 0, "delta", "reasoning");
    if (typeof thought === "string" && thought !== "") {
      reasoning += thought;
      request.onReasoning?.(reasoning);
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
  let calls = merge.calls();
  if (answer === "" && calls.length === 0 && raw.trim().startsWith("{")) {
    // A server that does not stream answers one whole reply.
    let whole: unknown;
    try {
      whole = JSON.parse(raw);
    } catch {
      whole = undefined;
    }
    const content = member(whole, "choices", 0, "message", "content");
    answer = typeof content === "string" ? content : "";
    const thought = member(whole, "choices", 0, "message", "reasoning_content") ?? member(whole, "choices", 0, "message", "reasoning");
    if (typeof thought === "string" && thought !== "") request.onReasoning?.(thought);
    const wholeCalls = new ToolCallMerge();
    wholeCalls.add(member(whole, "choices", 0, "message", "tool_calls"));
    calls = wholeCalls.calls();
  }
  if (streamed && !ended) throw new BrokenAnswer();
  if (calls.length > 0) request.onToolCalls?.(calls);
  return answer;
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

export async function dictation(http: EngineHttp, request: DictationRequest): Promise<DictationResult> {
  const { signal } = request;
  let reply: Response;
  try {
    reply = await fetch(http.conn.baseUrl + "/engine/v1/dictation", {
      method: "POST",
      headers: http.headers({ "content-type": "application/json" }),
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
