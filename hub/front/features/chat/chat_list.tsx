// "New chat" and the saved chats, newest first, under the sidebar's list.
import { MessageSquarePlus, Trash2 } from "lucide-react";
import { Icon } from "@/ui/icon";
import { useChatActions, useChatSelector } from "./use_chat";

export const untitledChat = "New chat";

export function ChatList({ onOpen }: { onOpen: () => void }) {
  // (the list and the open chat's id only: a streamed piece leaves it as it is)
  const saved = useChatSelector((state) => state.saved);
  const open = useChatSelector((state) => state.id);
  const store = useChatActions();
  return (
    <nav className="chat-list" aria-label="Chats">
      <button
        type="button"
        className="hub-nav-entry chat-new"
        onClick={() => {
          store.newChat();
          onOpen();
        }}
      >
        <Icon icon={MessageSquarePlus} size={16} />
        <span className="hub-nav-label">New chat</span>
      </button>
      <ul className="chat-saved">
        {saved.map((chat) => {
          const id = typeof chat.id === "string" ? chat.id : "";
          const title = typeof chat.title === "string" && chat.title !== "" ? chat.title : untitledChat;
          if (id === "") return null;
          return (
            <li key={id} className={`chat-saved-item${id === open ? " active" : ""}`}>
              <button
                type="button"
                className="chat-saved-open"
                title={title}
                aria-current={id === open ? "true" : undefined}
                onClick={() => {
                  void store.load(id);
                  onOpen();
                }}
              >
                {title}
              </button>
              <button type="button" className="chat-saved-delete" title={`Delete ${title}`} aria-label={`Delete ${title}`} onClick={() => void store.remove(id)}>
                <Icon icon={Trash2} size={13} />
              </button>
            </li>
          );
        })}
      </ul>
    </nav>
  );
}
