// The add and edit form of one MCP server: name, command (a pasted command
// line is split into its arguments), argument and variable rows, the two
// optional folders, the "Starts with" preview and the checks before the
// one save call. Built afresh for every server it opens on.
import { Eye, EyeOff, X } from "lucide-react";
import { type ClipboardEvent, type ReactNode, useEffect, useId, useRef, useState } from "react";
import type { EngineClient } from "@/lib/engine_client";
import { failureMessage } from "@/lib/errors";
import { desktopWords } from "@/ui/desktop";
import { IconButton, SmallButton } from "@/ui/settings_layout";
import { checkForm, configOf, formFor, type McpServer, nextRowId, pastedCommand, previewLine, type ServerForm, typedCommand } from "./mcp_model";

export interface ServerFormProps {
  // null adds a new server
  server: McpServer | null;
  client: EngineClient | null;
  onClose: () => void;
  onSaved: () => void;
}

function Field({ label, hint, htmlFor, children }: { label: string; hint: string; htmlFor?: string; children: ReactNode }) {
  return (
    <div className="mcp-form-row">
      <div className="mcp-form-label">
        {htmlFor ? <label htmlFor={htmlFor}>{label}</label> : <span>{label}</span>}
        <span className="mcp-muted">{hint}</span>
      </div>
      <div className="mcp-form-control">{children}</div>
    </div>
  );
}

