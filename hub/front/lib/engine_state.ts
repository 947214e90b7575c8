// The engine's shared state as every screen reads it: the record the
// engine connection keeps (phase, client, the latest status, GPU, account
// and progress records, one change counter per area), the connection's
// actions beside it, and useEngine. The connection itself and its provider
// (features/engine) fill it; screens take `client` from here and reload
// their data when the counter of their area moves.
import { createContext, useContext } from "react";
import type { EngineClient, Reply } from "./engine_client";

export type Phase = "connecting" | "ready" | "stopped" | "error" | "asleep";

export const counterNames = [
  "modelsVersion",
  "mcpVersion",
  "packsVersion",
  "teamsVersion",
  "gatewayVersion",
  "phoneVersion",
  "usageVersion",
  "memoryVersion",
  "catalogVersion",
  "sessionsVersion",
  "libraryVersion",
] as const;
export type CounterName = (typeof counterNames)[number];

export interface GatewayActivity {
  clientId: unknown;
  name: unknown;
  at: number;
}

export type EngineState = {
  phase: Phase;
  error: string | null;
  client: EngineClient | null;
  status: Reply | null;
  gpu: Reply | null;
  pulls: Record<string, Reply>;
  install: Reply | null;
  account: Reply | null;
  llm: Reply | null;
  darovo: Reply | null;
  handoffs: Record<string, Reply>;
  librarySync: Reply | null;
  packProgress: Record<string, Reply>;
  storageMove: Reply | null;
  gatewayActivity: GatewayActivity | null;
} & Record<CounterName, number>;

export const initialEngineState: EngineState = {
  phase: "connecting",
  error: null,
  client: null,
  status: null,
  gpu: null,
  pulls: {},
  install: null,
  account: null,
  llm: null,
  darovo: null,
  handoffs: {},
  librarySync: null,
  packProgress: {},
  storageMove: null,
  gatewayActivity: null,
  ...(Object.fromEntries(counterNames.map((name) => [name, 0])) as Record<CounterName, number>),
};

// What a screen may ask of the connection beside reading its state.
export interface EngineActions {
  refreshStatus(): Promise<void>;
  reconnect(): void;
  stopEngine(): Promise<void>;
  startEngine(): Promise<void>;
  setAccount(account: Reply | null): void;
  setLlm(llm: Reply | null): void;
  setLibrarySync(librarySync: Reply | null): void;
  trackHandoff(handoff: Reply): void;
}

export type EngineValue = EngineState & EngineActions;

// Provided once at the page's root by EngineProvider.
export const EngineContext = createContext<EngineValue | null>(null);

export function useEngine(): EngineValue {
  const value = useContext(EngineContext);
  if (!value) throw new Error("useEngine outside EngineProvider");
  return value;
}
