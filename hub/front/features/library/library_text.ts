// The Library screen's words and small rules: kinds and tabs, source
// apps' short names, cloud issues, day groups, the waveform's bars, a
// handoff's status label and the backup's status line. Pure.
import type { Reply } from "@/lib/engine_http";
import { formatCount } from "@/ui/format";

export const kindNames: Record<string, string> = {
  image: "Image",
  video: "Video",
  brand: "Brand",
  app: "App",
  file: "File",
  design: "Design",
  model: "3D model",
  motion: "Motion video",
  voice: "Voice-over",
};

export const kindTabs: ReadonlyArray<{ id: string; label: string }> = [
  { id: "all", label: "All" },
  { id: "image", label: "Images" },
  { id: "video", label: "Videos" },
  { id: "brand", label: "Brands" },
  { id: "design", label: "Designs" },
  { id: "model", label: "3D" },
  { id: "motion", label: "Motion" },
  { id: "voice", label: "Voice" },
  { id: "app", label: "Apps" },
  { id: "file", label: "Files" },
];

const shortNames: Record<string, string> = {
  pallex: "Pallex",
  tinduro: "Tinduro",
  darovo: "Darovo",
  quodex: "Quodex",
  nimbrel: "Nimbrel",
  shellet: "Shellet",
  hub: "Hub",
};

export const sourceName = (app: unknown): string => shortNames[String(app ?? "")] ?? String(app ?? "");

export function cloudIssueText(item: Reply): string | null {
  switch (item.cloudIssue) {
    case "plan":
      return "Your plan does not back up this kind of item.";
    case "too_large":
      return "This file is larger than your plan allows for one item.";
    case "failed":
      return typeof item.cloudError === "string" && item.cloudError !== "" ? item.cloudError : "The upload failed. It is tried again later.";
    case "waiting":
      return "Waiting to be backed up.";
    default:
      return null;
  }
}

// Video, or motion in MP4, with a file: played rather than pictured.
export const playable = (item: Reply): boolean =>
  (item.kind === "video" || (item.kind === "motion" && item.mime === "video/mp4")) && typeof item.fileUrl === "string" && item.fileUrl !== "";

const monthName = new Intl.DateTimeFormat("en-US", { month: "long" });
const cardDay = new Intl.DateTimeFormat("en-US", { day: "numeric", month: "short", year: "numeric" });

export const cardDate = (at: number): string => cardDay.format(at);

const midnight = (d: Date) => new Date(d.getFullYear(), d.getMonth(), d.getDate()).getTime();

// The day group of an item made at `at`, seen at `now`.
export function dayLabel(at: number, now: number): string {
  const made = new Date(at);
  const today = new Date(now);
  const days = Math.round((midnight(today) - midnight(made)) / 86_400_000);
  if (days <= 0) return "Today";
  if (days === 1) return "Yesterday";
  if (days < 7) return "This week";
  const month = monthName.format(made);
  return made.getFullYear() === today.getFullYear() ? month : `${month} ${made.getFullYear()}`;
}

export interface DayGroup {
  label: string;
  items: Reply[];
}

// Consecutive items with the same label, in the engine's order.
export function dayGroups(items: readonly Reply[], now: number): DayGroup[] {
  const groups: DayGroup[] = [];
  for (const item of items) {
    const label = dayLabel(Number(item.createdAt ?? 0), now);
    const last = groups[groups.length - 1];
    if (last && last.label === label) last.items.push(item);
    else groups.push({ label, items: [item] });
  }
  return groups;
}

// `bars` heights 0 … 1 from the peaks: 0.08 each without peaks; a longer
// list cut into equal spans, each bar the largest peak of its span.
export function waveformBars(peaks: unknown, bars: number): number[] {
  const list = Array.isArray(peaks) ? peaks.filter((p): p is number => typeof p === "number" && Number.isFinite(p)) : [];
  if (list.length === 0) return Array.from({ length: bars }, () => 0.08);
  if (list.length <= bars) return list;
  return Array.from({ length: bars }, (_, i) => {
    const start = Math.floor((i * list.length) / bars);
    const end = Math.max(start + 1, Math.floor(((i + 1) * list.length) / bars));
    return Math.max(...list.slice(start, end));
  });
}

export const barHeight = (peak: number): string => `${Math.max(8, Math.round(100 * peak))}%`;

export function durationText(seconds: unknown): string | null {
  if (typeof seconds !== "number" || !(seconds > 0)) return null;
  const whole = Math.round(seconds);
  return `${Math.floor(whole / 60)}:${String(whole % 60).padStart(2, "0")}`;
}

// The label under a card's picture for played kinds, or null.
export function mediaLabel(item: Reply): string | null {
  let label: string;
  if (item.kind === "video") label = "Video";
  else if (item.kind === "motion") label = "Motion";
  else if (item.kind === "voice") label = typeof item.meta?.voiceName === "string" && item.meta.voiceName !== "" ? item.meta.voiceName : "Voice";
  else return null;
  const duration = durationText(item.meta?.duration);
  return duration ? `${label} · ${duration}` : label;
}

export type Tone = "neutral" | "mint" | "amber" | "blue" | "pink";

export interface HandoffLabel {
  text: string;
  tone: Tone;
  live: boolean;
  tick: boolean;
}

export function handoffLabel(handoff: Reply): HandoffLabel {
  const target = sourceName(handoff.target);
  const message = typeof handoff.message === "string" && handoff.message !== "" ? handoff.message : null;
  switch (handoff.status) {
    case "pending":
      return { text: `Waiting for ${target}`, tone: "blue", live: true, tick: false };
    case "accepted":
      return { text: `${target} is asking where to put it`, tone: "blue", live: true, tick: false };
    case "done":
      return { text: message ?? `Sent to ${target}`, tone: "mint", live: false, tick: true };
    case "rejected":
      return { text: `${target}: ${message ?? "declined"}`, tone: "amber", live: false, tick: false };
    case "expired":
      return { text: `${target} did not answer in time`, tone: "amber", live: false, tick: false };
    default:
      return { text: "Cancelled", tone: "amber", live: false, tick: false };
  }
}

const stoppedStates = new Set(["full", "signed_out", "unavailable", "error"]);
export const isStopped = (sync: Reply): boolean => stoppedStates.has(String(sync.state ?? ""));

export interface BackupLabel {
  text: string;
  warning: boolean;
}

export function backupLabel(sync: Reply): BackupLabel {
  const state = String(sync.state ?? "");
  const failed = Number(sync.failed ?? 0);
  const backedUp = Number(sync.backedUp ?? 0);
  const stopped = isStopped(sync);
  const warning = state === "full" || state === "error" || (failed > 0 && !stopped && state !== "syncing");
  if (state === "syncing") {
    const current = typeof sync.current === "string" && sync.current !== "" ? ` "${sync.current}"` : "";
    return { text: `Backing up${current} · ${formatCount(Number(sync.waiting ?? 0))} left`, warning };
  }
  if (stopped) return { text: typeof sync.message === "string" && sync.message !== "" ? sync.message : "Cloud backup stopped.", warning };
  if (typeof sync.lastSyncAt === "number") {
    if (failed > 0)
      return {
        text: `${formatCount(backedUp)} backed up · ${formatCount(failed)} could not be backed up. Open an item with the amber cloud to see why.`,
        warning,
      };
    return { text: `All backed up · ${formatCount(backedUp)} ${backedUp === 1 ? "item" : "items"}`, warning };
  }
  return { text: "Checking your library", warning };
}

export const itemsCount = (total: number): string => `${formatCount(total)} ${total === 1 ? "item" : "items"}`;
