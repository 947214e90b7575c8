// The Memory screen: what the agents remember, filtered by type, project
// and search; items edited or deleted (two presses), imports listed and
// undone, memory switched off, everything exported to a file, and the
// import dialog. Reloads on the memory counter, never polls; while the
// search holds text a reload waits 200 ms and a newer change cancels it.
import { Pencil, Trash2, X } from "lucide-react";
import { type KeyboardEvent, type ReactNode, useEffect, useState } from "react";
import { insideHub, saveTextFile } from "@/lib/bridge";
import type { Reply } from "@/lib/engine_http";
import { answerWithin, ConnectionLine } from "@/lib/connection_line";
import { useEngine } from "@/lib/engine_state";
import { EngineError, failureMessage } from "@/lib/errors";
import { Button } from "@/ui/button";
import { type Clock, systemClock } from "@/ui/clock";
import { Icon } from "@/ui/icon";
import { PageHeader } from "@/ui/page_header";
import { SearchField } from "@/ui/search_field";
import { Select } from "@/ui/select";
import { Section, SettingsPage } from "@/ui/settings_layout";
import { Switch } from "@/ui/switch";
import { Tabs } from "@/ui/tabs";
import { ImportDialog, type ImportResult } from "./import_dialog";
import {
  addedBanner,
  allProjects,
  type AppName,
  everywhere,
  exportName,
  fieldRows,
  itemLine,
  itemsText,
  listQuery,
  projectName,
  relativeTime,
  removedBanner,
  typeTabs,
} from "./memory_text";
import "./memory.css";

export const searchWaitMs = 200;

export const noMemoryText = "This Engine has no memory yet. Update Tessivar Engine to use it.";

export interface MemoryPageProps {
  apps: readonly AppName[];
  clock?: Clock;
}

interface Banner {
  text: string;
  importId?: string;
}

type Armed = { kind: "item" | "import"; id: string } | null;

const loadError = (failure: unknown) =>
  failure instanceof EngineError && failure.status === 404 ? noMemoryText : failureMessage(failure);

function ItemRow({
  item,
  apps,
  now,
  editing,
  armed,
  onEdit,
  onSave,
  onCancel,
  onDelete,
}: {
  item: Reply;
  apps: readonly AppName[];
  now: number;
  editing: boolean;
  armed: boolean;
  onEdit: () => void;
  onSave: (text: string) => void;
  onCancel: () => void;
  onDelete: () => void;
}) {
  const [text, setText] = useState(String(item.content ?? ""));
  useEffect(() => {
    if (editing) setText(String(item.content ?? ""));
  }, [editing, item.content]);
  const onKey = (event: KeyboardEvent<HTMLTextAreaElement>) => {
    if (event.key === "Enter" && !event.shiftKey) {
      event.preventDefault();
      if (text.trim() !== "") onSave(text);
    } else if (event.key === "Escape") {
      event.preventDefault();
      event.stopPropagation();
      onCancel();
    }
  };
  return (
    <div className="memory-item">
      <div className="memory-item-body">
        {editing ? (
          <>
            <textarea
              className="memory-field"
              autoFocus
              aria-label="Memory item"
              maxLength={1000}
              rows={fieldRows(text.length, 90)}
              value={text}
              onChange={(event) => setText(event.target.value)}
              onKeyDown={onKey}
            />
            <div className="memory-item-edit">
              <Button size="sm" onClick={() => onSave(text)} disabled={text.trim() === ""}>
                Save
              </Button>
              <Button size="sm" variant="secondary" onClick={onCancel}>
                Cancel
              </Button>
            </div>
          </>
        ) : (
          <div className="memory-item-content">{String(item.content ?? "")}</div>
        )}
        <div className="memory-item-line">{itemLine(item, apps, now)}</div>
      </div>
      {!editing && (
        <div className={`memory-item-actions${armed ? " armed" : ""}`}>
          <button type="button" className="memory-icon-button" aria-label="Edit" title="Edit" onClick={onEdit}>
            <Icon icon={Pencil} size={15} />
          </button>
          <button
            type="button"
            className={`memory-icon-button${armed ? " danger" : ""}`}
            aria-label="Delete"
            title="Delete"
            data-armed={armed}
            onClick={onDelete}
          >
            <Icon icon={Trash2} size={15} />
            {armed && <span>Delete</span>}
          </button>
        </div>
      )}
    </div>
  );
}

