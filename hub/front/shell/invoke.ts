// The page's way into the hub: a call through the bridge the hub injects,
// or a refusal outside the hub. A fuller bridge module replaces this.
interface HubBridge {
  invoke(cmd: string, args?: Record<string, unknown>): Promise<unknown>;
}

declare global {
  interface Window {
    __TESSIVAR_HUB__?: HubBridge;
  }
}

export const outsideHubText = "Open Tessivar Hub from its window.";

export function invoke<T = unknown>(cmd: string, args: Record<string, unknown> = {}): Promise<T> {
  const hub = window.__TESSIVAR_HUB__;
  if (!hub) return Promise.reject(outsideHubText);
  try {
    return hub.invoke(cmd, args) as Promise<T>;
  } catch (error) {
    return Promise.reject(error);
  }
}
