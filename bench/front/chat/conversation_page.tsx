// The chat's conversation view alone for bench/front: a conversation of
// `count` messages whose last answer grows one token at a time, each token
// a new state with the other rows' objects kept, as the chat's store gives them.
import { createElement, useSyncExternalStore } from "react";
import { createRoot } from "react-dom/client";
import type { ChatRow } from "@/features/chat/chat_api";
import { Conversation } from "@/features/chat/conversation";
import "@/ui/theme/tokens.css";
import "@/ui/theme/base.css";
import "@/features/chat/chat.css";

export function mountConversation(count: number) {
  const rows: ChatRow[] = Array.from({ length: count - 1 }, (_, i): ChatRow =>
    i % 2 === 0
      ? { kind: "user", key: `u${i}`, text: `Question ${i}: what is in the notes folder this time?`, attachments: [] }
      : {
          kind: "answer",
          key: `a${i}`,
          text: `Answer ${i}. The folder holds **three** files:\n\n- plan.md\n- notes.txt\n- budget.csv\n\nAsk for any of them.`,
          model: "Qwen 3.5",
          streaming: false,
          error: null,
        },
  );
  let answering: ChatRow = { kind: "answer", key: "live", text: "", model: "Qwen 3.5", streaming: true, error: null };
  let state = [...rows, answering];
  const listeners = new Set<() => void>();
  const subscribe = (listener: () => void) => {
    listeners.add(listener);
    return () => listeners.delete(listener);
  };
  // One report function for the view's life, as the chat screen keeps it.
  const report = async () => ({});
  const View = () => {
    const current = useSyncExternalStore(subscribe, () => state);
    return createElement(Conversation, { rows: current, report });
  };
  const host = document.getElementById("root") ?? document.body.appendChild(document.createElement("div"));
  host.style.cssText = "height:100vh;display:flex;flex-direction:column";
  host.replaceChildren();
  createRoot(host).render(createElement(View));
  return {
    token(text: string) {
      answering = { ...answering, text: answering.text + text } as ChatRow;
      state = [...rows, answering];
      listeners.forEach((listener) => listener());
    },
  };
}
