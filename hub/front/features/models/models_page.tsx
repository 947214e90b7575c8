// The Models settings tab: where the apps' AI runs. The default model and
// its source above four tabs: this computer (the runtime's setup, the
// model settings, the downloaded models and the catalog), your API (the
// endpoints panel, given by the window), Tessivar Models and each app.
import { Check, Trash2 } from "lucide-react";
import { type ReactNode, useCallback, useEffect, useState } from "react";
import type { Reply } from "@/lib/engine_http";
import { ConnectionLine } from "@/lib/connection_line";
import { useEngine } from "@/lib/engine_state";
import { failureMessage } from "@/lib/errors";
import { Badge } from "@/ui/badge";
import { Button } from "@/ui/button";
import { type Clock, systemClock } from "@/ui/clock";
import { formatSize } from "@/ui/format";
import { Icon } from "@/ui/icon";
import { PageHeader } from "@/ui/page_header";
import { ProgressBar } from "@/ui/progress_bar";
import { Group, IconButton, Note, Section, SettingsPage, SettingsRow, SmallButton } from "@/ui/settings_layout";
import { readText, storageKeys, writeText } from "@/ui/storage";
import { Tabs } from "@/ui/tabs";
import { useLive } from "@/ui/use_live";
import { CatalogBrowser } from "./catalog";
import { HostedModelsPanel } from "./hosted_panel";
import { ModelSettingsCard } from "./model_settings";
import { defaultModelLabel, isSection, modelTabs, pageVram, type SectionId } from "./models_logic";
import { type AppLook, PerAppModelsPanel } from "./per_app_panel";
import "./models.css";

export function SourceSwitchButton({ source, children }: { source: "local" | "custom"; children: string }) {
  const { client, setLlm } = useEngine();
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const live = useLive();
  const run = async () => {
    if (!client) return;
    setBusy(true);
    setError(null);
    try {
      setLlm(await client.llm.setSource(source));
    } catch (failure) {
      if (live.current) setError(failureMessage(failure));
    } finally {
      if (live.current) setBusy(false);
    }
  };
  return (
    <>
      {error && <span className="models-error">{error}</span>}
      <SmallButton tone="primary" disabled={busy} onClick={() => void run()}>
        {busy ? "Switching" : children}
      </SmallButton>
    </>
  );
}

const runtimeInstalled = (status: Reply | null) => (status?.runtime as Reply | undefined)?.installed !== false;

export function DefaultModelCard({ tab }: { tab: SectionId }) {
  const { llm, status } = useEngine();
  const custom = llm?.source === "custom";
  let action: ReactNode = null;
  if (tab === "local" && runtimeInstalled(status) && custom)
    action = <SourceSwitchButton source="local">Make this computer the default</SourceSwitchButton>;
  else if (tab === "custom" && !custom && llm?.custom && llm.customAccess === "approved")
    action = <SourceSwitchButton source="custom">Make your API the default</SourceSwitchButton>;
  return (
    <Section label="Apps use by default">
      <Group>
        <SettingsRow
          label={<span className="models-mono">{defaultModelLabel(llm)}</span>}
          hint="Each app, and every conversation in it, can pick another model, Tessivar Models included."
        >
          {action}
        </SettingsRow>
      </Group>
    </Section>
  );
}

export function RuntimeSetupCard() {
  const { client, status, install } = useEngine();
  const [error, setError] = useState<string | null>(null);
  const [sending, setSending] = useState(false);
  const live = useLive();
  const installing = sending || (install !== null && install.stage !== "error") || (status?.runtime as Reply | undefined)?.installing === true;
  const run = async () => {
    if (!client) return;
    setSending(true);
    setError(null);
    try {
      await client.installRuntime();
    } catch (failure) {
      if (live.current) setError(failureMessage(failure));
    } finally {
      if (live.current) setSending(false);
    }
  };
  const total = typeof install?.total === "number" && install.total > 0 ? install.total : null;
  const received = typeof install?.received === "number" ? install.received : 0;
  let stageText = "";
  if (install?.stage === "downloading") stageText = `${formatSize(received)}${total !== null ? ` of ${formatSize(total)}` : ""}`;
  else if (install?.stage === "extracting") stageText = "Unpacking";
  else if (install?.stage === "linking") stageText = "Reusing the files you already have";
  const failure = error ?? (install?.stage === "error" && install.error ? String(install.error) : null);
  return (
    <Section label="On this computer">
      <Group>
        <SettingsRow
          label="Set up local models"
          hint="Tessivar runs models on your own computer. The runtime is set up once and every Tessivar app shares it. If the Tessivar desktop app already set it up, nothing is downloaded again."
        >
          <Button size="sm" disabled={installing} onClick={() => void run()}>
            {installing ? "Setting up" : "Set up now"}
          </Button>
        </SettingsRow>
        {installing && install && install.stage !== "error" && (
          <div className="models-install">
            <ProgressBar value={install.stage === "downloading" && total !== null ? received / total : undefined} color="#3ee6a8" />
            <span className="models-pull-text">{stageText}</span>
          </div>
        )}
      </Group>
      {failure && <Note color="var(--dessil-text)">{failure}</Note>}
    </Section>
  );
}

