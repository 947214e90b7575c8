// A short muted status text, led by a dot in its tone's colour; a live dot
// pulses for work under way.
import type { ReactNode } from "react";
import type { Tone } from "./badge";
import "./controls.css";

// The badge's tones, with the dot's own fixed colours.
export type StatusTone = Tone;

export const statusDotColors: Record<StatusTone, string> = {
  neutral: "var(--faint)",
  mint: "#3ee6a8",
  amber: "#ffb547",
  blue: "#8fa9ff",
  pink: "#ff8b9c",
};

export interface StatusLabelProps {
  children?: ReactNode;
  tone?: StatusTone;
  live?: boolean;
}

export function StatusLabel({ children, tone = "neutral", live = false }: StatusLabelProps) {
  const dot = live || tone !== "neutral";
  return (
    <span className="control-status" data-tone={tone}>
      {dot && (
        <span className={`control-status-dot${live ? " pulse" : ""}`} style={{ background: statusDotColors[tone] }} aria-hidden="true" />
      )}
      {children}
    </span>
  );
}
