// The consent requests that one dialog mirrors: the engine's pending list,
// read when the connection is ready and whenever the area's counter moves,
// a 1 s clock while the list holds any, the first live request, and the
// decision (the request leaves the local list at once, so the next one
// shows; a refusal's text stays until the next decision).
import { useCallback, useEffect, useState } from "react";
import type { EngineClient } from "@/lib/engine_client";
import { useEngine } from "@/lib/engine_state";
import { failureMessage } from "@/lib/errors";
import { type Clock, systemClock } from "@/ui/clock";
import { liveRequest, type PendingRequest } from "./gateway";

// One per dialog, kept for the page's life.
export interface ConsentSource {
  read(client: EngineClient): Promise<PendingRequest[]>;
  decide(client: EngineClient, requestId: string, allow: boolean): Promise<unknown>;
}

export interface Consent {
  request: PendingRequest | null;
  now: number;
  error: string | null;
  decide(allow: boolean): void;
}

export function useConsent(source: ConsentSource, counter: number, clock: Clock = systemClock): Consent {
  const { phase, client } = useEngine();
  const [pending, setPending] = useState<PendingRequest[]>([]);
  const [now, setNow] = useState(() => clock.now());
  const [error, setError] = useState<string | null>(null);
  const { read, decide } = source;

  const reload = useCallback(() => {
    if (phase !== "ready" || !client) return;
    read(client).then(
      (list) => {
        setNow(clock.now());
        setPending(list);
      },
      // the next change or tick reads again; the dialog keeps what it shows
      () => {},
    );
  }, [phase, client, read, clock]);

  useEffect(reload, [reload, counter]);

  const ticking = pending.length > 0;
  useEffect(() => {
    if (!ticking) return;
    return clock.every(1000, () => setNow(clock.now()));
  }, [ticking, clock]);

  const request = liveRequest(pending, now);
  const choose = (allow: boolean) => {
    if (!request || !client) return;
    setError(null);
    setPending((list) => list.filter((entry) => entry.requestId !== request.requestId));
    decide(client, request.requestId, allow)
      .catch((failure: unknown) => setError(failureMessage(failure)))
      .finally(reload);
  };
  return { request, now, error, decide: choose };
}
