// Product events of the page, handed to the engine, which alone decides on
// consent. Events before the first connection wait in a short queue; a
// send never fails and never blocks its caller.
import { appVersion } from "./bridge";
import type { EngineClient } from "./engine_client";

export const familyAppIds = ["hub", "quodex", "pallex", "nimbrel", "tinduro", "darovo", "shellet", "shellet-plus", "tavory"] as const;
export type FamilyAppId = (typeof familyAppIds)[number];

export function familyAppId(id: unknown): FamilyAppId | null {
  return familyAppIds.find((known) => known === id) ?? null;
}

export interface TrackedEvent {
  event: string;
  props: Record<string, string | number | boolean>;
}

const queueLimit = 20;
const waiting: TrackedEvent[] = [];
let current: EngineClient | null = null;
let version: Promise<string | undefined> | null = null;

// Once per page.
function hubVersion(): Promise<string | undefined> {
  version ??= appVersion().then(
    (text) => (typeof text === "string" ? text : undefined),
    () => undefined,
  );
  return version;
}

export async function sendTrackedEvent(client: EngineClient, event: TrackedEvent): Promise<void> {
  await client.analytics.track(event, await hubVersion());
}

export function trackEvent(event: TrackedEvent): void {
  if (current) {
    // fire and forget: usage events never reach the person
    void sendTrackedEvent(current, event).catch(() => {});
    return;
  }
  if (waiting.length < queueLimit) waiting.push(event);
}

// The engine connection calls this at each ready connection: the client
// stays current (also after the engine stops) until the next one.
export function setAnalyticsClient(client: EngineClient): void {
  current = client;
  // fire and forget, as trackEvent
  for (const event of waiting.splice(0)) void sendTrackedEvent(client, event).catch(() => {});
}
