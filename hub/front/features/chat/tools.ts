// The agent's tools: their OpenAI function definitions for one turn, and
// each call run as its hub command. A call is refused before any command
// when its arguments are no JSON object, its tool is unknown or its folder
// is not one of this conversation's. Every answer goes back to the model as
// JSON text: the command's answer, or {"error": {...}}.
import { failureMessage, isRecord } from "@/lib/errors";
import { ChatFsError, chatCommands } from "@/lib/bridge";
import type { ToolCall } from "./record";

export const pageOps = ["read", "describe", "click", "type", "clear", "submit", "point"] as const;

const text = { type: "string" } as const;
const integer = { type: "integer" } as const;
const boolean = { type: "boolean" } as const;

interface Definition {
  type: "function";
  function: { name: string; description: string; parameters: Record<string, unknown> };
}

function tool(name: string, description: string, properties: Record<string, unknown>, required: string[]): Definition {
  return { type: "function", function: { name, description, parameters: { type: "object", properties, required } } };
}

// The file tools (only while the conversation has a folder), then the
// browser's two. `folder` is an enum of the conversation's folders.
export function toolDefinitions(folders: readonly string[]): Definition[] {
  const browser = [
    tool("browser_open", "Open a web page in the chat's browser tab.", { url: text }, ["url"]),
    tool(
      "page_act",
      "Act on the page open in the chat's browser: read it (its text and numbered elements), describe, click, type into or clear an element by its ref, submit its form, or point at it for the user with a note.",
      { op: { type: "string", enum: [...pageOps] }, ref: text, text, note: text },
      ["op"],
    ),
  ];
  if (folders.length === 0) return browser;
  const folder = { type: "string", enum: [...folders], description: "One of the folders added to this chat." };
  const path = { type: "string", description: "A path relative to the folder." };
  return [
    tool(
      "fs_read",
      "Read a file as text, or as base64 with encoding \"base64\".",
      { folder, path, encoding: { type: "string", enum: ["base64"] }, maxBytes: integer },
      ["folder", "path"],
    ),
    tool("fs_write", "Write a text file, replacing it when it exists.", { folder, path, content: text, createDirs: boolean }, [
      "folder",
      "path",
      "content",
    ]),
    tool("fs_mkdir", "Make a folder and the folders above it.", { folder, path }, ["folder", "path"]),
    tool("fs_list", "List the entries of a folder.", { folder, path }, ["folder", "path"]),
    tool("fs_stat", "Tell whether a path exists, its kind and size.", { folder, path }, ["folder", "path"]),
    tool(
      "fs_tree",
      "List a folder and the folders below it.",
      { folder, path, maxDepth: integer, maxEntries: integer, ignore: { type: "array", items: text }, ignoreDotfiles: boolean },
      ["folder", "path"],
    ),
    tool("fs_move", "Move or rename a file or folder.", { folder, from: text, to: text }, ["folder", "from", "to"]),
    tool("fs_remove", "Delete a file, or a folder (recursive for one that is not empty).", { folder, path, recursive: boolean }, [
      "folder",
      "path",
    ]),
    ...browser,
  ];
}

// chat_fs operations by tool, with the argument names each passes on.
const fsTools: Record<string, { op: string; keys: string[] }> = {
  fs_read: { op: "read", keys: ["path", "encoding", "maxBytes"] },
  fs_write: { op: "write", keys: ["path", "content", "createDirs"] },
  fs_mkdir: { op: "mkdir", keys: ["path"] },
  fs_list: { op: "list", keys: ["path"] },
  fs_stat: { op: "stat", keys: ["path"] },
  fs_tree: { op: "tree", keys: ["path", "maxDepth", "maxEntries", "ignore", "ignoreDotfiles"] },
  fs_move: { op: "move", keys: ["from", "to"] },
  fs_remove: { op: "remove", keys: ["path", "recursive"] },
};

export interface ToolContext {
  // this conversation's folders: the only roots a call may name
  folders: readonly string[];
  // this conversation's browser tab
  tab: string;
}

export interface ToolOutcome {
  // the tool message's content: JSON text
  content: string;
  // the call's one line
  label: string;
  failed: boolean;
  // the address a browser_open opened
  opened?: string;
}

export const notGrantedText = "This folder was not added to the chat.";
export const badJsonText = "The arguments are not a JSON object.";
export const unknownToolText = (name: string) => `There is no tool named ${name}.`;
const missingText = (name: string) => `Missing argument: ${name}`;
const unknownStepText = (op: string) => `Unknown page action: ${op}`;

