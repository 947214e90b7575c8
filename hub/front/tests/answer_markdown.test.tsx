// An answer's Markdown to the elements drawn: each construct, hostile HTML
// and addresses, half-streamed tables and fences, the blocks a growing text
// is cut into (finished ones never drawn again), and reasoning taken apart
// from the answer and folded under its line.
import { act, cleanup, fireEvent, render, screen, waitFor } from "@testing-library/react";
import { afterEach, describe, expect, it, vi } from "vitest";
import { AnswerMarkdown, blockStarts, linkAddress, markdownBlocks, type MarkdownActions } from "@/ui/answer_markdown";
import { splitReasoning } from "@/lib/reasoning";
import type { ChatRow } from "@/features/chat/chat_api";
import { Conversation, thinkingText } from "@/features/chat/conversation";

afterEach(cleanup);

function draw(text: string, actions: Partial<MarkdownActions> = {}) {
  const all: MarkdownActions = { openLink: vi.fn(async () => null), copy: vi.fn(async () => {}), ...actions };
  const view = render(<AnswerMarkdown text={text} actions={all} />);
  return { ...view, actions: all };
}

const texts = (root: ParentNode, selector: string) => [...root.querySelectorAll(selector)].map((e) => e.textContent?.trim());

// Nothing of the model's own choosing: no image, script, frame, form,
// style or anchor, and no attribute that runs code.
function madeNothing(root: Element) {
  expect(root.querySelectorAll("img, script, iframe, object, embed, form, style, a, svg:not(.lucide), video, audio, link, meta")).toHaveLength(0);
  for (const element of root.querySelectorAll("*"))
    for (const name of element.getAttributeNames()) expect(name.startsWith("on") || name === "href" || name === "src").toBe(false);
}

describe("an answer's Markdown", () => {
  it.each([
    ["a heading", "## Steps\n\nThen the rest.", "h2", ["Steps"]],
    ["headings of each level", "# One\n### Three\n###### Six", "h1, h3, h6", ["One", "Three", "Six"]],
    ["inline code", "Run `npm ci` first.", "p > code", ["npm ci"]],
    ["italics, both marks", "An *odd* and _even_ word.", "em", ["odd", "even"]],
    ["bold", "A **strong** word.", "strong", ["strong"]],
    ["strike-through", "It is ~~wrong~~ right.", "del", ["wrong"]],
    ["a list", "- one\n- two\n- three", "ul > li", ["one", "two", "three"]],
    ["a loose list stays one list", "- one\n\n- two\n\n- three", "ul > li", ["one", "two", "three"]],
    ["a numbered list", "1. first\n2. second", "ol > li", ["first", "second"]],
    ["a nested list", "- outer\n  - inner", "ul ul > li", ["inner"]],
    ["a quote", "> quoted words", "blockquote", ["quoted words"]],
  ] as const)("draws %s", (_, text, selector, expected) => {
    const { container } = draw(text);
    expect(texts(container, selector)).toEqual(expected);
    madeNothing(container);
  });

  it("draws a pipe table with its head, rows and alignment", () => {
    const { container } = draw("| Name | Size |\n|:--|--:|\n| a.txt | 3 KB |\n| `b` | 10 KB |");
    expect(texts(container, "thead th")).toEqual(["Name", "Size"]);
    expect(texts(container, "tbody tr")).toEqual(["a.txt3 KB", "b10 KB"]);
    expect((container.querySelector("tbody td:last-child") as HTMLElement).style.textAlign).toBe("right");
  });

  it("draws a fence with its language word and a Copy button that copies the code alone", async () => {
    const { container, actions } = draw("Try:\n\n```ts\nconst a = 1;\n\nconst b = `x`;\n```\n\nDone.");
    expect(texts(container, ".answer-code-language")).toEqual(["ts"]);
    expect(texts(container, ".answer-code pre")).toEqual(["const a = 1;\n\nconst b = `x`;"]);
    expect(texts(container, "p")).toEqual(["Try:", "Done."]);
    await act(async () => fireEvent.click(screen.getByTitle("Copy code")));
    expect(actions.copy).toHaveBeenCalledWith("const a = 1;\n\nconst b = `x`;");
    expect(screen.getByTitle("Copied")).toBeTruthy();
  });

  it("shows no language word for a fence without one, and draws an indented block as code", () => {
    const { container } = draw("```\nplain\n```\n\n    indented");
    expect(texts(container, ".answer-code-language")).toEqual(["", ""]);
    expect(texts(container, ".answer-code pre")).toEqual(["plain", "indented"]);
  });

  it("makes a link a button that opens its address through the caller after a press, with the address shown", () => {
    const { container, actions } = draw("See [the docs](https://example.com/docs?a=1) or https://example.org.");
    const links = [...container.querySelectorAll("button.answer-link")] as HTMLButtonElement[];
    expect(links.map((b) => [b.textContent, b.title])).toEqual([
      ["the docs", "https://example.com/docs?a=1"],
      ["https://example.org", "https://example.org"],
    ]);
    expect(actions.openLink).not.toHaveBeenCalled();
    fireEvent.click(links[0]);
    expect(actions.openLink).toHaveBeenCalledWith("https://example.com/docs?a=1");
    madeNothing(container);
  });

  it("shows the hub's refusal beside a link it could not open", async () => {
    const { container } = draw("See [the docs](https://example.com/docs).", {
      openLink: vi.fn(async () => "No program opens web links on this desktop."),
    });
    fireEvent.click(container.querySelector("button.answer-link") as HTMLButtonElement);
    await waitFor(() => expect(container.querySelector(".answer-link-refusal")?.textContent).toBe("No program opens web links on this desktop."));
  });

  it.each([
    ["javascript:", "[x](javascript:alert(1))"],
    ["JavaScript: in capitals", "[x](JavaScript:alert(1))"],
    ["an entity-written javascript:", "[x](&#106;avascript:alert(1))", "[x](javascript:alert(1))"],
    ["file:", "[passwords](file:///etc/passwd)"],
    ["the app scheme", "[settings](tessivar://hub/settings)"],
    ["data:", "[x](data:text/html,<script>alert(1)</script>)"],
    ["a relative address", "[x](/engine/v1/status)"],
    ["an address on its own", "<javascript:alert(1)>"],
  ])("never makes %s a link: the text shows as written", (_, text, shown = text) => {
    const { container, actions } = draw(text);
    expect(container.querySelectorAll("button")).toHaveLength(0);
    expect(container.textContent).toBe(shown);
    expect(actions.openLink).not.toHaveBeenCalled();
    madeNothing(container);
  });

  it.each([
    ["an image tag", '<img src=x onerror="window.__hit=1">'],
    ["a script", "<script>window.__hit=2</script>"],
    ["inline tags", 'Hi <b onclick="x()">there</b> <iframe src="https://example.com"></iframe>'],
    ["a style block", "<style>body{display:none}</style>"],
    ["an svg", "<svg onload=alert(1)><circle r=4 /></svg>"],
  ])("keeps %s as its text", (_, text) => {
    const { container } = draw(text);
    expect(container.textContent).toBe(text);
    madeNothing(container);
  });

  it("shows an image's alt text and never fetches it", () => {
    const { container } = draw("Look: ![a red cat](https://example.com/cat.png) and ![](http://x/y.png)");
    expect(texts(container, ".answer-picture")).toEqual(["a red cat", "Picture"]);
    madeNothing(container);
  });

  it.each([
    ["a table with its head only", "| a | b |", "p", "| a | b |"],
    // (a line break in a paragraph is kept as one)
    ["a table cut in its delimiter row", "| a | b |\n| --", "p", "| a | b || --"],
    ["a table cut in a row", "| a | b |\n|---|---|\n| 1 |", "table", "ab1"],
    ["a fence cut in its code", "```py\nprint(1)\nprint(", ".answer-code pre", "print(1)\nprint("],
    ["a fence cut in its opening", "``", "p", "``"],
    ["a link cut in its address", "see [docs](https://exa", "p", "see [docs](https://exa"],
    ["bold cut before its end", "a **bold wo", "p", "a **bold wo"],
  ])("draws %s as far as it came", (_, text, selector, shown) => {
    const { container } = draw(text);
    expect(container.querySelector(selector)?.textContent).toBe(shown);
    madeNothing(container);
  });
});

