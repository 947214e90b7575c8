// What the GPU views say and compute: the kinds of GPU work, app names in
// these views, the elapsed and duration texts, the fans' speed, the holding
// rule, the sidebar's memory text and its status line. Pure, so the views
// stay drawing only.
import type { Reply } from "@/lib/engine_http";
import type { InstallProgress } from "@/lib/hub_records";
import { connectionLine } from "@/lib/connection_line";
import { catalogName } from "@/lib/setup_model";
import { formatSize } from "@/ui/format";

export interface GpuKind {
  label: string;
  color: string;
  // as a sentence names it
  noun: string;
}

export const gpuKinds: Record<string, GpuKind> = {
  llm: { label: "Language model", color: "#ffb547", noun: "a model" },
  image: { label: "Image", color: "#ff6b81", noun: "an image" },
  video: { label: "Video", color: "#4d7cff", noun: "a video" },
};

export const kindLabel = (kind: unknown): string => gpuKinds[String(kind)]?.label ?? String(kind ?? "");
export const kindColor = (kind: unknown): string => gpuKinds[String(kind)]?.color ?? "var(--faint)";

// The family apps as these views name and colour them; app/ hands in the
// family table.
export interface AppLook {
  id: string;
  short: string;
  color: string;
}

export function appName(apps: readonly AppLook[], id: unknown): string {
  if (id === "hub") return "Hub";
  return apps.find((app) => app.id === id)?.short ?? String(id ?? "");
}

export function appColor(apps: readonly AppLook[], id: unknown): string {
  return apps.find((app) => app.id === id)?.color ?? "var(--muted)";
}

// Since `time` (ms): "59s", "2m 5s".
export function elapsedText(time: number, now: number): string {
  const s = Math.max(0, Math.round((now - time) / 1000));
  return s < 60 ? `${s}s` : `${Math.floor(s / 60)}m ${s % 60}s`;
}

const oneDecimal = new Intl.NumberFormat("en-US", { minimumFractionDigits: 1, maximumFractionDigits: 1 });

// A duration (ms): "999 ms", "1.5 s", "1m 1s".
export function durationText(ms: number): string {
  if (ms < 1_000) return `${ms} ms`;
  if (ms < 60_000) return `${oneDecimal.format(ms / 1000)} s`;
  return `${Math.floor(ms / 60_000)}m ${Math.round((ms % 60_000) / 1000)}s`;
}

// Turns per second of the card picture's fans: still while the card idles,
// so a screen at rest draws no frames.
export function fanSpeed(ready: boolean, busy: boolean, load: number | null | undefined): number {
  if (!ready) return 0;
  const known = typeof load === "number" && Number.isFinite(load);
  if (!busy && (!known || load <= 5)) return 0;
  return 1.1 + 1.6 * Math.min(1, (known ? load : 45) / 100);
}

const list = (value: unknown): Reply[] => (Array.isArray(value) ? value.filter((v) => v && typeof v === "object") : []);

export const activeLeases = (snapshot: Reply | null | undefined): Reply[] => list(snapshot?.active);
export const waitingLeases = (snapshot: Reply | null | undefined): Reply[] => list(snapshot?.queue);
export const recentLeases = (snapshot: Reply | null | undefined): Reply[] => list(snapshot?.recent);

// Whether the owner still holds the GPU: a lease runs, or image or video
// work owns it, or a model sits in memory.
export function holdingGpu(snapshot: Reply | null | undefined, modelsLoaded: boolean): boolean {
  if (!snapshot?.owner) return false;
  return activeLeases(snapshot).length > 0 || snapshot.owner !== "llm" || modelsLoaded;
}

// One graphics card as GET /engine/v1/gpu lists it.
export interface VramEntry {
  name: string;
  used: number;
  total: number;
  utilization: number | null;
  temperature: number | null;
  live: boolean;
}

const num = (value: unknown): number | null => (typeof value === "number" && Number.isFinite(value) ? value : null);

export function vramEntries(reply: Reply | null | undefined): VramEntry[] {
  return list(reply?.vram).map((e) => ({
    name: String(e.name ?? ""),
    used: num(e.used) ?? 0,
    total: num(e.total) ?? 0,
    utilization: num(e.utilization),
    temperature: num(e.temperature),
    live: e.live !== false,
  }));
}

export const memoryShare = (entry: VramEntry | null | undefined): number | null =>
  entry && entry.total > 0 ? Math.min(1, entry.used / entry.total) : null;

// "3.2 / 8.0 GB", "512 MB / 8.0 GB": the used size's unit goes when it is the total's.
export function memoryText(used: number, total: number): string {
  const usedText = formatSize(used);
  const totalText = formatSize(total);
  const unit = (text: string) => text.slice(text.lastIndexOf(" ") + 1);
  const shown = unit(usedText) === unit(totalText) ? usedText.slice(0, usedText.lastIndexOf(" ")) : usedText;
  return `${shown} / ${totalText}`;
}

export interface StatusLine {
  text: string;
  bold: boolean;
  error?: boolean;
}

const percent = (fraction: number) => ` · ${Math.round(fraction * 100)}%`;

// The first install under way of the family apps, as the sidebar names it.
export interface AppInstall {
  name: string;
  record: InstallProgress;
}

export interface SidebarInput {
  phase: string;
  install: Reply | null;
  appInstall: AppInstall | null;
  pulls: Record<string, Reply>;
  gpu: Reply | null;
  status: Reply | null;
  apps: readonly AppLook[];
  // names a download's catalog model by its catalog name
  catalog?: Reply | null;
}

const downloadFraction = (record: { stage?: unknown; received?: unknown; total?: unknown }): number | null => {
  const total = num(record.total);
  if (record.stage !== "downloading" || total === null || !(total > 0)) return null;
  return Math.min(1, (num(record.received) ?? 0) / total);
};

// The sidebar's status line: the first rule that holds.
export function sidebarLine({ phase, install, appInstall, pulls, gpu, status, apps, catalog = null }: SidebarInput): StatusLine {
  const offline = connectionLine(phase);
  if (offline !== null) return { text: offline, bold: phase === "connecting", ...(phase === "error" ? { error: true } : {}) };
  if (install && install.stage !== "error") {
    const fraction = downloadFraction(install);
    return { text: `Setting up local models${fraction === null ? "" : percent(fraction)}`, bold: true };
  }
  if (appInstall) {
    const fraction = downloadFraction(appInstall.record);
    return { text: `Installing ${appInstall.name}${fraction === null ? "" : percent(fraction)}`, bold: true };
  }
  const pull = Object.values(pulls)[0];
  if (pull) {
    const total = num(pull.total);
    const completed = num(pull.completed) ?? 0;
    let tail = "";
    if (total !== null && total > 0) tail = percent(Math.min(1, completed / total));
    else if (completed > 0) tail = ` · ${formatSize(completed)}`;
    const tag = String(pull.name ?? Object.keys(pulls)[0]);
    return { text: `Downloading ${catalogName(catalog, tag) ?? tag}${tail}`, bold: true };
  }
  const running = activeLeases(gpu)[0];
  if (running) return { text: `${appName(apps, running.app)} is using the GPU`, bold: true };
  return { text: num(status?.jobs) !== null && (status?.jobs as number) > 0 ? "Engine working" : "Engine awake", bold: false };
}
