// The chat's store: the open conversation and its turn, the saved list,
// attachments, folders and the browser tab, behind the interface of
// chat_api.ts. Nothing here reaches the hub or the engine before start():
// the page's first render reads no storage or bridge.
import { chatCommands, onChatEvent, type Unsubscribe } from "@/lib/bridge";
import type { EngineClient } from "@/lib/engine_client";
import { failureMessage, isRecord, unreachableText } from "@/lib/errors";
import type { ModelChoiceStore } from "@/lib/model_choice";
import type { ToolCall } from "@/lib/streams";
import { runTurn, systemMessage, type TurnEnd } from "./agent";
import { readAttachment } from "./attachments";
import type { BrowserBounds, BrowserState, ChatRow, ChatState, ChatStoreApi, PendingAttachment } from "./chat_api";
import {
  type AssistantMessage,
  type Attachment,
  type ChatMessage,
  type Conversation,
  emptyConversation,
  readConversation,
  restoreModel,
  answerParts,
  sealed,
  tabIdOf,
  type ToolMessage,
} from "./record";
import { runningLabel } from "./tools";

export type ChatModel = Pick<ModelChoiceStore, "getState" | "headers" | "resolved" | "restore" | "onEvent">;

export interface ChatStoreOptions {
  model: ChatModel;
  // Starts the engine connection's next attempt at once: a chat request
  // found the engine gone before the connection did.
  reconnect?: () => void;
  // Runs the work before the next frame is drawn; streamed pieces are
  // applied once per frame.
  frame?: (work: () => void) => void;
  now?: () => number;
}

const defaultFrame = (work: () => void) => {
  if (typeof requestAnimationFrame === "function") requestAnimationFrame(() => work());
  else setTimeout(work, 16);
};

const closedBrowser = (tab: string): BrowserState => ({ tab, open: false, url: "", title: "", loading: false, download: "" });
const hidden: BrowserBounds = { x: 0, y: 0, width: 0, height: 0, visible: false };

// From the end: the message a turn changes is nearly always the last.
function indexOfId(messages: readonly ChatMessage[], id: string): number {
  for (let i = messages.length - 1; i >= 0; --i) if (messages[i].id === id) return i;
  return -1;
}

const baseName = (path: string) => path.replace(/[\\/]+$/, "").split(/[\\/]/).pop() || path;

function userRow(m: Extract<ChatMessage, { role: "user" }>): ChatRow {
  const files = m.attachments ?? [];
  const nameOnly = files.filter((a) => a.text === undefined).map((a) => a.name);
  const row: ChatRow = { kind: "user", key: m.id, text: m.content, attachments: files.map((a) => a.name) };
  return nameOnly.length > 0 ? { ...row, nameOnly } : row;
}

// Rows of unchanged messages are the same objects from one state to the
// next: each is kept with the message (or call) it was made from.
class RowCache {
  private readonly rows = new WeakMap<object, ChatRow>();
  private readonly answers = new WeakMap<AssistantMessage, { streaming: boolean; row: ChatRow }>();

  of(source: object, make: () => ChatRow): ChatRow {
    let row = this.rows.get(source);
    if (!row) this.rows.set(source, (row = make()));
    return row;
  }

  answer(m: AssistantMessage, streaming: boolean): ChatRow {
    const kept = this.answers.get(m);
    if (kept && kept.streaming === streaming) return kept.row;
    const row: ChatRow = {
      kind: "answer",
      key: m.id,
      text: m.content,
      reasoning: m.reasoning ?? "",
      model: m.model,
      streaming,
      error: m.error ?? null,
      stopped: m.stopped === true,
    };
    this.answers.set(m, { streaming, row });
    return row;
  }

