// The conversation record: what chat_save keeps whole after each turn, the
// id and title rules, reading a loaded record back, and the messages as
// the model gets them.
import { isRecord } from "@/lib/errors";
import type { ModelChoiceStore } from "@/lib/model_choice";
import { joinReasoning, splitReasoning } from "@/lib/reasoning";
import type { ToolCall } from "@/lib/streams";

export type { ToolCall } from "@/lib/streams";

// A file that went with a user message: its name in the chat's files
// folder and, when it read as text, that text.
export interface Attachment {
  name: string;
  text?: string;
}

// The messages of a conversation. `id` keys the drawn rows; the rest of
// each is what the model got (`tool_calls`, `tool_call_id`) and what the
// view shows beside it (the model's label, an error, a tool's line).
export type ChatMessage =
  | { id: string; role: "user"; content: string; attachments?: Attachment[] }
  | {
      id: string;
      role: "assistant";
      content: string;
      model: string;
      // the model's reasoning: kept with the chat, never sent back
      reasoning?: string;
      tool_calls?: ToolCall[];
      error?: string;
      note?: string;
      // the person pressed Stop while it came
      stopped?: true;
    }
  | { id: string; role: "tool"; tool_call_id: string; content: string; label: string; failed?: boolean };

export type AssistantMessage = Extract<ChatMessage, { role: "assistant" }>;
export type ToolMessage = Extract<ChatMessage, { role: "tool" }>;

// `id`, `title` and `updatedAt` (integer ms) are what chat_list reads.
export interface Conversation {
  id: string;
  title: string;
  updatedAt: number;
  model: { choice: string | null; effort: string | null };
  folders: string[];
  messages: ChatMessage[];
}

// The hub's rule: 1 to 64 of A-Z, a-z, 0-9, "_" and "-".
export const isChatId = (id: string): boolean => /^[A-Za-z0-9_-]{1,64}$/.test(id);

// A browser tab id: 1 to 24 of a-z, 0-9 and "-".
const isTabId = (id: string): boolean => /^[a-z0-9-]{1,24}$/.test(id);

const base36 = "0123456789abcdefghijklmnopqrstuvwxyz";

// "c-" + the time in base 36 + "-" + 6 random base-36 characters: within
// the chat id rule and the tab id rule alike (17 characters until 2059),
// so a conversation's browser tab takes its id.
export function newChatId(now: number = Date.now()): string {
  const bytes = crypto.getRandomValues(new Uint8Array(6));
  return `c-${Math.max(0, Math.floor(now)).toString(36)}-${Array.from(bytes, (b) => base36[b % 36]).join("")}`;
}

// The conversation's own id when it is one; else one made from it (a chat
// saved under another rule of ids still gets one tab of its own).
export function tabIdOf(chatId: string): string {
  if (isTabId(chatId)) return chatId;
  let hash = 0x811c9dc5;
  for (let i = 0; i < chatId.length; ++i) hash = Math.imul(hash ^ chatId.charCodeAt(i), 0x01000193);
  return `t-${(hash >>> 0).toString(36)}`;
}

export const titleLength = 60;

// The first line of the first user message, trimmed, at most 60 characters
// (cut between characters, never inside one).
export function titleOf(messages: readonly ChatMessage[]): string {
  const first = messages.find((m) => m.role === "user");
  if (!first) return "";
  const line = first.content.trim().split(/\r?\n/, 1)[0]?.trim() ?? "";
  return Array.from(line).slice(0, titleLength).join("");
}

export function emptyConversation(id: string = newChatId()): Conversation {
  return { id, title: "", updatedAt: 0, model: { choice: null, effort: null }, folders: [], messages: [] };
}

const text = (value: unknown): string => (typeof value === "string" ? value : "");
const textOrNull = (value: unknown): string | null => (typeof value === "string" ? value : null);

function readToolCalls(value: unknown): ToolCall[] | undefined {
  if (!Array.isArray(value)) return undefined;
  const calls = value.filter(isRecord).map((c) => {
    const fn = isRecord(c.function) ? c.function : {};
    return { id: text(c.id), type: "function" as const, function: { name: text(fn.name), arguments: text(fn.arguments) } };
  });
  return calls.length > 0 ? calls : undefined;
}

