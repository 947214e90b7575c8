// The conversation record: ids by the hub's rule, titles, a loaded value
// read back, the model choice restored, and the messages the model gets.
import { describe, expect, it, vi } from "vitest";
import {
  type ChatMessage,
  isChatId,
  newChatId,
  readConversation,
  restoreModel,
  sealed,
  tabIdOf,
  titleOf,
  toWire,
} from "@/features/chat/record";

describe("ids", () => {
  it("follows the hub's rule of chat ids", () => {
    const cases: Array<[string, boolean]> = [
      ["a".repeat(64), true],
      ["A-z_09", true],
      ["a".repeat(65), false],
      ["", false],
      ["a.b", false],
      ["a b", false],
      ["a\\b", false],
      ["a/b", false],
      ["çay", false],
    ];
    for (const [id, valid] of cases) expect(isChatId(id), id).toBe(valid);
  });

  it("makes ids that are chat ids and tab ids alike, and distinct", () => {
    const ids = new Set<string>();
    for (let i = 0; i < 200; ++i) {
      const id = newChatId(1_765_000_000_000);
      expect(isChatId(id)).toBe(true);
      expect(id).toMatch(/^[a-z0-9-]{1,24}$/);
      expect(tabIdOf(id)).toBe(id);
      ids.add(id);
    }
    expect(ids.size).toBe(200);
    // A saved chat whose id is no tab id still gets one of its own.
    expect(tabIdOf("Old_Chat_ID")).toMatch(/^t-[a-z0-9]+$/);
    expect(tabIdOf("Old_Chat_ID")).not.toBe(tabIdOf("Old_Chat_ID2"));
  });
});

const user = (content: string, id = "u1"): ChatMessage => ({ id, role: "user", content });

describe("titles", () => {
  it("takes the first user line, trimmed, at most 60 characters", () => {
    const cases: Array<[ChatMessage[], string]> = [
      [[user("  Fix the login page \nand the footer")], "Fix the login page"],
      [[user("\n\n  second line first\r\nthird")], "second line first"],
      [[{ id: "a", role: "assistant", content: "hi", model: "m" }, user("after an answer")], "after an answer"],
      [[user("x".repeat(70))], "x".repeat(60)],
      // 60 characters, not 60 UTF-16 units: an emoji is never cut in half.
      [[user("😀".repeat(61))], "😀".repeat(60)],
      [[user("   ")], ""],
      [[], ""],
    ];
    for (const [messages, title] of cases) expect(titleOf(messages)).toBe(title);
  });

  it("seals a record with its title and the time of the change", () => {
    const record = sealed(
      { id: "c-1", title: "", updatedAt: 0, model: { choice: null, effort: null }, folders: [], messages: [user("Hello there")] },
      1234.9,
    );
    expect(record).toMatchObject({ title: "Hello there", updatedAt: 1234 });
  });
});

describe("loaded records", () => {
  it("reads a saved conversation back and restores its model", () => {
    const saved = {
      id: "c-1",
      title: "Plan",
      updatedAt: 99,
      model: { choice: "local:qwen3:8b", effort: "high" },
      folders: ["/home/me/Work", 5],
      messages: [
        { id: "u1", role: "user", content: "Read it", attachments: [{ name: "a.pdf", text: "--- Page 1 of 1 ---\nx" }, { name: "b.png" }] },
        { id: "m1", role: "assistant", content: "", model: "Qwen", tool_calls: [{ id: "c1", type: "function", function: { name: "fs_read", arguments: "{}" } }] },
        { id: "m2", role: "tool", tool_call_id: "c1", content: "{}", label: "Read a", failed: true },
        { id: "m3", role: "assistant", content: "Done.", model: "Qwen", error: "cut", note: "Stopped after 20 steps." },
        { id: "m4", role: "assistant", content: "Hal", model: "Qwen", stopped: true },
        { role: "system", content: "dropped" },
        "junk",
      ],
    };
    const conversation = readConversation(saved, "c-1");
    expect(conversation).toEqual({ ...saved, folders: ["/home/me/Work"], messages: saved.messages.slice(0, 5) });
    // Only a true mark reads as stopped.
    expect(readConversation({ messages: [{ id: "a", role: "assistant", content: "x", stopped: "yes" }] }, "c-1")?.messages[0]).not.toHaveProperty("stopped");
    const store = { restore: vi.fn() };
    restoreModel(store, conversation!);
    expect(store.restore).toHaveBeenCalledWith("local:qwen3:8b", "high");
  });

  it("takes a value that is no conversation as none, and fills what is missing", () => {
    for (const value of [null, [1, 2], "text", 3]) expect(readConversation(value, "c-1")).toBeNull();
    expect(readConversation({ updatedAt: 1.5, messages: [{ role: "user" }] }, "c-2")).toEqual({
      id: "c-2",
      title: "",
      updatedAt: 0,
      model: { choice: null, effort: null },
      folders: [],
      messages: [{ id: "m0", role: "user", content: "" }],
    });
  });
});

describe("messages for the model", () => {
  it("keeps tool calls and answers, adds attachments, leaves out empty answers and view fields", () => {
    const calls = [{ id: "c1", type: "function" as const, function: { name: "fs_read", arguments: '{"path":"a"}' } }];
    const messages: ChatMessage[] = [
      { id: "u1", role: "user", content: "Sum it up", attachments: [{ name: "a.txt", text: "alpha" }, { name: "b.png" }] },
      { id: "m1", role: "assistant", content: "", model: "Qwen", tool_calls: calls },
      { id: "t1", role: "tool", tool_call_id: "c1", content: '{"content":"alpha"}', label: "Read a", failed: false },
      { id: "m2", role: "assistant", content: "Alpha.", model: "Qwen", note: "n" },
      { id: "u2", role: "user", content: "" , attachments: [{ name: "c.bin" }] },
      { id: "m3", role: "assistant", content: "", model: "Qwen", error: "The answer stopped before it was finished." },
    ];
    expect(toWire(messages)).toEqual([
      { role: "user", content: "Sum it up\n\nAttached file: a.txt\n\nalpha\n\nAttached file: b.png" },
      { role: "assistant", content: "", tool_calls: calls },
      { role: "tool", tool_call_id: "c1", content: '{"content":"alpha"}' },
      { role: "assistant", content: "Alpha." },
      { role: "user", content: "Attached file: c.bin" },
    ]);
  });
});
