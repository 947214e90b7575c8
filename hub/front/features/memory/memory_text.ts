// The Memory screen's words and small rules: type labels and tabs, source
// and tool names, the review flags, the prompt to copy, project names,
// relative times, the list query and the export's file name. Pure.
import type { Reply } from "@/lib/engine_http";

export type MemoryType = "project" | "user" | "skill" | "episode";

export const typeTabs: ReadonlyArray<{ id: "all" | MemoryType; label: string }> = [
  { id: "all", label: "All" },
  { id: "project", label: "Rules and decisions" },
  { id: "user", label: "Preferences" },
  { id: "skill", label: "Recipes" },
  { id: "episode", label: "History" },
];

export const itemLabels: Record<MemoryType, string> = {
  project: "Rule or decision",
  user: "Your preference",
  skill: "Recipe",
  episode: "History",
};

// The review's type menu, in its own order.
export const reviewTypes: ReadonlyArray<MemoryType> = ["user", "project", "skill", "episode"];

export const sourceNames: Record<string, string> = {
  chatgpt: "ChatGPT",
  claude: "Claude",
  gemini: "Gemini",
  other: "another assistant",
  "claude-code": "Claude Code rules",
  cursor: "Cursor rules",
  copilot: "Copilot rules",
  windsurf: "Windsurf rules",
  "gemini-cli": "Gemini CLI rules",
  cline: "Cline rules",
  "tessivar-file": "a memory file",
};

export const toolNames: Record<string, string> = {
  "claude-code": "Claude Code",
  cursor: "Cursor",
  copilot: "GitHub Copilot",
  windsurf: "Windsurf",
  "gemini-cli": "Gemini CLI",
  cline: "Cline",
};

export interface Flag {
  text: string;
  warning: boolean;
}

export function flagsOf(row: Reply): Flag[] {
  const status = Array.isArray(row.status) ? (row.status as unknown[]) : [];
  const out: Flag[] = [];
  for (const flag of status) {
    if (flag === "duplicate") out.push({ text: "Already in memory.", warning: false });
    else if (flag === "similar") out.push({ text: `Similar to "${String(row.similarTo ?? "")}"`, warning: false });
    else if (flag === "secretRemoved") out.push({ text: "A secret was removed from this line.", warning: true });
    else if (flag === "shortened") out.push({ text: "Shortened to 500 characters.", warning: false });
    else if (flag === "instruction") out.push({ text: "Looks like an instruction to an AI. Add it only if you wrote it.", warning: true });
  }
  return out;
}

export interface Assistant {
  value: string;
  label: string;
  hint: string;
  url?: string;
}

export const assistants: readonly Assistant[] = [
  {
    value: "chatgpt",
    label: "ChatGPT",
    hint: "ChatGPT also lists what it remembers in Settings > Personalization > Manage memories. You can copy that list here instead.",
    url: "https://chatgpt.com/",
  },
  { value: "claude", label: "Claude", hint: "Ask in a new chat, so Claude answers from its memory and past chats.", url: "https://claude.ai/new" },
  { value: "gemini", label: "Gemini", hint: "Ask in a new chat, so Gemini answers from what it saved about you.", url: "https://gemini.google.com/app" },
  { value: "other", label: "Other", hint: "Any assistant that remembers you can answer this prompt." },
];

export const importPrompt = [
  "List everything you remember about me from your saved memory and our past chats.",
  "Write one item per line, in exactly this form:",
  "preference: <how I like things done>",
  "fact: <something true about me or my work>",
  "project <short name>: <a rule or decision for that project>",
  "skill: <a way of doing something that worked for me>",
  "Only things that are true now. No passwords, keys, card or account numbers.",
  "No intro and no closing text.",
].join("\n");

export const ruleFilesHint =
  "Tessivar looks for CLAUDE.md, .cursorrules, .cursor/rules, .github/copilot-instructions.md, .windsurfrules, GEMINI.md and .clinerules.";

export const itemsText = (n: number): string => (n === 1 ? "1 item" : `${n} items`);

// A project by the last segment of its path; the whole path when that is empty.
export function projectName(path: string): string {
  const trimmed = path.replace(/[/\\]+$/, "");
  const last = trimmed.split(/[/\\]/).pop() ?? "";
  return last === "" ? path : last;
}

const localDate = new Intl.DateTimeFormat("en-US", { year: "numeric", month: "short", day: "numeric" });

// Whole units, rounded down.
export function relativeTime(at: number, now: number): string {
  const seconds = Math.floor((now - at) / 1000);
  if (seconds < 60) return "just now";
  const minutes = Math.floor(seconds / 60);
  if (minutes < 60) return `${minutes} min ago`;
  const hours = Math.floor(minutes / 60);
  if (hours < 24) return `${hours} h ago`;
  const days = Math.floor(hours / 24);
  if (days < 30) return `${days} ${days === 1 ? "day" : "days"} ago`;
  return localDate.format(at);
}

