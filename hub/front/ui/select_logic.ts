// The select's pure parts: where its menu goes, and which option a typed
// search finds. The component measures and calls these.
import type { ReactNode } from "react";

export interface SelectOption {
  value: string;
  label: ReactNode;
  text?: string;
  disabled?: boolean;
}

export interface Box {
  top: number;
  bottom: number;
  left: number;
  right: number;
  width: number;
}

export interface Placement {
  up: boolean;
  // 6 px below the button, or (up) the distance from the window's bottom
  // edge to 6 px above the button.
  top?: number;
  bottom?: number;
  left: number;
  minWidth: number;
  maxWidth: number;
  maxHeight: number;
}

const gap = 6;
const margin = 8;

export function placeMenu(
  button: Box,
  menu: { width: number; contentHeight: number },
  view: { width: number; height: number },
  options: { menuMinWidth?: number; align?: "start" | "end" } = {},
): Placement {
  const below = view.height - button.bottom - gap - margin;
  const above = button.top - gap - margin;
  const up = below < Math.min(300, menu.contentHeight + 2) && above > below;
  const minWidth = Math.max(options.menuMinWidth ?? 0, button.width);
  const maxWidth = Math.min(420, view.width - 2 * margin);
  const width = Math.min(maxWidth, Math.max(minWidth, menu.width));
  let left = options.align === "end" ? button.right - width : button.left;
  left = Math.max(margin, Math.min(left, view.width - margin - width));
  const maxHeight = Math.max(120, Math.min(300, up ? above : below));
  const vertical = up ? { bottom: view.height - button.top + gap } : { top: button.bottom + gap };
  return { up, ...vertical, left, minWidth, maxWidth, maxHeight };
}

export function typeAheadText(option: SelectOption): string {
  if (option.text !== undefined) return option.text.toLowerCase();
  if (typeof option.label === "string" || typeof option.label === "number") return String(option.label).toLowerCase();
  return option.value.toLowerCase();
}

// From `start` (the active or selected option, -1 for none): one character
// looks from the option after it, more from the option itself; one lap
// around, disabled options skipped. -1 when nothing starts with `search`.
export function findTyped(options: SelectOption[], start: number, search: string): number {
  const n = options.length;
  if (n === 0 || search === "") return -1;
  const wanted = search.toLowerCase();
  const first = search.length === 1 ? start + 1 : Math.max(start, 0);
  for (let step = 0; step < n; ++step) {
    const i = (((first + step) % n) + n) % n;
    if (!options[i].disabled && typeAheadText(options[i]).startsWith(wanted)) return i;
  }
  return -1;
}

// The next enabled option from `from` in `direction` (1 or -1), wrapping.
export function nextEnabled(options: SelectOption[], from: number, direction: 1 | -1): number {
  const n = options.length;
  for (let step = 1; step <= n; ++step) {
    const i = (((from + direction * step) % n) + n) % n;
    if (!options[i].disabled) return i;
  }
  return -1;
}

export const firstEnabled = (options: SelectOption[]) => options.findIndex((o) => !o.disabled);

export function lastEnabled(options: SelectOption[]): number {
  for (let i = options.length - 1; i >= 0; --i) if (!options[i].disabled) return i;
  return -1;
}
