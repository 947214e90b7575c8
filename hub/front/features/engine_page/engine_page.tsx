// The Engine settings tab: whether the engine runs, stop and start through
// the connection, restart, its counts, the local runtime, its logs, and the
// client keys of the family apps with their removal.
import { useCallback, useEffect, useState } from "react";
import { insideHub, openLogs } from "@/lib/bridge";
import type { Reply } from "@/lib/engine_http";
import { type Phase, useEngine } from "@/lib/engine_state";
import { failureMessage } from "@/lib/errors";
import { Badge, type Tone } from "@/ui/badge";
import { Button } from "@/ui/button";
import { type Clock, systemClock } from "@/ui/clock";
import { PageHeader } from "@/ui/page_header";
import { Group, Note, Section, SettingsPage, SettingsRow, SmallButton } from "@/ui/settings_layout";
import { useLive } from "@/ui/use_live";

export const restartPauseMs = 1_500;

export interface AppName {
  id: string;
  name: string;
}

export function statusBadge(phase: Phase | string): { word: string; tone: Tone } {
  if (phase === "ready") return { word: "Awake", tone: "mint" };
  if (phase === "stopped") return { word: "Stopped", tone: "neutral" };
  if (phase === "error") return { word: "Unreachable", tone: "pink" };
  return { word: "Waking", tone: "amber" };
}

// "59s", "1m", "1h 2m".
export function uptimeText(seconds: number): string {
  const t = Math.max(0, Math.round(seconds));
  if (t < 60) return `${t}s`;
  if (t < 3600) return `${Math.floor(t / 60)}m`;
  return `${Math.floor(t / 3600)}h ${Math.floor((t % 3600) / 60)}m`;
}

export function runtimeBadge(runtime: Reply | null | undefined): { word: string; tone: Tone } {
  if (runtime?.running === true) return { word: "Running", tone: "mint" };
  if (runtime?.installed === true) return { word: "Stopped", tone: "neutral" };
  return { word: "Not set up", tone: "amber" };
}

// "Ollama v0.35.1 on port 48500" for an installed runtime, the port the
// engine reaches it on; none for one not set up, whose version is only the
// one the engine would install.
export function runtimeHint(runtime: Reply | null | undefined): string | undefined {
  if (runtime?.installed !== true) return undefined;
  return `Ollama ${String(runtime.version ?? "")} on port ${String(runtime.port ?? "")}`;
}

// A count of the status while the connection is ready; the last one is
// no figure once the engine is gone.
export function statusCount(ready: boolean, value: unknown): string {
  if (!ready) return "—";
  return typeof value === "number" && Number.isFinite(value) ? String(value) : "0";
}

export interface EnginePageProps {
  apps: readonly AppName[];
  clock?: Clock;
}

// Dates too are written in US English, as every figure of the page.
const addedDate = (at: unknown) => new Date(Number(at)).toLocaleDateString("en-US");