  // `answering`: the id of the answer that streams now, if any.
  build(messages: readonly ChatMessage[], busy: boolean, answering: string | null): ChatRow[] {
    const results = new Map<string, ToolMessage>();
    for (const m of messages) if (m.role === "tool") results.set(m.tool_call_id, m);
    const rows: ChatRow[] = [];
    messages.forEach((m) => {
      if (m.role === "user") {
        rows.push(this.of(m, () => userRow(m)));
        return;
      }
      if (m.role !== "assistant") return;
      const calls = m.tool_calls ?? [];
      const streaming = busy && m.id === answering;
      if (streaming || m.content !== "" || m.error !== undefined || (m.stopped && calls.length === 0)) rows.push(this.answer(m, streaming));
      calls.forEach((call: ToolCall, n) => {
        const key = `${m.id}/${n}`;
        const result = results.get(call.id);
        if (result) rows.push(this.of(result, () => ({ kind: "tool", key, label: result.label, failed: result.failed === true, running: false })));
        else if (busy) rows.push(this.of(call, () => ({ kind: "tool", key, label: runningLabel(call), failed: false, running: true })));
      });
      const note = m.note;
      if (note !== undefined) rows.push(this.of(m, () => ({ kind: "note", key: `${m.id}/note`, text: note })));
    });
    return rows;
  }
}

function initialState(conversation: Conversation): ChatState {
  return {
    id: conversation.id,
    title: conversation.title,
    folders: conversation.folders,
    messages: conversation.messages,
    rows: [],
    busy: false,
    ready: false,
    saved: [],
    pending: [],
    dragging: false,
    notice: null,
    draft: null,
    browser: closedBrowser(tabIdOf(conversation.id)),
    browserKey: null,
  };
}

export class ChatStore implements ChatStoreApi {
  private state: ChatState;
  private readonly listeners = new Set<() => void>();
  private readonly model: ChatModel;
  private readonly reconnect: () => void;
  private readonly frame: (work: () => void) => void;
  private readonly now: () => number;
  private readonly rowCache = new RowCache();
  private conversation: Conversation;
  private client: EngineClient | null = null;
  private stopEvents: (() => void) | null = null;
  private turn: { controller: AbortController; done: Promise<void> } | null = null;
  private platform: Promise<string> | null = null;
  private readonly workspaces = new Map<string, Promise<string>>();
  private readonly attached = new Map<string, Attachment>();
  private readonly reads = new Map<string, Promise<void>>();
  private readonly browsers = new Map<string, BrowserState>();
  private delta: { id: string; text: string; reasoning: string } | null = null;
  private answering: string | null = null;
  private framePending = false;
  private keys = 0;
  private drafts = 0;

  constructor(options: ChatStoreOptions) {
    this.model = options.model;
    this.reconnect = options.reconnect ?? (() => {});
    this.frame = options.frame ?? defaultFrame;
    this.now = options.now ?? Date.now;
    this.conversation = emptyConversation();
    this.state = initialState(this.conversation);
  }

  subscribe = (listener: () => void): (() => void) => {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  };

  getState = (): ChatState => this.state;

  private set(change: Partial<ChatState>): void {
    const next = { ...this.state, ...change };
    if (change.messages !== undefined || change.busy !== undefined)
      next.rows = this.rowCache.build(next.messages, next.busy, this.answering);
    this.state = next;
    for (const listener of [...this.listeners]) listener();
  }

  private key(prefix: string): string {
    this.keys += 1;
    return `${prefix}${this.now().toString(36)}-${this.keys}`;
  }

  // The hub's chat events and the saved list; answers the stop.
  start(): () => void {
    const stops: Unsubscribe[] = [
      onChatEvent("chat:drop", (drop) => {
        if (!isRecord(drop)) return;
        const strings = (v: unknown) => (Array.isArray(v) ? v.filter((p): p is string => typeof p === "string") : []);
        this.addFolders(strings(drop.folders));
        void this.attachPaths(strings(drop.files));
      }),
      onChatEvent("chat:drag", (over) => this.set({ dragging: over === true })),
      onChatEvent("chat:browser", (p) => this.browserEvent(p?.tab, { url: String(p?.url ?? ""), loading: p?.loading === true })),
      onChatEvent("chat:browser-title", (p) => this.browserEvent(p?.tab, { title: String(p?.title ?? "") })),
      onChatEvent("chat:browser-download", (p) => this.browserEvent(p?.tab, { download: String(p?.url ?? "") })),
      onChatEvent("chat:browser-key", (p) => {
        if (p?.tab !== this.state.browser.tab) return;
        if (p.action === "close-tab") void this.closeBrowser();
        if (p.action === "address") this.set({ browserKey: { action: "address", seq: (this.state.browserKey?.seq ?? 0) + 1 } });
      }),
    ];
    void this.refreshList();
    return () => {
      stops.forEach((stop) => stop());
      this.setClient(null);
    };
  }