function readMessage(value: unknown, index: number): ChatMessage | null {
  if (!isRecord(value)) return null;
  const id = typeof value.id === "string" && value.id !== "" ? value.id : `m${index}`;
  const content = text(value.content);
  if (value.role === "user") {
    const attachments = Array.isArray(value.attachments)
      ? value.attachments.filter(isRecord).map((a) => (typeof a.text === "string" ? { name: text(a.name), text: a.text } : { name: text(a.name) }))
      : [];
    return attachments.length > 0 ? { id, role: "user", content, attachments } : { id, role: "user", content };
  }
  if (value.role === "assistant") {
    // A chat saved before reasoning was kept apart has it in its text.
    const split = splitReasoning(content);
    const message: AssistantMessage = { id, role: "assistant", content: split.answer, model: text(value.model) };
    const reasoning = joinReasoning(text(value.reasoning), split.reasoning);
    if (reasoning !== "") message.reasoning = reasoning;
    const calls = readToolCalls(value.tool_calls);
    if (calls) message.tool_calls = calls;
    if (typeof value.error === "string") message.error = value.error;
    if (typeof value.note === "string") message.note = value.note;
    if (value.stopped === true) message.stopped = true;
    return message;
  }
  if (value.role === "tool") {
    const message: ToolMessage = { id, role: "tool", tool_call_id: text(value.tool_call_id), content, label: text(value.label) };
    if (value.failed === true) message.failed = true;
    return message;
  }
  return null;
}

// An answer as the stream gave it (its text, and the stream's own
// reasoning field): the answer alone, and its reasoning from both.
export function answerParts(raw: string, streamed: string): { content: string; reasoning?: string } {
  const split = splitReasoning(raw);
  const reasoning = joinReasoning(streamed, split.reasoning);
  return reasoning === "" ? { content: split.answer } : { content: split.answer, reasoning };
}

// A loaded value as a conversation: null for a value that is none (chat_load
// answers null for a chat never saved or unreadable); unknown parts are
// dropped, missing ones take their empty form.
export function readConversation(value: unknown, id: string): Conversation | null {
  if (!isRecord(value)) return null;
  const model = isRecord(value.model) ? value.model : {};
  const messages = Array.isArray(value.messages) ? value.messages : [];
  return {
    id,
    title: text(value.title),
    updatedAt: typeof value.updatedAt === "number" && Number.isSafeInteger(value.updatedAt) ? value.updatedAt : 0,
    model: { choice: textOrNull(model.choice), effort: textOrNull(model.effort) },
    folders: Array.isArray(value.folders) ? value.folders.filter((f): f is string => typeof f === "string") : [],
    messages: messages.map(readMessage).filter((m): m is ChatMessage => m !== null),
  };
}

// The record to save once a turn ended: the title from its messages and
// the time of the change.
export function sealed(conversation: Conversation, now: number = Date.now()): Conversation {
  return { ...conversation, title: titleOf(conversation.messages), updatedAt: Math.floor(now) };
}

// A saved chat's model choice back in force.
export function restoreModel(store: Pick<ModelChoiceStore, "restore">, conversation: Conversation): void {
  store.restore(conversation.model.choice, conversation.model.effort);
}

// A user message as the model reads it: the text, then each attachment by
// name, with its text when it has one.
export function userContent(message: Extract<ChatMessage, { role: "user" }>): string {
  const parts = [message.content];
  for (const file of message.attachments ?? []) {
    parts.push(file.text === undefined ? `Attached file: ${file.name}` : `Attached file: ${file.name}\n\n${file.text}`);
  }
  return parts.filter((p) => p !== "").join("\n\n");
}

export interface WireMessage {
  role: "system" | "user" | "assistant" | "tool";
  content: string;
  tool_calls?: ToolCall[];
  tool_call_id?: string;
}

// The messages as the model gets them. An answer that brought nothing
// (failed before its first piece, no calls) is left out: an empty
// assistant turn is refused by some servers and tells the model nothing.
export function toWire(messages: readonly ChatMessage[]): WireMessage[] {
  const wire: WireMessage[] = [];
  for (const m of messages) {
    if (m.role === "user") wire.push({ role: "user", content: userContent(m) });
    else if (m.role === "tool") wire.push({ role: "tool", tool_call_id: m.tool_call_id, content: m.content });
    else if (m.tool_calls?.length) wire.push({ role: "assistant", content: m.content, tool_calls: m.tool_calls });
    else if (m.content !== "") wire.push({ role: "assistant", content: m.content });
  }
  return wire;
}
