// The window's frame that the main window fills: the sidebar with the
// brand, the search button, the screens' list and the footer; the title bar;
// the content area, which shows the chat while the screen gives none; and
// the search palette over the places (Ctrl+K or the sidebar's button).
import { Search } from "lucide-react";
import { type ReactNode, useEffect, useRef, useState } from "react";
import { ChatList } from "@/features/chat/chat_list";
import { ChatScreen } from "@/features/chat/chat_screen";
import { useChatActions } from "@/features/chat/use_chat";
import { Icon } from "@/ui/icon";
import { useHubChatModel } from "./hub_chat";
import { formatShortcut } from "@/ui/shortcut";
import { Palette } from "./palette";
import type { Place } from "./places";
import { TitleBar } from "./title_bar";

export interface ChatFrameProps {
  // the screen's content; null shows the chat
  content: ReactNode | null;
  title: string | null;
  nav: ReactNode;
  footer: ReactNode;
  barRight?: ReactNode;
  // back to the chat (the shell's own way back)
  onChat: () => void;
  // a new conversation starts each time it grows
  newChat: number;
  places: readonly Place[];
}

export const paletteShortcut = "Ctrl+K";

export function ChatFrame({ content, title, nav, footer, barRight, onChat, newChat, places }: ChatFrameProps) {
  const [palette, setPalette] = useState(false);
  const chat = useChatActions();
  const model = useHubChatModel();
  const newChatSeen = useRef(newChat);

  useEffect(() => {
    if (newChat === newChatSeen.current) return;
    newChatSeen.current = newChat;
    chat.newChat();
  }, [newChat, chat]);

  useEffect(() => {
    const onKey = (event: KeyboardEvent) => {
      if (event.defaultPrevented || event.altKey || event.shiftKey) return;
      if (!(event.ctrlKey || event.metaKey) || event.key.toLowerCase() !== "k") return;
      event.preventDefault();
      setPalette((open) => !open);
    };
    window.addEventListener("keydown", onKey);
    return () => window.removeEventListener("keydown", onKey);
  }, []);

  return (
    <div className="hub-frame">
      <aside className="hub-sidebar">
        <div className="hub-brand" data-drag-region="">
          <span className="hub-mark grain" aria-hidden="true"></span>
          <button type="button" className="hub-name display" onClick={onChat}>
            Tessivar Hub
          </button>
        </div>
        <button type="button" className="hub-search" title={`Search (${formatShortcut(paletteShortcut)})`} onClick={() => setPalette(true)}>
          <Icon icon={Search} size={16} />
          <span className="hub-nav-label">Search</span>
          <kbd className="hub-key">{formatShortcut(paletteShortcut)}</kbd>
        </button>
        {nav}
        <ChatList onOpen={onChat} />
        <div className="hub-footer">{footer}</div>
      </aside>
      <main className="hub-chat">
        <TitleBar title={title} right={barRight} />
        {content === null ? <ChatScreen model={model} /> : <div className="hub-content">{content}</div>}
      </main>
      {palette && <Palette places={places} onClose={() => setPalette(false)} />}
    </div>
  );
}
