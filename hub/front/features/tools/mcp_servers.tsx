// The "MCP servers" section: the engine's peek listing (state without
// starting anything), "Paste JSON", the add and edit form, and per row
// Restart, Edit, a two-step Remove and the on/off switch; a running
// server's tool count opens its tools' names. Row actions run through one
// busy wrapper whose failure is the card's last line.
import { useCallback, useEffect, useState } from "react";
import type { EngineClient } from "@/lib/engine_client";
import { useEngine } from "@/lib/engine_state";
import { failureMessage } from "@/lib/errors";
import { Group, Section, SmallButton } from "@/ui/settings_layout";
import { StatusLabel } from "@/ui/status_label";
import { Switch } from "@/ui/switch";
import { addedAny, commandLine, importResultText, type McpServer, type PeekListing, readListing, statusLook, toolCountText, toolNamesOf } from "./mcp_model";
import { ServerFormCard } from "./server_form";

const pastePlaceholder = '{ "mcpServers": { "github": { "command": "npx", "args": ["-y", "@modelcontextprotocol/server-github"] } } }';

// The listing every section of the tab shares; `reload` is the re-read after
// a save or a catalog add, which leaves the known path as it is.
export function useMcpListing(): { listing: PeekListing; reload: () => Promise<void> } {
  const { client, phase, mcpVersion } = useEngine();
  const [listing, setListing] = useState<PeekListing>({ servers: [], error: null, path: "" });

  const read = useCallback(
    async (keepPath: boolean) => {
      if (!client) return;
      try {
        const next = readListing(await client.mcp.peek());
        setListing((before) => (keepPath ? { ...next, path: before.path } : next));
      } catch {
        // a failed read leaves the last list
      }
    },
    [client],
  );

  useEffect(() => {
    if (phase === "ready" && client) void read(false);
  }, [client, phase, mcpVersion, read]);

  return { listing, reload: useCallback(() => read(true), [read]) };
}

type FormState = { open: false } | { open: true; server: McpServer | null; key: number };

type ToolNames = { state: "closed" } | { state: "reading" } | { state: "shown"; names: string[] } | { state: "failed"; message: string };

// The count of a running server's tools, which opens their names as the
// engine lists them for the apps.
function useToolNames(client: EngineClient | null, server: string) {
  const [names, setNames] = useState<ToolNames>({ state: "closed" });
  const toggle = async () => {
    if (names.state !== "closed") {
      setNames({ state: "closed" });
      return;
    }
    setNames({ state: "reading" });
    try {
      if (!client) throw new Error("The Engine is not reachable.");
      const reply = await client.mcp.tools();
      setNames((now) => (now.state === "reading" ? { state: "shown", names: toolNamesOf(reply, server) } : now));
    } catch (failure) {
      setNames((now) => (now.state === "reading" ? { state: "failed", message: failureMessage(failure) } : now));
    }
  };
  return { names, toggle };
}

function ToolNameList({ names }: { names: ToolNames }) {
  if (names.state === "reading") return <p className="mcp-muted mcp-tool-names">Reading the tools…</p>;
  if (names.state === "failed") return <p className="mcp-error">{names.message}</p>;
  if (names.state !== "shown") return null;
  if (names.names.length === 0) return <p className="mcp-muted mcp-tool-names">No tools listed.</p>;
  return (
    <ul className="mcp-tool-names mono" aria-label="Tools">
      {names.names.map((name) => (
        <li key={name}>{name}</li>
      ))}
    </ul>
  );
}

function ServerRow({
  server,
  client,
  armed,
  busy,
  formOpen,
  onArm,
  onRemove,
  onRestart,
  onEdit,
  onSwitch,
}: {
  server: McpServer;
  client: EngineClient | null;
  armed: boolean;
  busy: string | null;
  formOpen: boolean;
  onArm: (armed: boolean) => void;
  onRemove: () => void;
  onRestart: () => void;
  onEdit: () => void;
  onSwitch: (on: boolean) => void;
}) {
  const look = statusLook(server.status);
  const line = commandLine(server.config);
  const on = server.status !== "disabled";
  const running = server.status === "running";
  const { names, toggle } = useToolNames(client, server.name);
  return (
    <div className="settings-row mcp-row">
      <div className="mcp-row-text">
        <div className="mcp-row-label">
          <span className="settings-row-title mcp-name" title={server.name}>
            {server.name}
          </span>
          <StatusLabel tone={look.tone}>{look.label}</StatusLabel>
          {running && (
            <button type="button" className="mcp-tool-count" aria-expanded={names.state !== "closed"} onClick={() => void toggle()}>
              {toolCountText(server.toolCount)}
            </button>
          )}
        </div>
        {line !== "" && (
          <div className="mcp-command mono" title={line}>
            {line}
          </div>
        )}
        {server.status === "error" && server.error && <div className="mcp-error">{server.error}</div>}
        {running && <ToolNameList names={names} />}
      </div>
      <div className="settings-row-controls">
        {armed ? (
          <>
            <SmallButton tone="danger" disabled={busy === `remove:${server.name}`} onClick={onRemove}>
              Remove
            </SmallButton>
            <SmallButton onClick={() => onArm(false)}>Keep</SmallButton>
          </>
        ) : (
          <>
            {(server.status === "running" || server.status === "error") && (
              <SmallButton disabled={busy === `restart:${server.name}`} onClick={onRestart}>
                Restart
              </SmallButton>
            )}
            <SmallButton disabled={formOpen} onClick={onEdit}>
              Edit
            </SmallButton>
            <SmallButton onClick={() => onArm(true)}>Remove</SmallButton>
            <Switch on={on} label={`Turn ${server.name} ${on ? "off" : "on"}`} onChange={onSwitch} />
          </>
        )}
      </div>
    </div>
  );
}

