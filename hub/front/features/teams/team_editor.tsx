// The editor of one team: a working copy of its name and members that
// starts again from every new copy the overview brings, the members with
// the lead first, the add panel, duplicate, delete or restore, and the
// save bar. Every action is one engine call under the busy flag.
import { Copy, RotateCcw, Trash2, X } from "lucide-react";
import { type KeyboardEvent, useEffect, useRef, useState } from "react";
import type { EngineClient } from "@/lib/engine_client";
import { failureMessage } from "@/lib/errors";
import { IconButton, SmallButton } from "@/ui/settings_layout";
import { useDismiss } from "@/ui/use_dismiss";
import { AgentForm } from "./agent_form";
import {
  addAgent,
  type Agent,
  deleteQuestion,
  duplicateMembers,
  initial,
  isLead,
  leadFirst,
  matchesAgent,
  type Member,
  memberChanged,
  newId,
  originalOf,
  type Overview,
  readTeam,
  roleLabel,
  type Team,
  teamLine,
  toolsText,
  workingDiffers,
} from "./teams_model";

export interface TeamEditorProps {
  team: Team;
  overview: Overview;
  client: EngineClient | null;
  // a saved or new team: select it and read the overview again
  onSaved: (team: Team) => void;
  reread: () => void;
}

function AddPanel({ agents, onPick, onClose }: { agents: Agent[]; onPick: (agent: Agent) => void; onClose: () => void }) {
  const [query, setQuery] = useState("");
  const shown = agents.filter((agent) => matchesAgent(agent, query));
  const onKeyDown = (event: KeyboardEvent) => {
    if (event.key !== "Escape") return;
    event.preventDefault();
    event.stopPropagation();
    onClose();
  };
  return (
    <div className="teams-add-panel" role="group" aria-label="Add an agent" onKeyDown={onKeyDown}>
      <input
        className="teams-input"
        autoFocus
        placeholder="Find an agent"
        aria-label="Find an agent"
        value={query}
        onChange={(event) => setQuery(event.target.value)}
      />
      <div className="teams-add-list">
        {shown.length === 0 && <p className="teams-muted">No agent matches.</p>}
        {shown.map((agent) => (
          <button key={agent.id} type="button" className="teams-add-item" onClick={() => onPick(agent)}>
            <span className="teams-initial">{initial(agent.name)}</span>
            <span className="teams-add-name">{agent.name}</span>
            <span className="teams-muted">{isLead(agent) ? "replaces the lead" : roleLabel(agent.agentClass)}</span>
          </button>
        ))}
      </div>
    </div>
  );
}

function MemberRow({
  member,
  lead,
  changed,
  open,
  onToggle,
  onOriginal,
  onRemove,
}: {
  member: Member;
  lead: boolean;
  changed: boolean;
  open: boolean;
  onToggle: () => void;
  onOriginal: () => void;
  onRemove: () => void;
}) {
  return (
    <div className={`teams-member${lead ? " lead" : " follower"}${open ? " open" : ""}`}>
      <button type="button" className="teams-member-main" aria-expanded={open} onClick={onToggle}>
        <span className={`teams-initial${lead ? " primary" : ""}`}>{initial(member.name)}</span>
        <span className="teams-member-text">
          <span className="teams-member-name">{member.name}</span>
          <span className="teams-muted">
            {roleLabel(member.agentClass)} · {toolsText(member.allowedTools.length)}
            {changed ? " · changed" : ""}
          </span>
        </span>
      </button>
      <span className="teams-row-actions">
        {changed && <SmallButton onClick={onOriginal}>Use the original</SmallButton>}
        {!lead && <IconButton icon={X} label={`Remove ${member.name} from the team`} onClick={onRemove} />}
      </span>
    </div>
  );
}

