// The import dialog: choose where from, paste an assistant's answer or
// pick a folder or a memory file, review every proposed row (tick, edit,
// type and project), then import. The engine parses, scrubs and finds
// duplicates; nothing is saved before the import request.
import { ArrowLeft, Check, Copy, ExternalLink, FileJson, FolderOpen, MessageSquareText, X } from "lucide-react";
import { type KeyboardEvent, type ReactNode, useEffect, useId, useState } from "react";
import { insideHub, openUrl, pickFile, pickFolder } from "@/lib/bridge";
import type { EngineClient, Reply } from "@/lib/engine_client";
import { failureMessage } from "@/lib/errors";
import { Button } from "@/ui/button";
import { type Clock, systemClock } from "@/ui/clock";
import { Icon } from "@/ui/icon";
import { Modal } from "@/ui/modal";
import { SegmentedChoice } from "@/ui/segmented_choice";
import { Select } from "@/ui/select";
import {
  assistants,
  chosenItems,
  fieldRows,
  flagsOf,
  importPrompt,
  itemLabels,
  itemsText,
  type MemoryType,
  namesUnmatchedProject,
  projectName,
  putProjectItems,
  reviewRows,
  type ReviewRow,
  reviewTypes,
  rowTool,
  ruleFilesHint,
} from "./memory_text";

export interface ImportResult {
  added: number;
  skipped: number;
  importId: string | null;
  label: string;
}

export interface ImportDialogProps {
  client: EngineClient;
  projects: readonly string[];
  onClose: () => void;
  onImported: (result: ImportResult) => void;
  clock?: Clock;
}

type Step = "choose" | "paste" | "review";

export const copiedMs = 1_600;

const fromFiles = (preview: Reply | null) => preview?.source === "folder" || preview?.source === "tessivar-file";

function ReviewRowView({
  row,
  projects,
  onChange,
}: {
  row: ReviewRow;
  projects: readonly string[];
  onChange: (row: ReviewRow) => void;
}) {
  const [editing, setEditing] = useState(false);
  const tool = rowTool(row);
  const endEdit = (event: KeyboardEvent<HTMLTextAreaElement>) => {
    if ((event.key === "Enter" && !event.shiftKey) || event.key === "Escape") {
      event.preventDefault();
      event.stopPropagation();
      setEditing(false);
    }
  };
  const projectOptions = [
    { value: "", label: "Everywhere" },
    ...projects.map((path) => ({ value: path, label: projectName(path), text: path })),
  ];
  return (
    <div className={`memory-review-row${row.checked ? "" : " unticked"}`}>
      <input
        type="checkbox"
        checked={row.checked}
        aria-label={row.checked ? "Leave out" : "Add"}
        title={row.checked ? "Leave out" : "Add"}
        onChange={(event) => onChange({ ...row, checked: event.target.checked })}
      />
      <div className="memory-review-body">
        {editing ? (
          <textarea
            className="memory-field"
            autoFocus
            maxLength={500}
            rows={fieldRows(row.content.length, 80)}
            value={row.content}
            onChange={(event) => onChange({ ...row, content: event.target.value })}
            onKeyDown={endEdit}
            onBlur={() => setEditing(false)}
            aria-label="Memory item"
          />
        ) : (
          <button type="button" className="memory-review-text" onClick={() => setEditing(true)} title="Click to edit">
            {row.content}
          </button>
        )}
        <div className="memory-review-controls">
          <Select
            label="Type"
            value={row.type}
            options={reviewTypes.map((type) => ({ value: type, label: itemLabels[type] }))}
            onChange={(value) => onChange({ ...row, type: value as MemoryType, project: value === "user" ? null : row.project })}
          />
          {row.type === "user" ? (
            <span className="memory-muted">Everywhere</span>
          ) : (
            <Select label="Project" value={row.project ?? ""} options={projectOptions} onChange={(value) => onChange({ ...row, project: value === "" ? null : value })} />
          )}
          {namesUnmatchedProject(row) && <span className="memory-muted">{`for "${row.projectName}"`}</span>}
          {row.file && <span className="memory-muted memory-small">{tool ? `${tool} · ${row.file}` : row.file}</span>}
        </div>
        {flagsOf(row).map((flag) => (
          <div key={flag.text} className={`memory-flag${flag.warning ? " warning" : ""}`}>
            {flag.text}
          </div>
        ))}
      </div>
    </div>
  );
}