export function DownloadedModelRow({ model, onChanged }: { model: Reply; onChanged: () => void }) {
  const { client, setLlm } = useEngine();
  const [busy, setBusy] = useState<"unload" | "use" | "delete" | null>(null);
  const [confirming, setConfirming] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const live = useLive();
  const name = String(model.name);
  const run = async (which: "unload" | "use" | "delete", work: () => Promise<unknown>) => {
    if (!client) return;
    setBusy(which);
    setError(null);
    try {
      await work();
      onChanged();
    } catch (failure) {
      if (live.current) setError(failureMessage(failure));
    } finally {
      if (live.current) {
        setBusy(null);
        if (which === "delete") setConfirming(false);
      }
    }
  };
  const facts = [typeof model.size === "number" ? formatSize(model.size) : null, model.parameterSize, model.quantization]
    .filter((part) => typeof part === "string" && part !== "")
    .join(" · ");
  return (
    <SettingsRow
      label={<span className="models-mono">{name}</span>}
      hint={
        <>
          {facts}
          {error && <span className="models-error models-block">{error}</span>}
        </>
      }
    >
      {model.loaded === true && (
        <>
          <Badge tone="amber" live>
            {`In memory${typeof model.vram === "number" ? ` · ${formatSize(model.vram)} VRAM` : ""}`}
          </Badge>
          <SmallButton
            disabled={busy === "unload"}
            title="Free the memory this model uses. It stays on this computer and loads again on the next request."
            onClick={() => void run("unload", () => client!.unloadModel(name))}
          >
            {busy === "unload" ? "Unloading" : "Unload"}
          </SmallButton>
        </>
      )}
      {model.inCatalog === false ? (
        <Badge tone="amber">Not in the Tessivar catalog</Badge>
      ) : model.active === true ? (
        <span className="models-done">
          <Icon icon={Check} size={14} /> In use
        </span>
      ) : (
        <SmallButton disabled={busy === "use"} onClick={() => void run("use", async () => setLlm(await client!.llm.setActive(name)))}>
          {busy === "use" ? "Switching" : "Use"}
        </SmallButton>
      )}
      {confirming ? (
        <span className="models-confirm">
          <span>Delete from disk?</span>
          <SmallButton tone="danger" disabled={busy === "delete"} onClick={() => void run("delete", () => client!.deleteModel(name))}>
            Delete
          </SmallButton>
          <SmallButton onClick={() => setConfirming(false)}>Keep</SmallButton>
        </span>
      ) : (
        <IconButton icon={Trash2} danger label={`Delete ${name} from disk (you would download it again to use it)`} onClick={() => setConfirming(true)} />
      )}
    </SettingsRow>
  );
}

