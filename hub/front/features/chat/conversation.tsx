// The conversation: one memoized row per drawn line, so a streamed token
// re-renders only the answering row and a long chat renders once. An
// answer's Markdown is drawn as elements (never as HTML); every other text
// (questions, names, tool lines, reasoning) is drawn as text.
import { AlertCircle, Check, ChevronRight, FileText, Loader2, Wrench } from "lucide-react";
import { memo, useEffect, useRef, useState } from "react";
import { openUrl } from "@/lib/bridge";
import { failureMessage } from "@/lib/errors";
import { AnswerMarkdown, CopyButton, copyText, type MarkdownActions } from "@/ui/answer_markdown";
import { Icon } from "@/ui/icon";
import { ReportButton } from "@/ui/report_button";
import { nameOnlyText } from "./attachments";
import type { ChatRow } from "./chat_api";

export const emptyChatText = "Ask anything, or add a folder or files to work with.";
// The foot of an answer the person stopped.
export const stoppedText = "Stopped";

// The report's excerpt: the model's name, a blank line, the answer.
export function reportExcerpt(model: string, text: string): string {
  return model ? `Model: ${model}\n\n${text}` : text;
}

export type SendReport = (excerpt: string, reason: string, note: string) => Promise<unknown>;

const UserRow = memo(function UserRow({ row }: { row: Extract<ChatRow, { kind: "user" }> }) {
  return (
    <div className="chat-row chat-user" data-row={row.key}>
      <div className="chat-bubble">
        {row.attachments.length > 0 && (
          <div className="chat-attached">
            {row.attachments.map((name) => (
              <span key={name} className="chat-file" data-state={row.nameOnly?.includes(name) ? "name" : undefined}>
                <Icon icon={FileText} size={13} />
                {name}
                {row.nameOnly?.includes(name) && <span className="chat-file-note">{nameOnlyText}</span>}
              </span>
            ))}
          </div>
        )}
        <div className="chat-user-text">{row.text}</div>
      </div>
    </div>
  );
});

// A link opens in the person's browser through the hub, after a press; a
// refusal is shown beside the link.
const answerActions: MarkdownActions = {
  openLink: (url) => openUrl(url).then(
    () => null,
    (failure: unknown) => failureMessage(failure),
  ),
  copy: copyText,
};

export const thinkingText = "Thinking";

// The reasoning under one closed line; a press opens it, as plain text.
function Thinking({ text, live }: { text: string; live: boolean }) {
  const [open, setOpen] = useState(false);
  return (
    <div className="chat-thinking">
      <button type="button" className="chat-thinking-line" aria-expanded={open} onClick={() => setOpen((was) => !was)}>
        <Icon icon={ChevronRight} size={13} className="chat-thinking-sign" />
        <span>{thinkingText}</span>
        {live && <Icon icon={Loader2} size={12} className="tool-spin" />}
      </button>
      {open && <div className="chat-thinking-text">{text}</div>}
    </div>
  );
}

const AnswerRow = memo(function AnswerRow({ row, report }: { row: Extract<ChatRow, { kind: "answer" }>; report: SendReport }) {
  return (
    <div className="chat-row chat-answer" data-row={row.key} aria-busy={row.streaming}>
      {row.reasoning !== "" && <Thinking text={row.reasoning} live={row.streaming && row.text === ""} />}
      {row.text !== "" && <AnswerMarkdown text={row.text} actions={answerActions} />}
      {row.streaming && row.text === "" && row.reasoning === "" && <Icon icon={Loader2} size={15} className="tool-spin chat-waiting" />}
      {row.error && (
        <p className="chat-error" role="alert">
          <Icon icon={AlertCircle} size={14} />
          <span>{row.error}</span>
        </p>
      )}
      {!row.streaming && (
        <div className="chat-answer-foot">
          {row.model && <span className="chat-model">{row.model}</span>}
          {row.stopped && <span className="chat-stopped">{stoppedText}</span>}
          {row.text !== "" && <CopyButton text={row.text} label="Copy answer" />}
          {row.text !== "" && <ReportButton send={(reason, note) => report(reportExcerpt(row.model, row.text), reason, note)} />}
        </div>
      )}
    </div>
  );
});

const ToolRow = memo(function ToolRow({ row }: { row: Extract<ChatRow, { kind: "tool" }> }) {
  const sign = row.running ? Loader2 : row.failed ? AlertCircle : Check;
  return (
    <div className={`chat-row chat-tool${row.failed ? " failed" : ""}`} data-row={row.key}>
      <Icon icon={Wrench} size={13} />
      <span className="chat-tool-label">{row.label}</span>
      <Icon icon={sign} size={13} className={row.running ? "tool-spin" : undefined} />
    </div>
  );
});

const NoteRow = memo(function NoteRow({ row }: { row: Extract<ChatRow, { kind: "note" }> }) {
  return (
    <p className="chat-row chat-note" data-row={row.key}>
      {row.text}
    </p>
  );
});

export const Row = memo(function Row({ row, report }: { row: ChatRow; report: SendReport }) {
  switch (row.kind) {
    case "user":
      return <UserRow row={row} />;
    case "answer":
      return <AnswerRow row={row} report={report} />;
    case "tool":
      return <ToolRow row={row} />;
    case "note":
      return <NoteRow row={row} />;
  }
});

