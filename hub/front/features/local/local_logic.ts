// The Local AI screen's rules: the engine phase's word, the names shown,
// the graphics card's line, and what each download shows.
import type { Reply } from "@/lib/engine_http";
import { catalogModels, discreteGpu, gpuLabel, sameModelName } from "@/lib/setup_model";
import type { Phase } from "@/lib/engine_state";
import type { Tone } from "@/ui/badge";
import { formatSize } from "@/ui/format";

export function phaseWord(phase: Phase | string): { word: string; tone: Tone } {
  switch (phase) {
    case "ready":
      return { word: "Running", tone: "mint" };
    case "connecting":
      return { word: "Starting", tone: "amber" };
    case "asleep":
      return { word: "Asleep: it wakes when an app needs it", tone: "neutral" };
    case "stopped":
      return { word: "Stopped", tone: "neutral" };
    default:
      return { word: "Not reachable", tone: "pink" };
  }
}

export interface CatalogEntry {
  tag: string;
  name: string;
  sizeGb: number;
}

export function catalogEntries(catalog: Reply | null): CatalogEntry[] {
  return catalogModels(catalog).map((m) => ({ tag: m.tag, name: m.name ?? m.tag, sizeGb: Number(m.sizeGb ?? 0) }));
}

export function displayName(entries: CatalogEntry[], model: string): string {
  return entries.find((entry) => sameModelName(entry.tag, model))?.name ?? model;
}

export function graphicsCardHint(hardware: Reply | null): string {
  if (!hardware) return "Checking…";
  const card = discreteGpu(hardware);
  return card ? gpuLabel(card) : "None found: models run on the processor, slower.";
}

export function pullHint(pull: Reply): string {
  if (pull.status === "error") return `Stopped: ${String(pull.error ?? "")}`;
  if (typeof pull.total === "number" && pull.total > 0)
    return `${formatSize(typeof pull.completed === "number" ? pull.completed : 0)} of ${formatSize(pull.total)}`;
  return String(pull.status ?? "");
}

// Catalog models neither downloaded nor being downloaded.
export function downloadable(entries: CatalogEntry[], downloaded: string[], pulling: string[]): CatalogEntry[] {
  return entries.filter((entry) => ![...downloaded, ...pulling].some((name) => sameModelName(entry.tag, name)));
}
