// A model's help answer: its action tags taken out (at most three known
// ones kept), the text tidied, and code replaced by the off-topic line.
export interface ParsedAnswer {
  text: string;
  actions: string[];
  offTopic: boolean;
}

export const offTopicText = "I can only help with Tessivar. For other things, use a chat with your own model.";

const tag = /\[\[([^\]\n]{1,80})\]\]/g;
const known =
  /^(open:chat|open:apps|open:library|open:usage|open:app:[a-z0-9-]{1,40}|open:settings:[a-z]{1,20}|setup-model|start-engine|tour|video:[A-Za-z]{1,30}|link:plans|link:download|link:changelog|link:support|link:portal)$/;
const actionLimit = 3;

export function parseAnswer(answer: string): ParsedAnswer {
  const actions: string[] = [];
  let offTopic = false;
  for (const match of answer.matchAll(tag)) {
    const name = match[1].trim();
    if (name.toLowerCase() === "off-topic") offTopic = true;
    else if (known.test(name) && !actions.includes(name) && actions.length < actionLimit) actions.push(name);
  }
  const text = answer
    .replace(tag, "")
    .replace(/[ \t]+$/gm, "")
    .replace(/\n{3,}/g, "\n\n")
    .trim();
  if (text.includes("```")) return { text: offTopicText, actions: [], offTopic };
  return { text, actions, offTopic };
}
