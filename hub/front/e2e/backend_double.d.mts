export interface BackendRequest {
  method: string;
  path: string;
  headers: Record<string, string | string[] | undefined>;
  body: string;
}
export interface BackendReply {
  status: number;
  body: unknown;
  delayMs?: number;
}
export interface BackendDouble {
  url: string;
  received: BackendRequest[];
  replies: BackendReply[];
  stop(): Promise<void>;
}
export function startBackendDouble(options?: {
  answer?: (request: BackendRequest) => BackendReply | undefined;
}): Promise<BackendDouble>;
