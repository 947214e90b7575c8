// The "MCP servers" section's pure side: the peek listing as read, status
// labels, command lines, the add and edit form's rows, the paste
// tokenizer, the preview, the checks and the configuration sent.
import { isRecord } from "@/lib/errors";
import type { StatusTone } from "@/ui/status_label";

export interface McpServer {
  name: string;
  status: string;
  toolCount: number;
  error: string | null;
  config: Record<string, unknown>;
}

export interface PeekListing {
  servers: McpServer[];
  error: string | null;
  path: string;
}

const text = (value: unknown): string => (typeof value === "string" ? value : "");
const texts = (value: unknown): string[] => (Array.isArray(value) ? value.filter((v): v is string => typeof v === "string") : []);

export function readListing(reply: unknown): PeekListing {
  const body = isRecord(reply) ? reply : {};
  const servers = (Array.isArray(body.servers) ? body.servers : []).filter(isRecord).map((record) => ({
    name: text(record.name),
    status: text(record.status),
    toolCount: Array.isArray(record.tools) ? record.tools.length : 0,
    error: typeof record.error === "string" && record.error !== "" ? record.error : null,
    config: isRecord(record.config) ? record.config : {},
  }));
  return { servers, error: typeof body.error === "string" && body.error !== "" ? body.error : null, path: text(body.path) };
}

const statuses: Record<string, { label: string; tone: StatusTone }> = {
  running: { label: "Running", tone: "mint" },
  starting: { label: "Starting", tone: "amber" },
  error: { label: "Error", tone: "pink" },
  stopped: { label: "Starts on first use", tone: "neutral" },
  disabled: { label: "Off", tone: "neutral" },
};

export function statusLook(status: string): { label: string; tone: StatusTone } {
  return Object.prototype.hasOwnProperty.call(statuses, status) ? statuses[status] : statuses.stopped;
}

export const toolCountText = (count: number): string => (count === 1 ? "1 tool" : `${count} tools`);

// `command` and `args`, empty parts dropped; else a text `url`; else "".
export function commandLine(config: Record<string, unknown>): string {
  const line = [text(config.command), ...texts(config.args)].filter((part) => part !== "").join(" ");
  if (line !== "") return line;
  return typeof config.url === "string" ? config.url : "";
}

// A pasted command line: double-quoted runs, single-quoted runs and runs
// of non-space characters, one pair of matching surrounding quotes removed.
export function tokenize(line: string): string[] {
  const tokens: string[] = [];
  for (const match of line.matchAll(/"[^"]*"|'[^']*'|\S+/g)) {
    const token = match[0];
    const quoted = token.length >= 2 && (token[0] === '"' || token[0] === "'") && token[token.length - 1] === token[0];
    tokens.push(quoted ? token.slice(1, -1) : token);
  }
  return tokens;
}

export interface ArgRow {
  id: number;
  value: string;
}

export interface EnvRow {
  id: number;
  key: string;
  value: string;
  shown: boolean;
}

// One counter for every row of every form the page opens: ids never repeat.
let lastRowId = 0;
export const nextRowId = (): number => ++lastRowId;

export interface ServerForm {
  name: string;
  command: string;
  args: ArgRow[];
  env: EnvRow[];
  cwd: string;
  projectFolder: string;
  foldersOpen: boolean;
}

export function formFor(server: McpServer | null): ServerForm {
  const config = server?.config ?? {};
  const env = isRecord(config.env) ? config.env : {};
  const cwd = text(config.cwd);
  const projectFolder = text(config.projectFolder);
  return {
    name: server?.name ?? "",
    command: text(config.command),
    args: texts(config.args).map((value) => ({ id: nextRowId(), value })),
    env: Object.entries(env).map(([key, value]) => ({ id: nextRowId(), key, value: text(value), shown: false })),
    cwd,
    projectFolder,
    foldersOpen: cwd !== "" || projectFolder !== "",
  };
}

// What a paste into Command becomes: the command and its argument rows,
// or null when the paste goes in unchanged.
export function pastedCommand(pasted: string, args: readonly ArgRow[]): { command: string; args: ArgRow[] } | null {
  const trimmed = pasted.trim();
  if (!/\s/.test(trimmed)) return null;
  const tokens = tokenize(trimmed);
  if (tokens.length < 2 || args.some((row) => row.value !== "")) return null;
  return { command: tokens[0], args: tokens.slice(1).map((value) => ({ id: nextRowId(), value })) };
}

// The form as saved: a command typed whole (not pasted) with empty
// arguments is split as a paste would be, so "node server.js stdio" never
// reaches mcp.json as one program's name.
export function typedCommand(form: ServerForm): ServerForm {
  const split = pastedCommand(form.command, form.args);
  return split ? { ...form, ...split } : form;
}

// The names of one server's tools in the engine's tool list.
export function toolNamesOf(reply: unknown, server: string): string[] {
  const tools = isRecord(reply) && Array.isArray(reply.tools) ? reply.tools.filter(isRecord) : [];
  return tools.filter((tool) => tool.server === server && typeof tool.name === "string").map((tool) => String(tool.name));
}

// The "Starts with" line: tokens with white space double-quoted.
export function previewLine(form: Pick<ServerForm, "command" | "args">): string {
  return [form.command.trim(), ...form.args.map((row) => row.value)]
    .filter((part) => part !== "")
    .map((part) => (/\s/.test(part) ? `"${part}"` : part))
    .join(" ");
}

export const formChecks = {
  name: "Use a short name: letters, digits, '-', '_' and '.'.",
  command: "Enter the program that starts the server, for example npx.",
  env: "Each environment variable name must be unique.",
} as const;

// The first failing check, in order, or null.
export function checkForm(form: ServerForm): string | null {
  if (!/^[A-Za-z0-9._-]{1,64}$/.test(form.name.trim())) return formChecks.name;
  if (form.command.trim() === "") return formChecks.command;
  const names = form.env.map((row) => row.key.trim()).filter((key) => key !== "");
  if (new Set(names).size !== names.length) return formChecks.env;
  return null;
}

// The stored configuration without what the form owns, with the form's values on top.
export function configOf(form: ServerForm, stored: Record<string, unknown> = {}): Record<string, unknown> {
  const { command: _c, args: _a, env: _e, cwd: _w, projectFolder: _p, ...kept } = stored;
  const env: Record<string, string> = {};
  for (const row of form.env) if (row.key.trim() !== "") env[row.key.trim()] = row.value;
  const config: Record<string, unknown> = {
    ...kept,
    command: form.command.trim(),
    args: form.args.map((row) => row.value).filter((value) => value !== ""),
    env,
  };
  if (form.cwd.trim() !== "") config.cwd = form.cwd.trim();
  if (form.projectFolder.trim() !== "") config.projectFolder = form.projectFolder.trim();
  return config;
}

// The paste's result line from the engine's {added, skipped}.
export function importResultText(reply: unknown): string {
  const body = isRecord(reply) ? reply : {};
  const added = texts(body.added);
  const skipped = texts(body.skipped);
  const parts = [added.length > 0 ? `Added ${added.join(", ")}.` : "Nothing new to add."];
  if (skipped.length > 0) parts.push(`Skipped ${skipped.join(", ")} (name taken or invalid).`);
  return parts.join(" ");
}

export const addedAny = (reply: unknown): boolean => isRecord(reply) && texts(reply.added).length > 0;
