// The hub chat's model choice, one store for the page's life: the chat
// reads it, and other screens set it before they show the chat.
import { createContext, type ReactNode, useContext, useEffect, useRef, useState } from "react";
import { useEngine } from "@/lib/engine_state";
import { ModelChoiceStore } from "@/lib/model_choice";
import { storageKeys } from "@/ui/storage";

const HubChatModel = createContext<ModelChoiceStore | null>(null);

export function HubChatModelProvider({ children }: { children?: ReactNode }) {
  const engine = useEngine();
  const client = useRef(engine.client);
  client.current = engine.client;
  const [store] = useState(() => new ModelChoiceStore(() => client.current, "hub", { key: storageKeys.hubChat, appName: "Hub" }));
  useEffect(() => {
    if (engine.phase === "ready") void store.load();
  }, [engine.phase, engine.llm, store]);
  return <HubChatModel.Provider value={store}>{children}</HubChatModel.Provider>;
}

export function useHubChatModel(): ModelChoiceStore {
  const store = useContext(HubChatModel);
  if (!store) throw new Error("useHubChatModel outside HubChatModelProvider");
  return store;
}
