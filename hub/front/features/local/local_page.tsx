// The Local AI screen: on one page the Engine (start, stop, restart, logs)
// and the model runtime, the model every app uses with its settings, the
// downloads and downloaded models, and the graphics card and models folder,
// linking to the Models, GPU and Storage settings for the details.
import { Download } from "lucide-react";
import { type ReactNode, useEffect, useState } from "react";
import { insideHub, openLogs, requestSetup } from "@/lib/bridge";
import type { Reply } from "@/lib/engine_http";
import { useEngine } from "@/lib/engine_state";
import { failureMessage } from "@/lib/errors";
import { Badge } from "@/ui/badge";
import { Button } from "@/ui/button";
import { type Clock, systemClock } from "@/ui/clock";
import { formatSize } from "@/ui/format";
import { PageHeader } from "@/ui/page_header";
import { ProgressBar } from "@/ui/progress_bar";
import { Select } from "@/ui/select";
import { Group, Note, Section, SettingsPage, SettingsRow, SmallButton } from "@/ui/settings_layout";
import { useLive } from "@/ui/use_live";
import { activeLocalModel, discreteGpu, recommendModel, sameModelName as sameModel } from "@/lib/setup_model";
import { catalogEntries, displayName, downloadable, graphicsCardHint, phaseWord, pullHint } from "./local_logic";
import "./local.css";

export const restartPauseMs = 1_500;

export interface LocalAiPageProps {
  go: (screen: string) => void;
  // the model settings card, drawn by the window with this screen's catalog and GPU memory
  modelSettings?: (props: { catalog: Reply | null; vram: number | null }) => ReactNode;
  clock?: Clock;
}

const wait = (clock: Clock, ms: number) => new Promise<void>((done) => clock.after(ms, done));