export function MemoryPage({ apps, clock = systemClock }: MemoryPageProps): ReactNode {
  const { client, phase, memoryVersion } = useEngine();
  const ready = phase === "ready" && client !== null;
  const [tab, setTab] = useState("all");
  const [project, setProject] = useState(allProjects);
  const [search, setSearch] = useState("");
  const [enabled, setEnabled] = useState<boolean | null>(null);
  const [items, setItems] = useState<Reply[] | null>(null);
  const [projects, setProjects] = useState<string[]>([]);
  const [imports, setImports] = useState<Reply[]>([]);
  const [error, setError] = useState<string | null>(null);
  const [banner, setBanner] = useState<Banner | null>(null);
  const [editing, setEditing] = useState<string | null>(null);
  const [armed, setArmed] = useState<Armed>(null);
  const [dialog, setDialog] = useState(false);
  const [reloads, setReloads] = useState(0);
  const reload = () => setReloads((n) => n + 1);
  const shell = insideHub();

  useEffect(() => {
    if (!ready) return;
    let live = true;
    const load = () => {
      Promise.all([
        client.memory.settings(),
        client.memory.list({ ...listQuery(tab, project, search) }),
        client.memory.projects(),
        client.memory.imports().catch(() => ({ imports: [] })),
      ]).then(
        ([settings, listed, known, made]) => {
          if (!live) return;
          setEnabled(settings.enabled === true);
          setItems(Array.isArray(listed.items) ? listed.items : []);
          setProjects(
            Array.isArray(known.projects) ? known.projects.map((p: Reply) => String(p?.project ?? "")).filter((p: string) => p !== "") : [],
          );
          setImports(Array.isArray(made.imports) ? made.imports.filter((i: Reply) => Number(i?.present) > 0) : []);
          setError(null);
        },
        (failure: unknown) => live && setError(loadError(failure)),
      );
    };
    const cancel = search.trim() !== "" ? clock.after(searchWaitMs, load) : (load(), () => {});
    return () => {
      live = false;
      cancel();
    };
  }, [ready, client, tab, project, search, memoryVersion, reloads, clock]);

  const failed = (failure: unknown) => setError(failureMessage(failure));

  const toggle = (on: boolean) => {
    if (!client) return;
    const before = enabled;
    setEnabled(on);
    answerWithin(client.memory.setSettings({ enabled: on }), clock).then(
      (reply) => setEnabled(reply.enabled === true),
      (failure: unknown) => {
        setEnabled(before);
        failed(failure);
      },
    );
  };

  const save = (id: string, content: string) => {
    if (!client || content.trim() === "") return;
    setEditing(null);
    client.memory.update(id, { content }).then(reload, failed);
  };

  const pressDelete = (id: string) => {
    if (!client) return;
    if (armed?.kind !== "item" || armed.id !== id) {
      setArmed({ kind: "item", id });
      return;
    }
    setArmed(null);
    client.memory.remove(id).then(reload, failed);
  };

  const undo = (id: string) => {
    if (!client) return;
    setArmed(null);
    client.memory.undoImport(id).then((reply) => {
      setBanner({ text: removedBanner(Number(reply.removed ?? 0)) });
      reload();
    }, failed);
  };

  const pressUndo = (id: string) => {
    if (armed?.kind !== "import" || armed.id !== id) {
      setArmed({ kind: "import", id });
      return;
    }
    undo(id);
  };

  const exportAll = async () => {
    if (!client) return;
    try {
      const file = await client.memory.export();
      const path = await saveTextFile({ title: "Export memory", defaultName: exportName(new Date(clock.now())), contents: JSON.stringify(file, null, 2) });
      if (!path) return;
      const count = Array.isArray(file.items) ? file.items.length : 0;
      setBanner({ text: `Saved ${itemsText(count)} to ${path}.` });
    } catch (failure) {
      failed(failure);
    }
  };

  const imported = (result: ImportResult) => {
    setDialog(false);
    setBanner(
      result.added > 0 && result.importId
        ? { text: addedBanner(result.added, result.skipped, result.label), importId: result.importId }
        : { text: addedBanner(result.added, result.skipped, result.label) },
    );
    reload();
  };

  const filtered = search.trim() !== "" || tab !== "all" || project !== allProjects;
  const now = clock.now();
  const projectOptions = [
    { value: allProjects, label: "All projects" },
    { value: everywhere, label: "Everywhere (not tied to a project)" },
    ...projects.map((path) => ({ value: path, label: projectName(path), text: path })),
  ];

  return (
    <SettingsPage>
      <PageHeader
        title="Memory"
        subtitle="What your agents remember about you and your projects: rules, decisions, preferences and fixes. It is stored on this computer. Agents in the Quodex and the Shellet look things up here and save what lasts."
        right={
          enabled === null || !ready ? undefined : (
            <div className="memory-header-controls">
              <Button variant="secondary" size="sm" onClick={() => setDialog(true)} disabled={!enabled}>
                Import
              </Button>
              <Button variant="secondary" size="sm" onClick={() => void exportAll()} disabled={!shell}>
                Export
              </Button>
              <span className="memory-switch">
                <span>Memory</span>
                <Switch on={enabled} onChange={toggle} label="Memory" />
              </span>
            </div>
          )
        }
      />
      <ConnectionLine>
        <div className="memory-body">
          {enabled === false && (
            <p className="memory-card memory-muted">
              Memory is off. Agents don't look anything up or save anything. What is listed here stays until you delete it.
            </p>
          )}
          {error && (
            <p className="memory-card memory-error" role="alert">
              {error}
            </p>
          )}
          {banner && (
            <div className="memory-card memory-banner" role="status">
              <span>{banner.text}</span>
              {banner.importId && (
                <Button size="sm" variant="secondary" onClick={() => undo(banner.importId as string)}>
                  Undo
                </Button>
              )}
              <button type="button" className="memory-icon-button" aria-label="Dismiss" title="Dismiss" onClick={() => setBanner(null)}>
                <Icon icon={X} size={15} />
              </button>
            </div>
          )}
          <Tabs tabs={typeTabs.map((t) => ({ ...t }))} value={tab} onChange={setTab} label="Type" />
          <div className="memory-filters">
            <SearchField value={search} onChange={setSearch} placeholder="Search memory" />
            <Select label="Project" value={project} options={projectOptions} onChange={setProject} />
            <span className="memory-count memory-muted">{items ? itemsText(items.length) : ""}</span>
          </div>
          <div className="memory-items">
            {items === null ? (
              <p className="memory-muted">Loading…</p>
            ) : items.length === 0 ? (
              <p className="memory-card memory-muted">
                {filtered
                  ? "Nothing matches."
                  : "Nothing yet. As you work, agents in the Quodex and the Shellet save your project's rules and decisions and your preferences here. Each project also keeps its memory in .tessivar/memory.md, which you can edit by hand. To start with what ChatGPT, Claude or your rule files already know, use Import."}
              </p>
            ) : (
              items.map((item) => {
                const id = String(item.id);
                return (
                  <ItemRow
                    key={id}
                    item={item}
                    apps={apps}
                    now={now}
                    editing={editing === id}
                    armed={armed?.kind === "item" && armed.id === id}
                    onEdit={() => setEditing(id)}
                    onSave={(text) => save(id, text)}
                    onCancel={() => setEditing(null)}
                    onDelete={() => pressDelete(id)}
                  />
                );
              })
            )}
          </div>
          {imports.length > 0 && (
            <Section label="Imports">
              <div className="memory-imports">
                {imports.map((made) => {
                  const id = String(made.id);
                  const isArmed = armed?.kind === "import" && armed.id === id;
                  const count = Number(made.present ?? 0);
                  return (
                    <div key={id} className="memory-import-row">
                      <div>
                        <div className="memory-item-content">{String(made.label ?? "")}</div>
                        <div className="memory-item-line">{`${itemsText(count)} · ${relativeTime(Number(made.createdAt ?? 0), now)}`}</div>
                      </div>
                      <Button size="sm" variant={isArmed ? "danger" : "secondary"} onClick={() => pressUndo(id)}>
                        {isArmed ? `Remove ${itemsText(count)}` : "Undo import"}
                      </Button>
                    </div>
                  );
                })}
              </div>
            </Section>
          )}
        </div>
      </ConnectionLine>
      {dialog && client && <ImportDialog client={client} projects={projects} clock={clock} onClose={() => setDialog(false)} onImported={imported} />}
    </SettingsPage>
  );
}