export function TeamEditor({ team, overview, client, onSaved, reread }: TeamEditorProps) {
  const [name, setName] = useState(team.name);
  const [members, setMembers] = useState<Member[]>(team.members);
  const [openMember, setOpenMember] = useState<string | null>(null);
  const [adding, setAdding] = useState(false);
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const [asking, setAsking] = useState(false);
  const addBox = useRef<HTMLDivElement>(null);
  useDismiss(addBox, () => setAdding(false), adding);

  // A new copy of the team from the overview starts the working copy again;
  // a re-read that brings the same team back (another area's change, or
  // the echo of this editor's own save) leaves the typing alone.
  const seen = useRef(JSON.stringify([team.name, team.members]));
  useEffect(() => {
    const copy = JSON.stringify([team.name, team.members]);
    if (copy === seen.current) return;
    seen.current = copy;
    setName(team.name);
    setMembers(team.members);
  }, [team]);

  const run = async (action: (client: EngineClient) => Promise<void>) => {
    if (!client) return;
    setBusy(true);
    setError(null);
    try {
      await action(client);
    } catch (failure) {
      setError(failureMessage(failure));
    } finally {
      setBusy(false);
    }
  };

  const saveAs = (id: string, body: { name: string; members: Member[] }) =>
    run(async (c) => onSaved(readTeam((await c.teams.save(id, body)) as Record<string, unknown>)));

  const differs = workingDiffers(team, name, members);
  const ordered = leadFirst(members);
  const leadMember = ordered.find(isLead);
  const canDelete = !team.builtIn || team.modified;

  const update = (changed: Member) => setMembers((all) => all.map((m) => (m.instanceId === changed.instanceId ? changed : m)));
  const pick = (agent: Agent) => {
    const next = addAgent(members, agent);
    setMembers(next.members);
    setOpenMember(next.added.instanceId);
    setAdding(false);
  };

  return (
    <div className="teams-editor">
      <div className="teams-editor-head">
        <div className="teams-editor-title">
          <input
            className="teams-name-input display"
            aria-label="Team name"
            placeholder="Team name"
            title="Rename the team"
            value={name}
            onChange={(event) => setName(event.target.value)}
          />
          <p className="teams-muted">{teamLine(team, members.length)}</p>
        </div>
        <div className="teams-editor-actions">
          <IconButton
            icon={Copy}
            label="Duplicate the team"
            disabled={busy}
            onClick={() => void saveAs(newId("team"), { name: `${name} copy`, members: duplicateMembers(members) })}
          />
          {canDelete && (
            <IconButton
              icon={team.builtIn ? RotateCcw : Trash2}
              label={team.builtIn ? "Restore the original" : "Delete the team"}
              danger={!team.builtIn}
              disabled={busy}
              onClick={() => setAsking(true)}
            />
          )}
        </div>
      </div>
      {asking && (
        <div className="teams-strip" role="alert">
          <span>{deleteQuestion(team, name)}</span>
          <SmallButton
            tone="danger"
            disabled={busy}
            onClick={() =>
              void run(async (c) => {
                await c.teams.remove(team.id);
                setAsking(false);
                reread();
              })
            }
          >
            {team.builtIn ? "Restore" : "Delete"}
          </SmallButton>
          <SmallButton onClick={() => setAsking(false)}>Keep</SmallButton>
        </div>
      )}
      <div className="teams-members">
        {ordered.map((member) => {
          const lead = member === leadMember;
          const open = openMember === member.instanceId;
          return (
            <div key={member.instanceId} className="teams-member-block">
              <MemberRow
                member={member}
                lead={lead}
                changed={memberChanged(member, overview.agents)}
                open={open}
                onToggle={() => setOpenMember(open ? null : member.instanceId)}
                onOriginal={() => update(originalOf(member, overview.agents))}
                onRemove={() => setMembers((all) => all.filter((m) => m.instanceId !== member.instanceId))}
              />
              {open && (
                <div className={lead ? "teams-form-box" : "teams-form-box follower"}>
                  <AgentForm value={member} lead={lead} onChange={update} />
                </div>
              )}
            </div>
          );
        })}
        <div className="teams-add" ref={addBox}>
          <SmallButton onClick={() => setAdding((on) => !on)} aria-expanded={adding}>
            Add agent
          </SmallButton>
          {adding && <AddPanel agents={overview.agents} onPick={pick} onClose={() => setAdding(false)} />}
        </div>
      </div>
      {(differs || error) && (
        <div className="teams-save-bar">
          {error ? <span className="teams-error">{error}</span> : <span className="teams-muted">Unsaved changes</span>}
          {differs && (
            <span className="teams-save-buttons">
              <SmallButton
                onClick={() => {
                  setName(team.name);
                  setMembers(team.members);
                }}
              >
                Discard
              </SmallButton>
              <SmallButton tone="primary" disabled={busy || name.trim() === ""} onClick={() => void saveAs(team.id, { name, members })}>
                Save
              </SmallButton>
            </span>
          )}
        </div>
      )}
    </div>
  );
}
