// EngineProvider: the page's one engine connection, mounted once at the
// root around every screen; useEngine reads it. Screens take `client` from
// here and reload their data when the counter of their area moves.
import { createContext, type ReactNode, useContext, useEffect, useMemo, useState, useSyncExternalStore } from "react";
import type { Clock } from "@/ui/clock";
import { EngineConnector, type EngineState } from "./connection";
import type { EngineClient, EngineConnection } from "@/lib/engine_client";

export type EngineValue = EngineState &
  Pick<
    EngineConnector,
    "refreshStatus" | "reconnect" | "stopEngine" | "startEngine" | "setAccount" | "setLlm" | "setLibrarySync" | "trackHandoff"
  >;

const EngineContext = createContext<EngineValue | null>(null);

export function EngineProvider({
  children,
  clock,
  makeClient,
}: {
  children?: ReactNode;
  clock?: Clock;
  makeClient?: (connection: EngineConnection) => EngineClient;
}) {
  const [connector] = useState(() => new EngineConnector({ clock, makeClient }));
  // Hydrating the pre-rendered first screen asks for a server snapshot too: the same state.
  const state = useSyncExternalStore(connector.subscribe, connector.snapshot, connector.snapshot);
  useEffect(() => connector.start(), [connector]);
  // Rebuilt only when a field changed: the connector replaces its state only then.
  const value = useMemo<EngineValue>(
    () => ({
      ...state,
      refreshStatus: connector.refreshStatus,
      reconnect: connector.reconnect,
      stopEngine: connector.stopEngine,
      startEngine: connector.startEngine,
      setAccount: connector.setAccount,
      setLlm: connector.setLlm,
      setLibrarySync: connector.setLibrarySync,
      trackHandoff: connector.trackHandoff,
    }),
    [state, connector],
  );
  return <EngineContext.Provider value={value}>{children}</EngineContext.Provider>;
}

export function useEngine(): EngineValue {
  const value = useContext(EngineContext);
  if (!value) throw new Error("useEngine outside EngineProvider");
  return value;
}
