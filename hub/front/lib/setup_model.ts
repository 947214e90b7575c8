// The first-run model on this computer, shared by the setup, the help panel
// and the Models page: which catalog model fits this machine, whether the
// setup is done, the download the setup left pending (kept in page storage,
// so it outlives the page), and the watcher that finishes that download
// whether or not the setup shows.
import { useEffect, useRef, useState } from "react";
import type { EngineClient, Reply } from "./engine_client";
import { useEngine } from "./engine_state";
import { type KeyValueStorage, readText, removeKey, storageKeys, writeText } from "@/ui/storage";

export interface CatalogModel {
  tag: string;
  name?: string;
  description?: string;
  sizeGb?: number;
}

export interface Gpu {
  name: string;
  total: number;
  integrated: boolean;
}

export interface Recommendation {
  model: CatalogModel;
  basis: string;
  discrete: boolean;
}

// Largest first; the first that fits the memory budget is picked.
export const setupCandidates = [
  "gemma4:26b-a4b-it-q4_K_M",
  "gemma4:12b-it-q4_K_M",
  "qwen3.5:9b-q4_K_M",
  "qwen3.5:4b-q4_K_M",
  "qwen3.5:2b-q4_K_M",
  "qwen3.5:0.8b",
] as const;

const gib = 2 ** 30;

const list = (value: unknown): unknown[] => (Array.isArray(value) ? value : []);
const object = (value: unknown): Reply => (value !== null && typeof value === "object" ? (value as Reply) : {});

// Every catalog model, the families' models flattened in catalog order.
export function catalogModels(catalog: Reply | null | undefined): CatalogModel[] {
  return list(catalog?.families)
    .flatMap((family) => list(object(family).models))
    .map(object)
    .filter((model) => typeof model.tag === "string")
    .map((model) => model as unknown as CatalogModel);
}

export function hardwareGpus(hardware: Reply | null | undefined): Gpu[] {
  return list(hardware?.gpus).map((entry) => {
    const gpu = object(entry);
    return { name: String(gpu.name ?? ""), total: Number(gpu.total) || 0, integrated: gpu.integrated === true };
  });
}

// The largest GPU by memory that is not integrated, if any.
export function discreteGpu(hardware: Reply | null | undefined): Gpu | null {
  const discrete = hardwareGpus(hardware)
    .filter((gpu) => !gpu.integrated)
    .sort((a, b) => b.total - a.total);
  return discrete[0] ?? null;
}

// "{name} · {n} GB"
export function gpuLabel(gpu: Gpu): string {
  return `${gpu.name} · ${Math.round(gpu.total / gib)} GB`;
}

export function recommendModel(catalog: Reply | null | undefined, hardware: Reply | null | undefined): Recommendation | null {
  if (!catalog || !hardware) return null;
  const models = catalogModels(catalog);
  const present = setupCandidates
    .map((tag) => models.find((model) => model.tag === tag))
    .filter((model): model is CatalogModel => model !== undefined);
  if (present.length === 0) return null;
  const gpu = discreteGpu(hardware);
  const ram = Number(hardware.ramTotal) || 0;
  const budget = gpu ? 0.8 * gpu.total : 0.2 * ram;
  const fits = present.find((model) => 1.15 * (Number(model.sizeGb) || 0) * 1e9 <= budget);
  const memory = `${Math.round(ram / gib)} GB memory`;
  let basis: string;
  if (gpu) basis = gpuLabel(gpu);
  else if (hardwareGpus(hardware).length > 0) basis = `built-in graphics only · ${memory}`;
  else basis = `no graphics card found · ${memory}`;
  return { model: fits ?? present[present.length - 1], basis, discrete: gpu !== null };
}

// Minutes on a 50 Mbit/s line, at least one.
export function downloadMinutes(sizeGb: number): number {
  return Math.max(1, Math.round((8 * sizeGb * 1000) / 50 / 60));
}

// Equal, or one is the other with ":latest".
export function sameModelName(a: string | null | undefined, b: string | null | undefined): boolean {
  if (!a || !b) return false;
  return a === b || a === `${b}:latest` || b === `${a}:latest`;
}

// A model's name in the catalog ("Qwen3.5 4B" for "qwen3.5:4b-q4_K_M"):
// what the page shows wherever the tag would show; null for a model out
// of the catalog, or one without a name there.
export function catalogName(catalog: Reply | null | undefined, model: string | null | undefined): string | null {
  if (!model) return null;
  const name = catalogModels(catalog).find((entry) => sameModelName(entry.tag, model))?.name;
  return typeof name === "string" && name !== "" ? name : null;
}

