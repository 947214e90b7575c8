// A progress bar: a share of 0 … 1, or without one the sliding bar of
// work under way (a fading full bar under reduced motion, in motion.css).
import "./controls.css";

export interface ProgressBarProps {
  value?: number;
  color?: string;
  track?: string;
  size?: "sm" | "md";
}

const heights = { sm: 6, md: 10 };

// The filled part: the clamped share of the width, never thinner than the
// bar is high once above zero.
export function fillWidth(value: number, height: number): string {
  const share = Math.min(1, Math.max(0, value));
  return share > 0 ? `max(${height}px, ${share * 100}%)` : "0%";
}

export function ProgressBar({ value, color = "var(--fg)", track = "rgb(var(--ink-rgb) / 8%)", size = "sm" }: ProgressBarProps) {
  const height = heights[size];
  const known = typeof value === "number" && !Number.isNaN(value);
  const share = known ? Math.min(1, Math.max(0, value)) : 0;
  return (
    <div
      className="control-progress"
      role="progressbar"
      aria-valuemin={0}
      aria-valuemax={100}
      aria-valuenow={known ? Math.round(share * 100) : undefined}
      style={{ height, background: track, borderRadius: height / 2 }}
    >
      {known ? (
        <div className="control-progress-fill" style={{ width: fillWidth(share, height), background: color }} />
      ) : (
        <div className="control-progress-slide indeterminate" style={{ background: color }} />
      )}
    </div>
  );
}
