// The flag under an answer and its popover: a reason, an optional note,
// and the report sent by the caller's `send`.
import { Check, Flag, Loader2 } from "lucide-react";
import { type ReactNode, type RefObject, useCallback, useEffect, useLayoutEffect, useRef, useState } from "react";
import { createPortal } from "react-dom";
import { Icon } from "./icon";
import "./tools.css";

export type ReportKind = "answer" | "image" | "video" | "audio" | "model" | "text";

const kindWords: Record<ReportKind, string> = {
  answer: "answer",
  image: "image",
  video: "video",
  audio: "audio",
  model: "3D model",
  text: "text",
};

export const reportReasons = [
  { id: "wrong", label: "Wrong or misleading" },
  { id: "harmful", label: "Harmful or offensive" },
  { id: "other", label: "Something else" },
] as const;

export const popoverWidth = 312;
const edge = 8;
const noteLimit = 1_000;
const closeAfterMs = 1_600;

export interface Box {
  top: number;
  bottom: number;
  right: number;
}

// Where the popover goes against the button's box in a window of this size.
export function placePopover(button: Box, window: { width: number; height: number }): { left: number; top?: number; bottom?: number } {
  const left = Math.max(edge, Math.min(button.right - popoverWidth, window.width - popoverWidth - edge));
  const upwards = button.top > 330 || button.top > window.height - button.bottom;
  return upwards ? { left, bottom: window.height - button.top + edge } : { left, top: button.bottom + edge };
}

export interface ReportButtonProps {
  send: (reason: string, note: string) => Promise<unknown>;
  kind?: ReportKind;
  size?: number;
  disabled?: boolean;
  children?: ReactNode;
}

function describe(kind: ReportKind): string {
  const word = kindWords[kind];
  return kind === "answer" || kind === "text"
    ? `The ${word}'s text is sent to Tessivar so we can review it. Your other messages are not sent.`
    : `The ${word}'s prompt and model are sent to Tessivar so we can review it. The file stays on your computer.`;
}

export function ReportButton({ send, kind = "answer", size = 13, disabled, children }: ReportButtonProps) {
  const word = kindWords[kind];
  const [open, setOpen] = useState(false);
  const [sent, setSent] = useState(false);
  const button = useRef<HTMLButtonElement>(null);
  const label = sent ? "Reported. Thanks." : `Report this ${word}`;
  return (
    <>
      <button
        ref={button}
        type="button"
        className="tool-button report-button"
        title={label}
        aria-label={label}
        aria-expanded={open}
        disabled={disabled || sent}
        onClick={(event) => {
          event.stopPropagation();
          setOpen((was) => !was);
        }}
      >
        <Icon icon={sent ? Check : Flag} size={size} />
        {children}
      </button>
      {open && (
        <ReportPopover
          anchor={button}
          kind={kind}
          send={send}
          onSent={() => setSent(true)}
          onClose={() => setOpen(false)}
        />
      )}
    </>
  );
}

function ReportPopover({
  anchor,
  kind,
  send,
  onSent,
  onClose,
}: {
  anchor: RefObject<HTMLButtonElement | null>;
  kind: ReportKind;
  send: ReportButtonProps["send"];
  onSent: () => void;
  onClose: () => void;
}) {
  const word = kindWords[kind];
  const box = useRef<HTMLDivElement>(null);
  const [place, setPlace] = useState<{ left: number; top?: number; bottom?: number } | null>(null);
  const [reason, setReason] = useState<string | null>(null);
  const [note, setNote] = useState("");
  const [sending, setSending] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const [thanks, setThanks] = useState(false);

  const measure = useCallback(() => {
    const rect = anchor.current?.getBoundingClientRect();
    if (rect) setPlace(placePopover(rect, { width: window.innerWidth, height: window.innerHeight }));
  }, [anchor]);

  useLayoutEffect(() => {
    measure();
    window.addEventListener("resize", measure);
    window.addEventListener("scroll", measure, true);
    return () => {
      window.removeEventListener("resize", measure);
      window.removeEventListener("scroll", measure, true);
    };
  }, [measure]);

  useEffect(() => {
    const onPress = (event: MouseEvent) => {
      const target = event.target as Node;
      if (box.current?.contains(target) || anchor.current?.contains(target)) return;
      onClose();
    };
    const onKey = (event: KeyboardEvent) => {
      if (event.key !== "Escape") return;
      event.preventDefault();
      event.stopImmediatePropagation();
      onClose();
    };
    document.addEventListener("mousedown", onPress);
    window.addEventListener("keydown", onKey, true);
    return () => {
      document.removeEventListener("mousedown", onPress);
      window.removeEventListener("keydown", onKey, true);
    };
  }, [anchor, onClose]);

  useEffect(() => {
    if (!thanks) return;
    const timer = setTimeout(onClose, closeAfterMs);
    return () => clearTimeout(timer);
  }, [thanks, onClose]);

  const submit = async () => {
    if (!reason || sending) return;
    setError(null);
    setSending(true);
    try {
      await send(reason, note.trim());
      setThanks(true);
      onSent();
    } catch (failure) {
      setError(failure instanceof Error && failure.message ? failure.message : "Couldn't send the report. Try again.");
    } finally {
      setSending(false);
    }
  };

  const style = place ? { ...place, width: popoverWidth } : { visibility: "hidden" as const, left: 0, top: 0, width: popoverWidth };
  return createPortal(
    <div ref={box} className="report-popover" role="dialog" aria-label={`Report this ${word}`} style={style}>
      {thanks ? (
        <p className="report-thanks">
          <Icon icon={Check} size={15} /> Thanks. We'll take a look.
        </p>
      ) : (
        <>
          <strong className="report-title">{`Report this ${word}`}</strong>
          <p className="report-text">{describe(kind)}</p>
          <div role="radiogroup" aria-label="Reason" className="report-reasons">
            {reportReasons.map((option) => (
              <button
                key={option.id}
                type="button"
                role="radio"
                aria-checked={reason === option.id}
                className="tool-row"
                onClick={() => setReason(option.id)}
              >
                <span className="report-check">{reason === option.id && <Icon icon={Check} size={12} />}</span>
                {option.label}
              </button>
            ))}
          </div>
          <textarea
            className="report-note"
            rows={2}
            placeholder="Add a note (optional)"
            value={note}
            onChange={(event) => setNote(event.target.value.slice(0, noteLimit))}
          />
          {error && <p className="report-error">{error}</p>}
          <div className="report-actions">
            <button type="button" className="report-cancel" onClick={onClose}>
              Cancel
            </button>
            <button type="button" className="report-send" disabled={!reason || sending} onClick={() => void submit()}>
              {sending && <Icon icon={Loader2} size={13} className="tool-spin" />} Send report
            </button>
          </div>
        </>
      )}
    </div>,
    document.body,
  );
}
