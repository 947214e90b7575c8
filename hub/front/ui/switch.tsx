// The on-off switch. It shows `on` as given and never changes by itself:
// a press only reports the opposite value.
import { motion } from "motion/react";
import { spring } from "./motion";
import "./controls.css";

export interface SwitchProps {
  on: boolean;
  onChange: (on: boolean) => void;
  label: string;
  // the form for coloured cards
  onColor?: boolean;
  disabled?: boolean;
}

const forms = {
  normal: { width: 40, height: 24, knob: 16, off: 4, on: 20 },
  color: { width: 56, height: 32, knob: 24, off: 4, on: 28 },
} as const;

export function Switch({ on, onChange, label, onColor = false, disabled = false }: SwitchProps) {
  const form = onColor ? forms.color : forms.normal;
  return (
    <button
      type="button"
      role="switch"
      aria-checked={on}
      aria-label={label}
      disabled={disabled}
      className={`control-switch${onColor ? " on-color" : ""}${on ? " on" : ""}`}
      style={{ width: form.width, height: form.height }}
      onClick={() => onChange(!on)}
    >
      <motion.span
        className="control-switch-knob"
        style={{ width: form.knob, height: form.knob, top: (form.height - form.knob) / 2 }}
        initial={false}
        animate={{ left: on ? form.on : form.off }}
        transition={spring}
      />
    </button>
  );
}
