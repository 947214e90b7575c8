// EngineProvider: the page's one engine connection, mounted once at the
// root around every screen; useEngine (lib/engine_state.ts) reads it.
import { type ReactNode, useEffect, useMemo, useState, useSyncExternalStore } from "react";
import type { EngineClient, EngineConnection } from "@/lib/engine_client";
import { EngineContext, type EngineValue } from "@/lib/engine_state";
import type { Clock } from "@/ui/clock";
import { EngineConnector } from "./connection";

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
