// A labelled form field: the label over its control, a note under it. The
// inputs themselves take the class "field-input".
import type { ReactNode } from "react";
import "./field.css";

export interface FieldProps {
  label: ReactNode;
  note?: ReactNode;
  aside?: ReactNode;
  children?: ReactNode;
}

export function Field({ label, note, aside, children }: FieldProps) {
  return (
    <label className="field">
      <span className="field-head">
        <span className="field-label">{label}</span>
        {aside !== undefined && <span className="field-aside">{aside}</span>}
      </span>
      {children}
      {note !== undefined && <span className="field-note">{note}</span>}
    </label>
  );
}
