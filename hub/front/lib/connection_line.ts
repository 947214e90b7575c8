// The connection's line: what a screen says in place of its content, or
// beside its turned-off controls, while the engine connection is not ready.
// The chat's composer and the sidebar's engine status say the same words.
import type { Phase } from "./engine_state";

// Null when the connection is ready.
export function connectionLine(phase: Phase | string): string | null {
  switch (phase) {
    case "ready":
      return null;
    case "connecting":
      return "Waking the Engine";
    case "asleep":
      return "Engine asleep";
    case "stopped":
      return "Engine stopped";
    default:
      return "Engine unreachable";
  }
}