  // The engine's client while it is ready, else null. The chat's own event
  // subscription feeds the model choice (refusals, usage).
  setClient(client: EngineClient | null): void {
    if (client === this.client) return;
    this.stopEvents?.();
    this.stopEvents = null;
    this.client = client;
    if (client) this.stopEvents = client.events((event) => this.model.onEvent(event));
    // The engine is back: its being gone is news no more.
    const stale = client !== null && this.state.notice === unreachableText;
    this.set(stale ? { ready: true, notice: null } : { ready: client !== null });
  }

  private async refreshList(): Promise<void> {
    try {
      const saved = await chatCommands.list();
      this.set({ saved: Array.isArray(saved) ? saved : [] });
    } catch {
      // the list stays as it was
    }
  }

  private show(conversation: Conversation): void {
    const before = this.state.browser;
    if (before.open) void chatCommands.browserBounds(before.tab, hidden).catch(() => {});
    this.conversation = conversation;
    this.attached.clear();
    this.reads.clear();
    const tab = tabIdOf(conversation.id);
    this.set({
      id: conversation.id,
      title: conversation.title,
      folders: conversation.folders,
      messages: conversation.messages,
      pending: [],
      notice: null,
      draft: null,
      browser: this.browsers.get(tab) ?? closedBrowser(tab),
    });
  }

  private conversationNow(): Conversation {
    return { ...this.conversation, folders: [...this.state.folders], messages: [...this.state.messages] };
  }

  // --- The turn ---

  send = (text: string): void => {
    const content = text.trim();
    const client = this.client;
    if (this.state.busy || !client) return;
    if (content === "" && this.state.pending.length === 0) return;
    const controller = new AbortController();
    this.set({ busy: true, notice: null });
    const done = this.runSend(client, content, controller.signal).finally(() => {
      this.turn = null;
    });
    this.turn = { controller, done };
  };

  private async runSend(client: EngineClient, content: string, signal: AbortSignal): Promise<void> {
    const pending = this.state.pending;
    await Promise.all(pending.map((p) => this.reads.get(p.key)));
    const taken = pending.flatMap((p) => {
      const attachment = this.attached.get(p.key);
      return attachment ? [{ pending: p, attachment }] : [];
    });
    const attachments = taken.map((t) => t.attachment);
    pending.forEach((p) => this.attached.delete(p.key));
    const user: ChatMessage = attachments.length > 0 ? { id: this.key("u"), role: "user", content, attachments } : { id: this.key("u"), role: "user", content };
    const { choice, effort } = this.model.getState();
    this.conversation = { ...this.conversation, model: { choice, effort } };
    // Files added while these were read wait for the next message.
    const sent = new Set(pending.map((p) => p.key));
    this.set({ messages: [...this.state.messages, user], pending: this.state.pending.filter((p) => !sent.has(p.key)) });
    let end: TurnEnd;
    try {
      end = await runTurn({
        client,
        messages: this.state.messages,
        system: systemMessage(await this.platformName(), this.state.folders),
        headers: this.model.headers(),
        model: this.model.resolved().label,
        tools: { folders: this.state.folders, tab: this.state.browser.tab },
        signal,
        newId: () => this.key("m"),
        put: (message) => this.put(message),
        delta: (id, text, reasoning) => this.queueDelta(id, text, reasoning),
        opened: (url) => this.setBrowser({ open: true, url }),
        unreachable: () => this.reconnect(),
      });
    } finally {
      this.delta = null;
      this.answering = null;
      this.set({ busy: false });
    }
    if (end === "unsent") {
      this.takeBack(user, content, taken);
      return;
    }
    await this.save();
  }

