// The Agents page: which team an app's select shows, the lead rules of the
// add panel, duplicates' ids and name, the delete and restore questions,
// " · changed" by sets of tools, the role select, "Other" tools, the
// library's order and the class colour on save; the editor against a
// recorded engine.
import { act, cleanup, fireEvent, render, screen } from "@testing-library/react";
import { afterEach, describe, expect, it, vi } from "vitest";
import { AgentsPage } from "@/features/teams/agents_page";
import { TeamEditor } from "@/features/teams/team_editor";
import {
  addAgent,
  type Agent,
  agentForSave,
  deleteQuestion,
  leadFirst,
  libraryAgents,
  memberChanged,
  memberFromAgent,
  newId,
  newTeamMembers,
  pickerGroups,
  readOverview,
  roleOptions,
  teamOfApp,
  toggleTool,
} from "@/features/teams/teams_model";
import { json, recordingFetch } from "./engine_fetch";
import { engineValue, withEngine } from "./engine_value";

const settle = () => act(() => new Promise((done) => setTimeout(done, 0)));

afterEach(() => {
  cleanup();
  vi.unstubAllGlobals();
});

const agent = (id: string, agentClass: string, extra: Partial<Agent> = {}): Agent => ({
  id,
  name: id,
  agentClass,
  systemPrompt: `${id} prompt`,
  allowedTools: ["read_file", "list_dir"],
  color: "#000000",
  icon: "Code",
  builtIn: true,
  ...extra,
});

const orchestrator = agent("orchestrator", "Supervisor", { name: "Orchestrator" });
const coder = agent("coder", "Developer", { name: "Coder" });
const tester = agent("tester", "QA", { name: "Tester" });
const boss = agent("boss", "Supervisor", { name: "Boss", builtIn: false });

function overviewReply(extra: Record<string, unknown> = {}) {
  const members = [memberFromAgent(orchestrator), memberFromAgent(coder)];
  return {
    teams: [
      { id: "starter", name: "Starter", members, usedBy: ["quodex", "other-app"], builtIn: true, modified: false },
      { id: "mine", name: "Mine", members: [members[1], members[0]], usedBy: [], builtIn: false, modified: false },
    ],
    agents: [orchestrator, coder, tester, boss],
    assignments: {},
    starterId: "mine",
    ...extra,
  };
}