export function McpServersSection({ listing, reload }: { listing: PeekListing; reload: () => Promise<void> }) {
  const { client, phase } = useEngine();
  const [form, setForm] = useState<FormState>({ open: false });
  const [jsonOpen, setJsonOpen] = useState(false);
  const [pasted, setPasted] = useState("");
  const [result, setResult] = useState<string | null>(null);
  const [armed, setArmed] = useState<string | null>(null);
  const [busy, setBusy] = useState<string | null>(null);
  const [actionError, setActionError] = useState<string | null>(null);
  const ready = phase === "ready";

  const wrapped = async (key: string, action: (client: EngineClient) => Promise<void>) => {
    setBusy(key);
    setActionError(null);
    try {
      if (!client) throw new Error("The Engine is not reachable.");
      await action(client);
    } catch (failure) {
      setActionError(failureMessage(failure));
    } finally {
      setBusy(null);
    }
  };

  const openForm = (server: McpServer | null) => {
    if (!server) setJsonOpen(false);
    setForm({ open: true, server, key: Date.now() });
  };

  const paste = () =>
    wrapped("import", async (c) => {
      const reply = await c.mcp.import(pasted);
      setResult(importResultText(reply));
      if (addedAny(reply)) setPasted("");
    });

  const empty = listing.servers.length === 0 && !listing.error && !form.open;

  return (
    <Section
      label="MCP servers"
      aside={
        <span className="mcp-head-buttons">
          <SmallButton disabled={!ready} aria-expanded={jsonOpen} onClick={() => setJsonOpen((open) => !open)}>
            {jsonOpen ? "Close JSON" : "Paste JSON"}
          </SmallButton>
          <SmallButton tone="primary" disabled={!ready || form.open} onClick={() => openForm(null)}>
            Add server
          </SmallButton>
        </span>
      }
    >
      {form.open && (
        <ServerFormCard
          key={form.key}
          server={form.server}
          client={client}
          onClose={() => setForm({ open: false })}
          onSaved={() => {
            setForm({ open: false });
            void reload();
          }}
        />
      )}
      {jsonOpen && (
        <div className="mcp-json">
          <p className="settings-note">
            Paste a config from Claude Desktop, VS Code or a server's README. Servers with a name you already use are skipped.
          </p>
          <textarea
            className="mcp-input mono"
            rows={5}
            spellCheck={false}
            aria-label="Pasted config"
            placeholder={pastePlaceholder}
            value={pasted}
            onChange={(event) => setPasted(event.target.value)}
          />
          <div className="mcp-json-foot">
            <SmallButton tone="primary" disabled={pasted.trim() === "" || busy === "import"} onClick={() => void paste()}>
              {busy === "import" ? "Adding" : "Add servers"}
            </SmallButton>
            {result !== null && (
              <span className="mcp-muted" role="status">
                {result}
              </span>
            )}
          </div>
        </div>
      )}
      <Group>
        <p className="settings-note mcp-intro">
          Tool servers the Engine runs for every Tessivar app. A server starts the first time an app needs its tools and stops with the Engine.
          API keys stay in {listing.path ? <code className="mono">{listing.path}</code> : "mcp.json"} on this computer.
        </p>
        {listing.error && <p className="mcp-error mcp-card-line">{listing.error}</p>}
        {empty && (
          <p className="settings-note mcp-card-line">
            No MCP servers yet. Add a popular one below with one click, press Add server to fill in a command, or paste a config from Claude
            Desktop or a server's README.
          </p>
        )}
        {listing.servers.map((server) => (
          <ServerRow
            key={server.name}
            server={server}
            client={client}
            armed={armed === server.name}
            busy={busy}
            formOpen={form.open}
            onArm={(on) => setArmed(on ? server.name : null)}
            onRemove={() =>
              void wrapped(`remove:${server.name}`, async (c) => {
                await c.mcp.remove(server.name);
                setArmed(null);
              })
            }
            onRestart={() => void wrapped(`restart:${server.name}`, async (c) => void (await c.mcp.restart(server.name)))}
            onEdit={() => openForm(server)}
            onSwitch={(on) => void wrapped(`enable:${server.name}`, async (c) => void (await c.mcp.setEnabled(server.name, on)))}
          />
        ))}
        {actionError && <p className="mcp-error mcp-card-line">{actionError}</p>}
      </Group>
    </Section>
  );
}
