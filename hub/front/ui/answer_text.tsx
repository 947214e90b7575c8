// An answer's formatted text drawn from plain text: paragraphs, lists,
// fenced code and bold. Nothing in the text becomes an element of its own
// choosing and no text becomes a link: markup shows as the characters it is.
import { memo, type ReactNode } from "react";
import "./tools.css";

export type AnswerBlock =
  | { kind: "paragraph"; lines: string[] }
  | { kind: "list"; ordered: boolean; items: string[] }
  | { kind: "code"; text: string };

const bullet = /^\s*[-*•]\s+(.*)$/;
const numbered = /^\s*\d+[.)]\s+(.*)$/;

export function answerBlocks(text: string): AnswerBlock[] {
  const blocks: AnswerBlock[] = [];
  const lines = text.replace(/\r\n?/g, "\n").split("\n");
  for (let i = 0; i < lines.length; ) {
    const line = lines[i];
    if (line.trimStart().startsWith("```")) {
      const code: string[] = [];
      for (i += 1; i < lines.length && !lines[i].trimStart().startsWith("```"); i += 1) code.push(lines[i]);
      i += 1;
      blocks.push({ kind: "code", text: code.join("\n") });
      continue;
    }
    if (line.trim() === "") {
      i += 1;
      continue;
    }
    const item = bullet.exec(line) ?? numbered.exec(line);
    if (item) {
      const ordered = numbered.test(line);
      const items: string[] = [];
      for (; i < lines.length; i += 1) {
        const next = (ordered ? numbered : bullet).exec(lines[i]);
        if (!next) break;
        items.push(next[1]);
      }
      blocks.push({ kind: "list", ordered, items });
      continue;
    }
    const paragraph: string[] = [];
    for (; i < lines.length && lines[i].trim() !== "" && !bullet.test(lines[i]) && !numbered.test(lines[i]) && !lines[i].trimStart().startsWith("```"); i += 1)
      paragraph.push(lines[i]);
    blocks.push({ kind: "paragraph", lines: paragraph });
  }
  return blocks;
}

// **bold** spans as <strong>; every other character as text.
function inline(text: string): ReactNode[] {
  return text.split(/(\*\*[^*\n]+\*\*)/g).map((part, i) =>
    part.length > 4 && part.startsWith("**") && part.endsWith("**") ? <strong key={i}>{part.slice(2, -2)}</strong> : part,
  );
}

export const AnswerText = memo(function AnswerText({ text }: { text: string }) {
  return (
    <div className="answer-text">
      {answerBlocks(text).map((block, i) => {
        if (block.kind === "code") return <pre key={i}>{block.text}</pre>;
        if (block.kind === "list") {
          const items = block.items.map((item, j) => <li key={j}>{inline(item)}</li>);
          return block.ordered ? <ol key={i}>{items}</ol> : <ul key={i}>{items}</ul>;
        }
        return (
          <p key={i}>
            {block.lines.flatMap((line, j) => (j === 0 ? inline(line) : [<br key={`b${j}`} />, ...inline(line)]))}
          </p>
        );
      })}
    </div>
  );
});