class Refusal extends Error {}

function pick(args: Record<string, unknown>, keys: string[]): Record<string, unknown> {
  const out: Record<string, unknown> = {};
  for (const key of keys) if (args[key] !== undefined) out[key] = args[key];
  return out;
}

function parseArguments(call: ToolCall): Record<string, unknown> {
  const source = call.function.arguments.trim();
  if (source === "") return {};
  let parsed: unknown;
  try {
    parsed = JSON.parse(source);
  } catch {
    throw new Refusal(badJsonText);
  }
  if (!isRecord(parsed)) throw new Refusal(badJsonText);
  return parsed;
}

function shown(value: unknown, fallback: string): string {
  const trimmed = typeof value === "string" ? value.trim() : "";
  return trimmed === "" || trimmed === "." || trimmed === "/" ? fallback : trimmed;
}

const baseName = (folder: string) => folder.replace(/[\\/]+$/, "").split(/[\\/]/).pop() || folder;

// The line a call shows, from its tool and arguments (and, for clicks and
// typing, the element's name in the answer).
function doneLabel(name: string, args: Record<string, unknown>, answer?: unknown): string {
  const folder = typeof args.folder === "string" ? baseName(args.folder) : "the folder";
  const path = shown(args.path, folder);
  const element = isRecord(answer) && typeof answer.name === "string" && answer.name !== "" ? answer.name : "an element";
  switch (name) {
    case "fs_read": return `Read ${path}`;
    case "fs_write": return `Wrote ${path}`;
    case "fs_mkdir": return `Made the folder ${path}`;
    case "fs_list": return `Listed ${path}`;
    case "fs_stat": return `Looked up ${path}`;
    case "fs_tree": return `Looked through ${path}`;
    case "fs_move": return `Moved ${shown(args.from, folder)} to ${shown(args.to, folder)}`;
    case "fs_remove": return `Removed ${path}`;
    case "browser_open": return `Opened ${typeof answer === "string" ? answer : shown(args.url, "a page")}`;
    default: break;
  }
  switch (args.op) {
    case "read": return "Read the page";
    case "describe": return "Looked at an element";
    case "click": return `Clicked ${element}`;
    case "type": return `Typed into ${element}`;
    case "clear": return "Cleared the pointer";
    case "submit": return "Submitted the form";
    default: return "Pointed at an element";
  }
}

// The line of a call while it runs.
export function runningLabel(call: ToolCall): string {
  try {
    return doneLabel(call.function.name, parseArguments(call));
  } catch {
    return call.function.name;
  }
}

function failed(error: Record<string, string>): ToolOutcome {
  return { content: JSON.stringify({ error }), label: `Failed: ${error.message}`, failed: true };
}

async function send(name: string, args: Record<string, unknown>, context: ToolContext): Promise<unknown> {
  const fs = fsTools[name];
  if (fs) {
    const folder = args.folder;
    if (typeof folder !== "string") throw new Refusal(missingText("folder"));
    if (!context.folders.includes(folder)) throw new Refusal(notGrantedText);
    return chatCommands.fs(folder, fs.op, pick(args, fs.keys));
  }
  if (name === "browser_open") {
    if (typeof args.url !== "string") throw new Refusal(missingText("url"));
    return chatCommands.browserOpen(context.tab, args.url);
  }
  if (name === "page_act") {
    const op = args.op;
    if (typeof op !== "string") throw new Refusal(missingText("op"));
    if (!(pageOps as readonly string[]).includes(op)) throw new Refusal(unknownStepText(op));
    return chatCommands.browserAct(context.tab, op, pick(args, ["ref", "text", "note"]));
  }
  throw new Refusal(unknownToolText(name));
}

// Runs one call. Never throws: every failure is the model's to read.
export async function runTool(call: ToolCall, context: ToolContext): Promise<ToolOutcome> {
  const name = call.function.name;
  try {
    if (!(name in fsTools) && name !== "browser_open" && name !== "page_act") throw new Refusal(unknownToolText(name));
    const args = parseArguments(call);
    const answer = await send(name, args, context);
    const outcome: ToolOutcome = { content: JSON.stringify(answer ?? null), label: doneLabel(name, args, answer), failed: false };
    if (name === "browser_open" && typeof answer === "string") outcome.opened = answer;
    return outcome;
  } catch (failure) {
    if (failure instanceof ChatFsError) return failed({ code: failure.code, message: failure.message });
    return failed({ message: failureMessage(failure) });
  }
}
