// The composer's model menu, drawn from the hub chat's picker: the default,
// the local and endpoint models, the hosted ones, the effort, and "Use as
// default" while the pick is not the default already.
import { Check, ChevronDown } from "lucide-react";
import { useCallback, useRef, useState } from "react";
import type { Picker } from "@/lib/model_choice";
import { Icon } from "@/ui/icon";
import { useDismiss } from "@/ui/use_dismiss";

export interface ModelMenuProps {
  picker: Picker;
  // false while the choices are not known: the menu is then not offered
  known: boolean;
  onChoice: (choice: string | null) => void;
  onEffort: (effort: string | null) => void;
  onDefault: () => void;
  disabled?: boolean;
}

function Option({ label, note, selected, onPick, title }: { label: string; note?: string; selected: boolean; onPick: () => void; title?: string }) {
  return (
    <button type="button" role="menuitemradio" aria-checked={selected} className="tool-row" title={title} onClick={onPick}>
      <span className="model-option-check">{selected && <Icon icon={Check} size={13} />}</span>
      <span className="model-option-label">{label}</span>
      {note && <span className="model-option-note">{note}</span>}
    </button>
  );
}

export function ModelMenu({ picker, known, onChoice, onEffort, onDefault, disabled }: ModelMenuProps) {
  const [open, setOpen] = useState(false);
  const box = useRef<HTMLDivElement>(null);

  const close = useCallback(() => setOpen(false), []);
  useDismiss(box, close, open);

  const pick = (choice: string | null) => {
    onChoice(choice);
    setOpen(false);
  };
  const hosted = picker.hosted?.models ?? [];
  return (
    <div className="model-menu" ref={box}>
      <button
        type="button"
        className="model-button"
        aria-haspopup="menu"
        aria-expanded={open}
        disabled={disabled || !known}
        title="Model for this chat"
        onClick={() => setOpen((was) => !was)}
      >
        {/* Until the engine's choices are in, the stored pick has no name yet,
            and the pre-rendered first screen knows none. */}
        <span className="model-button-label">{known ? picker.label : "Model"}</span>
        {known && picker.effort && <span className="model-option-note">{picker.effort}</span>}
        <Icon icon={ChevronDown} size={13} />
      </button>
      {open && (
        <div className="chat-popup model-popup" role="menu" aria-label="Models">
          <Option label={picker.defaultLabel} selected={picker.value === null} onPick={() => pick(null)} />
          {picker.options.map((option) => (
            <Option key={option.value} label={option.label} note={option.note} selected={picker.value === option.value} onPick={() => pick(option.value)} />
          ))}
          {hosted.length > 0 && <div className="model-group">Tessivar Models</div>}
          {hosted.map((model) => (
            <Option
              key={model.value}
              label={model.label}
              note={model.note}
              title={model.detail}
              selected={picker.value === model.value}
              onPick={() => pick(model.value)}
            />
          ))}
          {picker.value !== null && picker.efforts.length > 0 && (
            <>
              <div className="model-group">Effort</div>
              <div className="model-efforts">
                {picker.efforts.map((effort) => (
                  <button
                    key={effort}
                    type="button"
                    role="menuitemradio"
                    aria-checked={picker.effort === effort}
                    className="tool-chip"
                    onClick={() => onEffort(picker.effort === effort ? null : effort)}
                  >
                    {effort}
                  </button>
                ))}
              </div>
            </>
          )}
          {!picker.isDefault && (
            <button
              type="button"
              role="menuitem"
              className="tool-row model-default"
              onClick={() => {
                onDefault();
                setOpen(false);
              }}
            >
              Use as default
            </button>
          )}
        </div>
      )}
    </div>
  );
}