// Within this many pixels of the bottom the reader counts as there.
const bottomSlack = 40;

// Follows the bottom while the reader stays there: one scroll once the
// frame's content is placed (a ResizeObserver's callback runs after layout,
// so setting the scroll there costs no layout of its own), never a layout
// read per piece. Scrolling up (the wheel, a key, the bar) stops the
// following; back at the bottom, or with a new question, it starts again.
function useFollowBottom(
  scroller: { current: HTMLDivElement | null },
  content: { current: HTMLDivElement | null },
  active: boolean,
  repin: string,
) {
  const pinned = useRef(true);
  // The content's size changes with either, and its observer follows.
  useEffect(() => {
    pinned.current = true;
  }, [repin]);
  useEffect(() => {
    const box = scroller.current;
    const inner = content.current;
    // (a page without the observer, as a test's document, does not follow)
    if (!active || !box || !inner || typeof ResizeObserver === "undefined") return;
    // (no layout read here: the observer reports the first size)
    let lastTop = 0;
    const follow = () => {
      if (!pinned.current) return;
      box.scrollTop = box.scrollHeight;
      lastTop = box.scrollTop;
    };
    const sized = new ResizeObserver(follow);
    sized.observe(inner);
    sized.observe(box);
    // While following, a scroll is the follow's own and reads nothing;
    // the person's wheel, keys and scroll bar are what stop it.
    let pressed = false;
    const onScroll = () => {
      if (pinned.current && !pressed) return;
      const top = box.scrollTop;
      const below = box.scrollHeight - top - box.clientHeight;
      // Content that shrank clamps the scroll to the bottom: not a move up.
      if (top < lastTop && below > 1) pinned.current = false;
      else if (below < bottomSlack) pinned.current = true;
      lastTop = top;
    };
    const onWheel = (event: WheelEvent) => {
      if (event.deltaY < 0) pinned.current = false;
    };
    const onKey = (event: KeyboardEvent) => {
      if (event.key === "PageUp" || event.key === "ArrowUp" || event.key === "Home") pinned.current = false;
    };
    const onPress = () => (pressed = true);
    const onRelease = () => (pressed = false);
    box.addEventListener("scroll", onScroll, { passive: true });
    box.addEventListener("wheel", onWheel, { passive: true });
    box.addEventListener("keydown", onKey);
    box.addEventListener("pointerdown", onPress);
    window.addEventListener("pointerup", onRelease);
    window.addEventListener("pointercancel", onRelease);
    return () => {
      sized.disconnect();
      box.removeEventListener("keydown", onKey);
      box.removeEventListener("pointerdown", onPress);
      window.removeEventListener("pointerup", onRelease);
      window.removeEventListener("pointercancel", onRelease);
      box.removeEventListener("scroll", onScroll);
      box.removeEventListener("wheel", onWheel);
    };
  }, [scroller, content, active]);
}

// What brings the following back: another conversation (its first row),
// or a new question (the last question's row).
function repinKey(rows: readonly ChatRow[]): string {
  for (let i = rows.length - 1; i >= 0; --i) if (rows[i].kind === "user") return `${rows[0].key} ${rows[i].key}`;
  return rows[0]?.key ?? "";
}

// A conversation opens with its last rows drawn; the rows above come in
// batches, one task each after the first frame, while the view follows the
// bottom. So a long chat opens at the cost of what is on screen.
export const firstRows = 8;
export const rowBatch = 24;

function useDrawnFrom(rows: readonly ChatRow[]): number {
  const first = rows[0]?.key ?? "";
  const [state, setState] = useState({ first, from: Math.max(0, rows.length - firstRows) });
  let from = state.from;
  if (state.first !== first) {
    from = Math.max(0, rows.length - firstRows);
    setState({ first, from });
  }
  useEffect(() => {
    if (from === 0) return;
    let timer: ReturnType<typeof setTimeout> | null = null;
    const frame = requestAnimationFrame(() => {
      timer = setTimeout(() => setState((was) => (was.first === first ? { first, from: Math.max(0, was.from - rowBatch) } : was)), 0);
    });
    return () => {
      cancelAnimationFrame(frame);
      if (timer !== null) clearTimeout(timer);
    };
  }, [first, from]);
  return from;
}

export function Conversation({ rows, report }: { rows: readonly ChatRow[]; report: SendReport }) {
  const scroller = useRef<HTMLDivElement>(null);
  const content = useRef<HTMLDivElement>(null);
  const empty = rows.length === 0;
  useFollowBottom(scroller, content, !empty, repinKey(rows));
  const from = useDrawnFrom(rows);

  if (empty)
    return (
      <div className="chat-scroll chat-empty">
        <p>{emptyChatText}</p>
      </div>
    );
  return (
    <div ref={scroller} className="chat-scroll">
      <div ref={content} className="chat-rows" role="log" aria-label="Conversation">
        {rows.slice(from).map((row) => (
          <Row key={row.key} row={row} report={report} />
        ))}
      </div>
    </div>
  );
}
