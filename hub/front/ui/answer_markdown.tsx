// An answer's Markdown drawn as elements (CommonMark with GitHub's tables,
// strike-through and bare links, a line break kept as one), from
// markdown-it's tokens with its HTML off. Model text never becomes HTML:
// raw HTML stays text, a link is a button that opens its address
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
import MarkdownIt, { type Token } from "markdown-it";
import { createContext, memo, type ReactNode, useContext, useEffect, useRef, useState } from "react";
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
    // (equal slices compare as memory: `startsWith` walked the whole text
    // a character at a time, 100 µs and more a frame at 80 kB)
    if (text.length >= previous.text.length && text.slice(0, last) === previous.text.slice(0, last)) {
      return { text, starts: [...previous.starts.slice(0, -1), ...blockStarts(text, last)], kept: previous.starts.length - 1 };
    }
  }
  return { text, starts: blockStarts(text), kept: 0 };
}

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
  // Null once the link opened, else the refusal's text to show beside it.
  openLink(url: string): Promise<string | null>;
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

const Actions = createContext<MarkdownActions>({ openLink: async () => null, copy: copyText });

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

function Link({ address, children }: { address: string; children: ReactNode }) {
  const { openLink } = useContext(Actions);
  const [refusal, setRefusal] = useState<string | null>(null);
  return (
    <>
      <button type="button" className="answer-link" title={address} onClick={() => void openLink(address).then(setRefusal)}>
        {children}
      </button>
      {refusal && (
        <span className="answer-link-refusal" role="alert">
          {refusal}
        </span>
      )}
    </>
  );
}

function Picture({ alt }: { alt: string }) {
  return (
    <span className="answer-picture" title="Pictures in answers are not loaded">
      <Icon icon={ImageOff} size={13} />
      {alt || "Picture"}
    </span>
  );
}

function CodeBlock({ language, text }: { language: string; text: string }) {
  return (
    <div className="answer-code">
      <div className="answer-code-head">
        <span className="answer-code-language">{language}</span>
        <CopyButton text={text} label="Copy code" size={12} />
      </div>
      <pre>
        <code>{text}</code>
      </pre>
    </div>
  );
}

// HTML off: a tag is text. Links are judged again below (markdown-it
// already refuses javascript:, vbscript:, file: and data:).
const parser = new MarkdownIt("default", { html: false, linkify: true, breaks: true, typographer: false });

// The tokens between an opening token and its closing one, drawn.
type Draw = (tokens: Token[], from: number, key: string) => { nodes: ReactNode[]; next: number };

const alignOf = (token: Token): "left" | "center" | "right" | undefined => {
  const align = /text-align:\s*(left|center|right)/.exec(String(token.attrGet("style") ?? ""))?.[1];
  return align as "left" | "center" | "right" | undefined;
};

// Inline tokens: text, breaks, code, marks, links and pictures.
const drawInline: Draw = (tokens, from, key) => {
  const nodes: ReactNode[] = [];
  let i = from;
  for (; i < tokens.length; ++i) {
    const t = tokens[i];
    const k = `${key}.${i}`;
    if (t.nesting === -1) break;
    switch (t.type) {
      case "text":
        nodes.push(t.content);
        break;
      case "softbreak":
      case "hardbreak":
        nodes.push(<br key={k} />);
        break;
      case "code_inline":
        nodes.push(<code key={k}>{t.content}</code>);
        break;
      case "image":
        nodes.push(<Picture key={k} alt={t.content} />);
        break;
      case "strong_open":
      case "em_open":
      case "s_open":
      case "link_open": {
        const inner = drawInline(tokens, i + 1, k);
        i = inner.next;
        if (t.type === "strong_open") nodes.push(<strong key={k}>{inner.nodes}</strong>);
        else if (t.type === "em_open") nodes.push(<em key={k}>{inner.nodes}</em>);
        else if (t.type === "s_open") nodes.push(<del key={k}>{inner.nodes}</del>);
        else {
          const href = t.attrGet("href") === null ? null : String(t.attrGet("href"));
          const address = linkAddress(href);
          if (address !== null) nodes.push(<Link key={k} address={address}>{inner.nodes}</Link>);
          // Any other address shows as the model wrote the link.
          else if (t.markup === "autolink") nodes.push(`<${href ?? ""}>`);
          else if (t.markup === "linkify") nodes.push(...inner.nodes);
          else nodes.push("[", ...inner.nodes, `](${href ?? ""})`);
        }
        break;
      }
      default:
        // html_inline cannot come with HTML off; anything else as its text
        if (t.content) nodes.push(t.content);
    }
  }
  return { nodes, next: i };
};