export function LocalAiPage({ go, modelSettings, clock = systemClock }: LocalAiPageProps) {
  const engine = useEngine();
  const { client, phase, status, gpu, pulls, install, llm, setLlm, modelsVersion } = engine;
  const ready = client !== null && phase === "ready";
  const [models, setModels] = useState<Reply[]>([]);
  const [catalog, setCatalog] = useState<Reply | null>(null);
  const [hardware, setHardware] = useState<Reply | null>(null);
  const [storage, setStorage] = useState<Reply | null>(null);
  const [busy, setBusy] = useState<string | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [armed, setArmed] = useState<string | null>(null);
  const [pick, setPick] = useState("");
  const live = useLive();

  useEffect(() => {
    if (!client || phase !== "ready") return;
    client.models().then((reply) => live.current && setModels(Array.isArray(reply.models) ? reply.models : []), () => {});
  }, [client, phase, modelsVersion, llm, live]);
  useEffect(() => {
    if (!client || !ready) return;
    client.catalog().then((reply) => live.current && setCatalog(reply), () => {});
    client.hardware().then((reply) => live.current && setHardware(reply), () => {});
    client.storage().then((reply) => live.current && setStorage(reply), () => {});
  }, [client, ready, live]);

  const act = async (key: string, work: () => Promise<unknown>) => {
    setBusy(key);
    setError(null);
    try {
      await work();
    } catch (failure) {
      if (live.current) setError(failureMessage(failure));
    } finally {
      if (live.current) setBusy(null);
    }
  };

  const entries = catalogEntries(catalog);
  const inUse = activeLocalModel(llm);
  const custom = llm?.source === "custom";
  const runtime = (status?.runtime as Reply | undefined) ?? null;
  const installed = runtime?.installed === true;
  const installRunning = install !== null && install.stage !== "done" && install.stage !== "error";
  const card = discreteGpu(hardware);
  const inUseModel = inUse ? models.find((m) => sameModel(String(m.name), inUse)) : undefined;
  const names = models.map((m) => String(m.name));
  const pullEntries = Object.entries(pulls);
  const offered = downloadable(entries, names, pullEntries.map(([name]) => name));

  const restartEngine = () =>
    act("restart", async () => {
      await client!.shutdown();
      await wait(clock, restartPauseMs);
      engine.reconnect();
    });
  const download = () =>
    act(`pull:${pick}`, async () => {
      if (!installed) await client!.installRuntime();
      await client!.pull(pick);
      if (live.current) setPick("");
    });
  const remove = (name: string) => {
    if (armed !== name) {
      setArmed(name);
      return;
    }
    setArmed(null);
    void act(`delete:${name}`, async () => {
      await client!.deleteModel(name);
      if (live.current) setModels((list) => list.filter((m) => String(m.name) !== name));
    });
  };

  const phaseBadge = phaseWord(phase);
  let runtimeRight: ReactNode;
  if (installRunning) {
    const total = typeof install.total === "number" && install.total > 0 ? install.total : null;
    runtimeRight = (
      <Badge tone="amber" live>
        {install.stage === "downloading" && total !== null
          ? `Installing ${Math.round((Number(install.received ?? 0) / total) * 100)}%`
          : "Installing"}
      </Badge>
    );
  } else if (installed) runtimeRight = <Badge tone="mint">Ready</Badge>;
  else
    runtimeRight = (
      <SmallButton disabled={!ready} onClick={() => void act("runtime", () => client!.installRuntime())}>
        Install
      </SmallButton>
    );

  let yourModel: ReactNode;
  if (custom)
    yourModel = (
      <SettingsRow label="Your apps use your own API right now" hint="Pick a model on this computer to switch back to local.">
        <SmallButton onClick={() => go("settings:models")}>Open Models</SmallButton>
      </SettingsRow>
    );
  else if (inUse) {
    const loaded = inUseModel?.loaded === true;
    const size = typeof inUseModel?.size === "number" ? formatSize(inUseModel.size) : "";
    const memory = loaded
      ? ` · in memory${typeof inUseModel?.vram === "number" ? `, ${formatSize(inUseModel.vram)} on the graphics card` : ""}`
      : " · loads when an app asks";
    yourModel = (
      <SettingsRow label={displayName(entries, inUse)} hint={`${size}${memory}`}>
        {loaded && (
          <SmallButton disabled={busy === "unload"} onClick={() => void act("unload", () => client!.unloadModel(String(inUseModel?.name)))}>
            Free memory
          </SmallButton>
        )}
      </SettingsRow>
    );
  } else {
    const recommended = recommendModel(catalog, hardware)?.model ?? null;
    yourModel = (
      <SettingsRow
        label="No model in use"
        hint={recommended ? `Recommended here: ${recommended.name ?? recommended.tag}, ${Number(recommended.sizeGb ?? 0).toFixed(1)} GB.` : "Set one up to chat on this computer."}
      >
        <Button size="sm" onClick={requestSetup}>
          Set up with Tovin
        </Button>
      </SettingsRow>
    );
  }
  const usable = models.filter((m) => m.inCatalog !== false);

  return (
    <SettingsPage>
      <PageHeader
        title="Local AI"
        subtitle="Everything for the AI that runs on this computer: the Engine, your model, downloads and the graphics card."
      />
      {error && <Note color="var(--dessil-text)">{error}</Note>}
      <Section label="Engine">
        <Group>
          <SettingsRow
            label={<Badge tone={phaseBadge.tone}>{phaseBadge.word}</Badge>}
            hint={
              status
                ? `Version ${String(status.version ?? "")}. It runs models and the GPU for every Tessivar app, and stops by itself a little after the last app closes.`
                : "The background helper that runs your model for every Tessivar app."
            }
          >
            {phase === "stopped" || phase === "error" ? (
              <Button size="sm" disabled={busy === "start"} onClick={() => void act("start", engine.startEngine)}>
                Start
              </Button>
            ) : (
              <>
                <SmallButton disabled={!ready || busy === "restart"} onClick={() => void restartEngine()}>
                  {busy === "restart" ? "Restarting" : "Restart"}
                </SmallButton>
                <SmallButton disabled={!ready || busy === "stop"} onClick={() => void act("stop", engine.stopEngine)}>
                  Stop
                </SmallButton>
              </>
            )}
            {insideHub() && (
              <SmallButton onClick={() => void openLogs().catch((failure: unknown) => setError(failureMessage(failure)))}>Logs</SmallButton>
            )}
          </SettingsRow>
          <SettingsRow
            label="Model runtime"
            hint={
              installed
                ? `Installed${runtime?.version ? `, version ${String(runtime.version)}` : ""}. The program that runs downloaded models.`
                : "Needed to run models on this computer. It installs by itself with your first model."
            }
          >
            {runtimeRight}
          </SettingsRow>
        </Group>
      </Section>
      <Section label="Your model">
        <Group>
          {yourModel}
          {names.length > 0 && (
            <SettingsRow label="Use another model" hint="Every app uses the model picked here, unless it has its own.">
              <Select
                label="Model in use"
                placeholder="Pick a model"
                value={inUse ? (usable.find((m) => sameModel(String(m.name), inUse))?.name as string | undefined) ?? "" : ""}
                options={usable.map((m) => ({
                  value: String(m.name),
                  text: displayName(entries, String(m.name)),
                  label: `${displayName(entries, String(m.name))}${typeof m.size === "number" ? ` · ${formatSize(m.size)}` : ""}`,
                }))}
                onChange={(value) => void act("use", async () => setLlm(await client!.llm.setActive(value)))}
              />
            </SettingsRow>
          )}
        </Group>
      </Section>
      {inUse && !custom && modelSettings?.({ catalog, vram: card ? card.total : null })}
      <Section label="Downloads" aside={<SmallButton onClick={() => go("settings:models")}>All models</SmallButton>}>
        <Group>
          {pullEntries.map(([name, pull]) => {
            const failed = pull.status === "error";
            const total = typeof pull.total === "number" && pull.total > 0 ? pull.total : null;
            return (
              <div key={`pull-${name}`} className="local-pull">
                <SettingsRow icon={Download} label={displayName(entries, name)} hint={pullHint(pull)}>
                  {failed ? (
                    <SmallButton disabled={busy === `pull:${name}`} onClick={() => void act(`pull:${name}`, () => client!.pull(name))}>
                      Resume
                    </SmallButton>
                  ) : (
                    <SmallButton disabled={busy === `pause:${name}`} onClick={() => void act(`pause:${name}`, () => client!.pausePull(name))}>
                      Pause
                    </SmallButton>
                  )}
                </SettingsRow>
                {!failed && total !== null && (
                  <div className="local-bar">
                    <ProgressBar value={Number(pull.completed ?? 0) / total} color="#3ee6a8" />
                  </div>
                )}
              </div>
            );
          })}
          {models.map((model) => {
            const name = String(model.name);
            const mine = inUse !== null && sameModel(name, inUse);
            const gone = model.inCatalog === false;
            return (
              <SettingsRow
                key={name}
                label={displayName(entries, name)}
                hint={`${typeof model.size === "number" ? formatSize(model.size) : ""}${mine ? " · in use" : ""}${gone ? " · no longer in the catalog" : ""}`}
              >
                {!mine && !gone && (
                  <SmallButton disabled={busy !== null} onClick={() => void act(`use:${name}`, async () => setLlm(await client!.llm.setActive(name)))}>
                    Use
                  </SmallButton>
                )}
                <SmallButton tone="danger" disabled={busy === `delete:${name}`} onClick={() => remove(name)}>
                  {armed === name ? "Click again to delete" : "Delete"}
                </SmallButton>
              </SettingsRow>
            );
          })}
          {pullEntries.length === 0 && models.length === 0 && <Note>No models on this computer yet.</Note>}
          {offered.length > 0 && (
            <SettingsRow label="Download a model" hint="Models download once and run on this computer.">
              <Select
                label="Model to download"
                placeholder="Pick a model"
                value={pick}
                options={offered.map((entry) => ({
                  value: entry.tag,
                  text: entry.name,
                  label: `${entry.name} · ${entry.sizeGb.toFixed(1)} GB`,
                }))}
                onChange={setPick}
              />
              <Button size="sm" disabled={pick === "" || !ready || busy !== null} onClick={() => void download()}>
                Download
              </Button>
            </SettingsRow>
          )}
        </Group>
      </Section>
      <Section label="This computer" aside={<SmallButton onClick={() => go("settings:gpu")}>GPU</SmallButton>}>
        <Group>
          <SettingsRow label="Graphics card" hint={graphicsCardHint(hardware)}>
            {gpu?.owner ? (
              <Badge tone="amber" live>
                {gpu.owner === "llm" ? `In use${gpu.ownerModelName ? `: ${String(gpu.ownerModelName)}` : ""}` : `In use: ${String(gpu.owner)}`}
              </Badge>
            ) : gpu ? (
              <Badge tone="mint">Free</Badge>
            ) : null}
          </SettingsRow>
          <SettingsRow
            label="Models folder"
            hint={storage ? `${String(storage.dataDir ?? "")}${typeof storage.free === "number" ? ` · ${formatSize(storage.free)} free` : ""}` : "Checking…"}
          >
            <SmallButton onClick={() => go("settings:storage")}>Change</SmallButton>
          </SettingsRow>
        </Group>
      </Section>
    </SettingsPage>
  );
}
