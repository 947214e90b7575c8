// The Agents page's pure side: the overview as the engine sends it, the
// apps that take a team, the agent classes and tools, new ids, and the
// working-copy rules of the team editor and the agent library.
import { isRecord } from "@/lib/errors";

export interface Member {
  instanceId: string;
  blueprintId: string;
  name: string;
  systemPrompt: string;
  allowedTools: string[];
  agentClass: string;
  // color, icon, isModified, enableSmallTalk and the rest pass through
  [field: string]: unknown;
}

export interface Team {
  id: string;
  name: string;
  members: Member[];
  usedBy: string[];
  builtIn: boolean;
  modified: boolean;
}

export interface Agent {
  id: string;
  name: string;
  agentClass: string;
  systemPrompt: string;
  allowedTools: string[];
  color: string;
  icon: string;
  builtIn: boolean;
  [field: string]: unknown;
}

export interface Overview {
  teams: Team[];
  agents: Agent[];
  assignments: Record<string, string>;
  starterId: string;
}

const text = (value: unknown): string => (typeof value === "string" ? value : "");
const texts = (value: unknown): string[] => (Array.isArray(value) ? value.filter((v): v is string => typeof v === "string") : []);
const records = (value: unknown): Record<string, unknown>[] => (Array.isArray(value) ? value.filter(isRecord) : []);

function readMember(record: Record<string, unknown>): Member {
  return {
    ...record,
    instanceId: text(record.instanceId),
    blueprintId: text(record.blueprintId),
    name: text(record.name),
    systemPrompt: text(record.systemPrompt),
    allowedTools: texts(record.allowedTools),
    agentClass: text(record.agentClass),
  };
}

export function readTeam(record: Record<string, unknown>): Team {
  return {
    id: text(record.id),
    name: text(record.name),
    members: records(record.members).map(readMember),
    usedBy: texts(record.usedBy),
    builtIn: record.builtIn === true,
    modified: record.modified === true,
  };
}

function readAgent(record: Record<string, unknown>): Agent {
  return {
    ...record,
    id: text(record.id),
    name: text(record.name),
    agentClass: text(record.agentClass),
    systemPrompt: text(record.systemPrompt),
    allowedTools: texts(record.allowedTools),
    color: text(record.color),
    icon: text(record.icon),
    builtIn: record.builtIn === true,
  };
}

export function readOverview(reply: unknown): Overview {
  const body = isRecord(reply) ? reply : {};
  const assignments: Record<string, string> = {};
  if (isRecord(body.assignments))
    for (const [app, team] of Object.entries(body.assignments)) if (typeof team === "string") assignments[app] = team;
  return {
    teams: records(body.teams).map(readTeam),
    agents: records(body.agents).map(readAgent),
    assignments,
    starterId: text(body.starterId),
  };
}

export interface TeamApp {
  id: string;
  name: string;
  color: string;
  hint: string;
  // a dark dot gets a light ring
  dark?: boolean;
}

export const teamApps: readonly TeamApp[] = [
  { id: "quodex", name: "Quodex", color: "#ffb547", hint: "Team mode in the editor" },
  { id: "shellet", name: "Shellet", color: "#101116", hint: "/team in the terminal", dark: true },
  { id: "nimbrel", name: "Nimbrel", color: "#3ee6a8", hint: "The team in your sandboxes" },
];

export const appName = (id: string): string => teamApps.find((app) => app.id === id)?.name ?? id;

export const agentClasses = ["Supervisor", "Business Analyst", "Tasker", "Developer", "Designer", "DevOps", "QA", "Reviewer"] as const;

const classLooks: Record<string, { label: string; color: string }> = {
  Supervisor: { label: "Lead", color: "#ffb547" },
  "Business Analyst": { label: "Analyst", color: "#ff6b81" },
  Tasker: { label: "Planner", color: "#ffb547" },
  Developer: { label: "Developer", color: "#4d7cff" },
  Designer: { label: "Designer", color: "#ff6b81" },
  DevOps: { label: "DevOps", color: "#3ee6a8" },
  QA: { label: "QA", color: "#3ee6a8" },
  Reviewer: { label: "Reviewer", color: "#3ee6a8" },
  Worker: { label: "Developer", color: "#4d7cff" },
};

const look = (agentClass: string) => (Object.prototype.hasOwnProperty.call(classLooks, agentClass) ? classLooks[agentClass] : undefined);

