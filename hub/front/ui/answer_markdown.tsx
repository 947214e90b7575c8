// An answer's Markdown drawn as elements (CommonMark with GitHub's tables,
// strike-through, task lists and bare links). Model text never becomes
// HTML: raw HTML stays text, a link is a button that opens its address
// through the caller only after a press (http, https and mailto; any other
// address, and a relative one, shows as the text the model wrote), an image
// shows its alt text and is never fetched, and a code block shows its
// language word and a Copy button.
//
// The text is cut into top-level blocks and each is drawn on its own,
// memoized on its source: while an answer streams only its last block is
// parsed again, so a piece costs the same at the end of a long answer as at
// its start.
import { Check, Copy, ImageOff } from "lucide-react";
import { createContext, memo, type ReactNode, useContext, useEffect, useRef, useState } from "react";
import Markdown, { type Components, type ExtraProps } from "react-markdown";
import remarkGfm from "remark-gfm";
import { Icon } from "./icon";
import "./tools.css";

// --- Blocks ---

const fenceOpen = /^ {0,3}(`{3,}|~{3,})/;
const listItem = /^ {0,3}(?:[-*+]|\d{1,9}[.)])(?:\s|$)/;
const blank = (line: string) => line.trim() === "";

// Where a block may end: at a blank line outside a fence, before a line
// that starts at the margin (an indented one may belong to the list or
// the code above) and that does not carry on a list the block began.
// A block's source keeps its trailing blank lines, so once the next block
// has begun it never changes again.
export function blockStarts(text: string, from = 0): number[] {
  const starts = [from];
  let fence: string | null = null;
  // no line of the current block seen yet
  let fresh = true;
  let blockIsList = false;
  let previousBlank = false;
  let at = from;
  while (at < text.length) {
    const end = text.indexOf("\n", at);
    const stop = end < 0 ? text.length : end;
    const line = text.slice(at, stop);
    if (fence !== null) {
      const close = fenceOpen.exec(line);
      if (close && close[1][0] === fence[0] && close[1].length >= fence.length && line.trim() === close[1]) fence = null;
    } else if (!blank(line)) {
      if (!fresh && previousBlank && !/^\s/.test(line) && !(blockIsList && listItem.test(line))) {
        starts.push(at);
        fresh = true;
      }
      if (fresh) blockIsList = listItem.test(line);
      fresh = false;
      const open = fenceOpen.exec(line);
      if (open && !(open[1][0] === "`" && line.slice(open[0].length).includes("`"))) fence = open[1];
    }
    previousBlank = fence === null && blank(line);
    at = stop + 1;
  }
  return starts;
}

export interface Cut {
  text: string;
  starts: number[];
  // how many leading blocks are those of the text it was cut from
  kept: number;
}

// The blocks' starts; `previous` (the cut of the text before) lets a text
// that grew from it be cut again from its last block only.
export function markdownBlocks(text: string, previous?: Cut): Cut {
  if (previous && previous.starts.length > 0) {
    const last = previous.starts[previous.starts.length - 1];
    if (text.length >= previous.text.length && text.startsWith(previous.text.slice(0, last))) {
      return { text, starts: [...previous.starts.slice(0, -1), ...blockStarts(text, last)], kept: previous.starts.length - 1 };
    }
  }
  return { text, starts: blockStarts(text), kept: 0 };
}

export const blockSources = (cut: Cut): string[] =>
  cut.starts.map((start, i) => cut.text.slice(start, i + 1 < cut.starts.length ? cut.starts[i + 1] : cut.text.length));

// --- Addresses ---

// The address when it may open in the person's browser, else null.
export function linkAddress(href: string | null | undefined): string | null {
  if (!href) return null;
  let url: URL;
  try {
    url = new URL(href);
  } catch {
    return null;
  }
  return url.protocol === "http:" || url.protocol === "https:" || url.protocol === "mailto:" ? href : null;
}

// --- Elements ---

export interface MarkdownActions {
  openLink(url: string): void;
  copy(text: string): Promise<void>;
}

// The clipboard of the page; the older command where the page has none.
export async function copyText(text: string): Promise<void> {
  if (navigator.clipboard?.writeText) {
    await navigator.clipboard.writeText(text);
    return;
  }
  const box = document.createElement("textarea");
  box.value = text;
  box.style.cssText = "position:fixed;opacity:0";
  document.body.appendChild(box);
  box.select();
  const copied = document.execCommand("copy");
  box.remove();
  if (!copied) throw new Error("Could not copy.");
}

const Actions = createContext<MarkdownActions>({ openLink: () => {}, copy: copyText });
// The block's own source, for a refused link to show as written.
const Source = createContext("");

export const copiedMs = 1_500;

export function CopyButton({ text, label, size = 13 }: { text: string; label: string; size?: number }) {
  const { copy } = useContext(Actions);
  const [copied, setCopied] = useState(false);
  const timer = useRef<ReturnType<typeof setTimeout> | null>(null);
  useEffect(() => () => void (timer.current && clearTimeout(timer.current)), []);
  const shown = copied ? "Copied" : label;
  return (
    <button
      type="button"
      className="tool-button copy-button"
      title={shown}
      aria-label={shown}
      onClick={() =>
        void copy(text).then(
          () => {
            setCopied(true);
            if (timer.current) clearTimeout(timer.current);
            timer.current = setTimeout(() => setCopied(false), copiedMs);
          },
          () => setCopied(false),
        )
      }
    >
      <Icon icon={copied ? Check : Copy} size={size} />
    </button>
  );
}

type Hast = NonNullable<ExtraProps["node"]>;

function hastText(node: Hast | Hast["children"][number]): string {
  if (node.type === "text") return node.value;
  if ("children" in node) return node.children.map((child) => hastText(child as Hast)).join("");
  return "";
}

function Link({ href, children, node }: { href?: string; children?: ReactNode } & ExtraProps) {
  const { openLink } = useContext(Actions);
  const source = useContext(Source);
  const address = linkAddress(href);
  if (address === null) {
    const start = node?.position?.start.offset;
    const end = node?.position?.end.offset;
    return <span className="answer-refused">{start !== undefined && end !== undefined ? source.slice(start, end) : children}</span>;
  }
  return (
    <button type="button" className="answer-link" title={address} onClick={() => openLink(address)}>
      {children}
    </button>
  );
}

function Picture({ alt }: { alt?: string }) {
  return (
    <span className="answer-picture" title="Pictures in answers are not loaded">
      <Icon icon={ImageOff} size={13} />
      {alt || "Picture"}
    </span>
  );
}

function CodeBlock({ node }: ExtraProps) {
  const code = node?.children.find((child) => child.type === "element" && child.tagName === "code") as Hast | undefined;
  const classes = code?.properties?.className;
  const language = (Array.isArray(classes) ? classes : [])
    .map(String)
    .find((c) => c.startsWith("language-"))
    ?.slice("language-".length);
  const text = code ? hastText(code).replace(/\n$/, "") : "";
  return (
    <div className="answer-code">
      <div className="answer-code-head">
        <span className="answer-code-language">{language ?? ""}</span>
        <CopyButton text={text} label="Copy code" size={12} />
      </div>
      <pre>
        <code>{text}</code>
      </pre>
    </div>
  );
}

function Table({ children }: { children?: ReactNode }) {
  return (
    <div className="answer-table">
      <table>{children}</table>
    </div>
  );
}

const components: Components = { a: Link, img: Picture, pre: CodeBlock, table: Table };
const plugins = [remarkGfm];
// Addresses are judged by the link itself; nothing else carries one.
const keepAddress = (url: string) => url;

const Block = memo(function Block({ source }: { source: string }) {
  return (
    <Source.Provider value={source}>
      <Markdown remarkPlugins={plugins} components={components} urlTransform={keepAddress}>
        {source}
      </Markdown>
    </Source.Provider>
  );
});

// The blocks of a text that grows: cut again from the last block only,
// the finished blocks' strings kept, so their memo compares references.
function useBlocks(text: string): string[] {
  const kept = useRef<{ cut: Cut; sources: string[] } | null>(null);
  const previous = kept.current;
  if (previous?.cut.text === text) return previous.sources;
  const cut = markdownBlocks(text, previous?.cut);
  const fresh = cut.starts.slice(cut.kept).map((start, i) => {
    const at = cut.kept + i;
    return cut.text.slice(start, at + 1 < cut.starts.length ? cut.starts[at + 1] : cut.text.length);
  });
  const sources = [...(previous?.sources.slice(0, cut.kept) ?? []), ...fresh];
  kept.current = { cut, sources };
  return sources;
}

export const AnswerMarkdown = memo(function AnswerMarkdown({ text, actions }: { text: string; actions: MarkdownActions }) {
  const blocks = useBlocks(text);
  return (
    <Actions.Provider value={actions}>
      <div className="answer-text answer-markdown">
        {blocks.map((source, i) => (
          <Block key={i} source={source} />
        ))}
      </div>
    </Actions.Provider>
  );
});