describe("the teams model", () => {
  it("shows each app its assignment, else the starter team, else the first team", () => {
    const overview = readOverview(overviewReply({ assignments: { shellet: "starter" } }));
    expect(teamOfApp(overview, "shellet")).toBe("starter");
    expect(teamOfApp(overview, "quodex")).toBe("mine");
    const unlisted = readOverview(overviewReply({ starterId: "gone", assignments: { nimbrel: "gone too" } }));
    expect(teamOfApp(unlisted, "quodex")).toBe("starter");
    expect(teamOfApp(unlisted, "nimbrel")).toBe("starter");
  });

  it("makes ids of the prefix and eight characters of 0-9 and a-z", () => {
    for (const prefix of ["team", "agent", "supervisor", "inst"] as const) expect(newId(prefix)).toMatch(new RegExp(`^${prefix}_[0-9a-z]{8}$`));
    expect(newId("team", () => 0.999999)).toBe("team_zzzzzzzz");
  });

  it("keeps one lead, first, when a Supervisor is added; anyone else joins at the end", () => {
    const members = [memberFromAgent(coder), memberFromAgent(orchestrator)];
    const replaced = addAgent(members, boss);
    expect(replaced.members.map((m) => m.blueprintId)).toEqual(["boss", "coder"]);
    expect(replaced.added.instanceId).toMatch(/^supervisor_/);
    const joined = addAgent(members, tester);
    expect(joined.members.map((m) => m.blueprintId)).toEqual(["coder", "orchestrator", "tester"]);
    expect(joined.added.instanceId).toMatch(/^inst_/);
    expect(leadFirst(members).map((m) => m.blueprintId)).toEqual(["orchestrator", "coder"]);
  });

  it("builds New team from the orchestrator, else the first Supervisor, and the coder", () => {
    expect(newTeamMembers([coder, boss, orchestrator]).map((m) => m.blueprintId)).toEqual(["orchestrator", "coder"]);
    expect(newTeamMembers([tester, boss, coder]).map((m) => m.blueprintId)).toEqual(["boss", "coder"]);
    const member = newTeamMembers([boss])[0];
    expect(member).toMatchObject({ name: "Boss", blueprintId: "boss", isModified: false, agentClass: "Supervisor" });
    expect(member).not.toHaveProperty("builtIn");
    expect(member).not.toHaveProperty("id");
  });

  it("asks before deleting or restoring, naming the apps that fall back", () => {
    const overview = readOverview(overviewReply());
    const [starter, mine] = overview.teams;
    expect(deleteQuestion(starter, "Starter")).toBe("Restore the starter team? Your changes to it are lost.");
    expect(deleteQuestion(mine, "Mine")).toBe("Delete Mine?");
    expect(deleteQuestion({ ...mine, usedBy: ["quodex", "nimbrel"] }, "Mine")).toBe("Delete Mine? Quodex, Nimbrel will use the starter team.");
  });

  it("counts a member changed by name, instructions or the set of its tools, not their order", () => {
    const agents = [coder];
    const member = memberFromAgent(coder);
    expect(memberChanged({ ...member, allowedTools: ["list_dir", "read_file"] }, agents)).toBe(false);
    expect(memberChanged({ ...member, allowedTools: ["read_file"] }, agents)).toBe(true);
    expect(memberChanged({ ...member, name: "Other" }, agents)).toBe(true);
    expect(memberChanged({ ...member, systemPrompt: "" }, agents)).toBe(true);
    expect(memberChanged({ ...member, blueprintId: "nobody", name: "x" }, agents)).toBe(false);
  });

  it("lists an unknown class last in the role select, and tools outside the groups under Other", () => {
    expect(roleOptions("Developer").map((o) => o.label)).toEqual(["Lead", "Analyst", "Planner", "Developer", "Designer", "DevOps", "QA", "Reviewer"]);
    expect(roleOptions("Astronaut").at(-1)).toEqual({ value: "Astronaut", label: "Astronaut" });
    expect(roleOptions("Worker").at(-1)).toEqual({ value: "Worker", label: "Developer" });
    const groups = pickerGroups(["read_file", "web_search", "web_search", "deploy"]);
    expect(groups.at(-1)).toEqual({ label: "Other", tools: [{ id: "web_search", label: "web_search" }, { id: "deploy", label: "deploy" }] });
    expect(pickerGroups(["read_file"]).map((g) => g.label)).toEqual(["Files", "Commands", "Plans and team"]);
    expect(toggleTool(["read_file", "deploy"], "deploy", false)).toEqual(["read_file"]);
    expect(toggleTool(["read_file"], "deploy", true)).toEqual(["read_file", "deploy"]);
  });

  it("lists own agents first and filters by name and role label", () => {
    const agents = [orchestrator, boss, coder, agent("mine", "Reviewer", { name: "Mine", builtIn: false })];
    expect(libraryAgents(agents, "").map((a) => a.id)).toEqual(["boss", "mine", "orchestrator", "coder"]);
    expect(libraryAgents(agents, "  LEAD ").map((a) => a.id)).toEqual(["boss", "orchestrator"]);
    expect(libraryAgents(agents, "nothing")).toEqual([]);
  });

  it("saves an agent with its class colour, or its own colour for a class without one", () => {
    expect(agentForSave(agent("a", "QA", { color: "#123456" })).color).toBe("#3ee6a8");
    expect(agentForSave(agent("a", "Worker", { color: "#123456" })).color).toBe("#4d7cff");
    expect(agentForSave(agent("a", "Astronaut", { color: "#123456" })).color).toBe("#123456");
  });
});