// The engine's catalog while the connection is ready, read again when it
// changes; null until it came (a failed read keeps what was there). For the
// places that name a model by its tag otherwise (downloads under way).
export function useCatalog(): Reply | null {
  const { client, phase, catalogVersion } = useEngine();
  const [catalog, setCatalog] = useState<Reply | null>(null);
  useEffect(() => {
    if (!client || phase !== "ready") return;
    let live = true;
    client.catalog().then(
      (reply) => live && setCatalog(reply),
      // no catalog: the tags stand in for the names
      () => {},
    );
    return () => {
      live = false;
    };
  }, [client, phase, catalogVersion]);
  return catalog;
}

// The engine's active local model, unless the user's own endpoint is the source.
export function activeLocalModel(llm: Reply | null | undefined): string | null {
  if (!llm || llm.source === "custom") return null;
  const model = object(llm.local).model;
  return typeof model === "string" && model !== "" ? model : null;
}

export function isSetupDone(storage?: KeyValueStorage): boolean {
  return readText(storageKeys.onboarding, storage) === "done";
}

export function markSetupDone(storage?: KeyValueStorage): void {
  writeText(storageKeys.onboarding, "done", storage);
}

export function pendingSetupModel(storage?: KeyValueStorage): string | null {
  const tag = readText(storageKeys.onboardingAuto, storage);
  return tag ? tag : null;
}

// A tag sets the pending model; null removes it.
export function setPendingSetupModel(tag: string | null, storage?: KeyValueStorage): void {
  if (tag) writeText(storageKeys.onboardingAuto, tag, storage);
  else removeKey(storageKeys.onboardingAuto, storage);
}

// The pull table's entry for a model, by name.
export function pullOf(pulls: Record<string, Reply>, tag: string | null | undefined): Reply | null {
  if (!tag) return null;
  const key = Object.keys(pulls).find((name) => sameModelName(name, tag));
  return key === undefined ? null : pulls[key];
}

export interface WatcherRun {
  client: EngineClient;
  tag: string;
  activeLocal: string | null;
  pullListed: boolean;
  setLlm(llm: Reply | null): void;
  // true once the run's inputs have changed
  abandoned(): boolean;
  // the watcher's own pull request still unsettled; shared by its runs
  outstanding: { current: boolean };
  storage?: KeyValueStorage;
}

// One pass of the watcher: the pending model is on the engine (forget it,
// and make it active when nothing local is), or it is pulled, unless a
// pull of it is listed or ours is still out. Failures are ignored.
export async function resumeSetupDownload(run: WatcherRun): Promise<void> {
  let reply: Reply;
  try {
    reply = await run.client.models();
  } catch {
    // the next change of the inputs looks again
    return;
  }
  if (run.abandoned()) return;
  const there = list(reply.models).some((model) => sameModelName(String(object(model).name ?? ""), run.tag));
  if (there) {
    setPendingSetupModel(null, run.storage);
    if (run.activeLocal !== null) return;
    try {
      run.setLlm(await run.client.llm.setActive(run.tag));
    } catch {
      // the next change of the model list tries again
    }
    return;
  }
  if (run.pullListed || run.outstanding.current) return;
  run.outstanding.current = true;
  try {
    await run.client.pull(run.tag);
  } catch {
    // the next change of the inputs tries again
  } finally {
    run.outstanding.current = false;
  }
}

// The watcher, mounted once in the main window.
export function useResumeSetupDownload(storage?: KeyValueStorage): void {
  const { client, phase, status, install, pulls, llm, modelsVersion, refreshStatus, setLlm } = useEngine();
  const outstanding = useRef(false);
  const hooks = useRef({ refreshStatus, setLlm });
  hooks.current = { refreshStatus, setLlm };

  const ready = phase === "ready";
  const installing = install !== null;
  useEffect(() => {
    // the connection's poll reads it again
    if (ready && !installing) void hooks.current.refreshStatus().catch(() => {});
  }, [ready, installing]);

  const runtimeInstalled = object(status?.runtime).installed === true;
  const tag = pendingSetupModel(storage);
  const pullListed = pullOf(pulls, tag) !== null;
  const activeLocal = activeLocalModel(llm);
  useEffect(() => {
    const pending = pendingSetupModel(storage);
    if (!pending || !client || !ready || !runtimeInstalled) return;
    let abandoned = false;
    void resumeSetupDownload({
      client,
      tag: pending,
      activeLocal,
      pullListed,
      setLlm: (value) => hooks.current.setLlm(value),
      abandoned: () => abandoned,
      outstanding,
      storage,
    });
    return () => {
      abandoned = true;
    };
  }, [client, ready, runtimeInstalled, modelsVersion, pullListed, activeLocal, storage]);
}
