// The agent's tools: each call to its hub command and arguments, the
// refusals made before any command, and the shapes of the answers.
import { afterEach, describe, expect, it } from "vitest";
import type { ToolCall } from "@/features/chat/record";
import { runTool, toolDefinitions } from "@/features/chat/tools";
import { installBridge } from "./test_bridge";

afterEach(() => {
  delete window.__TESSIVAR_HUB__;
});

const work = "/home/me/Work";
const context = { folders: [work, "/home/me/Notes"], tab: "c-abc-123456" };
const call = (name: string, args: unknown): ToolCall => ({
  id: "call_1",
  type: "function",
  function: { name, arguments: typeof args === "string" ? args : JSON.stringify(args) },
});

describe("tool calls", () => {
  it("each tool to its command and arguments, with its line", async () => {
    const cases: Array<[string, Record<string, unknown>, string, Record<string, unknown>, string]> = [
      ["fs_read", { folder: work, path: "notes.txt" }, "chat_fs", { root: work, op: "read", args: { path: "notes.txt" } }, "Read notes.txt"],
      [
        "fs_read",
        { folder: work, path: "a.bin", encoding: "base64", maxBytes: 10, extra: 1 },
        "chat_fs",
        { root: work, op: "read", args: { path: "a.bin", encoding: "base64", maxBytes: 10 } },
        "Read a.bin",
      ],
      [
        "fs_write",
        { folder: work, path: "new/b.md", content: "# B", createDirs: true },
        "chat_fs",
        { root: work, op: "write", args: { path: "new/b.md", content: "# B", createDirs: true } },
        "Wrote new/b.md",
      ],
      ["fs_mkdir", { folder: work, path: "docs" }, "chat_fs", { root: work, op: "mkdir", args: { path: "docs" } }, "Made the folder docs"],
      ["fs_list", { folder: work, path: "" }, "chat_fs", { root: work, op: "list", args: { path: "" } }, "Listed Work"],
      ["fs_stat", { folder: work, path: "x" }, "chat_fs", { root: work, op: "stat", args: { path: "x" } }, "Looked up x"],
      [
        "fs_tree",
        { folder: work, path: ".", maxDepth: 2, maxEntries: 50, ignore: ["node_modules"], ignoreDotfiles: true },
        "chat_fs",
        { root: work, op: "tree", args: { path: ".", maxDepth: 2, maxEntries: 50, ignore: ["node_modules"], ignoreDotfiles: true } },
        "Looked through Work",
      ],
      ["fs_move", { folder: work, from: "a", to: "b/a" }, "chat_fs", { root: work, op: "move", args: { from: "a", to: "b/a" } }, "Moved a to b/a"],
      [
        "fs_remove",
        { folder: work, path: "old", recursive: true },
        "chat_fs",
        { root: work, op: "remove", args: { path: "old", recursive: true } },
        "Removed old",
      ],
      ["browser_open", { url: "example.org" }, "chat_browser_open", { tab: context.tab, url: "example.org" }, "Opened https://example.org/"],
      [
        "page_act",
        { op: "click", ref: "3", note: "here" },
        "chat_browser_act",
        { tab: context.tab, op: "click", args: { ref: "3", note: "here" } },
        "Clicked Sign in",
      ],
      ["page_act", { op: "read" }, "chat_browser_act", { tab: context.tab, op: "read", args: {} }, "Read the page"],
    ];
    for (const [tool, args, cmd, sent, label] of cases) {
      const answer = cmd === "chat_browser_open" ? "https://example.org/" : cmd === "chat_browser_act" ? { ok: true, name: "Sign in" } : { ok: 1 };
      const { calls } = installBridge({ [cmd]: answer });
      const outcome = await runTool(call(tool, args), context);
      expect(calls, tool).toEqual([{ cmd, args: sent }]);
      expect(outcome, tool).toMatchObject({ content: JSON.stringify(answer), label, failed: false });
    }
  });

  it("refuses before any command: a foreign folder, bad JSON, an unknown tool, a missing folder or step", async () => {
    const cases: Array<[string, unknown, string]> = [
      ["fs_read", { folder: "/etc", path: "passwd" }, "This folder was not added to the chat."],
      ["fs_write", { folder: `${work}/sub`, path: "x", content: "" }, "This folder was not added to the chat."],
      ["fs_read", '{"folder": "/home/me/Work", "path": ', "The arguments are not a JSON object."],
      ["fs_list", "[1, 2]", "The arguments are not a JSON object."],
      ["shell_run", { command: "rm -rf /" }, "There is no tool named shell_run."],
      ["shell_run", "{not json", "There is no tool named shell_run."],
      ["fs_stat", { path: "x" }, "Missing argument: folder"],
      ["browser_open", {}, "Missing argument: url"],
      ["page_act", { op: "eval", ref: "1" }, "Unknown page action: eval"],
    ];
    for (const [tool, args, message] of cases) {
      const { calls } = installBridge();
      const outcome = await runTool(call(tool, args), context);
      expect(calls, message).toEqual([]);
      expect(JSON.parse(outcome.content)).toEqual({ error: { message } });
      expect(outcome).toMatchObject({ label: `Failed: ${message}`, failed: true });
    }
  });

  it("gives back a ChatFsError with its code, other refusals with their message", async () => {
    installBridge({ chat_fs: { reject: { code: "E_NOT_FOUND", message: "File not found: gone.txt" } } });
    const missing = await runTool(call("fs_read", { folder: work, path: "gone.txt" }), context);
    expect(JSON.parse(missing.content)).toEqual({ error: { code: "E_NOT_FOUND", message: "File not found: gone.txt" } });
    expect(missing).toMatchObject({ label: "Failed: File not found: gone.txt", failed: true });

    installBridge({ chat_browser_act: { reject: "The browser is not open. Open a page first." } });
    const closed = await runTool(call("page_act", { op: "read" }), context);
    expect(JSON.parse(closed.content)).toEqual({ error: { message: "The browser is not open. Open a page first." } });
  });
});

describe("tool definitions", () => {
  it("offers the file tools only with a folder, naming the folders as an enum", () => {
    const names = (folders: string[]) => toolDefinitions(folders).map((d) => d.function.name);
    expect(names([])).toEqual(["browser_open", "page_act"]);
    expect(names([work])).toEqual([
      "fs_read",
      "fs_write",
      "fs_mkdir",
      "fs_list",
      "fs_stat",
      "fs_tree",
      "fs_move",
      "fs_remove",
      "browser_open",
      "page_act",
    ]);
    for (const definition of toolDefinitions(context.folders).filter((d) => d.function.name.startsWith("fs_"))) {
      const parameters = definition.function.parameters as { properties: { folder: { enum: string[] } }; required: string[] };
      expect(parameters.properties.folder.enum).toEqual(context.folders);
      expect(parameters.required[0]).toBe("folder");
    }
  });
});
