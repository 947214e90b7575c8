// "Popular servers": the built-in catalog with search and category chips,
// "Added" for what the server list already holds, and the Add dialog that
// asks for an entry's values and saves a ready command server.
import { useId, useRef, useState } from "react";
import { pickFolder } from "@/lib/bridge";
import { useEngine } from "@/lib/engine_state";
import { failureMessage } from "@/lib/errors";
import { Modal } from "@/ui/modal";
import { ProviderMark } from "@/ui/provider_mark";
import { Group, Section, SmallButton } from "@/ui/settings_layout";
import { StatusLabel } from "@/ui/status_label";
import {
  alreadyAdded,
  catalogCategories,
  type CatalogCategory,
  catalogCommandLine,
  catalogConfig,
  collapsed,
  collapsedCount,
  filterCatalog,
  freeName,
  letterOf,
  mcpCatalog,
  type McpCatalogEntry,
  requirementNotes,
} from "./catalog";
import { catalogMarks } from "./catalog_marks";
import type { McpServer } from "./mcp_model";

function EntryMark({ entry }: { entry: McpCatalogEntry }) {
  return (
    <span className="mcp-mark-tile">
      <ProviderMark icon={entry.id} label={entry.name} size={18} mark={catalogMarks[entry.id]} letter={letterOf(entry.name)} />
    </span>
  );
}

const byline = (entry: McpCatalogEntry) => (entry.official ? `by ${entry.publisher}` : `community, by ${entry.publisher}`);

function AddDialog({
  entry,
  servers,
  onClose,
  onAdded,
}: {
  entry: McpCatalogEntry;
  servers: readonly McpServer[];
  onClose: () => void;
  onAdded: () => void;
}) {
  const { client } = useEngine();
  const id = useId();
  const [values, setValues] = useState<Record<string, string>>({});
  const [saving, setSaving] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const first = useRef<HTMLInputElement>(null);
  const inputs = entry.inputs ?? [];
  const missing = inputs.some((input) => !input.optional && (values[input.key] ?? "").trim() === "");
  const required = inputs.some((input) => !input.optional);
  const set = (key: string, value: string) => setValues((before) => ({ ...before, [key]: value }));

  const choose = async (key: string) => {
    try {
      const folder = await pickFolder();
      if (typeof folder === "string" && folder !== "") set(key, folder);
    } catch {
      // cancelled or unavailable: the field stays as it was
    }
  };

  const add = async () => {
    if (!client) return;
    setSaving(true);
    setError(null);
    try {
      await client.mcp.save(freeName(entry.id, servers), catalogConfig(entry, values));
      onAdded();
      onClose();
    } catch (failure) {
      setError(failureMessage(failure));
      setSaving(false);
    }
  };

  return (
    <Modal labelledBy={`${id}-title`} width={460} onDismiss={onClose} className="mcp-dialog" initialFocus={first}>
      <div className="mcp-dialog-head">
        <EntryMark entry={entry} />
        <div>
          <h2 id={`${id}-title`} className="mcp-dialog-title">
            Add {entry.name}
          </h2>
          <p className="mcp-muted">{entry.official ? `Official server by ${entry.publisher}` : `Community server by ${entry.publisher}`}</p>
        </div>
      </div>
      <p className="mcp-dialog-text">{entry.description}</p>
      {inputs.map((input, i) => (
        <div key={input.key} className="mcp-dialog-field">
          <label htmlFor={`${id}-${input.key}`}>
            {input.label}
            {input.optional ? " (optional)" : ""}
          </label>
          <div className="mcp-form-line">
            <input
              id={`${id}-${input.key}`}
              className="mcp-input mono"
              type={input.kind === "secret" ? "password" : "text"}
              placeholder={input.placeholder}
              spellCheck={false}
              autoComplete="off"
              ref={i === 0 ? first : undefined}
              value={values[input.key] ?? ""}
              onChange={(event) => set(input.key, event.target.value)}
            />
            {input.kind === "folder" && <SmallButton onClick={() => void choose(input.key)}>Choose</SmallButton>}
          </div>
          {input.help && <p className="mcp-muted">{input.help}</p>}
        </div>
      ))}
      <div className="mcp-dialog-notes">
        {entry.transport === "remote" && (
          <p>
            {required
              ? `This server runs on ${entry.publisher}’s side and signs in with the token above.`
              : `This server runs on ${entry.publisher}’s side. The first time an agent uses it, your browser opens so you can sign in.`}
          </p>
        )}
        <p>{requirementNotes[entry.requires]}</p>
        {entry.notes && <p className="mcp-warning">{entry.notes}</p>}
        <p>Keys stay in mcp.json on this computer.</p>
        <p className="mono mcp-faint-line">{catalogCommandLine(entry)}</p>
      </div>
      {error && <p className="mcp-error">{error}</p>}
      <div className="mcp-form-buttons">
        <SmallButton onClick={onClose}>Cancel</SmallButton>
        <SmallButton tone="primary" disabled={saving || missing} onClick={() => void add()}>
          {saving ? "Adding" : "Add server"}
        </SmallButton>
      </div>
    </Modal>
  );
}