// "all" and "everywhere" are the two fixed project choices.
export type ProjectChoice = string;
export const allProjects = "\u0000all";
export const everywhere = "\u0000everywhere";

export interface ListFilters {
  project?: string;
  scope?: "user";
  type?: MemoryType;
  q?: string;
}

export function listQuery(tab: string, project: ProjectChoice, search: string): ListFilters {
  const filters: ListFilters = {};
  if (project !== allProjects && project !== everywhere) filters.project = project;
  if (project === everywhere) filters.scope = "user";
  if (tab !== "all") filters.type = tab as MemoryType;
  const q = search.trim();
  if (q !== "") filters.q = q;
  return filters;
}

export interface AppName {
  id: string;
  name: string;
}

// Who added an item, for its line.
export function originText(item: Reply, apps: readonly AppName[]): string {
  const app = String(item.app ?? "");
  if (app === "file") return "added in memory.md";
  if (app === "import") {
    const tags = Array.isArray(item.tags) ? (item.tags as unknown[]) : [];
    const source = tags.find((tag): tag is string => typeof tag === "string" && tag in sourceNames);
    return source ? `imported from ${sourceNames[source]}` : "imported";
  }
  return `from ${apps.find((each) => each.id === app)?.name ?? app}`;
}

export function itemLine(item: Reply, apps: readonly AppName[], now: number): string {
  const parts = [
    itemLabels[item.type as MemoryType] ?? String(item.type ?? ""),
    typeof item.project === "string" && item.project !== "" ? projectName(item.project) : "Everywhere",
    originText(item, apps),
    relativeTime(Number(item.updatedAt ?? 0), now),
  ];
  if (Number(item.uses) > 0) parts.push(`used ${Number(item.uses)}×`);
  return parts.join(" · ");
}

// Lines of a text field: at least 2, at most 6, one per `perLine` characters.
export const fieldRows = (length: number, perLine: number): number => Math.min(6, Math.max(2, Math.ceil(length / perLine)));

const pad = (n: number) => String(n).padStart(2, "0");

export function exportName(now: Date): string {
  return `tessivar-memory-${now.getFullYear()}-${pad(now.getMonth() + 1)}-${pad(now.getDate())}.json`;
}

export function addedBanner(added: number, skipped: number, label: string): string {
  if (!(added > 0)) return `Nothing new was added from ${label}: everything was already in memory.`;
  return `Added ${itemsText(added)} from ${label}.${skipped > 0 ? ` ${skipped} were already in memory.` : ""}`;
}

export const removedBanner = (removed: number): string =>
  removed === 1 ? "Removed 1 imported item." : `Removed ${removed} imported items.`;

// A review row as the page keeps it: the engine's row and the page's own key.
export interface ReviewRow {
  key: number;
  type: MemoryType;
  content: string;
  project: string | null;
  projectName?: string;
  tags: string[];
  file?: string;
  status: string[];
  similarTo?: string;
  checked: boolean;
}

export function reviewRows(preview: Reply): ReviewRow[] {
  const items = Array.isArray(preview.items) ? (preview.items as Reply[]) : [];
  return items.map((item, key) => ({
    ...item,
    key,
    type: (reviewTypes as readonly string[]).includes(item.type) ? item.type : "user",
    content: String(item.content ?? ""),
    project: typeof item.project === "string" ? item.project : null,
    tags: Array.isArray(item.tags) ? item.tags.filter((t: unknown): t is string => typeof t === "string") : [],
    status: Array.isArray(item.status) ? item.status : [],
    checked: item.checked !== false,
  }));
}

// The rows the import sends: ticked and not blank, as edited, without the
// page's key, a preference's project as null.
export function chosenItems(rows: readonly ReviewRow[]): Reply[] {
  return rows
    .filter((row) => row.checked && row.content.trim() !== "")
    .map(({ key: _key, ...row }) => ({ ...row, project: row.type === "user" ? null : row.project }));
}

// The row's tool, when one of its tags names a known tool.
export const rowTool = (row: ReviewRow): string | undefined => {
  const tag = row.tags.find((each) => each in toolNames);
  return tag === undefined ? undefined : toolNames[tag];
};

export const namesUnmatchedProject = (row: ReviewRow): boolean =>
  row.type !== "user" && row.project === null && typeof row.projectName === "string" && row.projectName !== "";

// "Put project items in…": every row that is not a preference and has no project.
export const putProjectItems = (rows: readonly ReviewRow[], project: string): ReviewRow[] =>
  rows.map((row) => (row.type !== "user" && row.project === null ? { ...row, project } : row));
