// The chat screen in the frame's content area: the conversation, the
// folder chips, the composer, the browser tab beside them, the drop
// overlay, and the last refused action as a line of its own.
import { Upload, X } from "lucide-react";
import { useCallback, useEffect, useMemo, useState } from "react";
import { connectionLine } from "@/lib/connection_line";
import { useEngine } from "@/lib/engine_state";
import type { ModelChoiceStore } from "@/lib/model_choice";
import { Icon } from "@/ui/icon";
import { BrowserPane } from "./browser_pane";
import { Composer, notConnectedText } from "./composer";
import { Conversation, type SendReport } from "./conversation";
import { FolderChips } from "./folder_chips";
import { useChatActions, useChatSelector } from "./use_chat";
import "./chat.css";

export const dropText = "Drop files or folders to add them to this chat";
export { connectionLine };

// The rows alone: a streamed piece re-renders the conversation, not the screen.
function ChatConversation({ report }: { report: SendReport }) {
  const rows = useChatSelector((state) => state.rows);
  return <Conversation rows={rows} report={report} />;
}

export function ChatScreen({ model }: { model: ModelChoiceStore }) {
  const id = useChatSelector((state) => state.id);
  const notice = useChatSelector((state) => state.notice);
  const folders = useChatSelector((state) => state.folders);
  const busy = useChatSelector((state) => state.busy);
  const draft = useChatSelector((state) => state.draft);
  const pending = useChatSelector((state) => state.pending);
  const browser = useChatSelector((state) => state.browser);
  const browserKey = useChatSelector((state) => state.browserKey);
  const dragging = useChatSelector((state) => state.dragging);
  const store = useChatActions();
  const engine = useEngine();
  const client = engine.client;

  const report = useCallback<SendReport>(
    (excerpt, reason, note) => {
      if (!client) return Promise.reject(new Error(notConnectedText));
      return client.report({ source: "hub:chat", reason, note, excerpt });
    },
    [client],
  );

  // The store's methods, bound once: the composer is memoized on them.
  const composerActions = useMemo(
    () => ({
      send: (text: string) => store.send(text),
      stop: () => store.stop(),
      attach: () => void store.attachFiles(),
      unattach: (key: string) => store.unattach(key),
      addFolder: () => void store.addFolder(),
    }),
    [store],
  );

  // The conversation's id is random: the pre-rendered first screen and its
  // hydration draw it only once mounted.
  const [mounted, setMounted] = useState(false);
  useEffect(() => setMounted(true), []);

  return (
    <div className="chat-screen" data-conversation={mounted ? id : undefined}>
      <section className="chat-main" aria-label="Chat">
        <ChatConversation report={report} />
        {notice && (
          <p className="chat-notice" role="alert">
            <span>{notice}</span>
            <button type="button" className="tool-button" title="Dismiss" aria-label="Dismiss" onClick={() => store.dismissNotice()}>
              <Icon icon={X} size={13} />
            </button>
          </p>
        )}
        <FolderChips folders={folders} actions={store} />
        <Composer
          client={client}
          model={model}
          offline={connectionLine(engine.phase)}
          busy={busy}
          draft={draft}
          folders={folders}
          pending={pending}
          onSend={composerActions.send}
          onStop={composerActions.stop}
          onAttach={composerActions.attach}
          onUnattach={composerActions.unattach}
          onAddFolder={composerActions.addFolder}
        />
      </section>
      {browser.open && <BrowserPane browser={browser} actions={store} browserKey={browserKey} />}
      {dragging && (
        <div className="chat-drop" aria-hidden="true">
          <Icon icon={Upload} size={28} />
          <p>{dropText}</p>
        </div>
      )}
    </div>
  );
}