export function ImportDialog({ client, projects, onClose, onImported, clock = systemClock }: ImportDialogProps): ReactNode {
  const titleId = useId();
  const [step, setStep] = useState<Step>("choose");
  const [assistant, setAssistant] = useState("chatgpt");
  const [text, setText] = useState("");
  const [preview, setPreview] = useState<Reply | null>(null);
  const [rows, setRows] = useState<ReviewRow[]>([]);
  const [error, setError] = useState<string | null>(null);
  const [notice, setNotice] = useState<string | null>(null);
  const [busy, setBusy] = useState<"preview" | "import" | null>(null);
  const [copied, setCopied] = useState(false);
  const shell = insideHub();

  useEffect(() => (copied ? clock.after(copiedMs, () => setCopied(false)) : undefined), [copied, clock]);

  const close = () => {
    if (busy === null) onClose();
  };

  const runPreview = async (body: Reply, empty: string) => {
    setBusy("preview");
    setError(null);
    setNotice(null);
    try {
      const reply = await client.memory.importPreview(body);
      const read = reviewRows(reply);
      if (read.length === 0) {
        setNotice(empty);
        return;
      }
      setPreview(reply);
      setRows(read);
      setStep("review");
    } catch (failure) {
      setError(failureMessage(failure));
    } finally {
      setBusy(null);
    }
  };

  const fromFolder = async () => {
    setError(null);
    setNotice(null);
    let path: string | null;
    try {
      path = await pickFolder("Choose a project folder");
    } catch (failure) {
      setError(failureMessage(failure));
      return;
    }
    if (!path) return;
    await runPreview({ source: "folder", path }, `No rules from other tools were found in ${projectName(path)}. ${ruleFilesHint}`);
  };

  const fromFile = async () => {
    setError(null);
    setNotice(null);
    let path: string | null;
    try {
      path = await pickFile({ title: "Choose a Tessivar memory file", filterName: "Tessivar memory", extensions: ["json"] });
    } catch (failure) {
      setError(failureMessage(failure));
      return;
    }
    if (!path) return;
    await runPreview({ source: "file", path }, "This file has no memory items, or all of them are empty.");
  };

  const copyPrompt = async () => {
    try {
      await navigator.clipboard.writeText(importPrompt);
      setCopied(true);
      setError(null);
    } catch {
      setError("Could not copy. Select the prompt and copy it by hand.");
    }
  };

  const chosen = chosenItems(rows);
  const runImport = async () => {
    if (!preview || chosen.length === 0) return;
    setBusy("import");
    setError(null);
    try {
      const reply = await client.memory.import({ source: preview.source, label: preview.label, items: chosen });
      setBusy(null);
      onImported({
        added: Number(reply.added ?? 0),
        skipped: Number(reply.skipped ?? 0),
        importId: typeof reply.importId === "string" ? reply.importId : null,
        label: String(preview.label ?? ""),
      });
    } catch (failure) {
      setError(failureMessage(failure));
      setBusy(null);
    }
  };

  const back = () => {
    setError(null);
    setNotice(null);
    if (step === "review" && !fromFiles(preview)) setStep("paste");
    else setStep("choose");
  };

  const current = assistants.find((each) => each.value === assistant) ?? assistants[0];
  const label = String(preview?.label ?? "");
  const title = step === "choose" ? "Import memory" : step === "paste" ? "From another assistant" : `Review ${itemsText(rows.length)} from ${label}`;

  // Every project a review row may take: the known ones, the preview's, and those the rows hold.
  const rowProjects = [
    ...new Set([
      ...projects,
      ...(typeof preview?.project === "string" ? [preview.project] : []),
      ...rows.flatMap((row) => (row.project ? [row.project] : [])),
    ]),
  ];
  const needsProject = rows.some(namesUnmatchedProject);
  const files = Array.isArray(preview?.files) ? (preview.files as Reply[]).map((f) => String(f.path ?? "")) : [];
  const leftOut = Number(preview?.leftOut ?? 0);
  const setRow = (next: ReviewRow) => setRows((all) => all.map((row) => (row.key === next.key ? next : row)));

  return (
    <Modal labelledBy={titleId} width={step === "review" ? 760 : 580} backdrop="blur" onDismiss={close} className="memory-import">
      <div className="memory-dialog-head">
        {step !== "choose" && (
          <button type="button" className="memory-icon-button" aria-label="Back" title="Back" onClick={back} disabled={busy !== null}>
            <Icon icon={ArrowLeft} size={16} />
          </button>
        )}
        <h2 id={titleId} className="memory-dialog-title">
          {title}
        </h2>
        <button type="button" className="memory-icon-button" aria-label="Close" title="Close" onClick={close} disabled={busy !== null}>
          <Icon icon={X} size={16} />
        </button>
      </div>
      <div className="memory-dialog-body">
        {step === "choose" && (
          <>
            <p className="memory-muted">
              Bring what other assistants and tools already know about you and your projects. You see every item before anything is saved, and you can undo an import later.
            </p>
            <button type="button" className="memory-choice" onClick={() => setStep("paste")} disabled={busy !== null}>
              <Icon icon={MessageSquareText} size={20} />
              <span>
                <span className="memory-choice-title">From another assistant</span>
                <span className="memory-muted">ChatGPT, Claude, Gemini or another assistant: copy a prompt, paste its answer back.</span>
              </span>
            </button>
            <button type="button" className="memory-choice" onClick={() => void fromFolder()} disabled={!shell || busy !== null}>
              <Icon icon={FolderOpen} size={20} />
              <span>
                <span className="memory-choice-title">From a project folder</span>
                <span className="memory-muted">Rules you wrote for Claude Code, Cursor, Copilot, Windsurf, Gemini CLI or Cline become this project's rules.</span>
              </span>
            </button>
            <button type="button" className="memory-choice" onClick={() => void fromFile()} disabled={!shell || busy !== null}>
              <Icon icon={FileJson} size={20} />
              <span>
                <span className="memory-choice-title">From a Tessivar memory file</span>
                <span className="memory-muted">A file saved with Export, for example on your old computer.</span>
              </span>
            </button>
          </>
        )}
        {step === "paste" && (
          <>
            <p className="memory-muted">Ask your old assistant to write out what it remembers, then paste its answer here. The text stays on this computer.</p>
            <SegmentedChoice
              value={assistant}
              options={assistants.map((each) => ({ value: each.value, label: each.label }))}
              onChange={setAssistant}
              layoutId="memory-assistant"
              label="Assistant"
            />
            <div className="memory-step-head">
              <span className="memory-step-title">1. Copy this prompt</span>
              <Button variant="secondary" size="sm" onClick={() => void copyPrompt()}>
                <Icon icon={copied ? Check : Copy} size={14} />
                {copied ? "Copied" : "Copy"}
              </Button>
              {current.url && (
                <Button variant="secondary" size="sm" onClick={() => void openUrl(current.url as string)}>
                  <Icon icon={ExternalLink} size={14} />
                  {`Open ${current.label}`}
                </Button>
              )}
            </div>
            <pre className="memory-prompt">{importPrompt}</pre>
            <p className="memory-muted memory-small">{current.hint}</p>
            <label className="memory-step-title" htmlFor={`${titleId}-paste`}>
              2. Paste the answer
            </label>
            <textarea
              id={`${titleId}-paste`}
              className="memory-field"
              rows={8}
              value={text}
              placeholder={"preference: Answer in Turkish\nfact: I build web apps with TypeScript\n…"}
              onChange={(event) => setText(event.target.value)}
            />
            <div className="memory-dialog-actions">
              <Button variant="secondary" onClick={close} disabled={busy !== null}>
                Cancel
              </Button>
              <Button
                onClick={() => void runPreview({ source: "paste", assistant, text }, "Nothing to import was found in this text.")}
                disabled={text.trim() === "" || busy !== null}
              >
                {busy === "preview" ? "Reading…" : "Review"}
              </Button>
            </div>
          </>
        )}
        {step === "review" && (
          <>
            <p className="memory-muted">
              {preview?.source === "folder"
                ? `From ${files.join(", ")}. These files are read once: later changes in them do not change memory.`
                : "Uncheck anything you don't want agents to know. Click a line to edit it."}
            </p>
            <div className="memory-review-bar">
              <Button variant="secondary" size="sm" onClick={() => setRows((all) => all.map((row) => ({ ...row, checked: true })))}>
                Select all
              </Button>
              <Button variant="secondary" size="sm" onClick={() => setRows((all) => all.map((row) => ({ ...row, checked: false })))}>
                Select none
              </Button>
              {needsProject && projects.length > 0 && (
                <Select
                  label="Put project items in…"
                  placeholder="Put project items in…"
                  value=""
                  options={projects.map((path) => ({ value: path, label: projectName(path), text: path }))}
                  onChange={(path) => setRows((all) => putProjectItems(all, path))}
                />
              )}
              <span className="memory-muted memory-count">{`${chosen.length} chosen`}</span>
            </div>
            <div className="memory-review-list">
              {rows.map((row) => (
                <ReviewRowView key={row.key} row={row} projects={rowProjects} onChange={setRow} />
              ))}
            </div>
            {leftOut > 0 && <p className="memory-muted">{`${leftOut} more lines were left out: import at most 300 at a time.`}</p>}
            <div className="memory-dialog-actions">
              <Button variant="secondary" onClick={close} disabled={busy !== null}>
                Cancel
              </Button>
              <Button onClick={() => void runImport()} disabled={chosen.length === 0 || busy !== null}>
                {busy === "import" ? "Adding…" : chosen.length === 1 ? "Add 1 item" : `Add ${chosen.length} items`}
              </Button>
            </div>
          </>
        )}
        {step === "choose" && (
          <div className="memory-dialog-actions">
            <Button variant="secondary" onClick={close} disabled={busy !== null}>
              Cancel
            </Button>
          </div>
        )}
        {notice && <p className="memory-notice">{notice}</p>}
        {error && <p className="memory-error" role="alert">{error}</p>}
      </div>
    </Modal>
  );
}
