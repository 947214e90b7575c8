// The hub's own update through the shell's updater: ask, download and
// install with progress, relaunch. Any failure reaches the caller.
import { checkForUpdate, downloadAndInstallUpdate, restart } from "@/lib/bridge";
import { failureMessage, isRecord } from "@/lib/errors";

// A percentage, or null while the length is unknown.
export type UpdatePercent = number | null;

// False when the updater found no update.
export async function selfUpdate(onProgress: (percent: UpdatePercent) => void): Promise<boolean> {
  const update = await checkForUpdate();
  if (!update) return false;
  onProgress(null);
  let length = 0;
  let received = 0;
  await downloadAndInstallUpdate(update.rid, (event) => {
    if (!isRecord(event)) return;
    const data = isRecord(event.data) ? event.data : {};
    if (event.event === "Started") {
      length = typeof data.contentLength === "number" ? data.contentLength : 0;
    } else if (event.event === "Progress") {
      received += typeof data.chunkLength === "number" ? data.chunkLength : 0;
      onProgress(length > 0 ? Math.min(100, Math.round((received / length) * 100)) : null);
    }
  });
  await restart();
  return true;
}

// What the toast, the menu and the Hub version row show of a self-update:
// its progress, that there was none to install, or its failure. A found
// update ends in the relaunch.
export type SelfUpdateStep =
  | { kind: "running"; percent: UpdatePercent }
  | { kind: "none" }
  | { kind: "error"; message: string };

export async function runSelfUpdate(report: (step: SelfUpdateStep) => void): Promise<void> {
  report({ kind: "running", percent: null });
  try {
    if (!(await selfUpdate((percent) => report({ kind: "running", percent })))) report({ kind: "none" });
  } catch (failure) {
    report({ kind: "error", message: failureMessage(failure) });
  }
}