export function CatalogSection({ servers, onAdded }: { servers: readonly McpServer[]; onAdded: () => void }) {
  const { phase } = useEngine();
  const [chip, setChip] = useState<"all" | CatalogCategory>("all");
  const [search, setSearch] = useState("");
  const [expanded, setExpanded] = useState(false);
  const [open, setOpen] = useState<McpCatalogEntry | null>(null);
  const matching = filterCatalog(mcpCatalog, chip, search);
  const short = collapsed(chip, search, expanded);
  const shown = short ? matching.slice(0, collapsedCount) : matching;

  return (
    <Section label="Popular servers" aside={<span className="mcp-muted">{mcpCatalog.length} servers, checked against their makers’ docs</span>}>
      <div className="mcp-catalog-tools">
        <input
          className="mcp-input"
          placeholder="Search servers"
          aria-label="Search servers"
          spellCheck={false}
          value={search}
          onChange={(event) => setSearch(event.target.value)}
        />
        <div className="mcp-chips" role="group" aria-label="Categories">
          {[{ id: "all" as const, label: "All" }, ...catalogCategories].map((category) => (
            <button
              key={category.id}
              type="button"
              className={`mcp-chip${chip === category.id ? " selected" : ""}`}
              aria-pressed={chip === category.id}
              onClick={() => setChip(category.id)}
            >
              {category.label}
            </button>
          ))}
        </div>
      </div>
      <Group>
        {shown.length === 0 && <p className="settings-note mcp-card-line">No server matches. Try another word, or add it yourself with Add server below.</p>}
        {shown.map((entry) => (
          <div key={entry.id} className="settings-row mcp-entry">
            <div className="settings-row-label">
              <EntryMark entry={entry} />
              <div>
                <div className="settings-row-title">
                  {entry.name} <span className="mcp-muted">{byline(entry)}</span>
                </div>
                <div className="settings-row-hint">{entry.description}</div>
              </div>
            </div>
            <div className="settings-row-controls">
              {alreadyAdded(entry, servers) ? (
                <StatusLabel tone="mint">Added</StatusLabel>
              ) : (
                <SmallButton disabled={phase !== "ready"} aria-label={`Add ${entry.name}`} onClick={() => setOpen(entry)}>
                  Add
                </SmallButton>
              )}
            </div>
          </div>
        ))}
        {short && matching.length > collapsedCount && (
          <div className="mcp-card-line">
            <SmallButton onClick={() => setExpanded(true)}>Show all {matching.length}</SmallButton>
          </div>
        )}
      </Group>
      {open && <AddDialog entry={open} servers={servers} onClose={() => setOpen(null)} onAdded={onAdded} />}
    </Section>
  );
}
