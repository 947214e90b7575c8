// A small rounded label in one of five tones, with a dot for any tone but
// "neutral" and a pulsing one for work under way.
import type { ReactNode } from "react";
import "./controls.css";

export type Tone = "neutral" | "mint" | "amber" | "blue" | "pink";

export const toneColors: Record<Tone, string> = {
  neutral: "var(--muted)",
  mint: "var(--tovin-text)",
  amber: "var(--wembo-text)",
  blue: "var(--zirra-text)",
  pink: "var(--dessil-text)",
};

export interface BadgeProps {
  children?: ReactNode;
  tone?: Tone;
  live?: boolean;
  // drawn on a coloured card
  onColor?: boolean;
}

export function Badge({ children, tone = "neutral", live = false, onColor = false }: BadgeProps) {
  const dot = live || tone !== "neutral";
  return (
    <span className={`control-badge${onColor ? " on-color" : ""}`} data-tone={tone}>
      {dot && <span className={`control-badge-dot${live ? " pulse" : ""}`} style={{ background: toneColors[tone] }} aria-hidden="true" />}
      {children}
    </span>
  );
}
