// The local mode's prompt: the sections that fit the question and the
// screen, the recent history within its budget, and the user's state.
import type { DesktopWords } from "@/ui/desktop";
import type { Knowledge, KnowledgeSection } from "./knowledge";

// What Help tells the model (and the cloud) about this computer.
export interface HelpState {
  // the platform the hub runs on
  os: DesktopWords["os"];
  engine: string;
  runtimeInstalled?: boolean;
  localModels?: number;
  activeModel: string | null;
  download: { model: string; percent: number } | null;
  gpu?: string | null;
  signedIn: boolean;
  plan: string | null;
  installedApps?: string[];
  screen: string;
}

export interface ChatMessage {
  role: "system" | "user" | "assistant";
  content: string;
}

export const questionLimit = 1_000;
const historyCount = 6;
const historyBudget = 4_000;
const sectionsTaken = 3;
const sectionsKept = 4;

// Lower-cased by Turkish rules, split into words of three or more characters.
export function words(text: string): string[] {
  return text
    .toLocaleLowerCase("tr")
    .replace(/[^\p{L}\p{N}+\s]/gu, " ")
    .split(/\s+/)
    .filter((word) => [...word].length >= 3);
}

export function scoreSection(section: KnowledgeSection, search: string): number {
  let score = 0;
  for (const raw of section.tags) {
    const tag = raw.toLocaleLowerCase("tr");
    if (tag.includes(" ")) {
      if (search.includes(` ${tag} `)) score += 4;
    } else if (tag !== "" && search.includes(` ${tag}`)) score += 3;
  }
  for (const word of words(section.title)) if (search.includes(` ${word}`)) score += 1;
  return score;
}

function screenMatches(section: KnowledgeSection, screen: string): boolean {
  return section.screens.some((entry) => (entry.endsWith(":") ? screen.startsWith(entry) : entry === screen));
}

export function pickSections(knowledge: Knowledge, question: string, screen: string): KnowledgeSection[] {
  const search = ` ${words(question).join(" ")} `;
  const taken = knowledge.sections
    .map((section, order) => ({ section, order, score: scoreSection(section, search) }))
    .filter((entry) => entry.score > 0)
    .sort((a, b) => b.score - a.score || a.order - b.order)
    .slice(0, sectionsTaken)
    .map((entry) => entry.section);
  const onScreen = knowledge.sections.find((section) => screenMatches(section, screen));
  if (onScreen && !taken.includes(onScreen)) taken.push(onScreen);
  if (taken.length === 0)
    for (const id of ["hub", "model-setup"]) {
      const section = knowledge.sections.find((s) => s.id === id);
      if (section) taken.push(section);
    }
  return taken.slice(0, sectionsKept);
}

// The newest messages, back to the first that does not fit the budget.
export function keptHistory(history: readonly ChatMessage[]): ChatMessage[] {
  const kept: ChatMessage[] = [];
  let total = 0;
  for (const message of history.slice(-historyCount).reverse()) {
    if (total + message.content.length > historyBudget) break;
    total += message.content.length;
    kept.unshift(message);
  }
  return kept;
}

const yesNo = (value: boolean) => (value ? "yes" : "no");

export function stateLines(state: HelpState): string {
  const lines: string[] = [];
  if (state.engine) lines.push(`Engine: ${state.engine}`);
  if (state.runtimeInstalled !== undefined)
    lines.push(`Model runtime (the program that runs models, not a model) installed: ${yesNo(state.runtimeInstalled)}`);
  if (state.localModels !== undefined) lines.push(`AI models downloaded on this computer: ${state.localModels}`);
  lines.push(
    state.activeModel ? `Local model in use: ${state.activeModel}` : "Local model in use: none, so the user cannot chat with a local model yet",
  );
  lines.push(state.download ? `Downloading: ${state.download.model} (${state.download.percent}%)` : "Downloading: nothing");
  if (state.gpu !== undefined) lines.push(state.gpu ? `Graphics card: ${state.gpu}` : "Graphics card: none found");
  lines.push(`Signed in: ${yesNo(state.signedIn)}`);
  if (state.plan) lines.push(`Plan: ${state.plan}`);
  if (state.installedApps !== undefined)
    lines.push(state.installedApps.length > 0 ? `Installed apps: ${state.installedApps.join(", ")}` : "Installed apps: none");
  if (state.screen) lines.push(`Screen open now: ${state.screen}`);
  if (state.os) lines.push(`OS: ${state.os}`);
  return lines.length > 0 ? lines.join("\n") : "unknown";
}

export function localMessages(
  knowledge: Knowledge,
  question: string,
  history: readonly ChatMessage[],
  state: HelpState,
  language: string,
): ChatMessage[] {
  const sections = pickSections(knowledge, question, state.screen)
    .map((section) => `## ${section.title}\n${section.body}`)
    .join("\n\n");
  return [
    { role: "system", content: knowledge.system },
    { role: "system", content: `Knowledge:\n\n${sections}\n\nUser's state:\n${stateLines(state)}\n\nlanguage: ${language}` },
    ...keptHistory(history),
    { role: "user", content: question.slice(0, questionLimit) },
  ];
}