describe("the team editor against the engine", () => {
  const overview = () => readOverview(overviewReply());

  it("duplicates with '{name} copy' and new instance ids, the lead's with 'supervisor'", async () => {
    const { sent, answers, client } = recordingFetch();
    const team = overview().teams[0];
    answers.push(json({ ...team, id: "team_x" }));
    const onSaved = vi.fn();
    render(<TeamEditor team={team} overview={overview()} client={client} onSaved={onSaved} reread={() => {}} />);
    fireEvent.click(screen.getByRole("button", { name: "Duplicate the team" }));
    await settle();
    expect(sent[0].method).toBe("PUT");
    expect(sent[0].path).toMatch(/^\/engine\/v1\/teams\/team_[0-9a-z]{8}$/);
    const body = JSON.parse(sent[0].body ?? "{}");
    expect(body.name).toBe("Starter copy");
    expect(body.members[0].instanceId).toMatch(/^supervisor_/);
    expect(body.members[1].instanceId).toMatch(/^inst_/);
    expect(body.members.map((m: { instanceId: string }) => m.instanceId)).not.toContain(team.members[0].instanceId);
    expect(onSaved).toHaveBeenCalledWith(expect.objectContaining({ id: "team_x" }));
  });

  it("offers restore only on a changed built-in team, and shows the save bar's error as the engine sent it", async () => {
    const { answers, client } = recordingFetch();
    const plain = overview().teams[0];
    const { rerender } = render(<TeamEditor team={plain} overview={overview()} client={client} onSaved={() => {}} reread={() => {}} />);
    expect(screen.queryByRole("button", { name: "Restore the original" })).toBeNull();
    expect(screen.queryByRole("button", { name: "Delete the team" })).toBeNull();
    const changed = { ...plain, modified: true };
    rerender(<TeamEditor team={changed} overview={overview()} client={client} onSaved={() => {}} reread={() => {}} />);
    expect(screen.getByText(/· changed from the original/)).toBeTruthy();
    fireEvent.click(screen.getByRole("button", { name: "Restore the original" }));
    expect(screen.getByText("Restore the starter team? Your changes to it are lost.")).toBeTruthy();
    fireEvent.click(screen.getByRole("button", { name: "Keep" }));

    fireEvent.change(screen.getByRole("textbox", { name: "Team name" }), { target: { value: "<b>Renamed</b>" } });
    expect(screen.getByText("Unsaved changes")).toBeTruthy();
    answers.push(json({ error: { code: "invalid_team", message: "A team needs at least one agent." } }, 400));
    fireEvent.click(screen.getByRole("button", { name: "Save" }));
    await settle();
    expect(screen.getByText("A team needs at least one agent.")).toBeTruthy();
    expect((screen.getByRole("textbox", { name: "Team name" }) as HTMLInputElement).value).toBe("<b>Renamed</b>");
  });
});

describe("the editor's working copy", () => {
  it("survives a re-read that brings the same team back, and starts again from a changed one", () => {
    const reply = overviewReply();
    const team = readOverview(reply).teams[1];
    const editor = (t: typeof team) => <TeamEditor team={t} overview={readOverview(reply)} client={null} onSaved={() => {}} reread={() => {}} />;
    const { rerender } = render(editor(team));
    const name = () => (screen.getByRole("textbox", { name: "Team name" }) as HTMLInputElement).value;
    fireEvent.change(screen.getByRole("textbox", { name: "Team name" }), { target: { value: "Typed" } });
    rerender(editor(readOverview(reply).teams[1]));
    expect(name()).toBe("Typed");
    rerender(editor({ ...team, name: "Renamed elsewhere" }));
    expect(name()).toBe("Renamed elsewhere");
    expect(screen.queryByText("Unsaved changes")).toBeNull();
  });
});

describe("the Agents page", () => {
  it("reads the overview when ready and shows the counts and the select of each app", async () => {
    const { sent, answers, client } = recordingFetch();
    answers.push(json(overviewReply()));
    render(withEngine(engineValue({ client }), <AgentsPage />));
    expect(screen.getByText("Reading your teams…")).toBeTruthy();
    await settle();
    expect(sent.map((s) => s.path)).toEqual(["/engine/v1/teams"]);
    expect(screen.getByRole("tab", { name: "Teams · 2" })).toBeTruthy();
    expect(screen.getByRole("tab", { name: "Agent library · 4" })).toBeTruthy();
    expect(screen.getByRole("combobox", { name: "Team for Quodex" }).textContent).toContain("Mine · 2");
  });

  it("keeps the last overview under the error of a failed read", async () => {
    const { answers, client } = recordingFetch();
    answers.push(json(overviewReply()));
    const value = engineValue({ client });
    const { rerender } = render(withEngine(value, <AgentsPage />));
    await settle();
    answers.push(json({ error: { code: "io", message: "Could not read teams.json." } }, 500));
    rerender(withEngine({ ...value, teamsVersion: 1 }, <AgentsPage />));
    await settle();
    expect(screen.getByText("Could not read teams.json.")).toBeTruthy();
    expect(screen.getByRole("tab", { name: "Teams · 2" })).toBeTruthy();
  });
});
