// What the chat's views get from its store: the state they draw and the
// actions they call. The store (chat_store.ts) owns the conversation, its
// saving, the agent turn, attachments, folders and the browser tab; views
// read `useChat()` and never call the hub or the engine themselves.
import type { ChatSummary, DeskEntry } from "@/lib/hub_records";
import type { ChatMessage } from "./record";

export type { ChatMessage } from "./record";
export type { ChatSummary, DeskEntry } from "@/lib/hub_records";

// One drawn line of the conversation. Rows of unchanged messages keep their
// identity from one state to the next, so memoized rows skip re-rendering:
// a token re-renders only the answering row.
export type ChatRow =
  | {
      kind: "user";
      key: string;
      text: string;
      // names of the attached files, as stored in the chat's files folder
      attachments: readonly string[];
      // those of them that went with their name alone (no text read)
      nameOnly?: readonly string[];
    }
  | {
      kind: "answer";
      key: string;
      // the answer without its reasoning
      text: string;
      // the model's reasoning, drawn folded as plain text; "" when none
      reasoning: string;
      // the model that answered, as the picker named it then
      model: string;
      // true while this answer streams
      streaming: boolean;
      // shown under the answer: an engine refusal's message or why the
      // stream broke; null when none (refusals of `refusalCodes` show only
      // through UsageNotice)
      error: string | null;
      // the person pressed Stop while it came: its foot says "Stopped"
      stopped?: boolean;
    }
  | {
      kind: "tool";
      key: string;
      // one line: "Read notes.txt", "Failed: <message>"
      label: string;
      failed: boolean;
      // true while the call runs
      running: boolean;
    }
  | {
      kind: "note";
      key: string;
      // "Stopped after 20 steps."
      text: string;
    };

// A file on its way into the next message.
export interface PendingAttachment {
  key: string;
  // the name under which the hub stored it in the chat's files folder
  // (the dropped file's own name while it is being imported)
  name: string;
  // "reading" while it is imported and read; "text" when its text goes
  // with the message; "name" when only its name does (binary, too large,
  // a PDF the reader could not read): its chip says so
  state: "reading" | "text" | "name";
}

export interface BrowserState {
  // the tab id of this conversation's browser (one tab per conversation)
  tab: string;
  // true once a page was opened and until the tab is closed
  open: boolean;
  url: string;
  title: string;
  loading: boolean;
  // the address of the last download the page asked for ("" when none);
  // downloads are refused, the view shows one line
  download: string;
}

export interface ChatState {
  // the conversation on screen; a new one has no messages and is not saved
  // until its first turn ends
  id: string;
  title: string;
  folders: readonly string[];
  messages: readonly ChatMessage[];
  rows: readonly ChatRow[];
  // true while a turn runs: Stop instead of Send
  busy: boolean;
  // true while the engine is ready: the composer is off otherwise
  ready: boolean;
  // saved chats from chat_list, newest first (refreshed at start and after
  // each save or delete)
  saved: readonly ChatSummary[];
  pending: readonly PendingAttachment[];
  // true while files are dragged over the window (chat:drag)
  dragging: boolean;
  // the last refusal of an action (chat_save, chat_import, a picker,
  // chat_load, chat_delete), shown as given; null when none. Nothing of
  // the conversation is lost with it.
  notice: string | null;
  // a message that never reached the engine, back for the composer (`seq`
  // grows each time one comes back)
  draft: { text: string; seq: number } | null;
  browser: BrowserState;
  // what `chat:browser-key` asked for last ("close-tab" and "address" act;
  // the view focuses its address line when `seq` moves)
  browserKey: { action: string; seq: number } | null;
}

export interface BrowserBounds {
  x: number;
  y: number;
  width: number;
  height: number;
  visible: boolean;
}

export interface ChatActions {
  // Sends the text (trimmed; blank text with no attachment does nothing)
  // with the pending attachments and runs the agent turn; ignored while busy
  // or while the engine is not ready. A message whose request never reached
  // the engine comes back as `draft` with its files pending again, the
  // notice says the engine is not reachable, and the connection reconnects.
  send(text: string): void;
  // Ends the running turn: the stream is aborted; a tool call in flight
  // finishes and its result is kept but not sent.
  stop(): void;
  // A new, empty conversation (the current one stays saved).
  newChat(): void;
  // Opens a saved chat: chat_load, then the model choice it was made with.
  load(id: string): Promise<void>;
  // Deletes a saved chat (and its files); deleting the open one starts a new one.
  remove(id: string): Promise<void>;
  // The file dialog, then each file into the chat's files folder.
  attachFiles(): Promise<void>;
  // Dropped or picked files by path (chat:drop is handled by the store itself).
  attachPaths(paths: readonly string[]): Promise<void>;
  unattach(key: string): void;
  // The folder dialog; the folder joins this conversation's folders.
  addFolder(): Promise<void>;
  // A folder chip's list and its actions.
  desk(folder: string): Promise<DeskEntry[]>;
  peek(folder: string, path: string): Promise<string>;
  openFile(folder: string, path: string, reveal: boolean): Promise<void>;
  // The browser tab: open an address (the address line), history steps,
  // close, and its place (call on resize; visible false off the chat).
  openPage(url: string): Promise<void>;
  browserNav(action: "back" | "forward" | "reload" | "stop"): Promise<void>;
  closeBrowser(): Promise<void>;
  placeBrowser(bounds: BrowserBounds): void;
  dismissNotice(): void;
}

// The store as views see it: `getState` for a useSyncExternalStore
// subscription (`useChat()` does that), plus the actions.
export interface ChatStoreApi extends ChatActions {
  subscribe(listener: () => void): () => void;
  getState(): ChatState;
}
