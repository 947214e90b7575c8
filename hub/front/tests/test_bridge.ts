// A test bridge like the hub's: commands answer from `answers` (a function,
// a value, or {reject}), listeners get emit()'s payloads.
import type { HubBridge, HubEventRecord } from "@/lib/hub_records";

export interface Call {
  cmd: string;
  args: Record<string, unknown>;
}

export function installBridge(answers: Record<string, unknown> = {}) {
  const calls: Call[] = [];
  const listeners = new Map<number, { event: string; handler: (r: HubEventRecord) => void }>();
  let next = 1;
  const bridge: HubBridge = {
    invoke(cmd, args = {}) {
      calls.push({ cmd, args });
      const answer = answers[cmd];
      if (typeof answer === "function") return Promise.resolve().then(() => answer(args));
      if (answer && typeof answer === "object" && "reject" in answer) return Promise.reject((answer as { reject: unknown }).reject);
      return Promise.resolve(answer ?? null);
    },
    listen(event, handler) {
      listeners.set(next, { event, handler });
      return next++;
    },
    unlisten(id) {
      listeners.delete(id as number);
    },
  };
  window.__TESSIVAR_HUB__ = bridge;
  const emit = (event: string, payload: unknown) => {
    for (const l of [...listeners.values()]) if (l.event === event) l.handler({ event, payload });
  };
  return { calls, listeners, emit };
}