describe("the blocks of an answer", () => {
  const cut = (text: string) => {
    const starts = blockStarts(text);
    return starts.map((s, i) => text.slice(s, starts[i + 1] ?? text.length));
  };

  it.each([
    ["paragraphs", "one\n\ntwo\n\n\nthree", ["one\n\n", "two\n\n\n", "three"]],
    ["a fence with blank lines", "a\n\n```\nx\n\ny\n```\n\nb", ["a\n\n", "```\nx\n\ny\n```\n\n", "b"]],
    ["an unclosed fence", "a\n\n~~~\nx\n\ny", ["a\n\n", "~~~\nx\n\ny"]],
    ["a loose list", "- a\n\n- b\n\nafter", ["- a\n\n- b\n\n", "after"]],
    ["an item's indented paragraph", "1. a\n\n   more\n\n2. b", ["1. a\n\n   more\n\n2. b"]],
    ["a table", "| a |\n|---|\n| 1 |\n\nend", ["| a |\n|---|\n| 1 |\n\n", "end"]],
    ["leading blank lines", "\n\nfirst\n\nsecond", ["\n\nfirst\n\n", "second"]],
  ])("cuts %s at its block boundaries", (_, text, blocks) => expect(cut(text)).toEqual(blocks));

  it("cuts a grown text again from its last block only, and anew when it changed before it", () => {
    const first = markdownBlocks("one\n\ntwo\n\nthr");
    const grown = markdownBlocks("one\n\ntwo\n\nthree\n\nfour", first);
    expect(grown).toEqual({ ...markdownBlocks("one\n\ntwo\n\nthree\n\nfour"), kept: 2 });
    expect(markdownBlocks("ONE\n\ntwo\n\nthree", first).kept).toBe(0);
  });

  it("draws a finished block once: a streamed piece changes only the last block", () => {
    const actions: MarkdownActions = { openLink: async () => null, copy: async () => {} };
    const start = "## Plan\n\n| a | b |\n|---|---|\n| 1 | 2 |\n\n```js\nlet x;\n```\n\nNow ";
    const { container, rerender } = render(<AnswerMarkdown text={start} actions={actions} />);
    const blocks = () => [...container.querySelectorAll(".answer-markdown > .answer-part > *")];
    const heading = container.querySelector("h2");
    const changed: Node[] = [];
    const observer = new MutationObserver((records) => records.forEach((r) => changed.push(r.target)));
    observer.observe(container, { subtree: true, childList: true, characterData: true, attributes: true });
    rerender(<AnswerMarkdown text={start + "the *rest*"} actions={actions} />);
    observer.takeRecords().forEach((r) => changed.push(r.target));
    observer.disconnect();
    expect(container.querySelector("h2")).toBe(heading);
    const last = container.querySelector(".answer-markdown > .answer-part > :last-child");
    expect(changed.length).toBeGreaterThan(0);
    expect(changed.filter((node) => node !== last?.parentNode && !last?.contains(node))).toEqual([]);
    expect(blocks().length).toBeGreaterThan(3);
    expect(last?.querySelector("em")?.textContent).toBe("rest");
  });
});

