// The Storage page's values derived from the engine's storage report and
// the last move event: what is used, which drives count, the chosen
// target's drive and whether it asks for a confirmation, and the texts.
import type { Reply } from "@/lib/engine_http";
import { dataFolderFor, driveOf, driveOfDisk, filesFolderOf } from "@/ui/data_folder";
import { formatSize } from "@/ui/format";

// No target, the default folder (null) or a path.
export type Target = { folder: string | null } | null;

const itemLabels: Record<string, string> = { models: "Models", packs: "Packs", runtime: "Local runtime" };
export const itemLabel = (key: string) => itemLabels[key] ?? key;

const items = (report: Reply): Reply[] => (Array.isArray(report.items) ? report.items.filter((i) => i && typeof i === "object") : []);

export function usedBytes(report: Reply): number {
  return items(report).reduce((sum, item) => sum + (typeof item.bytes === "number" ? item.bytes : 0), 0);
}

export function itemsHint(report: Reply): string {
  return items(report)
    .map((item) => `${itemLabel(String(item.key))} ${formatSize(Number(item.bytes ?? 0))}`)
    .join(" · ");
}

export interface Drive {
  name: string;
  mount: string;
  free: number;
}

// Only drive letters count: a removable drive or a network or Unix mount is
// reached through "Choose a folder".
export function fixedDrives(report: Reply): Drive[] {
  const drives = Array.isArray(report.drives) ? (report.drives as Reply[]) : [];
  return drives
    .filter((d) => d && d.removable !== true && /^[A-Za-z]:$/.test(String(d.name ?? "")))
    .map((d) => ({ name: String(d.name), mount: String(d.mount ?? ""), free: Number(d.free ?? 0) }));
}

const text = (value: unknown) => (typeof value === "string" && value !== "" ? value : null);

export const rootOf = (report: Reply) => text(report.root);
export const currentDrive = (report: Reply) => driveOf(rootOf(report) ?? String(report.dataDir ?? ""));
export const defaultDrive = (report: Reply) => driveOf(String(report.defaultDataDir ?? ""));
export const driveFolder = (drive: string) => `${drive}\\Tessivar`;
export const driveOfListed = (drive: Drive) => driveOfDisk(drive);

// The folder a pick becomes, relative to the user's profile folder
// (where the default data folder sits).
export function pickedFolder(report: Reply, picked: string): string {
  const fallback = String(report.defaultDataDir ?? "");
  const home = fallback.replace(/[\\/][^\\/]*$/, "") || fallback;
  return dataFolderFor(picked, home);
}

// "Move here" on a listed drive.
export function driveTarget(report: Reply, drive: Drive): Target {
  const name = driveOfListed(drive);
  return { folder: name === defaultDrive(report) ? null : driveFolder(name) };
}

export function targetDrive(report: Reply, target: NonNullable<Target>): string | undefined {
  return target.folder === null ? defaultDrive(report) : driveOf(target.folder);
}

export function isChosenDrive(report: Reply, target: Target, drive: Drive): boolean {
  if (!target) return false;
  const name = driveOfListed(drive);
  if (targetDrive(report, target) !== name) return false;
  return target.folder === null || target.folder.toLowerCase() === driveFolder(name).toLowerCase();
}

export function needsConfirmation(report: Reply, target: Target): target is NonNullable<Target> {
  return target !== null && target.folder !== rootOf(report);
}

export function targetText(report: Reply, target: NonNullable<Target>): string {
  return target.folder ?? `${String(report.defaultDataDir ?? "")} (default)`;
}

export function confirmationHint(report: Reply, target: NonNullable<Target>): string {
  const drive = targetDrive(report, target);
  let lead: string;
  if (drive === currentDrive(report)) lead = "Same drive: it takes a moment.";
  else {
    const fixed = fixedDrives(report).find((d) => driveOfListed(d) === drive);
    lead = `It is copied${fixed ? ` to ${drive} (${formatSize(fixed.free)} free)` : ""}, then removed here; large models can take a few minutes.`;
  }
  return `${lead} Local models and Pallex stop until it is done. Apps you install from now on go there too; installed apps stay where they are.`;
}

export function isMoving(report: Reply, progress: Reply | null): boolean {
  return report.moving === true || progress?.stage === "moving";
}

export function movingText(progress: Reply | null): string {
  const item = typeof progress?.item === "string" ? progress.item : null;
  const lead = item ? `Moving ${itemLabel(item).toLowerCase()}` : "Moving files";
  const total = Number(progress?.total ?? 0);
  if (progress?.stage === "moving" && total > 0) return `${lead} · ${formatSize(Number(progress.copied ?? 0))} of ${formatSize(total)}`;
  return `${lead}…`;
}

// The folder the files are in after a move: the chosen root's "Data"
// folder, or the default folder itself.
export function movedFolder(progress: Reply, report: Reply): string {
  return typeof progress.root === "string" && progress.root !== "" ? filesFolderOf(progress.root) : String(report.defaultDataDir ?? "");
}

export function errorText(own: string | null, progress: Reply | null): string | null {
  if (own) return own;
  return progress?.stage === "error" ? `${String(progress.message ?? "")} Nothing was changed.` : null;
}
