// A ready engine connection for screens under test: the shared state with
// `patch` over it and actions that do nothing, and the provider around a tree.
import type { ReactNode } from "react";
import { vi } from "vitest";
import { EngineContext, type EngineValue, initialEngineState } from "@/lib/engine_state";

export function engineValue(patch: Partial<EngineValue> = {}): EngineValue {
  const noop = async () => {};
  return {
    ...initialEngineState,
    phase: "ready",
    refreshStatus: noop,
    reconnect: () => {},
    stopEngine: noop,
    startEngine: noop,
    setAccount: vi.fn(),
    setLlm: () => {},
    setLibrarySync: () => {},
    trackHandoff: () => {},
    ...patch,
  };
}

export const withEngine = (value: EngineValue, children: ReactNode) => (
  <EngineContext.Provider value={value}>{children}</EngineContext.Provider>
);
