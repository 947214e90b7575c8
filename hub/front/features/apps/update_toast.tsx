// The update toast at the lower right: the unseen updates, with the one
// update it can run itself (the hub's, or a single app's) followed to its
// end.
import { useEffect, useRef, useState } from "react";
import { installBusy } from "./card";
import { installStore } from "./install_store";
import type { InstallProgress } from "@/lib/hub_records";
import { Button } from "@/ui/button";
import { ProgressBar } from "@/ui/progress_bar";
import { hubKey, updateKey } from "./seen";
import { PointList } from "./points";
import { runSelfUpdate } from "./self_update";
import { type AppUpdate, useInstalls, useUpdates } from "./updates";
import "./updates.css";

export const doneMs = 4_000;
export const toastPoints = 4;

export type ToastState =
  | { kind: "idle" }
  | { kind: "working"; label: string; percent: number | null }
  | { kind: "done"; label: string }
  | { kind: "error"; message: string };

// The toast's state for one install report of the app it follows.
export function followInstall(update: AppUpdate, record: InstallProgress): ToastState {
  switch (record.stage) {
    case "downloading": {
      const total = record.total;
      const percent =
        typeof total === "number" && total > 0 ? Math.min(100, Math.round(((record.received ?? 0) / total) * 100)) : null;
      return { kind: "working", label: `Downloading ${update.name}`, percent };
    }
    case "verifying":
      return { kind: "working", label: "Checking the signature", percent: null };
    case "installing":
      return { kind: "working", label: `Installing ${update.name}`, percent: null };
    case "done":
      return { kind: "done", label: `${update.name} ${record.version || update.version} is installed.` };
    default:
      return { kind: "error", message: record.message ?? "" };
  }
}

export function UpdateToast({ onShowApps }: { onShowApps?: () => void }) {
  const { appUpdates, hubUpdate, hubNotes, unseen, dismiss, refreshStates } = useUpdates();
  const installs = useInstalls();
  const [state, setState] = useState<ToastState>({ kind: "idle" });
  const hub = hubUpdate && unseen.includes(hubKey(hubUpdate)) ? hubUpdate : null;
  const apps = appUpdates.filter((u) => unseen.includes(updateKey(u.id, u.version)));
  const count = apps.length + (hub ? 1 : 0);
  const single = count === 1 && !hub ? apps[0] : null;
  const hubAlone = count === 1 && hub !== null;

  // The single app's install reports, from the first one after it was shown.
  const record = single ? installs[single.id] : undefined;
  const followed = useRef<{ id: string | null; record: InstallProgress | undefined }>({ id: null, record: undefined });
  useEffect(() => {
    const held = followed.current;
    followed.current = { id: single?.id ?? null, record };
    if (!single || !record || (held.id === single.id && held.record === record)) return;
    if (held.id !== single.id && !installBusy(record)) return;
    const next = followInstall(single, record);
    setState(next);
    if (next.kind === "done") void refreshStates();
  }, [single, record, refreshStates]);

  const dismissRef = useRef(dismiss);
  dismissRef.current = dismiss;
  useEffect(() => {
    if (state.kind !== "done") return;
    const timer = setTimeout(() => {
      setState({ kind: "idle" });
      dismissRef.current();
    }, doneMs);
    return () => clearTimeout(timer);
  }, [state]);

  if (count === 0 && state.kind !== "done") return null;

  const later = () => {
    setState({ kind: "idle" });
    dismiss();
  };
  const updateHub = () =>
    runSelfUpdate((step) => {
      if (step.kind === "none") return setState({ kind: "idle" });
      if (step.kind === "error") return setState(step);
      const label = step.percent === null ? "Downloading the Hub update" : `Downloading the Hub update, ${step.percent}%`;
      setState({ kind: "working", label, percent: step.percent });
    });
  const updateApp = (update: AppUpdate) => {
    setState({ kind: "working", label: `Downloading ${update.name}`, percent: null });
    followed.current = { id: update.id, record: installs[update.id] };
    void installStore.start(update.id);
  };

  const title =
    state.kind === "done"
      ? "Updated"
      : hubAlone
        ? `Tessivar Hub ${hub} is ready`
        : single
          ? `${single.name} ${single.version} is ready`
          : `${count} updates are ready`;
  let text: string;
  if (state.kind === "working" || state.kind === "done") text = state.label;
  else if (state.kind === "error") text = state.message;
  else if (hubAlone) text = "The Hub restarts after the update. Your apps keep running.";
  else if (single?.running) text = `Close ${single.name} first, then update it here.`;
  else if (single) text = "It takes a few seconds. Your work stays where it is.";
  else text = [...(hub ? ["Tessivar Hub"] : []), ...apps.map((u) => u.name)].join(", ");

  const points = state.kind !== "idle" ? [] : hubAlone ? hubNotes : single ? single.notes : [];
  const working = state.kind === "working";

  return (
    <div className="update-toast" role="status">
      {!working && state.kind !== "done" && (
        <button type="button" className="updates-close" aria-label="Dismiss" title="Dismiss" onClick={later}>
          ×
        </button>
      )}
      <strong className="update-toast-title">{title}</strong>
      <p className={`update-toast-text${state.kind === "error" ? " warn" : ""}`}>{text}</p>
      {points.length > 0 && (
        <div className="update-toast-new">
          <span>What's new</span>
          <PointList points={points.slice(0, toastPoints)} color="#3ee6a8" />
        </div>
      )}
      {working && <ProgressBar value={state.percent === null ? undefined : state.percent / 100} color="#3ee6a8" />}
      {!working && state.kind !== "done" && (
        <div className="updates-buttons">
          <Button variant="secondary" size="sm" onClick={later}>
            Later
          </Button>
          {hubAlone ? (
            <Button size="sm" onClick={() => void updateHub()}>
              Update and restart
            </Button>
          ) : single && !single.running ? (
            <Button size="sm" onClick={() => updateApp(single)}>
              Update
            </Button>
          ) : (
            <Button size="sm" onClick={() => onShowApps?.()}>
              Show
            </Button>
          )}
        </div>
      )}
    </div>
  );
}