describe("addresses", () => {
  it.each([
    ["https://example.com/a", "https://example.com/a"],
    ["http://127.0.0.1:3000/", "http://127.0.0.1:3000/"],
    ["mailto:me@example.com", "mailto:me@example.com"],
    ["javascript:alert(1)", null],
    ["file:///etc/passwd", null],
    ["tessivar://hub/", null],
    ["tessivar-file://x", null],
    ["/relative", null],
    ["", null],
    [undefined, null],
  ])("%s opens as %s", (href, address) => expect(linkAddress(href)).toBe(address));
});

describe("reasoning", () => {
  it.each([
    ["no tags", "Just the answer.", "Just the answer.", ""],
    ["a closed block", "<think>Weigh it.</think>\n\nThe answer.", "The answer.", "Weigh it."],
    ["any letter case, across lines", "<THINK>\nline one\nline two\n</Think>Done", "Done", "line one\nline two"],
    ["two blocks", "<think>a</think>x<think>b</think>y", "xy", "a\n\nb"],
    ["an unclosed block to the end", "Start <think>still thinking", "Start", "still thinking"],
    ["a closed block, then an unclosed one", "<think>a</think>Answer<think>b", "Answer", "a\n\nb"],
    ["an empty block", "<think></think>Answer", "Answer", ""],
  ])("takes %s apart from the answer", (_, text, answer, reasoning) => expect(splitReasoning(text)).toEqual({ answer, reasoning }));

  const row = (change: Partial<Extract<ChatRow, { kind: "answer" }>>): ChatRow => ({
    kind: "answer",
    key: "a1",
    text: "The **answer**.",
    reasoning: "",
    model: "Qwen 3",
    streaming: false,
    error: null,
    ...change,
  });

  it("folds the reasoning under a closed Thinking line that a press opens, drawn as plain text", () => {
    const hostile = "I should **not** <img src=x onerror=alert(1)> [go](https://example.com)";
    const { container } = render(<Conversation rows={[row({ reasoning: hostile })]} report={async () => ({})} />);
    const line = screen.getByRole("button", { name: thinkingText });
    expect(line.getAttribute("aria-expanded")).toBe("false");
    expect(container.textContent).not.toContain("I should");
    fireEvent.click(line);
    expect(line.getAttribute("aria-expanded")).toBe("true");
    expect(container.querySelector(".chat-thinking-text")?.textContent).toBe(hostile);
    expect(container.querySelectorAll(".chat-thinking-text *")).toHaveLength(0);
    expect(container.querySelector(".answer-markdown strong")?.textContent).toBe("answer");
    fireEvent.click(line);
    expect(container.querySelector(".chat-thinking-text")).toBeNull();
  });

  it("shows the Thinking line while only reasoning has come, and Copy beside the report once the answer ended", async () => {
    const copy = vi.fn(async () => {});
    vi.stubGlobal("navigator", { ...navigator, clipboard: { writeText: copy } });
    try {
      const { rerender } = render(<Conversation rows={[row({ text: "", reasoning: "Hmm", streaming: true })]} report={async () => ({})} />);
      expect(screen.getByRole("button", { name: thinkingText })).toBeTruthy();
      expect(screen.queryByTitle("Copy answer")).toBeNull();
      rerender(<Conversation rows={[row({ reasoning: "Hmm" })]} report={async () => ({})} />);
      const foot = screen.getByTitle("Report this answer").parentElement!;
      expect(foot.contains(screen.getByTitle("Copy answer"))).toBe(true);
      await act(async () => fireEvent.click(screen.getByTitle("Copy answer")));
      expect(copy).toHaveBeenCalledWith("The **answer**.");
    } finally {
      vi.unstubAllGlobals();
    }
  });
});
