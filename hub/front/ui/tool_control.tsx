// A composer tool's button with the status bubble above it that shows the
// tool's last error.
import type { ReactNode } from "react";
import "./tools.css";

export interface ToolControlProps {
  title: string;
  error: string | null;
  // the bubble's widest
  errorWidth: number;
  pressed?: boolean;
  disabled?: boolean;
  onClick: () => void;
  children: ReactNode;
}

export function ToolControl({ title, error, errorWidth, pressed, disabled, onClick, children }: ToolControlProps) {
  return (
    <span className="tool-anchor">
      {error && (
        <span className="tool-bubble" role="status" style={{ maxWidth: errorWidth }}>
          {error}
        </span>
      )}
      <button type="button" className="tool-button" title={title} aria-label={title} aria-pressed={pressed} disabled={disabled} onClick={onClick}>
        {children}
      </button>
    </span>
  );
}
