// The composer: the text box (Enter sends, Shift+Enter a new line), Send or
// Stop, the model menu, improve, dictate and its strip, attach and add a
// folder, the files going with the next message, and the usage notice.
import { ArrowUp, FileText, FolderPlus, Loader2, Paperclip, Square, X } from "lucide-react";
import { type KeyboardEvent, memo, useCallback, useEffect, useRef, useState, useSyncExternalStore } from "react";
import type { EngineClient } from "@/lib/engine_client";
import { EngineError } from "@/lib/errors";
import { familyTerms, formatResetTime } from "@/ui/format";
import type { ModelChoiceStore } from "@/lib/model_choice";
import { UsageNotice } from "@/lib/usage_notice";
import { openUrl } from "@/lib/bridge";
import { Icon } from "@/ui/icon";
import { type DictationLanguage, useDictation } from "@/lib/use_dictation";
import { useEnhancer } from "@/lib/use_enhancer";
import { DictationButton, DictationStrip } from "@/ui/dictation_controls";
import { EnhanceButton } from "@/ui/enhance_button";
import { nameOnlyText } from "./attachments";
import type { PendingAttachment } from "./chat_api";
import { ModelMenu } from "./model_menu";

export const notConnectedText = "Tessivar Engine is not connected.";

// The last name of a folder path.
export function folderName(path: string): string {
  const parts = path.split(/[\\/]+/).filter(Boolean);
  return parts[parts.length - 1] ?? path;
}

export function improveContext(folders: readonly string[]): string | undefined {
  if (folders.length === 0) return undefined;
  return `The user chats about the files in: ${folders.map(folderName).join(", ")}.`;
}

const needClient = (client: EngineClient | null): EngineClient => {
  if (!client) throw new EngineError(0, "engine_unreachable", notConnectedText);
  return client;
};

export interface ComposerProps {
  client: EngineClient | null;
  model: ModelChoiceStore;
  // null when the engine is ready; else the connection's line, and the composer is off
  offline: string | null;
  busy: boolean;
  // a message that never reached the engine, back in the box once per `seq`
  draft?: { text: string; seq: number } | null;
  folders: readonly string[];
  pending: readonly PendingAttachment[];
  onSend: (text: string) => void;
  onStop: () => void;
  onAttach: () => void;
  onUnattach: (key: string) => void;
  onAddFolder: () => void;
}

// The hub chat's model choice, redrawn on its own changes only.
function useModel(store: ModelChoiceStore) {
  useSyncExternalStore(store.subscribe, store.getVersion, store.getVersion);
  return store.getState();
}

// The parts of the bar that a key press leaves as they are, memoized so a
// key re-renders the text box and not their icons.
const ModelPart = memo(function ModelPart({ store, disabled }: { store: ModelChoiceStore; disabled: boolean }) {
  const state = useModel(store);
  return (
    <ModelMenu
      picker={store.picker()}
      known={state.choices !== null}
      disabled={disabled}
      onChoice={(choice) => store.setChoice(choice)}
      onEffort={(effort) => store.setEffort(effort)}
      onDefault={() => void store.saveAsDefault()}
    />
  );
});

const AddButtons = memo(function AddButtons({ off, onAttach, onAddFolder }: { off: boolean; onAttach: () => void; onAddFolder: () => void }) {
  return (
    <>
      <button type="button" className="tool-button" title="Attach files" aria-label="Attach files" disabled={off} onClick={onAttach}>
        <Icon icon={Paperclip} size={15} />
      </button>
      <button type="button" className="tool-button" title="Add a folder" aria-label="Add a folder" disabled={off} onClick={onAddFolder}>
        <Icon icon={FolderPlus} size={15} />
      </button>
    </>
  );
});

export const ChatUsageNotice = memo(function ChatUsageNotice({ store }: { store: ModelChoiceStore }) {
  const { refusal, near, portalUrl, error } = useModel(store);
  return (
    <>
      <UsageNotice
        refusal={refusal?.error}
        near={near}
        formatTime={(time) => formatResetTime(time)}
        onDismiss={() => store.dismissRefusal()}
        onUseCredits={() => store.useCredits()}
        onVeltra={portalUrl ? () => void openUrl(`${portalUrl}/plans`) : undefined}
        onTopUp={portalUrl ? () => void openUrl(`${portalUrl}/credits`) : undefined}
      />
      {error && <p className="chat-notice-line">{error}</p>}
    </>
  );
});