  // A message that never reached the engine leaves the conversation and
  // goes back to the composer with its files, to be sent once the engine
  // is back.
  private takeBack(user: ChatMessage, text: string, taken: ReadonlyArray<{ pending: PendingAttachment; attachment: Attachment }>): void {
    const at = indexOfId(this.state.messages, user.id);
    if (at < 0) return;
    taken.forEach((t) => this.attached.set(t.pending.key, t.attachment));
    this.set({
      messages: this.state.messages.slice(0, at),
      pending: [...taken.map((t) => t.pending), ...this.state.pending],
      notice: unreachableText,
      draft: { text, seq: ++this.drafts },
    });
  }

  private platformName(): Promise<string> {
    this.platform ??= chatCommands.envInfo().then(
      (info) => (isRecord(info) && typeof info.platform === "string" ? info.platform : "unknown"),
      () => {
        this.platform = null;
        return "unknown";
      },
    );
    return this.platform;
  }

  // A message of the turn: replaces the one with its id, else comes last.
  private put(message: ChatMessage): void {
    if (this.delta?.id === message.id) this.delta = null;
    if (message.role === "assistant") this.answering = message.tool_calls?.length ? null : message.id;
    const messages = [...this.state.messages];
    const at = indexOfId(messages, message.id);
    if (at >= 0) messages[at] = message;
    else messages.push(message);
    this.set({ messages });
  }

  private queueDelta(id: string, text: string, reasoning: string): void {
    this.delta = { id, text, reasoning };
    if (this.framePending) return;
    this.framePending = true;
    this.frame(() => {
      this.framePending = false;
      const delta = this.delta;
      this.delta = null;
      if (!delta) return;
      const m = this.state.messages[indexOfId(this.state.messages, delta.id)];
      if (m?.role !== "assistant") return;
      const parts = answerParts(delta.text, delta.reasoning);
      if (m.content !== parts.content || (m.reasoning ?? "") !== (parts.reasoning ?? "")) this.put({ ...m, ...parts });
    });
  }

  stop = (): void => {
    this.turn?.controller.abort();
  };

  private async settle(): Promise<void> {
    const turn = this.turn;
    if (!turn) return;
    turn.controller.abort();
    await turn.done;
  }

  // Saved whole once a turn ended; a refusal shows as given and the
  // conversation stays as it is on screen.
  private async save(): Promise<void> {
    const record = sealed(this.conversationNow(), this.now());
    this.conversation = record;
    this.set({ title: record.title });
    try {
      await chatCommands.save(record.id, record);
    } catch (failure) {
      this.set({ notice: failureMessage(failure) });
    }
    await this.refreshList();
  }

  // --- Conversations ---

  newChat = (): void => {
    void this.settle().then(() => this.show(emptyConversation()));
  };

  load = async (id: string): Promise<void> => {
    await this.settle();
    let value: unknown;
    try {
      value = await chatCommands.load(id);
    } catch (failure) {
      this.set({ notice: failureMessage(failure) });
      return;
    }
    const conversation = readConversation(value, id);
    if (!conversation) {
      await this.refreshList();
      return;
    }
    this.show(conversation);
    restoreModel(this.model, conversation);
  };

  remove = async (id: string): Promise<void> => {
    if (id === this.state.id) await this.settle();
    try {
      await chatCommands.remove(id);
    } catch (failure) {
      this.set({ notice: failureMessage(failure) });
      return;
    }
    const tab = tabIdOf(id);
    if (this.browsers.get(tab)?.open) await chatCommands.browserClose(tab).catch(() => {});
    this.browsers.delete(tab);
    this.workspaces.delete(id);
    if (id === this.state.id) this.show(emptyConversation());
    await this.refreshList();
  };

  // --- Attachments and folders ---

  private workspace(id: string): Promise<string> {
    let path = this.workspaces.get(id);
    if (!path) {
      path = chatCommands.workspace(id);
      path.catch(() => this.workspaces.delete(id));
      this.workspaces.set(id, path);
    }
    return path;
  }

  private updatePending(key: string, change: Partial<PendingAttachment> | null): void {
    const pending = this.state.pending;
    if (!pending.some((p) => p.key === key)) return;
    this.set({ pending: change ? pending.map((p) => (p.key === key ? { ...p, ...change } : p)) : pending.filter((p) => p.key !== key) });
  }

