// The chat's store for the page's life, and the hooks its views read it
// with. The store is made at the first render but reaches no storage,
// bridge or engine until its provider's effect starts it.
import { createContext, type ReactNode, useContext, useSyncExternalStore } from "react";
import type { ChatActions, ChatState, ChatStoreApi } from "./chat_api";

const ChatContext = createContext<ChatStoreApi | null>(null);

export function ChatStoreProvider({ store, children }: { store: ChatStoreApi; children?: ReactNode }) {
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