export const roleLabel = (agentClass: string): string => look(agentClass)?.label ?? agentClass;
export const classColor = (agentClass: string): string | undefined => look(agentClass)?.color;

// The role select's options: the eight classes, and the member's own class last when it is none of them.
export function roleOptions(current: string): Array<{ value: string; label: string }> {
  const options: Array<{ value: string; label: string }> = agentClasses.map((value) => ({ value, label: roleLabel(value) }));
  if (!(agentClasses as readonly string[]).includes(current)) options.push({ value: current, label: roleLabel(current) });
  return options;
}

export interface ToolGroup {
  label: string;
  tools: Array<{ id: string; label: string }>;
}

export const toolGroups: readonly ToolGroup[] = [
  {
    label: "Files",
    tools: [
      { id: "read_file", label: "Read files" },
      { id: "list_dir", label: "List folders" },
      { id: "search_files", label: "Search" },
      { id: "create_file", label: "Create files" },
      { id: "edit_file", label: "Edit files" },
      { id: "create_directory", label: "Create folders" },
      { id: "move_file", label: "Move files" },
      { id: "delete_file", label: "Delete files" },
    ],
  },
  { label: "Commands", tools: [{ id: "execute_command", label: "Run commands" }, { id: "stop_process", label: "Stop processes" }] },
  {
    label: "Plans and team",
    tools: [
      { id: "create_artifact", label: "Write plans" },
      { id: "edit_artifact", label: "Edit plans" },
      { id: "handoff_to_agent", label: "Hand off to the team" },
    ],
  },
];

const knownTools = new Set(toolGroups.flatMap((group) => group.tools.map((tool) => tool.id)));

// The picker's groups for these tools: the known three, and "Other" with
// every unknown id the tools hold, labelled by its id.
export function pickerGroups(tools: readonly string[]): ToolGroup[] {
  const other = [...new Set(tools.filter((id) => !knownTools.has(id)))];
  if (other.length === 0) return [...toolGroups];
  return [...toolGroups, { label: "Other", tools: other.map((id) => ({ id, label: id })) }];
}

export function toggleTool(tools: readonly string[], id: string, on: boolean): string[] {
  if (on) return tools.includes(id) ? [...tools] : [...tools, id];
  return tools.filter((tool) => tool !== id);
}

const idCharacters = "0123456789abcdefghijklmnopqrstuvwxyz";

export type Random = () => number;

export function newId(prefix: "team" | "agent" | "supervisor" | "inst", random: Random = Math.random): string {
  let tail = "";
  for (let i = 0; i < 8; ++i) tail += idCharacters[Math.floor(random() * idCharacters.length) % idCharacters.length];
  return `${prefix}_${tail}`;
}

export const isLead = (member: { agentClass: string }) => member.agentClass === "Supervisor";

const instanceId = (agentClass: string, random?: Random) => newId(agentClass === "Supervisor" ? "supervisor" : "inst", random);

// A member made from an agent: all its fields, a new instance id by its class.
export function memberFromAgent(agent: Agent, random?: Random): Member {
  const { id, builtIn: _builtIn, ...fields } = agent;
  return { ...fields, instanceId: instanceId(agent.agentClass, random), blueprintId: id, isModified: false };
}

export function freshAgent(random?: Random): Agent {
  return {
    id: newId("agent", random),
    name: "New agent",
    agentClass: "Developer",
    systemPrompt: "",
    allowedTools: ["read_file", "list_dir", "search_files", "create_file", "edit_file", "handoff_to_agent"],
    color: "#4d7cff",
    icon: "Code",
    builtIn: false,
  };
}

// The team an app's select shows: its assignment, else the starter, else the first team.
export function teamOfApp(overview: Overview, app: string): string | undefined {
  const wanted = overview.assignments[app] ?? overview.starterId;
  if (overview.teams.some((team) => team.id === wanted)) return wanted;
  return overview.teams[0]?.id;
}

// The selected team after a re-read: kept while listed, else the first.
export function keptSelection(overview: Overview, selected: string | null): string | null {
  if (selected !== null && overview.teams.some((team) => team.id === selected)) return selected;
  return overview.teams[0]?.id ?? null;
}