const containers: Record<string, string> = {
  paragraph_open: "p",
  heading_open: "",
  bullet_list_open: "ul",
  ordered_list_open: "ol",
  list_item_open: "li",
  blockquote_open: "blockquote",
  thead_open: "thead",
  tbody_open: "tbody",
  tr_open: "tr",
  th_open: "th",
  td_open: "td",
  table_open: "table",
};

// Block tokens, each container drawn around what it holds.
const drawBlocks: Draw = (tokens, from, key) => {
  const nodes: ReactNode[] = [];
  let i = from;
  for (; i < tokens.length; ++i) {
    const t = tokens[i];
    const k = `${key}.${i}`;
    if (t.nesting === -1) break;
    if (t.type === "inline") {
      nodes.push(...drawInline(t.children ?? [], 0, k).nodes);
      continue;
    }
    if (t.type === "fence" || t.type === "code_block") {
      nodes.push(<CodeBlock key={k} language={t.info.trim().split(/\s+/)[0] ?? ""} text={t.content.replace(/\n$/, "")} />);
      continue;
    }
    if (t.type === "hr") {
      nodes.push(<hr key={k} />);
      continue;
    }
    if (t.nesting !== 1) {
      if (t.content) nodes.push(t.content);
      continue;
    }
    const inner = drawBlocks(tokens, i + 1, k);
    i = inner.next;
    // A tight list's paragraphs draw as their text alone.
    if (t.type === "paragraph_open" && t.hidden) {
      nodes.push(...inner.nodes);
      continue;
    }
    const tag = t.type === "heading_open" ? t.tag : containers[t.type];
    if (t.type === "table_open")
      nodes.push(
        <div key={k} className="answer-table">
          <table>{inner.nodes}</table>
        </div>,
      );
    else if (t.type === "ordered_list_open") {
      const start = Number(t.attrGet("start") ?? "1");
      nodes.push(
        <ol key={k} start={Number.isFinite(start) && start !== 1 ? start : undefined}>
          {inner.nodes}
        </ol>,
      );
    } else if (t.type === "th_open" || t.type === "td_open") {
      const Cell = t.type === "th_open" ? "th" : "td";
      const align = alignOf(t);
      nodes.push(
        <Cell key={k} style={align ? { textAlign: align } : undefined}>
          {inner.nodes}
        </Cell>,
      );
    } else {
      const Tag = (tag || "div") as "div";
      nodes.push(<Tag key={k}>{inner.nodes}</Tag>);
    }
  }
  return { nodes, next: i };
};

// One block's source to its elements.
export function drawMarkdown(source: string): ReactNode[] {
  return drawBlocks(parser.parse(source, {}), 0, "b").nodes;
}

const Block = memo(function Block({ source }: { source: string }) {
  return <>{drawMarkdown(source)}</>;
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

// Blocks go in parts of this many: a part off screen skips its layout and
// paint (content-visibility), and the page watches parts, not each block.
export const partSize = 16;

const sameSources = (a: { sources: readonly string[] }, b: { sources: readonly string[] }) =>
  a.sources.length === b.sources.length && a.sources.every((s, i) => s === b.sources[i]);

const Part = memo(function Part({ sources }: { sources: readonly string[] }) {
  return (
    <div className="answer-part">
      {sources.map((source, i) => (
        <Block key={i} source={source} />
      ))}
    </div>
  );
}, sameSources);

export const AnswerMarkdown = memo(function AnswerMarkdown({ text, actions }: { text: string; actions: MarkdownActions }) {
  const blocks = useBlocks(text);
  const parts: string[][] = [];
  for (let i = 0; i < blocks.length; i += partSize) parts.push(blocks.slice(i, i + partSize));
  return (
    <Actions.Provider value={actions}>
      <div className="answer-text answer-markdown">
        {parts.map((sources, i) => (
          <Part key={i} sources={sources} />
        ))}
      </div>
    </Actions.Provider>
  );
});
