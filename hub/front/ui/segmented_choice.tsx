// A few-state choice: a radio group of small buttons whose tinted
// highlight slides to the chosen one. A press reports the button's value,
// also when it is already chosen.
import { LayoutGroup, motion } from "motion/react";
import { spring } from "./motion";
import "./controls.css";

export interface SegmentedOption<T extends string> {
  value: T;
  label: string;
  disabled?: boolean;
  title?: string;
}

export interface SegmentedChoiceProps<T extends string> {
  value: T | null;
  options: readonly SegmentedOption<T>[];
  onChange: (value: T) => void;
  // ties the sliding highlight of one choice together
  layoutId: string;
  label?: string;
}

export function SegmentedChoice<T extends string>({ value, options, onChange, layoutId, label }: SegmentedChoiceProps<T>) {
  return (
    <LayoutGroup id={layoutId}>
      <div className="control-segmented" role="radiogroup" aria-label={label}>
        {options.map((option) => {
          const checked = option.value === value;
          return (
            <button
              key={option.value}
              type="button"
              role="radio"
              aria-checked={checked}
              title={option.title}
              disabled={option.disabled}
              className={`control-segment${checked ? " checked" : ""}`}
              onClick={() => onChange(option.value)}
            >
              {checked && <motion.span layoutId={`${layoutId}-highlight`} className="control-segment-highlight" transition={spring} />}
              <span className="control-segment-label">{option.label}</span>
            </button>
          );
        })}
      </div>
    </LayoutGroup>
  );
}
