// The chat's store for the page's life, and the hooks its views read it
// with. The store is made at the first render but reaches no storage,
// bridge or engine until its provider's effect starts it.
import { createContext, type ReactNode, useContext, useEffect, useRef, useState, useSyncExternalStore } from "react";
import type { EngineClient } from "@/lib/engine_client";
import type { ChatActions, ChatState, ChatStoreApi } from "./chat_api";
import { type ChatModel, ChatStore } from "./chat_store";

const ChatContext = createContext<ChatStoreApi | null>(null);

// A store given as it is (tests, a bench); views read it with the hooks below.
export function ChatStoreProvider({ store, children }: { store: ChatStoreApi; children?: ReactNode }) {
  return <ChatContext.Provider value={store}>{children}</ChatContext.Provider>;
}

// The page's chat store, made once and kept while the provider lives (a
// conversation survives a visit to another screen). `client` is the
// engine's while it is ready, else null; `model` the hub chat's model choice.
// `reconnect` starts the connection's next attempt (a chat request found
// the engine gone).
export function ChatProvider({
  client,
  model,
  reconnect,
  children,
}: {
  client: EngineClient | null;
  model: ChatModel;
  reconnect?: () => void;
  children?: ReactNode;
}) {
  const again = useRef(reconnect);
  again.current = reconnect;
  const [store] = useState(() => new ChatStore({ model, reconnect: () => again.current?.() }));
  useEffect(() => store.start(), [store]);
  useEffect(() => store.setClient(client), [store, client]);
  return <ChatContext.Provider value={store}>{children}</ChatContext.Provider>;
}

function useStore(): ChatStoreApi {
  const store = useContext(ChatContext);
  if (!store) throw new Error("useChat outside ChatProvider");
  return store;
}

// The whole state; re-renders on every change (a token included).
export function useChat(): ChatState {
  const store = useStore();
  return useSyncExternalStore(store.subscribe, store.getState, store.getState);
}

// One part of the state; re-renders only when that part changes
// (compared by identity).
export function useChatSelector<T>(select: (state: ChatState) => T): T {
  const store = useStore();
  const read = () => select(store.getState());
  return useSyncExternalStore(store.subscribe, read, read);
}

// The actions; the same object for the store's life.
export function useChatActions(): ChatActions {
  return useStore();
}
