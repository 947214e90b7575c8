// A model's reasoning through the chat: taken from the stream's reasoning
// field (both names) and from tags in the answer, kept with the answer in
// the saved chat, never in the messages of a later turn.
import { afterEach, describe, expect, it, vi } from "vitest";
import { runTurn, type TurnOptions } from "@/features/chat/agent";
import { type ChatMessage, readConversation, toWire } from "@/features/chat/record";
import { chunked, json, recordingFetch } from "./engine_fetch";

afterEach(() => vi.unstubAllGlobals());

const line = (delta: Record<string, unknown>) => `data: ${JSON.stringify({ choices: [{ delta }] })}\n`;

async function turn(chunks: string[]) {
  const { sent, answers, client } = recordingFetch();
  answers.push(chunked([...chunks, "data: [DONE]\n"]));
  const log: ChatMessage[] = [];
  const deltas: Array<[string, string]> = [];
  const options: TurnOptions = {
    client,
    messages: [{ id: "u1", role: "user", content: "Why?" }],
    system: "system text",
    headers: {},
    model: "Qwen 3",
    tools: { folders: [], tab: "c-tab" },
    signal: new AbortController().signal,
    newId: () => "m1",
    put: (m) => {
      const at = log.findIndex((x) => x.id === m.id);
      if (at >= 0) log[at] = m;
      else log.push(m);
    },
    delta: (_id, text, reasoning) => deltas.push([text, reasoning]),
  };
  expect(await runTurn(options)).toBe("answered");
  return { sent, log, deltas };
}

describe("reasoning in a turn", () => {
  it.each(["reasoning_content", "reasoning"])("takes the stream's %s apart from the answer", async (field) => {
    const { log, deltas } = await turn([line({ [field]: "Think" }), line({ [field]: " twice." }), line({ content: "Because." })]);
    expect(log).toEqual([{ id: "m1", role: "assistant", content: "Because.", reasoning: "Think twice.", model: "Qwen 3" }]);
    expect(deltas).toEqual([
      ["", "Think"],
      ["", "Think twice."],
      ["Because.", "Think twice."],
    ]);
  });

  it("takes tags in the answer apart, an unclosed one to the end, beside the field's", async () => {
    const { log } = await turn([line({ reasoning_content: "Field." }), line({ content: "<Think>Tags.</think>\n\nBecause. <think>more" })]);
    expect(log).toEqual([{ id: "m1", role: "assistant", content: "Because.", reasoning: "Field.\n\nTags.\n\nmore", model: "Qwen 3" }]);
  });

  it("reads the reasoning of one whole reply", async () => {
    const { answers, client } = recordingFetch();
    answers.push(json({ choices: [{ message: { content: "Whole.", reasoning_content: "Hidden." } }] }));
    const seen: string[] = [];
    expect(await client.chat({ messages: [], onReasoning: (t) => seen.push(t) })).toBe("Whole.");
    expect(seen).toEqual(["Hidden."]);
  });
});

describe("reasoning in the record", () => {
  it("is kept in the saved chat and never sent back", () => {
    const saved = readConversation(
      {
        messages: [
          { id: "u1", role: "user", content: "Why?" },
          { id: "a1", role: "assistant", content: "Because.", reasoning: "Think twice.", model: "Qwen 3" },
          // a chat saved with the tags still in its text
          { id: "a2", role: "assistant", content: "<think>Old.</think>Then.", model: "Qwen 3" },
        ],
      },
      "c-1",
    );
    expect(saved?.messages.slice(1)).toEqual([
      { id: "a1", role: "assistant", content: "Because.", reasoning: "Think twice.", model: "Qwen 3" },
      { id: "a2", role: "assistant", content: "Then.", reasoning: "Old.", model: "Qwen 3" },
    ]);
    const wire = toWire(saved!.messages);
    expect(wire).toEqual([
      { role: "user", content: "Why?" },
      { role: "assistant", content: "Because." },
      { role: "assistant", content: "Then." },
    ]);
    expect(JSON.stringify(wire)).not.toMatch(/Think twice|Old\./);
  });
});
