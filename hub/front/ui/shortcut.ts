// The platform test and the shortcut label: "Ctrl" turns into the Mac's
// symbols there, "Control" into "Ctrl" elsewhere.
import { desktopOf, desktopWords, userAgent } from "./desktop";

let mac: boolean | undefined;

export function isMac(): boolean {
  if (mac === undefined) mac = desktopOf() === "mac";
  return mac;
}

// Where the engine keeps keys and the sign-in on this system, as a sentence
// names it: on Linux that is the Secret Service keyring.
export function keyStoreName(agent: string = userAgent()): string {
  return desktopWords(desktopOf(agent)).keyStore;
}

const modifiers: Record<string, string> = {
  control: "⌃",
  "⌃": "⌃",
  alt: "⌥",
  option: "⌥",
  "⌥": "⌥",
  shift: "⇧",
  "⇧": "⇧",
  ctrl: "⌘",
  cmd: "⌘",
  meta: "⌘",
  "⌘": "⌘",
};
const modifierOrder = ["⌃", "⌥", "⇧", "⌘"];

// A piece longer than one character splits at each "+" that something
// follows, so "Ctrl++" keeps its last "+" as the key.
function splitPlus(piece: string): string[] {
  if (piece.length <= 1) return [piece];
  return piece.split(/\+(?=.)/);
}

export function formatShortcut(text: string, onMac: boolean = isMac()): string {
  if (!onMac) return text.replace(/\bControl\b/g, "Ctrl");
  const pieces = text.split(" ").flatMap(splitPlus);
  const found = new Set<string>();
  const rest: string[] = [];
  pieces.forEach((piece, i) => {
    if (piece === "") return;
    if (piece === "+" && i < pieces.length - 1) return;
    const symbol = modifiers[piece.toLowerCase()];
    if (symbol) found.add(symbol);
    else rest.push(piece);
  });
  return modifierOrder.filter((m) => found.has(m)).join("") + rest.join("");
}