export function EnginePage({ apps, clock = systemClock }: EnginePageProps) {
  const engine = useEngine();
  const { client, phase, status } = engine;
  const [switching, setSwitching] = useState(false);
  const [restarting, setRestarting] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const [clients, setClients] = useState<Reply[]>([]);
  const live = useLive();

  const readClients = useCallback(() => {
    if (!client || phase !== "ready") return;
    client.clients().then(
      (reply) => live.current && setClients(Array.isArray(reply.clients) ? reply.clients : []),
      () => live.current && setClients([]),
    );
  }, [client, phase, live]);
  useEffect(readClients, [readClients]);

  const stopped = phase === "stopped";
  const toggle = async () => {
    setSwitching(true);
    setError(null);
    try {
      await (stopped ? engine.startEngine() : engine.stopEngine());
    } catch (failure) {
      if (live.current) setError(failureMessage(failure));
    } finally {
      if (live.current) setSwitching(false);
    }
  };
  const restart = async () => {
    if (!client) return;
    setRestarting(true);
    setError(null);
    try {
      await client.shutdown();
    } catch (failure) {
      if (live.current) {
        setError(failureMessage(failure));
        setRestarting(false);
      }
      return;
    }
    clock.after(restartPauseMs, () => {
      engine.reconnect();
      if (live.current) setRestarting(false);
    });
  };
  const removeKey = async (app: string) => {
    if (!client) return;
    // as the list read again shows whether the key is gone, a refusal needs no words
    await client.revokeClient(app).catch(() => {});
    readClients();
  };

  const badge = statusBadge(phase);
  const runtime = (status?.runtime as Reply | undefined) ?? null;
  let hint: string | undefined;
  if (stopped) hint = "Stopped by you. The Hub will not start it; opening a Tessivar app starts it again.";
  else if (status)
    hint = `Version ${String(status.version ?? "")} · up ${uptimeText((clock.now() - Number(status.startedAt ?? clock.now())) / 1000)} · process ${String(status.pid ?? "")}`;
  const switchable = phase === "ready" || phase === "stopped";
  const ready = phase === "ready" && status !== null;

  return (
    <SettingsPage>
      <PageHeader
        title="Engine"
        subtitle="The background service that runs models and the GPU queue for every app. It starts when an app needs it and sleeps about two minutes after the last app closes."
      />
      <Section label="The Engine">
        <Group>
          <SettingsRow label="Status" hint={hint}>
            <Badge tone={badge.tone}>{badge.word}</Badge>
          </SettingsRow>
          {stopped ? (
            <SettingsRow label="Start the Engine" hint="Starts it now; the Hub keeps it available again.">
              <Button size="sm" disabled={switching || !switchable} onClick={() => void toggle()}>
                {switching ? "Starting" : "Start"}
              </Button>
            </SettingsRow>
          ) : (
            <SettingsRow
              label="Stop the Engine"
              hint="Frees the GPU and memory: stops every model, download and pack, the phone link and connected apps, and keeps it off until you start it."
            >
              <SmallButton disabled={switching || !switchable} onClick={() => void toggle()}>
                {switching ? "Stopping" : "Stop"}
              </SmallButton>
            </SettingsRow>
          )}
          <SettingsRow label="Restart the Engine" hint="Stops every model and download, then starts again.">
            <SmallButton disabled={restarting || phase !== "ready"} onClick={() => void restart()}>
              Restart
            </SmallButton>
          </SettingsRow>
          <SettingsRow label="Open app windows" hint="Tessivar apps with a window open right now keep the Engine awake.">
            {/* Apps, not streams: the hub's page and its chat each keep one. */}
            <span className="engine-page-value">{statusCount(ready, status?.openApps)}</span>
          </SettingsRow>
          <SettingsRow label="Jobs running" hint="Downloads, setups and GPU work.">
            <span className="engine-page-value">{statusCount(ready, status?.jobs)}</span>
          </SettingsRow>
          <SettingsRow label="Local runtime" hint={ready ? runtimeHint(runtime) : undefined}>
            {ready ? (
              <Badge tone={runtimeBadge(runtime).tone}>{runtimeBadge(runtime).word}</Badge>
            ) : (
              <span className="engine-page-value">—</span>
            )}
          </SettingsRow>
          <SettingsRow label="Logs" hint="~/.tessivar/engine/logs">
            <SmallButton
              disabled={!insideHub()}
              onClick={() => {
                setError(null);
                openLogs().catch((failure: unknown) => live.current && setError(failureMessage(failure)));
              }}
            >
              Open folder
            </SmallButton>
          </SettingsRow>
        </Group>
        {error && <Note color="var(--dessil-text)">{error}</Note>}
      </Section>
      <Section label="Tessivar apps on this computer">
        <Note>Each app has its own key to talk to the Engine. Removing a key signs that app out of the Engine until it opens again.</Note>
        <div style={{ height: 8 }} />
        <Group>
          {clients.length === 0 ? (
            <Note>No apps yet.</Note>
          ) : (
            clients.map((entry) => {
              const app = String(entry.app ?? "");
              const hub = app === "hub";
              return (
                <SettingsRow
                  key={app}
                  label={hub ? "Tessivar Hub" : apps.find((a) => a.id === app)?.name ?? app}
                  hint={`Added ${addedDate(entry.createdAt)}`}
                >
                  {hub ? (
                    <Badge>This app</Badge>
                  ) : (
                    <SmallButton tone="danger" onClick={() => void removeKey(app)}>
                      Remove key
                    </SmallButton>
                  )}
                </SettingsRow>
              );
            })
          )}
        </Group>
      </Section>
    </SettingsPage>
  );
}
