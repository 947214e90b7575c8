// The keyboard-driven select: a combo box button that owns a floating list
// box attached to the page body. Focus stays on the button throughout; the
// menu is driven by the button's keys and by the pointer.
import { useCallback, useEffect, useId, useLayoutEffect, useRef, useState, type KeyboardEvent } from "react";
import { createPortal } from "react-dom";
import { Check, ChevronDown } from "lucide-react";
import { Icon } from "./icon";
import {
  findTyped,
  firstEnabled,
  lastEnabled,
  nextEnabled,
  placeMenu,
  type Placement,
  type SelectOption,
} from "./select_logic";
import "./controls.css";

export type { SelectOption } from "./select_logic";

export interface SelectProps {
  value: string;
  options: SelectOption[];
  onChange: (value: string) => void;
  placeholder?: string;
  disabled?: boolean;
  // false hides the chevron; a colour draws it in that colour.
  chevron?: boolean | string;
  align?: "start" | "end";
  menuMinWidth?: number;
  label?: string;
  className?: string;
}

const typeAheadPause = 700;

export function Select({
  value,
  options,
  onChange,
  placeholder = "Select…",
  disabled = false,
  chevron = true,
  align = "start",
  menuMinWidth,
  label,
  className,
}: SelectProps) {
  const id = useId();
  const listId = `${id}-list`;
  const optionId = (i: number) => `${id}-option-${i}`;
  const buttonRef = useRef<HTMLButtonElement>(null);
  const menuRef = useRef<HTMLDivElement>(null);
  const [open, setOpen] = useState(false);
  const [active, setActive] = useState(-1);
  const [placement, setPlacement] = useState<Placement | null>(null);
  const typed = useRef({ text: "", at: 0 });

  const selected = options.findIndex((o) => o.value === value);
  const current = selected >= 0 ? options[selected] : undefined;

  const choose = useCallback(
    (i: number) => {
      const option = options[i];
      if (!option || option.disabled) return;
      if (option.value !== value) onChange(option.value);
    },
    [options, value, onChange],
  );

  const openMenu = () => {
    if (disabled || options.length === 0) return;
    setActive(current && !current.disabled ? selected : firstEnabled(options));
    setPlacement(null);
    setOpen(true);
  };
  const close = () => setOpen(false);

  const place = useCallback(() => {
    const button = buttonRef.current;
    const menu = menuRef.current;
    if (!button || !menu) return;
    const box = button.getBoundingClientRect();
    setPlacement(
      placeMenu(
        box,
        { width: menu.scrollWidth, contentHeight: menu.scrollHeight },
        { width: window.innerWidth, height: window.innerHeight },
        { menuMinWidth, align },
      ),
    );
  }, [menuMinWidth, align]);

  // Placed when it opens, again on the next frame (fonts and content have
  // settled by then), on resize and on a scroll anywhere but inside it.
  useLayoutEffect(() => {
    if (!open) return;
    place();
    const frame = requestAnimationFrame(place);
    const onScroll = (event: Event) => {
      if (event.target instanceof Node && menuRef.current?.contains(event.target)) return;
      place();
    };
    const onPress = (event: PointerEvent) => {
      const target = event.target as Node;
      if (menuRef.current?.contains(target) || buttonRef.current?.contains(target)) return;
      close();
    };
    window.addEventListener("resize", place);
    window.addEventListener("scroll", onScroll, true);
    window.addEventListener("blur", close);
    document.addEventListener("pointerdown", onPress, true);
    return () => {
      cancelAnimationFrame(frame);
      window.removeEventListener("resize", place);
      window.removeEventListener("scroll", onScroll, true);
      window.removeEventListener("blur", close);
      document.removeEventListener("pointerdown", onPress, true);
    };
  }, [open, place]);

  useEffect(() => {
    if (!open || active < 0) return;
    document.getElementById(optionId(active))?.scrollIntoView?.({ block: "nearest" });
  });

  const typeAhead = (key: string) => {
    const now = Date.now();
    const text = now - typed.current.at < typeAheadPause ? typed.current.text + key : key;
    typed.current = { text, at: now };
    const found = findTyped(options, open ? active : selected, text);
    if (found < 0) return;
    if (open) setActive(found);
    else choose(found);
  };

  const onKeyDown = (event: KeyboardEvent<HTMLButtonElement>) => {
    const key = event.key;
    if (!open) {
      if (key === "ArrowDown" || key === "ArrowUp" || key === "Enter" || key === " ") {
        event.preventDefault();
        openMenu();
        return;
      }
    } else {
      const moves: Record<string, () => number> = {
        ArrowDown: () => nextEnabled(options, active, 1),
        ArrowUp: () => nextEnabled(options, active, -1),
        Home: () => firstEnabled(options),
        End: () => lastEnabled(options),
      };
      if (moves[key]) {
        event.preventDefault();
        setActive(moves[key]());
        return;
      }
      if (key === "Enter" || key === " ") {
        event.preventDefault();
        choose(active);
        close();
        return;
      }
      if (key === "Escape") {
        event.preventDefault();
        close();
        return;
      }
      if (key === "Tab") {
        close();
        return;
      }
    }
    if (key.length === 1 && !event.ctrlKey && !event.altKey && !event.metaKey && !disabled) {
      event.preventDefault();
      typeAhead(key);
    }
  };

  const chevronColor = typeof chevron === "string" ? chevron : undefined;
  return (
    <>
      <button
        ref={buttonRef}
        type="button"
        className={`control-select${className ? ` ${className}` : ""}`}
        role="combobox"
        aria-haspopup="listbox"
        aria-expanded={open}
        aria-controls={listId}
        aria-activedescendant={open && active >= 0 ? optionId(active) : undefined}
        aria-label={label}
        disabled={disabled}
        onClick={() => (open ? close() : openMenu())}
        onKeyDown={onKeyDown}
      >
        <span className={`control-select-value${current ? "" : " placeholder"}`}>{current ? current.label : placeholder}</span>
        {chevron !== false && (
          <Icon
            icon={ChevronDown}
            size={15}
            className={`control-select-chevron${open ? " open" : ""}`}
            style={chevronColor ? { color: chevronColor } : undefined}
          />
        )}
      </button>
      {open &&
        createPortal(
          <div
            ref={menuRef}
            id={listId}
            role="listbox"
            aria-label={label}
            className="control-select-menu"
            style={{
              visibility: placement ? "visible" : "hidden",
              top: placement?.top,
              bottom: placement?.bottom,
              left: placement?.left ?? 0,
              minWidth: placement?.minWidth,
              maxWidth: placement?.maxWidth,
              maxHeight: placement?.maxHeight,
            }}
            // A press inside never takes the focus from the button.
            onPointerDown={(event) => event.preventDefault()}
            onMouseDown={(event) => event.preventDefault()}
          >
            {options.map((option, i) => (
              <div
                key={option.value}
                id={optionId(i)}
                role="option"
                aria-selected={i === selected}
                aria-disabled={option.disabled || undefined}
                className={`control-select-option${i === active ? " active" : ""}${i === selected ? " selected" : ""}`}
                onPointerEnter={() => !option.disabled && setActive(i)}
                onPointerMove={() => !option.disabled && active !== i && setActive(i)}
                onClick={() => {
                  if (option.disabled) return;
                  choose(i);
                  close();
                  buttonRef.current?.focus();
                }}
              >
                <span className="control-select-label">{option.label}</span>
                <Icon icon={Check} size={14} className="control-select-check" style={{ visibility: i === selected ? "visible" : "hidden" }} />
              </div>
            ))}
          </div>,
          document.body,
        )}
    </>
  );
}
