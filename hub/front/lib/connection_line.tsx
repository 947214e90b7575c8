// The connection's own line, for every screen that reads from the engine:
// shown in place of the screen's data (its loading text, its figures, what
// it read before) while the connection is not ready, so no screen waits in
// silence. Stopped by the person: the All apps sentence with Start; waking:
// the sidebar's word; failed or unreachable: the connection's failure text.
// Beside it the time limit of a change sent to the engine: the client never
// times out, so a frozen engine would leave a switch flipped for good.
import { type ReactNode, useState } from "react";
import { Button } from "@/ui/button";
import { type Clock, systemClock } from "@/ui/clock";
import { type Phase, useEngine } from "./engine_state";
import { EngineError, failureMessage } from "./errors";
import "./connection_line.css";

export const connectionTexts = {
  stopped: "The Engine is stopped",
  stoppedHint: "Start it in Settings > Engine when you need your models.",
  failed: "The Engine is not answering",
  // Also the sentence for a request that got no reply at all.
  failedHint: "Tessivar can't reach the Engine. Check Settings > Engine, then try again.",
  waking: "Waking the Engine",
  asleep: "Engine asleep",
} as const;

// What a change that got no answer in time says.
export const noAnswerText = "The Engine did not answer in time.";

// A person waits this long for a switch to take; an engine that answers at
// all answers a change in well under a second.
export const changeLimitMs = 5_000;

export interface ConnectionSentence {
  title: string;
  hint: string | null;
  // Offers Start: the person stopped the engine.
  start: boolean;
  failed: boolean;
}

// The line for `phase`, or null when the connection is ready.
export function connectionSentence(phase: Phase, error: string | null): ConnectionSentence | null {
  switch (phase) {
    case "ready":
      return null;
    case "stopped":
      return { title: connectionTexts.stopped, hint: connectionTexts.stoppedHint, start: true, failed: false };
    case "error":
      return { title: connectionTexts.failed, hint: error ?? connectionTexts.failedHint, start: false, failed: true };
    case "asleep":
      return { title: connectionTexts.asleep, hint: null, start: false, failed: false };
    default:
      return { title: connectionTexts.waking, hint: null, start: false, failed: false };
  }
}

// `change` as it settles, or a failure with noAnswerText once `ms` pass
// without an answer; the caller then puts its control back. The request is
// not cancelled (the client takes no signal for it): should the engine wake
// and apply it, its change event brings the screen up to date.
export function answerWithin<T>(change: Promise<T>, clock: Clock = systemClock, ms: number = changeLimitMs): Promise<T> {
  return new Promise<T>((resolve, reject) => {
    const cancel = clock.after(ms, () => reject(new EngineError(0, "no_answer", noAnswerText)));
    change.then(
      (value) => {
        cancel();
        resolve(value);
      },
      (failure: unknown) => {
        cancel();
        reject(failure);
      },
    );
  });
}

export interface ConnectionLineProps {
  // Drawn in place of the line when the connection is ready.
  children?: ReactNode;
}

// The line while the connection is not ready, else `children`.
export function ConnectionLine({ children }: ConnectionLineProps): ReactNode {
  const { phase, error, startEngine } = useEngine();
  const [starting, setStarting] = useState(false);
  const [failure, setFailure] = useState<string | null>(null);
  const line = connectionSentence(phase, error);
  if (!line) return <>{children}</>;
  const start = async () => {
    setStarting(true);
    setFailure(null);
    try {
      await startEngine();
    } catch (reason) {
      setFailure(failureMessage(reason));
    } finally {
      setStarting(false);
    }
  };
  return (
    <div className="connection-line" role="status" data-phase={phase}>
      <span className={`connection-line-dot${line.failed ? " failed" : ""}`} aria-hidden="true" />
      <div className="connection-line-text">
        <p className="connection-line-title">{line.title}</p>
        {line.hint && <p className={`connection-line-hint${line.failed ? " failed" : ""}`}>{line.hint}</p>}
        {failure && <p className="connection-line-hint failed">{failure}</p>}
      </div>
      {line.start && (
        <Button size="sm" disabled={starting} onClick={() => void start()}>
          {starting ? "Starting" : "Start"}
        </Button>
      )}
    </div>
  );
}