export function ServerFormCard({ server, client, onClose, onSaved }: ServerFormProps) {
  const id = useId();
  const [form, setForm] = useState<ServerForm>(() => formFor(server));
  const [saving, setSaving] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const [focusRow, setFocusRow] = useState<number | null>(null);
  const box = useRef<HTMLFormElement>(null);

  useEffect(() => {
    if (focusRow === null) return;
    box.current?.querySelector<HTMLInputElement>(`[data-row="${focusRow}"]`)?.focus();
    setFocusRow(null);
  }, [focusRow]);

  const set = (change: Partial<ServerForm>) => setForm((before) => ({ ...before, ...change }));

  const onPaste = (event: ClipboardEvent<HTMLInputElement>) => {
    const split = pastedCommand(event.clipboardData.getData("text"), form.args);
    if (!split) return;
    event.preventDefault();
    set(split);
  };

  const submit = async () => {
    const failed = checkForm(form);
    if (failed) {
      setError(failed);
      return;
    }
    if (!client) return;
    const saved = typedCommand(form);
    // The rows show what is sent, and stay so when the save is refused.
    if (saved !== form) setForm(saved);
    setSaving(true);
    setError(null);
    try {
      await client.mcp.save(saved.name.trim(), configOf(saved, server?.config), server?.name);
      onSaved();
    } catch (failure) {
      setError(failureMessage(failure));
      setSaving(false);
    }
  };

  const preview = previewLine(form);
  const title = server ? `Edit ${server.name}` : "Add an MCP server";

  return (
    <form
      ref={box}
      className="mcp-form"
      aria-labelledby={`${id}-title`}
      onSubmit={(event) => {
        event.preventDefault();
        void submit();
      }}
    >
      <div className="mcp-form-head">
        <h3 id={`${id}-title`} className="mcp-form-title">
          {title}
        </h3>
        <IconButton icon={X} label="Close" onClick={onClose} />
      </div>
      <Field label="Name" hint="How it shows in every app." htmlFor={`${id}-name`}>
        <input
          id={`${id}-name`}
          className="mcp-input"
          placeholder="github"
          spellCheck={false}
          autoFocus={!server}
          value={form.name}
          onChange={(event) => set({ name: event.target.value })}
        />
      </Field>
      <Field
        label="Command"
        hint="The program that starts the server: npx, uvx, node, python or a full path. You can paste the whole command line here."
        htmlFor={`${id}-command`}
      >
        <input
          id={`${id}-command`}
          className="mcp-input mono"
          placeholder="npx"
          spellCheck={false}
          value={form.command}
          onPaste={onPaste}
          onChange={(event) => set({ command: event.target.value })}
        />
      </Field>
      <Field label="Arguments" hint="One per row, in order.">
        {form.args.map((row, i) => (
          <div key={row.id} className="mcp-form-line">
            <span className="mcp-muted mcp-row-number">{i + 1}</span>
            <input
              data-row={row.id}
              className="mcp-input mono"
              aria-label={`Argument ${i + 1}`}
              placeholder={i === 0 ? "-y" : "@modelcontextprotocol/server-github"}
              spellCheck={false}
              value={row.value}
              onChange={(event) => set({ args: form.args.map((r) => (r.id === row.id ? { ...r, value: event.target.value } : r)) })}
            />
            <IconButton icon={X} label="Remove argument" onClick={() => set({ args: form.args.filter((r) => r.id !== row.id) })} />
          </div>
        ))}
        <SmallButton
          onClick={() => {
            const row = { id: nextRowId(), value: "" };
            set({ args: [...form.args, row] });
            setFocusRow(row.id);
          }}
        >
          + Add argument
        </SmallButton>
      </Field>
      <Field label="Environment" hint="API keys and other settings for this server. They stay in mcp.json on this computer.">
        {form.env.map((row) => {
          const change = (fields: Partial<typeof row>) => set({ env: form.env.map((r) => (r.id === row.id ? { ...r, ...fields } : r)) });
          return (
            <div key={row.id} className="mcp-form-line">
              <input
                data-row={row.id}
                className="mcp-input mono mcp-env-key"
                aria-label="Variable name"
                placeholder="GITHUB_TOKEN"
                spellCheck={false}
                value={row.key}
                onChange={(event) => change({ key: event.target.value })}
              />
              <input
                className="mcp-input mono"
                aria-label={`Value of ${row.key || "the variable"}`}
                type={row.shown ? "text" : "password"}
                placeholder="value"
                autoComplete="off"
                spellCheck={false}
                value={row.value}
                onChange={(event) => change({ value: event.target.value })}
              />
              <IconButton icon={row.shown ? EyeOff : Eye} label={row.shown ? "Hide value" : "Show value"} onClick={() => change({ shown: !row.shown })} />
              <IconButton icon={X} label="Remove variable" onClick={() => set({ env: form.env.filter((r) => r.id !== row.id) })} />
            </div>
          );
        })}
        <SmallButton
          onClick={() => {
            const row = { id: nextRowId(), key: "", value: "", shown: true };
            set({ env: [...form.env, row] });
            setFocusRow(row.id);
          }}
        >
          + Add variable
        </SmallButton>
      </Field>
      {form.foldersOpen ? (
        <>
          <Field label="Working folder" hint="Optional. Your home folder is used when empty." htmlFor={`${id}-cwd`}>
            <input
              id={`${id}-cwd`}
              className="mcp-input mono"
              placeholder={desktopWords().workingFolder}
              spellCheck={false}
              value={form.cwd}
              onChange={(event) => set({ cwd: event.target.value })}
            />
          </Field>
          <Field
            label="Project folder"
            hint="Optional. For servers tied to one project (for example a Godot game). Apps can pick another one per chat."
            htmlFor={`${id}-project`}
          >
            <input
              id={`${id}-project`}
              className="mcp-input mono"
              placeholder={desktopWords().projectFolder}
              spellCheck={false}
              value={form.projectFolder}
              onChange={(event) => set({ projectFolder: event.target.value })}
            />
          </Field>
        </>
      ) : (
        <SmallButton onClick={() => set({ foldersOpen: true })}>+ Folders (optional)</SmallButton>
      )}
      {preview !== "" && (
        <div className="mcp-preview">
          <span className="mcp-muted">Starts with</span>
          <code className="mono">{preview}</code>
        </div>
      )}
      {error && <p className="mcp-error">{error}</p>}
      <div className="mcp-form-buttons">
        <SmallButton onClick={onClose}>Cancel</SmallButton>
        <SmallButton type="submit" tone="primary" disabled={saving}>
          {saving ? "Saving" : server ? "Save" : "Add server"}
        </SmallButton>
      </div>
    </form>
  );
}
