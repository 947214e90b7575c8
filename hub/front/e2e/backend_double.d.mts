export interface BackendRequest {
  method: string;
  path: string;
  headers: Record<string, string | string[] | undefined>;
  body: string;
}
export interface BackendDouble {
  url: string;
  received: BackendRequest[];
  replies: Array<{ status: number; body: unknown }>;
  stop(): Promise<void>;
}
export function startBackendDouble(): Promise<BackendDouble>;
