// The notice under a chat composer: an amber line as included usage nears
// its limit, or a card when a hosted request was refused. The engine's
// message is shown as text, never as markup.
import { useState } from "react";
import { formatCount } from "@/ui/format";
import type { NearLimit } from "@/ui/format";
import type { Refusal } from "./model_choice";

export interface UsageNoticeProps {
  refusal: Refusal["error"] | null | undefined;
  near: NearLimit | null | undefined;
  formatTime: (time: unknown) => string | null;
  onDismiss: () => void;
  onUseCredits?: () => unknown;
  onVeltra?: () => void;
  onTopUp?: () => void;
  onSignIn?: () => void;
}

const limitTitles: Record<string, string> = {
  window: "3-hour window used up",
  week: "This week's usage used up",
  month: "Veltra fair-use ceiling reached",
};

function title(refusal: Refusal["error"]): string {
  if (refusal.code === "usage_limit") return limitTitles[refusal.limit ?? "window"] ?? "Included usage used up";
  if (refusal.code === "insufficient_credits") return "Not enough credits";
  if (refusal.code === "sign_in_required") return "Sign in needed";
  return "Tessivar Models";
}

function text(refusal: Refusal["error"], formatTime: UsageNoticeProps["formatTime"]): string {
  let line = refusal.message ?? "";
  if (refusal.code !== "usage_limit") return line;
  const time = formatTime(refusal.resetsAt);
  if (time) line += ` Resets ${/^\d/.test(time) ? "at " : ""}${time}.`;
  if (typeof refusal.balance === "number" && refusal.balance > 0) line += ` You have ${formatCount(refusal.balance)} credits.`;
  return line;
}

export function UsageNotice(props: UsageNoticeProps) {
  const { refusal, near, formatTime } = props;
  const [using, setUsing] = useState(false);
  if (!refusal) {
    if (!near) return null;
    const time = formatTime(near.resetsAt);
    return (
      <p className="usage-near" style={{ color: "var(--wembo-text)" }}>
        {`${near.percent}% of ${near.label} used${time ? ` · resets ${time}` : ""}`}
      </p>
    );
  }
  const limit = refusal.code === "usage_limit";
  const useCredits = async () => {
    setUsing(true);
    try {
      await props.onUseCredits?.();
    } finally {
      setUsing(false);
    }
  };
  return (
    <div className="usage-notice" role="status">
      <strong className="usage-notice-title">{title(refusal)}</strong>
      <p className="usage-notice-text">{text(refusal, formatTime)}</p>
      <div className="usage-notice-actions">
        {limit && props.onUseCredits && (
          <button type="button" disabled={using} onClick={() => void useCredits()}>
            Use credits
          </button>
        )}
        {limit && Boolean(refusal.veltraOffer) && props.onVeltra && (
          <button type="button" onClick={props.onVeltra}>
            Get Veltra
          </button>
        )}
        {refusal.code === "insufficient_credits" && props.onTopUp && (
          <button type="button" onClick={props.onTopUp}>
            Top up
          </button>
        )}
        {refusal.code === "sign_in_required" && props.onSignIn && (
          <button type="button" onClick={props.onSignIn}>
            Sign in
          </button>
        )}
        <button type="button" onClick={props.onDismiss}>
          {limit ? "Wait" : "Close"}
        </button>
      </div>
    </div>
  );
}
