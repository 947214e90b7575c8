// A model's reasoning written into its answer: `<think>…</think>` blocks in
// any letter case, and an unclosed `<think>` that runs to the end (a model
// still thinking, or cut off while it did).
const closedThought = /<think>([\s\S]*?)<\/think>/gi;
const openThought = /<think>([\s\S]*)$/i;
const anyThought = /<think>/i;

export interface SplitAnswer {
  // the answer without its reasoning; trimmed when reasoning was taken out
  answer: string;
  // the reasoning's texts, trimmed, joined by a blank line; "" when none
  reasoning: string;
}

export function splitReasoning(text: string): SplitAnswer {
  if (!anyThought.test(text)) return { answer: text, reasoning: "" };
  const thoughts: string[] = [];
  let rest = text.replace(closedThought, (_, inner: string) => {
    thoughts.push(inner.trim());
    return "";
  });
  const open = openThought.exec(rest);
  if (open) {
    thoughts.push(open[1].trim());
    rest = rest.slice(0, open.index);
  }
  return { answer: rest.trim(), reasoning: thoughts.filter((t) => t !== "").join("\n\n") };
}

// Reasoning from both places, the answer's tags and the stream's own
// reasoning field, as one text.
export function joinReasoning(...parts: readonly string[]): string {
  return parts.filter((p) => p !== "").join("\n\n");
}
