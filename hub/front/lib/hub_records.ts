// The records the hub's bridge carries: the bridge itself as the hub puts
// it into the page, its events, and the answers of its commands.
export interface HubEventRecord {
  event: string;
  payload: unknown;
}

export interface HubBridge {
  invoke(cmd: string, args?: Record<string, unknown>): Promise<unknown>;
  // Inside the hub both are there; the inside test asks for invoke alone.
  listen?(event: string, handler: (record: HubEventRecord) => void): unknown;
  unlisten?(id: unknown): void;
}

declare global {
  interface Window {
    __TESSIVAR_HUB__?: HubBridge;
  }
}

export interface AppRow {
  id: string;
  installed: boolean;
  running: boolean;
  devCopy: boolean;
  version: string | null;
}

export interface ReleaseInfo {
  version: string;
  notes: string;
  pubDate?: string;
  url?: string;
  signature?: string;
}

export interface InstallProgress {
  id: string;
  stage: "downloading" | "verifying" | "installing" | "done" | "error";
  version?: string;
  received?: number;
  total?: number | null;
  message?: string;
}

export interface NotificationSwitches {
  system: boolean;
  appsOff: string[];
}

export interface UpdateRecord {
  version: string;
  body?: string;
  rid: unknown;
}

// The chat screen's records.

// One saved chat as chat_list gives it: each member as the saved
// conversation holds it (null where it has none).
export interface ChatSummary {
  id: unknown;
  title: unknown;
  updatedAt: unknown;
}

// One entry of a granted folder, newest first.
export interface DeskEntry {
  kind: "dir" | "file";
  modified: number;
  name: string;
  size: number;
}

// The history steps of a browser tab.
export type BrowserAction = "back" | "forward" | "reload" | "stop";

// The payloads of the hub's six chat events, as the hub sends them.
export interface ChatEventPayloads {
  "chat:drop": { files?: string[]; folders?: string[]; unresolved?: number[] };
  "chat:drag": boolean;
  "chat:browser": { loading: boolean; tab: string; url: string };
  "chat:browser-title": { tab: string; title: string };
  "chat:browser-download": { tab: string; url: string };
  "chat:browser-key": { action: string; tab: string };
}
