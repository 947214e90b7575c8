// Prompt improvement: the cleaning of model answers, the language guess,
// the exact messages sent, and the limits, over a scripted chat stream.
import { describe, expect, it } from "vitest";
import type { ChatRequest } from "@/lib/streams";
import { cleanAnswer, enhancePrompt, guessLanguage, improveSystemMessage } from "@/lib/prompt_improve";

function scripted(answer: string, partials: string[] = []) {
  const sent: ChatRequest[] = [];
  return {
    sent,
    chat: async (request: ChatRequest) => {
      sent.push(request);
      partials.forEach((p) => request.onDelta?.(p));
      return answer;
    },
  };
}

describe("cleaning an answer", () => {
  it.each([
    ["Here is the improved request:\nFix the login page.", "Fix the login page."],
    ["<think>plan\nmore</think>\n\"Fix the login page.\"", "Fix the login page."],
    ["Fix it.<think>still thinking", "Fix it."],
    ["```text\nFix the login page.\n```", "Fix the login page."],
    ["“Fix the login page.”", "Fix the login page."],
    ["İşte düzeltilmiş istek: \n\n Giriş sayfasını düzelt.", "Giriş sayfasını düzelt."],
    ["Here is what I changed: nothing", "Here is what I changed: nothing"],
    ['"half quoted', '"half quoted'],
  ])("%j gives %j", (answer, cleaned) => {
    expect(cleanAnswer(answer)).toBe(cleaned);
  });
});

describe("telling the language", () => {
  it.each([
    ["Login sayfasını düzeltmek istiyorum", "Turkish"],
    ["Please fix the login page", "English"],
    ["ok", null],
    ["bu the", null],
  ])("%j is %j", (text, language) => {
    expect(guessLanguage(text)).toBe(language);
  });

  it("gives no language note to image and video requests", () => {
    expect(improveSystemMessage("please make the sky red", "image")).not.toContain("The request is written in");
    expect(improveSystemMessage("please make the sky red", "general")).toContain("The request is written in English.");
  });
});

describe("enhancePrompt", () => {
  it("sends one system and one user message at 0.3 and 1,200 tokens, thinking off, and cleans partials", async () => {
    const stream = scripted("Improved:\nFix the login page of notes.", ["<think>x", "Improved:\nFix the"]);
    const partials: string[] = [];
    const text = await enhancePrompt(stream, {
      text: "  fix login  ",
      kind: "general",
      context: "The user chats about the files in: notes.",
      onDelta: (p) => partials.push(p),
    });
    expect(text).toBe("Fix the login page of notes.");
    expect(partials).toEqual(["", "Fix the"]);
    const request = stream.sent[0];
    expect(request).toMatchObject({ temperature: 0.3, maxTokens: 1_200, thinking: false });
    const [system, user] = request.messages as Array<{ role: string; content: string }>;
    expect(system.role).toBe("system");
    expect(system.content).toContain(
      "\n\nWrite in the language the user wrote in. Never translate.\n\nWhat the app knows about the user's situation (use it only to make the request specific; never describe it back):\nThe user chats about the files in: notes.",
    );
    expect(user).toEqual({ role: "user", content: "Improve this request:\n\nfix login" });
  });

  it("cuts the context to 2,000 characters and asks a dictation to be cleaned up", async () => {
    const stream = scripted("ok");
    await enhancePrompt(stream, { text: "um hello", kind: "dictation", context: "x".repeat(2_500) });
    const [system, user] = stream.sent[0].messages as Array<{ content: string }>;
    expect(system.content.startsWith("You clean up text that a user dictated by voice.")).toBe(true);
    expect(system.content.endsWith("\n" + "x".repeat(2_000))).toBe(true);
    expect(user.content).toBe("Clean up this dictated text:\n\num hello");
  });

  it.each([
    ["   ", "empty_prompt", "Write something first, then improve it.", "x"],
    ["a".repeat(12_001), "prompt_too_long", "This text is too long to improve.", "x"],
    ["fine", "empty_result", "The model returned nothing. Try again.", "<think>only thoughts</think>"],
  ])("refuses %#", async (text, code, message, answer) => {
    const stream = scripted(answer);
    await expect(enhancePrompt(stream, { text, kind: "general" })).rejects.toMatchObject({ code, message });
  });

  it("takes exactly 12,000 characters", async () => {
    await expect(enhancePrompt(scripted("done"), { text: "a".repeat(12_000), kind: "general" })).resolves.toBe("done");
  });
});
