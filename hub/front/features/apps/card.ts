// What an app card shows: installed, busy, the update it may offer and the
// install's share; the version order, release notes as points and the
// progress texts the install screens share.
import type { AppRow, InstallProgress, ReleaseInfo } from "@/lib/hub_records";
import { formatSize } from "@/ui/format";

interface VersionParts {
  numbers: number[];
  prerelease: boolean;
}

// One leading "v" off, build metadata ("+...") ignored, the prerelease part
// after the first "-" noted but not compared.
function versionParts(text: string): VersionParts {
  let rest = text.startsWith("v") ? text.slice(1) : text;
  const plus = rest.indexOf("+");
  if (plus >= 0) rest = rest.slice(0, plus);
  const dash = rest.indexOf("-");
  const prerelease = dash >= 0;
  if (prerelease) rest = rest.slice(0, dash);
  const numbers = rest.split(".").map((part) => {
    const n = Number(part);
    return Number.isFinite(n) ? n : 0;
  });
  return { numbers, prerelease };
}

// Whether `candidate` is newer than `current`: the first three numbers in
// order; with those equal, a release is newer than its own prerelease, so
// an installed 1.2.0-beta is offered 1.2.0.
export function isNewerVersion(candidate: string, current: string): boolean {
  const a = versionParts(candidate);
  const b = versionParts(current);
  for (let i = 0; i < 3; i++) {
    const x = a.numbers[i] ?? 0;
    const y = b.numbers[i] ?? 0;
    if (x !== y) return x > y;
  }
  return !a.prerelease && b.prerelease;
}

const pointMarker = /^[-*•]\s+/;

// The notes' lines that begin with "-", "*" or "•" and white space, without
// the marker; every line when none does.
export function notePoints(notes: string | null | undefined): string[] {
  const lines = (notes ?? "")
    .split("\n")
    .map((line) => (line.endsWith("\r") ? line.slice(0, -1) : line).trim())
    .filter((line) => line !== "");
  const points = lines.filter((line) => pointMarker.test(line)).map((line) => line.replace(pointMarker, ""));
  return points.length > 0 ? points : lines;
}

const busyStages = new Set(["downloading", "verifying", "installing"]);

export function installBusy(record: InstallProgress | null | undefined): boolean {
  return !!record && busyStages.has(record.stage);
}

// received / total, at most 1, while downloading with a known total.
export function installShare(record: InstallProgress | null | undefined): number | null {
  if (!record || record.stage !== "downloading") return null;
  const total = record.total;
  if (typeof total !== "number" || !(total > 0)) return null;
  return Math.min(1, (record.received ?? 0) / total);
}

export function progressText(record: InstallProgress): string {
  switch (record.stage) {
    case "verifying":
      return "Checking the signature";
    case "installing":
      return "Installing";
    default: {
      const received = record.received ?? 0;
      const share = installShare(record);
      if (share !== null)
        return `Downloading ${Math.round(share * 100)}% · ${formatSize(received)} of ${formatSize(record.total as number)}`;
      return received > 0 ? `Downloading · ${formatSize(received)}` : "Starting the download";
    }
  }
}

export interface CardState {
  installed: boolean;
  busy: boolean;
  // The newer release the app may be updated to.
  update: ReleaseInfo | null;
  share: number | null;
}

export function cardState(
  row: AppRow | undefined,
  release: ReleaseInfo | null | undefined,
  record: InstallProgress | null | undefined,
): CardState {
  const installed = row?.installed === true;
  const busy = installBusy(record);
  const newer =
    installed &&
    row?.devCopy !== true &&
    typeof row.version === "string" &&
    row.version !== "" &&
    !!release &&
    isNewerVersion(release.version, row.version);
  return { installed, busy, update: newer ? (release ?? null) : null, share: busy ? installShare(record) : null };
}
