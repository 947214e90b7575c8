// The title bar's updates button: every update, seen or not, and its menu
// with one row for the hub and one for each app, and "Update all".
import { useEffect, useRef, useState } from "react";
import { installBusy, installShare } from "./card";
import { installStore } from "./install_store";
import type { InstallProgress } from "@/lib/hub_records";
import { Button } from "@/ui/button";
import { runSelfUpdate, type UpdatePercent } from "./self_update";
import { type AppUpdate, useInstalls, useUpdates } from "./updates";
import "./updates.css";

export type HubRowState = { kind: "idle" } | { kind: "running"; percent: UpdatePercent } | { kind: "error"; message: string };

const plural = (count: number, one: string, many: string) => (count === 1 ? one : many.replace("<n>", String(count)));

// The busy text of an app row while its install runs.
export function installBusyText(record: InstallProgress): string {
  if (record.stage === "installing") return "Installing";
  if (record.stage === "verifying") return "Checking";
  const share = installShare(record);
  return share === null ? "Downloading" : `${Math.round(share * 100)}%`;
}

// The apps "Update all" starts: not running and not already installing.
export function updatableApps(updates: readonly AppUpdate[], installs: Readonly<Record<string, InstallProgress>>) {
  return updates.filter((u) => !u.running && !installBusy(installs[u.id]));
}

export function UpdatesButton() {
  const { appUpdates, hubUpdate, refreshStates } = useUpdates();
  const installs = useInstalls();
  const [open, setOpen] = useState(false);
  const [hubState, setHubState] = useState<HubRowState>({ kind: "idle" });
  const box = useRef<HTMLDivElement>(null);
  const count = appUpdates.length + (hubUpdate ? 1 : 0);

  // A finished install shows its new version.
  const doneApps = Object.values(installs)
    .filter((r) => r.stage === "done")
    .map((r) => r.id)
    .sort()
    .join(",");
  const firstDone = useRef(true);
  useEffect(() => {
    if (firstDone.current) {
      firstDone.current = false;
      return;
    }
    void refreshStates();
  }, [doneApps, refreshStates]);

  useEffect(() => {
    if (!open) return;
    const onPress = (event: MouseEvent) => {
      if (box.current && !box.current.contains(event.target as Node)) setOpen(false);
    };
    const onKey = (event: KeyboardEvent) => {
      if (event.key === "Escape") setOpen(false);
    };
    document.addEventListener("mousedown", onPress);
    document.addEventListener("keydown", onKey);
    return () => {
      document.removeEventListener("mousedown", onPress);
      document.removeEventListener("keydown", onKey);
    };
  }, [open]);

  if (count === 0) return null;

  const updateHub = () => runSelfUpdate((step) => setHubState(step.kind === "none" ? { kind: "idle" } : step));
  const startable = updatableApps(appUpdates, installs);
  const hubRunning = hubState.kind === "running";
  const updateAll = () => {
    for (const update of startable) void installStore.start(update.id);
    if (hubUpdate && !hubRunning) void updateHub();
  };

  return (
    <div className="updates-anchor" ref={box}>
      <button
        type="button"
        className="updates-button"
        title={plural(count, "1 update is ready", "<n> updates are ready")}
        aria-expanded={open}
        onClick={() => setOpen(!open)}
      >
        <span className="updates-button-dot" aria-hidden="true" />
        {plural(count, "1 update", "<n> updates")}
      </button>
      {open && (
        <div className="updates-menu" role="dialog" aria-label="Updates">
          {hubUpdate && (
            <div className="updates-row">
              <div className="updates-row-text">
                <strong>Tessivar Hub</strong>
                <span className="updates-row-version">{hubUpdate}</span>
                <span className={`updates-row-note${hubState.kind === "error" ? " warn" : ""}`}>
                  {hubState.kind === "error" ? hubState.message : "Restarts the Hub. Your apps keep running."}
                </span>
              </div>
              {hubRunning ? (
                <span className="updates-row-busy">{hubState.percent === null ? "Downloading" : `${hubState.percent}%`}</span>
              ) : (
                <Button size="sm" onClick={() => void updateHub()}>
                  Update
                </Button>
              )}
            </div>
          )}
          {appUpdates.map((update) => {
            const record = installs[update.id];
            const failed = record?.stage === "error" ? record.message : null;
            return (
              <div className="updates-row" key={update.id}>
                <div className="updates-row-text">
                  <strong>{update.name}</strong>
                  <span className="updates-row-version">{update.version}</span>
                  {(failed || update.running) && (
                    <span className={`updates-row-note${failed ? " warn" : ""}`}>{failed ?? `Close ${update.name} first.`}</span>
                  )}
                </div>
                {installBusy(record) ? (
                  <span className="updates-row-busy">{installBusyText(record as InstallProgress)}</span>
                ) : (
                  <Button size="sm" disabled={update.running} onClick={() => void installStore.start(update.id)}>
                    Update
                  </Button>
                )}
              </div>
            );
          })}
          {count > 1 && (
            <Button className="updates-all" disabled={startable.length === 0 && (!hubUpdate || hubRunning)} onClick={updateAll}>
              Update all
            </Button>
          )}
        </div>
      )}
    </div>
  );
}
