// The form of one agent or team member: name, role, instructions and the
// tool picker. It edits only those four fields and passes the rest through.
import { useId } from "react";
import { Select } from "@/ui/select";
import { pickerGroups, roleOptions, toggleTool } from "./teams_model";

export interface AgentFields {
  name: string;
  agentClass: string;
  systemPrompt: string;
  allowedTools: string[];
}

export function ToolPicker({ tools, onChange }: { tools: string[]; onChange: (tools: string[]) => void }) {
  return (
    <div className="tool-picker">
      {pickerGroups(tools).map((group) => (
        <fieldset key={group.label} className="tool-picker-group">
          <legend>{group.label}</legend>
          {group.tools.map((tool) => (
            <label key={tool.id} className="tool-picker-tool">
              <input
                type="checkbox"
                checked={tools.includes(tool.id)}
                onChange={(event) => onChange(toggleTool(tools, tool.id, event.target.checked))}
              />
              <span>{tool.label}</span>
            </label>
          ))}
        </fieldset>
      ))}
    </div>
  );
}

export interface AgentFormProps<T extends AgentFields> {
  value: T;
  onChange: (value: T) => void;
  lead?: boolean;
}

export function AgentForm<T extends AgentFields>({ value, onChange, lead = false }: AgentFormProps<T>) {
  const id = useId();
  const set = (change: Partial<AgentFields>) => onChange({ ...value, ...change });
  return (
    <div className="agent-form">
      <label className="agent-form-field" htmlFor={`${id}-name`}>
        <span>Name</span>
        <input id={`${id}-name`} className="teams-input" value={value.name} onChange={(event) => set({ name: event.target.value })} />
      </label>
      <div className="agent-form-field">
        <span id={`${id}-role`}>Role</span>
        <Select
          label="Role"
          value={value.agentClass}
          options={roleOptions(value.agentClass)}
          disabled={lead}
          onChange={(agentClass) => set({ agentClass })}
        />
      </div>
      <label className="agent-form-field wide" htmlFor={`${id}-prompt`}>
        <span>Instructions</span>
        <textarea
          id={`${id}-prompt`}
          className="teams-input"
          rows={5}
          value={value.systemPrompt}
          onChange={(event) => set({ systemPrompt: event.target.value })}
        />
      </label>
      <div className="agent-form-field wide">
        <span>What it can do</span>
        <ToolPicker tools={value.allowedTools} onChange={(allowedTools) => set({ allowedTools })} />
      </div>
      {lead && <p className="agent-form-note">The lead plans the work and hands tasks to the others. A team has one lead.</p>}
    </div>
  );
}
