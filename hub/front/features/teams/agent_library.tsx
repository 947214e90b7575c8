// The "Agent library" tab: the user's agents before the built-in ones, a
// filter, and one form at a time (new or duplicated at the top, edit under
// its row). The list follows the engine's "teams.changed" event.
import { Copy, Trash2 } from "lucide-react";
import { useState } from "react";
import type { EngineClient } from "@/lib/engine_client";
import { failureMessage } from "@/lib/errors";
import { IconButton, SmallButton } from "@/ui/settings_layout";
import { AgentForm } from "./agent_form";
import {
  type Agent,
  agentForSave,
  duplicateAgent,
  freshAgent,
  initial,
  isLead,
  libraryAgents,
  type Overview,
  roleLabel,
  teamCountText,
  teamsWithAgent,
  toolsText,
} from "./teams_model";

interface Draft {
  agent: Agent;
  // "top" for a new or duplicated agent, else the id of the edited row
  place: string;
}

function DraftForm({
  draft,
  error,
  onChange,
  onCancel,
  onSave,
}: {
  draft: Agent;
  error: string | null;
  onChange: (agent: Agent) => void;
  onCancel: () => void;
  onSave: () => void;
}) {
  return (
    <div className="teams-form-box library">
      <AgentForm value={draft} onChange={onChange} />
      {error && <p className="teams-error">{error}</p>}
      <div className="teams-form-buttons">
        <SmallButton onClick={onCancel}>Cancel</SmallButton>
        <SmallButton tone="primary" disabled={draft.name.trim() === ""} onClick={onSave}>
          Save agent
        </SmallButton>
      </div>
    </div>
  );
}

export function AgentLibrary({ overview, client, wide }: { overview: Overview; client: EngineClient | null; wide: boolean }) {
  const [query, setQuery] = useState("");
  const [draft, setDraft] = useState<Draft | null>(null);
  const [formError, setFormError] = useState<string | null>(null);
  const [listError, setListError] = useState<string | null>(null);
  const shown = libraryAgents(overview.agents, query);

  const open = (next: Draft | null) => {
    setDraft(next);
    setFormError(null);
  };
  const save = async () => {
    if (!client || !draft) return;
    setFormError(null);
    try {
      await client.teams.saveAgent(agentForSave(draft.agent) as unknown as Record<string, unknown>);
      open(null);
    } catch (failure) {
      setFormError(failureMessage(failure));
    }
  };
  const remove = async (agent: Agent) => {
    if (!client) return;
    try {
      await client.teams.removeAgent(agent.id);
    } catch (failure) {
      if (draft) setFormError(failureMessage(failure));
      else setListError(failureMessage(failure));
    }
  };
  const form = (place: string) =>
    draft?.place === place && (
      <DraftForm
        draft={draft.agent}
        error={formError}
        onChange={(agent) => setDraft({ ...draft, agent })}
        onCancel={() => open(null)}
        onSave={() => void save()}
      />
    );

  return (
    <div className="teams-library">
      <div className="teams-library-head">
        <input
          className="teams-input"
          placeholder="Find an agent"
          aria-label="Find an agent"
          value={query}
          onChange={(event) => setQuery(event.target.value)}
        />
        <SmallButton tone="primary" onClick={() => open({ agent: freshAgent(), place: "top" })}>
          New agent
        </SmallButton>
      </div>
      {form("top")}
      <div className="teams-library-list">
        {shown.map((agent) => (
          <div key={agent.id} className="teams-library-block">
            <div className="teams-library-row" tabIndex={-1}>
              <span className={`teams-initial${isLead(agent) ? " primary" : ""}`}>{initial(agent.name)}</span>
              <span className="teams-member-name">{agent.name}</span>
              <span className="teams-muted">{roleLabel(agent.agentClass)}</span>
              {wide && <span className="teams-muted">{toolsText(agent.allowedTools.length)}</span>}
              {wide && <span className="teams-muted">{teamCountText(teamsWithAgent(overview.teams, agent.id))}</span>}
              <span className="teams-muted">{agent.builtIn ? "Built in" : "Yours"}</span>
              <span className="teams-row-actions">
                {!agent.builtIn && (
                  <SmallButton
                    aria-expanded={draft?.place === agent.id}
                    onClick={() => open(draft?.place === agent.id ? null : { agent: { ...agent }, place: agent.id })}
                  >
                    Edit
                  </SmallButton>
                )}
                <IconButton icon={Copy} label={`Duplicate ${agent.name}`} onClick={() => open({ agent: duplicateAgent(agent), place: "top" })} />
                {!agent.builtIn && <IconButton icon={Trash2} danger label={`Remove ${agent.name}`} onClick={() => void remove(agent)} />}
              </span>
            </div>
            {form(agent.id)}
          </div>
        ))}
        {shown.length === 0 && <p className="teams-muted">No agent matches “{query}”.</p>}
      </div>
      {listError && <p className="teams-error">{listError}</p>}
    </div>
  );
}
