// One agent turn: the model answers with the tools on offer; each call runs
// as a hub command and its answer goes back as a `tool` message, until an
// answer without calls, 20 calls, a failure or Stop.
import type { EngineClient } from "@/lib/engine_client";
import { EngineError } from "@/lib/errors";
import { brokenText } from "@/lib/streams";
import { refusalCodes } from "@/ui/format";
import { answerParts, type AssistantMessage, type ChatMessage, type ToolCall, type ToolMessage, toWire } from "./record";
import { runTool, type ToolContext, toolDefinitions } from "./tools";

export const maxSteps = 20;
export const stepsText = "Stopped after 20 steps.";
export { brokenText };

// What a turn's system message tells the model: where it runs and which
// folders it may work in.
export function systemMessage(platform: string, folders: readonly string[]): string {
  const lines = [
    `You are the assistant of Tessivar Hub's chat, on the user's computer (platform: ${platform}).`,
    "Answer in the user's language.",
  ];
  if (folders.length === 0) {
    lines.push("No folder was added to this chat, so you cannot work on files. The user can add one with the folder button.");
  } else {
    lines.push("You can work on files only in these folders, which the user added to this chat:");
    for (const folder of folders) lines.push(`- ${folder}`);
    lines.push("Name one of them as `folder` in the file tools, with paths relative to it.");
  }
  lines.push("The chat's browser tab opens web pages (browser_open); page_act reads the page and acts on its elements by ref.");
  return lines.join("\n");
}

// "unsent": the turn's first request never reached the engine, so nothing
// of it happened; the caller takes the message back.
export type TurnEnd = "answered" | "steps" | "stopped" | "failed" | "unsent";

export interface TurnOptions {
  client: Pick<EngineClient, "chat">;
  // the conversation so far, the new user message last
  messages: readonly ChatMessage[];
  system: string;
  headers: Record<string, string>;
  // the answering model's label
  model: string;
  tools: ToolContext;
  signal: AbortSignal;
  newId: () => string;
  // A message of the turn, new or changed (matched by id).
  put: (message: ChatMessage) => void;
  // The answer with this id so far: its whole text as the stream gave it
  // (reasoning tags and all) and the stream's reasoning field; the
  // receiver takes the reasoning apart once per drawn frame, not per piece.
  delta: (id: string, text: string, reasoning: string) => void;
  // An address a browser_open call opened.
  opened?: (url: string) => void;
  // A request could not reach the engine at all.
  unreachable?: () => void;
}

// The line under a failed answer: the engine's message; none for the
// refusals that UsageNotice shows; else the stream broke.
function failureText(failure: unknown): string | undefined {
  if (failure instanceof EngineError) {
    if ((refusalCodes as readonly string[]).includes(failure.code)) return undefined;
    if (failure.message !== "") return failure.message;
  }
  return brokenText;
}

const aborted = (failure: unknown) => failure instanceof DOMException && failure.name === "AbortError";
const notSent = (failure: unknown) => failure instanceof EngineError && failure.status === 0 && failure.code === "engine_unreachable";

export async function runTurn(options: TurnOptions): Promise<TurnEnd> {
  const { signal } = options;
  const history: ChatMessage[] = [...options.messages];
  const offered = toolDefinitions(options.tools.folders);
  let steps = 0;
  for (;;) {
    let answer: AssistantMessage = { id: options.newId(), role: "assistant", content: "", model: options.model };
    options.put(answer);
    if (signal.aborted) {
      options.put({ ...answer, stopped: true });
      return "stopped";
    }
    let partial = "";
    let thought = "";
    const shown = () => answerParts(partial, thought);
    const showDelta = () => options.delta(answer.id, partial, thought);
    let calls: ToolCall[] = [];
    try {
      const content = await options.client.chat({
        messages: [{ role: "system", content: options.system }, ...toWire(history)],
        headers: options.headers,
        tools: offered,
        signal,
        onDelta: (text) => {
          partial = text;
          showDelta();
        },
        onReasoning: (text) => {
          thought = text;
          showDelta();
        },
        onToolCalls: (made) => (calls = made),
      });
      answer = { ...answer, ...answerParts(content, thought) };
    } catch (failure) {
      if (signal.aborted || aborted(failure)) {
        options.put({ ...answer, ...shown(), stopped: true });
        return "stopped";
      }
      if (notSent(failure)) {
        options.unreachable?.();
        if (steps === 0) return "unsent";
      }
      const error = failureText(failure);
      options.put(error === undefined ? { ...answer, ...shown() } : { ...answer, ...shown(), error });
      return "failed";
    }
    if (calls.length === 0) {
      options.put(answer);
      return "answered";
    }
    // The calls past the limit are not run, nor kept: every call the
    // record keeps has its answer, so the next turn's messages hold.
    answer = { ...answer, tool_calls: calls.slice(0, maxSteps - steps) };
    options.put(answer);
    history.push(answer);
    for (const [i, call] of answer.tool_calls!.entries()) {
      const outcome = await runTool(call, options.tools);
      if (outcome.opened) options.opened?.(outcome.opened);
      const result: ToolMessage = {
        id: options.newId(),
        role: "tool",
        tool_call_id: call.id,
        content: outcome.content,
        label: outcome.label,
      };
      if (outcome.failed) result.failed = true;
      options.put(result);
      history.push(result);
      steps += 1;
      // Stop lets the call in flight finish; its answer is kept, not sent.
      if (signal.aborted) {
        const ran = answer.tool_calls!.slice(0, i + 1);
        options.put({ ...answer, tool_calls: ran, stopped: true });
        return "stopped";
      }
    }
    if (steps >= maxSteps) {
      options.put({ ...answer, note: stepsText });
      return "steps";
    }
  }
}