// The members of "New team": the lead ("orchestrator", else the first
// Supervisor) and the developer ("coder"), those found, in that order.
export function newTeamMembers(agents: readonly Agent[], random?: Random): Member[] {
  const lead = agents.find((agent) => agent.id === "orchestrator") ?? agents.find(isLead);
  const coder = agents.find((agent) => agent.id === "coder");
  return [lead, coder].filter((agent): agent is Agent => agent !== undefined).map((agent) => memberFromAgent(agent, random));
}

export function duplicateMembers(members: readonly Member[], random?: Random): Member[] {
  return members.map((member) => ({ ...member, instanceId: instanceId(member.agentClass, random) }));
}

// The lead (the first Supervisor) first, then the others in their order.
export function leadFirst(members: readonly Member[]): Member[] {
  const lead = members.findIndex(isLead);
  if (lead < 0) return [...members];
  return [members[lead], ...members.filter((_, i) => i !== lead)];
}

const sortedTools = (tools: readonly string[]) => [...tools].sort().join("\n");

// Changed from the agent it came from: name, instructions or the set of tools.
export function memberChanged(member: Member, agents: readonly Agent[]): boolean {
  const agent = agents.find((candidate) => candidate.id === member.blueprintId);
  if (!agent) return false;
  return (
    member.name !== agent.name ||
    member.systemPrompt !== agent.systemPrompt ||
    sortedTools(member.allowedTools) !== sortedTools(agent.allowedTools)
  );
}

export function originalOf(member: Member, agents: readonly Agent[]): Member {
  const agent = agents.find((candidate) => candidate.id === member.blueprintId);
  if (!agent) return member;
  return { ...member, name: agent.name, systemPrompt: agent.systemPrompt, allowedTools: [...agent.allowedTools] };
}

// Picking an agent in the add panel: a Supervisor replaces every lead and
// goes first; any other joins at the end. The new member comes back too.
export function addAgent(members: readonly Member[], agent: Agent, random?: Random): { members: Member[]; added: Member } {
  const added = memberFromAgent(agent, random);
  if (isLead(agent)) return { members: [added, ...members.filter((member) => !isLead(member))], added };
  return { members: [...members, added], added };
}

export function workingDiffers(team: Team, name: string, members: readonly Member[]): boolean {
  return name !== team.name || JSON.stringify(members) !== JSON.stringify(team.members);
}

export const initial = (name: string): string => name.trim().charAt(0).toUpperCase() || "?";

export function agentsText(count: number): string {
  return count === 1 ? "1 agent" : `${count} agents`;
}

// The editor's line under the name.
export function teamLine(team: Team, count: number): string {
  const used = team.usedBy.length > 0 ? ` · used by ${team.usedBy.map(appName).join(", ")}` : " · not used by any app";
  const changed = team.builtIn && team.modified ? " · changed from the original" : "";
  return agentsText(count) + used + changed;
}

export function deleteQuestion(team: Team, name: string): string {
  if (team.builtIn) return "Restore the starter team? Your changes to it are lost.";
  const apps = team.usedBy.map(appName).join(", ");
  return `Delete ${name}?` + (apps ? ` ${apps} will use the starter team.` : "");
}

// The add panel's and the library's filter: "{name} {role label}" holding the trimmed query.
export function matchesAgent(agent: Agent, query: string): boolean {
  const wanted = query.trim().toLowerCase();
  return `${agent.name} ${roleLabel(agent.agentClass)}`.toLowerCase().includes(wanted);
}

// The library's list: the user's own agents first, then the built-in ones.
export function libraryAgents(agents: readonly Agent[], query: string): Agent[] {
  const shown = agents.filter((agent) => matchesAgent(agent, query));
  return [...shown.filter((agent) => !agent.builtIn), ...shown.filter((agent) => agent.builtIn)];
}

export function teamsWithAgent(teams: readonly Team[], agentId: string): number {
  return teams.filter((team) => team.members.some((member) => member.blueprintId === agentId)).length;
}

export function teamCountText(count: number): string {
  if (count === 0) return "in no team";
  return count === 1 ? "in 1 team" : `in ${count} teams`;
}

export const toolsText = (count: number): string => (count === 1 ? "1 tool" : `${count} tools`);

// The agent as saved: the colour of its class, kept when the class has none.
export function agentForSave(agent: Agent): Agent {
  return { ...agent, color: classColor(agent.agentClass) ?? agent.color };
}

export function duplicateAgent(agent: Agent, random?: Random): Agent {
  return { ...agent, id: newId("agent", random), name: `${agent.name} copy`, builtIn: false };
}