// The data this screen reads, each on its own triggers.
function useModelsData() {
  const { client, phase, status, modelsVersion, catalogVersion } = useEngine();
  const ready = client !== null && phase === "ready";
  const installed = (status?.runtime as Reply | undefined)?.installed;
  const [models, setModels] = useState<Reply[] | null>(null);
  const [modelsError, setModelsError] = useState<string | null>(null);
  const [catalog, setCatalog] = useState<Reply | null>(null);
  const [hardware, setHardware] = useState<Reply | null>(null);
  const [gpu, setGpu] = useState<Reply | null>(null);
  const [storage, setStorage] = useState<Reply | null>(null);
  const live = useLive();

  const loadModels = useCallback(() => {
    if (!client || phase !== "ready") return;
    client.models().then(
      (reply) => {
        if (!live.current) return;
        setModels(Array.isArray(reply.models) ? reply.models : []);
        setModelsError(null);
      },
      (failure) => live.current && setModelsError(failureMessage(failure)),
    );
  }, [client, phase, live]);
  const loadCatalog = useCallback(() => {
    if (!client || phase !== "ready") return;
    client.catalog().then(
      (reply) => live.current && setCatalog(reply),
      // the last catalog stays; the catalog section says when it has none
      () => {},
    );
  }, [client, phase, live]);

  useEffect(loadModels, [loadModels, modelsVersion, catalogVersion, installed]);
  useEffect(loadCatalog, [loadCatalog, catalogVersion]);
  useEffect(() => {
    if (!client || !ready) return;
    // unknown hardware only leaves the fit hints out
    client.hardware().then((reply) => live.current && setHardware(reply), () => {});
    client.gpu().then((reply) => live.current && setGpu(reply), () => {});
  }, [client, ready, models, live]);
  useEffect(() => {
    if (!client || !ready) return;
    client.storage().then(
      (reply) => live.current && setStorage(reply),
      () => live.current && setStorage(null),
    );
  }, [client, ready, modelsVersion, live]);

  return { models, modelsError, catalog, hardware, gpu, storage, loadModels, loadCatalog };
}

function DownloadedSection({ data }: { data: ReturnType<typeof useModelsData> }) {
  const { models, modelsError, storage } = data;
  const folder = Array.isArray(storage?.items) ? (storage.items as Reply[]).find((item) => item?.key === "models")?.path : undefined;
  return (
    <Section label="Downloaded">
      {modelsError && <Note color="var(--dessil-text)">{modelsError}</Note>}
      {models === null ? (
        <Note>Reading your models…</Note>
      ) : models.length === 0 ? (
        <Note>No models yet. Get one below.</Note>
      ) : (
        <Group>
          {models.map((model) => (
            <DownloadedModelRow key={String(model.name)} model={model} onChanged={data.loadModels} />
          ))}
        </Group>
      )}
      {storage && (
        <Note>
          <span title={String(folder ?? "")}>{`Saved in ${String(folder ?? storage.dataDir ?? "")}`}</span>
          {typeof storage.free === "number" ? ` · ${formatSize(storage.free)} free` : ""}
          {" · move it in Settings > Storage"}
        </Note>
      )}
    </Section>
  );
}

export interface ModelsPageProps {
  // the screen intro, placed by the window
  intro?: ReactNode;
  // the "Your API" tab's endpoints panel, given by the window
  customPanel?: ReactNode;
  apps: readonly AppLook[];
  clock?: Clock;
}

export function ModelsPage({ intro, customPanel, apps, clock = systemClock }: ModelsPageProps) {
  const engine = useEngine();
  const { llm, phase, status } = engine;
  const [tab, setTab] = useState<SectionId>(() => (llm?.source === "custom" ? "custom" : "local"));
  useEffect(() => {
    const stored = readText(storageKeys.modelsSection);
    if (isSection(stored)) setTab(stored);
  }, []);
  const choose = (id: string) => {
    if (!isSection(id)) return;
    setTab(id);
    writeText(storageKeys.modelsSection, id);
  };
  const data = useModelsData();
  const vram = pageVram(data.hardware, data.gpu);
  const ram = typeof data.hardware?.ramTotal === "number" ? data.hardware.ramTotal : null;
  const names = new Set((data.models ?? []).map((m) => String(m.name)));

  let body: ReactNode;
  if (tab === "local") {
    if (phase === "ready" && !runtimeInstalled(status)) body = <RuntimeSetupCard />;
    else if (runtimeInstalled(status))
      body = (
        <>
          <ModelSettingsCard catalog={data.catalog} vram={vram} label="On this computer" />
          <DownloadedSection data={data} />
          <CatalogBrowser catalog={data.catalog} names={names} vram={vram} ram={ram} onChecked={data.loadCatalog} />
        </>
      );
  } else if (tab === "custom") body = customPanel ?? null;
  else if (tab === "tessivar") body = <HostedModelsPanel />;
  else body = <PerAppModelsPanel apps={apps} clock={clock} />;

  return (
    <SettingsPage>
      <PageHeader title="Models" subtitle="Where your apps' AI runs: on this computer, through your own API, or on Tessivar Models.">
        {intro}
      </PageHeader>
      <Tabs tabs={modelTabs(data.models?.length ?? 0, llm)} value={tab} onChange={choose} label="Models" />
      <ConnectionLine>
        <DefaultModelCard tab={tab} />
        {body}
      </ConnectionLine>
    </SettingsPage>
  );
}
