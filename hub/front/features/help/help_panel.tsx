// The help panel along the window's right edge: the status card, the
// conversation (local, cloud or offline answers, text only, with their
// action buttons and the report flag), the input and the mode line.
import { ArrowUp, Square, X } from "lucide-react";
import { type KeyboardEvent, type ReactNode, useEffect, useMemo, useRef, useState } from "react";
import { signIn } from "@/lib/account";
import { appsState, openUrl, requestSetup } from "@/lib/bridge";
import type { Reply } from "@/lib/engine_client";
import { useEngine } from "@/lib/engine_state";
import { AnswerText } from "@/ui/answer_text";
import { Button } from "@/ui/button";
import { Icon } from "@/ui/icon";
import { ReportButton } from "@/ui/report_button";
import { readText, storageKeys, writeText } from "@/ui/storage";
import {
  type Card,
  downloadInView,
  failureCard,
  errorCard,
  helpMode,
  helpState,
  questionLanguage,
  type Quota,
  readQuota,
  statusCard,
} from "./help_model";
import { activeLocalModel, recommendModel, setPendingSetupModel } from "@/lib/setup_model";
import { loadKnowledge } from "./knowledge";
import { parseAnswer } from "./parser";
import { type ChatMessage, localMessages, questionLimit } from "./prompt";
import { helpLinks } from "./links";
import "./help.css";

export interface HelpPanelProps {
  open: boolean;
  screen: string;
  onClose(): void;
  show(screen: string): void;
  // The button's text for a screen id ("Back to chat", "Open Models"), or null when it is none.
  screenButton(screen: string): string | null;
  // The "Watch" button of an explainer film, or null for an unknown film.
  film(name: string): ReactNode;
  startTour(): void;
  mascot: ReactNode;
}

type Message =
  | { id: number; kind: "user"; text: string }
  | { id: number; kind: "assistant"; text: string; actions: string[]; pending: boolean }
  | { id: number; kind: "card"; card: Card };

export const suggestedQuestions = [
  "How do I set up an AI model?",
  "Why is the download taking so long?",
  "Which app should I use?",
  "What is the Engine?",
];

const cloudNoteText = "Cloud questions are answered by a small model on Microsoft Azure. Only your question and the Hub's state are sent.";

function CardView({ card, actions }: { card: Card; actions: ReactNode }) {
  return (
    <div className="help-card" role="group" aria-label={card.title}>
      <strong className="help-card-title">{card.title}</strong>
      <p className="help-card-text">{card.text}</p>
      {actions}
    </div>
  );
}

