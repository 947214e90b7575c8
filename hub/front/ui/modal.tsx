// A modal dialog over a dimmed or blurred backdrop: the focus moves into it
// when it opens (unless a control inside already took it), Tab and
// Shift+Tab stay inside, and it goes back where it was when the dialog
// closes. With `onDismiss`, Escape and a press on the backdrop close it;
// without, only the dialog's own buttons do. WebKitGTK gets the dimmed
// backdrop: it blurs in software there, seconds after the dialog is in.
import { type KeyboardEvent, type ReactNode, type RefObject, useEffect, useRef } from "react";
import { isWebKitGtk } from "./desktop";
import "./modal.css";

export interface ModalProps {
  // the id of the element that names the dialog
  labelledBy: string;
  width: number;
  backdrop?: "dim" | "blur";
  onDismiss?: () => void;
  className?: string;
  // what takes the focus when it opens, else the dialog itself
  initialFocus?: RefObject<HTMLElement | null>;
  children?: ReactNode;
}

const focusable = 'button:not([disabled]), [href], input:not([disabled]), select, textarea, [tabindex]:not([tabindex="-1"])';

export function Modal({ labelledBy, width, backdrop = "dim", onDismiss, className, initialFocus, children }: ModalProps) {
  const box = useRef<HTMLDivElement>(null);
  // Taken at the first drawing, before a control's autoFocus moves it.
  const before = useRef(typeof document === "undefined" ? null : document.activeElement);
  useEffect(() => {
    const at = document.activeElement;
    const inside = at !== box.current && at instanceof Node && box.current?.contains(at) === true;
    if (!inside) (initialFocus?.current ?? box.current)?.focus();
    const back = before.current;
    return () => {
      if (back instanceof HTMLElement && back.isConnected) back.focus();
    };
  }, []);
  const look = backdrop === "blur" && isWebKitGtk() ? "dim" : backdrop;

  const onKeyDown = (event: KeyboardEvent<HTMLDivElement>) => {
    // An Escape that a control inside took (an open select's menu) is not the dialog's.
    if (event.key === "Escape" && onDismiss && !event.defaultPrevented) {
      event.preventDefault();
      event.stopPropagation();
      onDismiss();
      return;
    }
    if (event.key !== "Tab" || !box.current) return;
    const items = [...box.current.querySelectorAll<HTMLElement>(focusable)];
    if (items.length === 0) {
      event.preventDefault();
      return;
    }
    const first = items[0];
    const last = items[items.length - 1];
    const at = document.activeElement;
    if (event.shiftKey && (at === first || at === box.current)) {
      event.preventDefault();
      last.focus();
    } else if (!event.shiftKey && at === last) {
      event.preventDefault();
      first.focus();
    }
  };

  return (
    <div
      className={`modal-backdrop ${look}${className ? ` ${className}` : ""}`}
      onMouseDown={(event) => event.target === event.currentTarget && onDismiss?.()}
    >
      <div
        ref={box}
        className="modal-box"
        role="dialog"
        aria-modal="true"
        aria-labelledby={labelledBy}
        tabIndex={-1}
        style={{ maxWidth: width }}
        onKeyDown={onKeyDown}
      >
        {children}
      </div>
    </div>
  );
}