function Pending({ pending, onUnattach }: { pending: readonly PendingAttachment[]; onUnattach: (key: string) => void }) {
  if (pending.length === 0) return null;
  return (
    <div className="composer-files">
      {pending.map((file) => (
        <span key={file.key} className="chat-file" data-state={file.state}>
          <Icon icon={file.state === "reading" ? Loader2 : FileText} size={13} className={file.state === "reading" ? "tool-spin" : undefined} />
          {file.name}
          {file.state === "name" && <span className="chat-file-note">{nameOnlyText}</span>}
          <button type="button" className="chat-file-remove" title={`Remove ${file.name}`} aria-label={`Remove ${file.name}`} onClick={() => onUnattach(file.key)}>
            <Icon icon={X} size={12} />
          </button>
        </span>
      ))}
    </div>
  );
}

const SendButton = memo(function SendButton({ busy, off, onSend, onStop }: { busy: boolean; off: boolean; onSend: () => void; onStop: () => void }) {
  return busy ? (
    <button type="button" className="composer-send" title="Stop" aria-label="Stop" onClick={onStop}>
      <Icon icon={Square} size={13} fill="currentColor" />
    </button>
  ) : (
    <button type="button" className="composer-send" title="Send" aria-label="Send" disabled={off} onClick={onSend}>
      <Icon icon={ArrowUp} size={16} />
    </button>
  );
});

export const Composer = memo(function Composer(props: ComposerProps) {
  const { offline, busy } = props;
  const [text, setText] = useState("");
  const box = useRef<HTMLTextAreaElement>(null);
  const now = useRef({ text, props });
  now.current = { text, props };
  const off = offline !== null;

  // A message that came back goes before whatever was typed since.
  const draftSeq = props.draft?.seq;
  useEffect(() => {
    const draft = now.current.props.draft;
    if (draft) setText((typed) => (typed.trim() === "" ? draft.text : `${draft.text}\n${typed}`));
  }, [draftSeq]);

  const send = useCallback(() => {
    const { text: message, props: current } = now.current;
    if (current.offline !== null || current.busy) return;
    if (message.trim() === "" && !current.pending.some((file) => file.state !== "reading")) return;
    current.onSend(message);
    setText("");
  }, []);

  const enhancer = useEnhancer({
    value: text,
    setValue: setText,
    enhance: (value, onPartial, signal) =>
      needClient(now.current.props.client).enhancePrompt({
        text: value,
        kind: "general",
        context: improveContext(now.current.props.folders),
        signal,
        onDelta: onPartial,
      }),
  });
  const dictation = useDictation({
    value: text,
    setValue: setText,
    dictate: (language: DictationLanguage, onEvent, signal) =>
      needClient(now.current.props.client).dictate({ language, keyterms: [...familyTerms], signal, onEvent }),
    stop: () => needClient(now.current.props.client).stopDictation(),
    polish: (value, onPartial, signal) =>
      needClient(now.current.props.client).enhancePrompt({
        text: value,
        kind: "dictation",
        context: `Terms to spell exactly: ${familyTerms.join(", ")}`,
        signal,
        onDelta: onPartial,
      }),
    onSend: send,
  });

  const onKeyDown = (event: KeyboardEvent<HTMLTextAreaElement>) => {
    if (dictation.onKeyDown(event) || enhancer.onKeyDown(event)) {
      event.preventDefault();
      return;
    }
    if (event.key === "Enter" && !event.shiftKey && !event.nativeEvent.isComposing) {
      event.preventDefault();
      send();
    }
  };

  return (
    <div className="composer-wrap">
      <ChatUsageNotice store={props.model} />
      <div className={`composer${off ? " off" : ""}`}>
        <Pending pending={props.pending} onUnattach={props.onUnattach} />
        <textarea
          ref={box}
          className="composer-input"
          aria-label="Message"
          placeholder={off ? offline : "Message Tessivar"}
          rows={1}
          disabled={off}
          value={text}
          onChange={(event) => setText(event.target.value)}
          onKeyDown={onKeyDown}
          onKeyUp={(event) => dictation.onKeyUp(event)}
        />
        <DictationStrip dictation={dictation} />
        <div className="composer-bar">
          <AddButtons off={off} onAttach={props.onAttach} onAddFolder={props.onAddFolder} />
          <ModelPart store={props.model} disabled={off} />
          <span className="composer-gap" />
          <EnhanceButton enhancer={enhancer} disabled={off || busy} />
          <DictationButton dictation={dictation} disabled={off || busy} />
          <SendButton busy={busy} off={off} onSend={send} onStop={props.onStop} />
        </div>
      </div>
      {off && <p className="composer-offline">{offline}</p>}
    </div>
  );
});