export function HelpPanel(props: HelpPanelProps) {
  const engine = useEngine();
  const { client, phase, account } = engine;
  const [messages, setMessages] = useState<Message[]>([]);
  const [input, setInput] = useState("");
  const [busy, setBusy] = useState(false);
  const [quota, setQuota] = useState<Quota | null>(null);
  const [preferLocal, setPreferLocal] = useState(() => readText(storageKeys.helpPreferLocal) !== "0");
  const [noteSeen] = useState(() => readText(storageKeys.helpCloudNote) === "1");
  const [catalog, setCatalog] = useState<Reply | null>(null);
  const [hardware, setHardware] = useState<Reply | null>(null);
  const [localModels, setLocalModels] = useState<number | undefined>(undefined);
  const [installedApps, setInstalledApps] = useState<string[] | undefined>(undefined);
  const inputRef = useRef<HTMLInputElement>(null);
  const endRef = useRef<HTMLDivElement>(null);
  const nextId = useRef(1);
  const running = useRef<AbortController | null>(null);
  const signedIn = account?.signedIn === true;

  // The side reads of each opening; their failures are ignored.
  useEffect(() => {
    if (!props.open) return;
    const focus = setTimeout(() => inputRef.current?.focus(), 50);
    if (!client) return () => clearTimeout(focus);
    let live = true;
    const keep = <T,>(read: Promise<T>, use: (value: T) => void) =>
      read.then(
        (value) => live && use(value),
        () => undefined,
      );
    keep(client.catalog(), setCatalog);
    keep(client.hardware(), setHardware);
    keep(client.models(), (reply) => setLocalModels(Array.isArray(reply.models) ? reply.models.length : 0));
    keep(appsState(), (rows) => setInstalledApps(Array.isArray(rows) ? rows.filter((row) => row?.installed === true).map((row) => row.id) : []));
    if (signedIn) keep(client.help.quota(), (reply) => setQuota(readQuota(reply)));
    return () => {
      live = false;
      clearTimeout(focus);
    };
  }, [props.open, client, signedIn]);

  // A block body: the platform's scrollIntoView may answer a promise, which is no cleanup.
  useEffect(() => {
    endRef.current?.scrollIntoView?.({ block: "end" });
  }, [messages]);
  useEffect(() => () => running.current?.abort(), []);

  const recommendation = useMemo(() => recommendModel(catalog, hardware), [catalog, hardware]);
  const localModel = activeLocalModel(engine.llm) !== null;
  const mode = helpMode({ phase, localModel, preferLocal, signedIn, quota });
  const card = statusCard(engine, recommendation);
  const download = downloadInView(engine.pulls, recommendation);
  const portal = typeof account?.portalUrl === "string" && account.portalUrl !== "" ? account.portalUrl : helpLinks.portal;

  const update = (id: number, next: Partial<Message> | ((m: Message) => Message)) =>
    setMessages((list) => list.map((m) => (m.id === id ? (typeof next === "function" ? next(m) : ({ ...m, ...next } as Message)) : m)));

  const ask = async (raw: string) => {
    const question = raw.trim().slice(0, questionLimit);
    if (question === "" || busy) return;
    setInput("");
    const history: ChatMessage[] = messages.flatMap((m): ChatMessage[] =>
      m.kind === "user" && m.text !== ""
        ? [{ role: "user" as const, content: m.text }]
        : m.kind === "assistant" && !m.pending && m.text !== ""
          ? [{ role: "assistant" as const, content: m.text }]
          : [],
    );
    const userId = nextId.current++;
    const id = nextId.current++;
    setMessages((list) => [
      ...list,
      { id: userId, kind: "user", text: question },
      { id, kind: "assistant", text: "", actions: [], pending: true },
    ]);
    const language = questionLanguage(question, typeof navigator === "undefined" ? undefined : navigator.language);
    const toCard = (c: Card) => update(id, () => ({ id, kind: "card", card: c }));
    if (mode === "offline" || !client) {
      toCard(errorCard(signedIn ? "help_closed" : "sign_in_required", {}, card));
      return;
    }
    const state = helpState({ engine, hardware, localModels, installedApps, screen: props.screen, recommendation });
    const controller = new AbortController();
    running.current = controller;
    setBusy(true);
    try {
      if (mode === "local") {
        const knowledge = await loadKnowledge({ backendUrl: typeof account?.backendUrl === "string" ? account.backendUrl : null });
        const answer = await client.chat({
          messages: localMessages(knowledge, question, history, state, language),
          maxTokens: 700,
          temperature: 0.3,
          thinking: false,
          signal: controller.signal,
          onDelta: (partial) => {
            if (!controller.signal.aborted) update(id, { text: parseAnswer(partial).text });
          },
        });
        if (controller.signal.aborted) throw new DOMException("Cancelled", "AbortError");
        const parsed = parseAnswer(answer);
        update(id, { text: parsed.text, actions: parsed.actions, pending: false });
      } else {
        if (readText(storageKeys.helpCloudNote) !== "1") writeText(storageKeys.helpCloudNote, "1");
        const reply = await client.help.ask({ question, history, language, state }, controller.signal);
        if (controller.signal.aborted) throw new DOMException("Cancelled", "AbortError");
        const next = readQuota(reply.quota);
        if (next) setQuota(next);
        const actions = Array.isArray(reply.actions) ? reply.actions.filter((a: unknown): a is string => typeof a === "string") : [];
        update(id, { text: typeof reply.answer === "string" ? reply.answer : "", actions, pending: false });
      }
    } catch (failure) {
      if (controller.signal.aborted) {
        update(id, { text: "Stopped.", actions: [], pending: false });
      } else {
        const code = (failure as { code?: unknown }).code;
        if (code === "help_limit") setQuota((q) => (q ? { ...q, remaining: 0 } : q));
        toCard(failureCard(failure, card));
      }
    } finally {
      if (running.current === controller) running.current = null;
      setBusy(false);
    }
  };

  const flipPreference = () => {
    const next = !preferLocal;
    setPreferLocal(next);
    writeText(storageKeys.helpPreferLocal, next ? "1" : "0");
  };

  const setUpModel = async () => {
    if (!client || !recommendation) {
      props.show("settings:models");
      return;
    }
    // The setup's download watcher makes it the active model once it is in.
    setPendingSetupModel(recommendation.model.tag);
    try {
      if (engine.status?.runtime?.installed === true) await client.pull(recommendation.model.tag);
      else await client.installRuntime();
    } catch {
      props.show("settings:models");
    }
  };

  const actionButtons = (actions: readonly string[]) => {
      const buttons = actions.map((action, index) => {
        const first = index === 0;
        const open = (url: string) => () => void openUrl(url).catch(() => undefined);
        const link = (label: string, url: string) => (
          <Button key={action} variant="secondary" size="sm" onClick={open(url)}>
            {label}
          </Button>
        );
        if (action.startsWith("video:")) {
          const film = props.film(action.slice("video:".length));
          return film ? <span key={action}>{film}</span> : null;
        }
        if (action.startsWith("open:")) {
          const target = action.slice("open:".length);
          const label = props.screenButton(target);
          if (!label) return null;
          return (
            <Button key={action} variant={first ? "primary" : "secondary"} size="sm" onClick={() => props.show(target)}>
              {label}
            </Button>
          );
        }
        switch (action) {
          case "setup-model":
            if (localModel || download) return null;
            return (
              <Button key={action} size="sm" onClick={() => void setUpModel()}>
                {recommendation
                  ? `Set up ${recommendation.model.name ?? recommendation.model.tag} · ${(Number(recommendation.model.sizeGb) || 0).toFixed(1)} GB`
                  : "Set up a model"}
              </Button>
            );
          case "start-engine":
            if (phase === "ready") return null;
            return (
              <Button key={action} size="sm" onClick={() => void engine.startEngine().catch(() => undefined)}>
                Start the Engine
              </Button>
            );
          case "setup":
            return (
              <Button
                key={action}
                variant={first ? "primary" : "secondary"}
                size="sm"
                onClick={() => {
                  props.onClose();
                  requestSetup();
                }}
              >
                Set up with Tovin
              </Button>
            );
          case "tour":
            return (
              <Button
                key={action}
                variant="secondary"
                size="sm"
                onClick={() => {
                  props.onClose();
                  props.startTour();
                }}
              >
                Take the Hub tour
              </Button>
            );
          case "sign-in":
            return (
              <Button key={action} size="sm" disabled={!client} onClick={() => client && void signIn(client, engine.setAccount).catch(() => undefined)}>
                Sign in
              </Button>
            );
          case "link:plans":
            return link("See plans", `${portal.replace(/\/+$/, "")}/plans`);
          case "link:portal":
            return link("Open your account", portal);
          case "link:download":
            return link("Download page", helpLinks.download);
          case "link:changelog":
            return link("What's new", helpLinks.changelog);
          case "link:support":
            return link("Contact support", helpLinks.support);
          default:
            return null;
        }
      });
      const drawn = buttons.filter(Boolean);
      return drawn.length > 0 ? <div className="help-actions">{drawn}</div> : null;
  };

  if (!props.open) return null;

  const onKeyDown = (event: KeyboardEvent<HTMLInputElement>) => {
    if (event.key === "Enter" && !event.shiftKey && !event.nativeEvent.isComposing) {
      event.preventDefault();
      void ask(input);
    } else if (event.key === "Escape") {
      event.preventDefault();
      props.onClose();
    }
  };

  const switchShown = phase === "ready" && localModel && signedIn && quota?.open === true;
  return (
    <aside className="help-panel" role="dialog" aria-label="Help">
      <header className="help-head">
        <strong>Help</strong>
        <kbd className="hub-key">F1</kbd>
        <span className="help-gap" />
        <button type="button" className="tool-button" title="Close (Esc)" aria-label="Close help" onClick={props.onClose}>
          <Icon icon={X} size={16} />
        </button>
      </header>
      <div className="help-body">
        {card && (
          <div className="help-status">
            <span className="help-mascot">{props.mascot}</span>
            <CardView card={card} actions={actionButtons(card.actions)} />
          </div>
        )}
        {messages.length === 0 && (
          <div className="help-empty">
            <p>Ask anything about Tessivar: setting up a model, the apps, your account. Help shows you where to go.</p>
            <div className="help-questions">
              {suggestedQuestions.map((q) => (
                <button key={q} type="button" className="help-question" onClick={() => void ask(q)}>
                  {q}
                </button>
              ))}
            </div>
          </div>
        )}
        {messages.map((m) => {
          if (m.kind === "user")
            return (
              <p key={m.id} className="help-user">
                {m.text}
              </p>
            );
          if (m.kind === "card") return <CardView key={m.id} card={m.card} actions={actionButtons(m.card.actions)} />;
          return (
            <div key={m.id} className="help-answer">
              {m.pending && m.text === "" ? <p className="help-looking">Looking…</p> : <AnswerText text={m.text} />}
              {!m.pending && actionButtons(m.actions)}
              {!m.pending && (
                <div className="help-flag">
                  <ReportButton
                    disabled={!client}
                    send={(reason, note) => {
                      if (!client) return Promise.reject(new Error("Tessivar Engine is not connected."));
                      return client.report({ source: "hub:help", reason, note, excerpt: m.text });
                    }}
                  />
                </div>
              )}
            </div>
          );
        })}
        <div ref={endRef} />
      </div>
      <footer className="help-foot">
        <div className="help-ask">
          <input
            ref={inputRef}
            className="help-input"
            aria-label="Ask about Tessivar"
            placeholder="Ask about Tessivar"
            maxLength={questionLimit}
            value={input}
            onChange={(event) => setInput(event.target.value)}
            onKeyDown={onKeyDown}
          />
          {busy ? (
            <button type="button" className="help-send" title="Stop" aria-label="Stop" onClick={() => running.current?.abort()}>
              <Icon icon={Square} size={12} fill="currentColor" /> Stop
            </button>
          ) : (
            <button type="button" className="help-send" title="Ask (Enter)" aria-label="Ask" disabled={input.trim() === ""} onClick={() => void ask(input)}>
              <Icon icon={ArrowUp} size={15} />
            </button>
          )}
        </div>
        <div className="help-mode">
          <span>
            {mode === "local"
              ? "Answering with your local model"
              : mode === "cloud"
                ? `Answering with Tessivar in the cloud${quota ? ` · ${quota.remaining} of ${quota.limit} left today` : ""}`
                : "Offline: guides only"}
          </span>
          {switchShown && (
            <button type="button" className="help-switch" onClick={flipPreference}>
              {preferLocal ? "Use cloud" : "Use local model"}
            </button>
          )}
        </div>
        {mode === "cloud" && !noteSeen && <p className="help-note">{cloudNoteText}</p>}
      </footer>
    </aside>
  );
}
