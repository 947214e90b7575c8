// The conversation: one memoized row per drawn line, so a streamed token
// re-renders only the answering row and a long chat renders once. Every
// text (answers, names, tool lines) is drawn as text.
import { AlertCircle, Check, FileText, Loader2, Wrench } from "lucide-react";
import { memo, useEffect, useRef } from "react";
import { Icon } from "@/ui/icon";
import { AnswerText } from "@/ui/answer_text";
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

const AnswerRow = memo(function AnswerRow({ row, report }: { row: Extract<ChatRow, { kind: "answer" }>; report: SendReport }) {
  return (
    <div className="chat-row chat-answer" data-row={row.key} aria-busy={row.streaming}>
      {row.text !== "" && <AnswerText text={row.text} />}
      {row.streaming && row.text === "" && <Icon icon={Loader2} size={15} className="tool-spin chat-waiting" />}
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

export function Conversation({ rows, report }: { rows: readonly ChatRow[]; report: SendReport }) {
  const scroller = useRef<HTMLDivElement>(null);
  const pinned = useRef(true);
  const last = rows[rows.length - 1];
  const lastText = last && last.kind === "answer" ? last.text : "";

  // Follows the answer while the reader stays at the bottom.
  useEffect(() => {
    const box = scroller.current;
    if (box && pinned.current) box.scrollTop = box.scrollHeight;
  }, [rows.length, lastText]);

  if (rows.length === 0)
    return (
      <div className="chat-scroll chat-empty">
        <p>{emptyChatText}</p>
      </div>
    );
  return (
    <div
      ref={scroller}
      className="chat-scroll"
      onScroll={(event) => {
        const box = event.currentTarget;
        pinned.current = box.scrollHeight - box.scrollTop - box.clientHeight < 40;
      }}
    >
      <div className="chat-rows" role="log" aria-label="Conversation">
        {rows.map((row) => (
          <Row key={row.key} row={row} report={report} />
        ))}
      </div>
    </div>
  );
}
