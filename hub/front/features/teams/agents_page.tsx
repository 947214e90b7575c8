// The Agents page (settings tab "teams"): which team each app works with,
// the teams and their editor, and the agent library. The overview is read
// on readiness, on every teams change and after each of the page's own
// actions; a failed read keeps the last one under the error.
import { type ReactNode, useCallback, useEffect, useState } from "react";
import { ConnectionLine } from "@/lib/connection_line";
import { useEngine } from "@/lib/engine_state";
import { failureMessage } from "@/lib/errors";
import { PageHeader } from "@/ui/page_header";
import { Select } from "@/ui/select";
import { Section, SmallButton } from "@/ui/settings_layout";
import { Tabs } from "@/ui/tabs";
import { AgentLibrary } from "./agent_library";
import { TeamEditor } from "./team_editor";
import {
  keptSelection,
  newId,
  newTeamMembers,
  type Overview,
  readOverview,
  readTeam,
  type Team,
  teamApps,
  teamOfApp,
} from "./teams_model";
import "./teams.css";

const wideQuery = "(min-width: 1100px)";

function useWide(): boolean {
  const [wide, setWide] = useState(() => typeof window !== "undefined" && window.matchMedia?.(wideQuery).matches === true);
  useEffect(() => {
    const media = window.matchMedia?.(wideQuery);
    if (!media) return;
    const follow = () => setWide(media.matches);
    media.addEventListener("change", follow);
    return () => media.removeEventListener("change", follow);
  }, []);
  return wide;
}

function AppDot({ color, dark }: { color: string; dark?: boolean }) {
  return <span className={`teams-dot${dark ? " ringed" : ""}`} style={{ background: color }} aria-hidden="true" />;
}

export function AgentsPage({ intro }: { intro?: ReactNode }) {
  const { client, phase, teamsVersion } = useEngine();
  const [overview, setOverview] = useState<Overview | null>(null);
  const [selected, setSelected] = useState<string | null>(null);
  const [tab, setTab] = useState<"teams" | "library">("teams");
  const [error, setError] = useState<string | null>(null);
  const wide = useWide();

  const read = useCallback(async () => {
    if (!client) return;
    try {
      const next = readOverview(await client.teams.overview());
      setOverview(next);
      setSelected((before) => keptSelection(next, before));
      setError(null);
    } catch (failure) {
      setError(failureMessage(failure));
    }
  }, [client]);

  useEffect(() => {
    if (phase === "ready" && client) void read();
  }, [phase, client, teamsVersion, read]);

  const act = async (action: () => Promise<void>) => {
    try {
      await action();
    } catch (failure) {
      setError(failureMessage(failure));
    }
  };

  const assign = (teamId: string, app: string) =>
    void act(async () => {
      if (!client) return;
      await client.teams.assign(teamId, app);
      await read();
    });

  const saved = (team: Team) => {
    setSelected(team.id);
    void read();
  };

  const newTeam = () =>
    void act(async () => {
      if (!client || !overview) return;
      const reply = await client.teams.save(newId("team"), { name: "New team", members: newTeamMembers(overview.agents) });
      saved(readTeam(reply as Record<string, unknown>));
    });

  const team = overview?.teams.find((candidate) => candidate.id === selected);

  return (
    <div className="teams-page">
      <PageHeader
        title="Agents"
        subtitle="The agent teams your apps work with. Pick a team for each app, or build your own. Changes reach the apps right away."
      >
        {intro}
      </PageHeader>
      <ConnectionLine>
        <Tabs
          label="Agents"
          value={tab}
          onChange={(id) => setTab(id as "teams" | "library")}
          tabs={[
            { id: "teams", label: "Teams", count: overview?.teams.length },
            { id: "library", label: "Agent library", count: overview?.agents.length },
          ]}
        />
        {error && <p className="teams-error">{error}</p>}
        {!overview && !error && <p className="teams-muted">Reading your teams…</p>}
        {overview && tab === "teams" && (
          <>
            <Section label="Each app works with">
              <div className="teams-apps">
                {teamApps.map((app) => (
                  <div key={app.id} className="teams-app-row">
                    <AppDot color={app.color} dark={app.dark} />
                    <span className="teams-member-name">{app.name}</span>
                    {wide && <span className="teams-muted">{app.hint}</span>}
                    <Select
                      label={`Team for ${app.name}`}
                      value={teamOfApp(overview, app.id) ?? ""}
                      options={overview.teams.map((t) => ({ value: t.id, label: `${t.name} · ${t.members.length}` }))}
                      onChange={(teamId) => assign(teamId, app.id)}
                    />
                  </div>
                ))}
              </div>
            </Section>
            <div className="teams-columns">
              <div className="teams-list" aria-label="Teams" role="group">
                <p className="settings-section-label">Teams</p>
                {overview.teams.map((t) => (
                  <button
                    key={t.id}
                    type="button"
                    className={`teams-list-item${t.id === selected ? " selected" : ""}`}
                    aria-pressed={t.id === selected}
                    onClick={() => setSelected(t.id)}
                  >
                    <span className="teams-list-name">{t.name}</span>
                    {teamApps
                      .filter((app) => t.usedBy.includes(app.id))
                      .map((app) => (
                        <AppDot key={app.id} color={app.color} dark={app.dark} />
                      ))}
                    <span className="teams-muted">{t.members.length}</span>
                  </button>
                ))}
                <SmallButton onClick={newTeam}>New team</SmallButton>
              </div>
              {team && <TeamEditor key={team.id} team={team} overview={overview} client={client} onSaved={saved} reread={() => void read()} />}
            </div>
          </>
        )}
        {overview && tab === "library" && <AgentLibrary overview={overview} client={client} wide={wide} />}
      </ConnectionLine>
    </div>
  );
}