  private async importOne(key: string, path: string): Promise<void> {
    const id = this.state.id;
    try {
      const root = await this.workspace(id);
      const name = await chatCommands.import(id, path);
      this.updatePending(key, { name });
      const attachment = await readAttachment(root, name);
      if (!this.state.pending.some((p) => p.key === key)) return;
      this.attached.set(key, attachment);
      this.updatePending(key, { state: attachment.text === undefined ? "name" : "text" });
    } catch (failure) {
      this.updatePending(key, null);
      this.set({ notice: failureMessage(failure) });
    }
  }

  attachPaths = async (paths: readonly string[]): Promise<void> => {
    const added = paths.map((path) => ({ key: this.key("a"), name: baseName(path), state: "reading" as const, path }));
    if (added.length === 0) return;
    this.set({ pending: [...this.state.pending, ...added.map(({ key, name, state }) => ({ key, name, state }))] });
    const reads = added.map(({ key, path }) => {
      const read = this.importOne(key, path);
      this.reads.set(key, read);
      return read;
    });
    await Promise.all(reads);
  };

  attachFiles = async (): Promise<void> => {
    let paths: string[];
    try {
      paths = await chatCommands.pickFiles();
    } catch (failure) {
      this.set({ notice: failureMessage(failure) });
      return;
    }
    await this.attachPaths(Array.isArray(paths) ? paths : []);
  };

  unattach = (key: string): void => {
    this.attached.delete(key);
    this.updatePending(key, null);
  };

  private addFolders(folders: readonly string[]): void {
    const fresh = folders.filter((f, i) => f !== "" && !this.state.folders.includes(f) && folders.indexOf(f) === i);
    if (fresh.length > 0) this.set({ folders: [...this.state.folders, ...fresh] });
  }

  addFolder = async (): Promise<void> => {
    try {
      const folder = await chatCommands.pickFolder();
      if (typeof folder === "string") this.addFolders([folder]);
    } catch (failure) {
      this.set({ notice: failureMessage(failure) });
    }
  };

  desk = (folder: string) => chatCommands.desk(folder);
  peek = (folder: string, path: string) => chatCommands.peek(folder, path);

  openFile = async (folder: string, path: string, reveal: boolean): Promise<void> => {
    try {
      await chatCommands.open(folder, path, reveal);
    } catch (failure) {
      this.set({ notice: failureMessage(failure) });
    }
  };

  // --- The browser tab ---

  private setBrowser(change: Partial<BrowserState>, tab: string = this.state.browser.tab): void {
    const next = { ...(this.browsers.get(tab) ?? closedBrowser(tab)), ...change };
    this.browsers.set(tab, next);
    if (tab === this.state.browser.tab) this.set({ browser: next });
  }

  private browserEvent(tab: unknown, change: Partial<BrowserState>): void {
    if (typeof tab === "string" && this.browsers.has(tab)) this.setBrowser(change, tab);
  }

  openPage = async (url: string): Promise<void> => {
    const tab = this.state.browser.tab;
    try {
      const opened = await chatCommands.browserOpen(tab, url);
      this.setBrowser({ open: true, url: typeof opened === "string" ? opened : url }, tab);
    } catch (failure) {
      this.set({ notice: failureMessage(failure) });
    }
  };

  browserNav = async (action: "back" | "forward" | "reload" | "stop"): Promise<void> => {
    try {
      await chatCommands.browserNav(this.state.browser.tab, action);
    } catch (failure) {
      this.set({ notice: failureMessage(failure) });
    }
  };

  closeBrowser = async (): Promise<void> => {
    const tab = this.state.browser.tab;
    try {
      await chatCommands.browserClose(tab);
    } catch (failure) {
      this.set({ notice: failureMessage(failure) });
      return;
    }
    this.setBrowser(closedBrowser(tab), tab);
  };

  placeBrowser = (bounds: BrowserBounds): void => {
    const { tab, open } = this.state.browser;
    if (open) void chatCommands.browserBounds(tab, bounds).catch(() => {});
  };

  dismissNotice = (): void => {
    this.set({ notice: null });
  };
}
