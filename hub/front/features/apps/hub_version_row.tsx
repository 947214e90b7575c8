// The Hub version row of the general settings and the All apps screen: the
// hub's version, a check of the updater, and the update when there is one.
import { useCallback, useEffect, useState } from "react";
import { notePoints } from "./card";
import { appVersion, checkForUpdate, insideHub } from "@/lib/bridge";
import { Button } from "@/ui/button";
import { runSelfUpdate } from "./self_update";
import { failureMessage } from "@/lib/errors";
import "./updates.css";

export type VersionRowState =
  | { kind: "idle" }
  | { kind: "checking" }
  | { kind: "available"; version: string; notes: string[] }
  | { kind: "latest" }
  | { kind: "installing"; percent: number | null }
  | { kind: "error"; message: string };

// Only a missing document counts as "you have the latest": an outage of the
// release host is shown as what it is.
export function meansLatest(message: string): boolean {
  return /404|not found/i.test(message);
}

export function versionRowHint(state: VersionRowState): string | null {
  switch (state.kind) {
    case "available":
      return `Version ${state.version} is ready. The Hub restarts after the update; your apps keep running.`;
    case "installing":
      return state.percent === null ? "Downloading the update" : `Downloading the update, ${state.percent}%`;
    case "error":
      return state.message;
    case "latest":
      return "You have the latest Hub.";
    default:
      return null;
  }
}

export function HubVersionRow() {
  const inside = insideHub();
  const [version, setVersion] = useState<string | null>(null);
  const [state, setState] = useState<VersionRowState>({ kind: "idle" });

  const check = useCallback(async () => {
    setState({ kind: "checking" });
    try {
      const update = await checkForUpdate();
      setState(update ? { kind: "available", version: update.version, notes: notePoints(update.body) } : { kind: "latest" });
    } catch (failure) {
      const message = failureMessage(failure);
      setState(meansLatest(message) ? { kind: "latest" } : { kind: "error", message });
    }
  }, []);

  useEffect(() => {
    if (!inside) return;
    let live = true;
    appVersion()
      .then((answered) => live && typeof answered === "string" && setVersion(answered))
      // without it the row reads "Tessivar Hub"
      .catch(() => {});
    void check();
    return () => {
      live = false;
    };
  }, [inside, check]);

  const install = () =>
    runSelfUpdate((step) =>
      setState(
        step.kind === "running"
          ? { kind: "installing", percent: step.percent }
          : step.kind === "none"
            ? { kind: "latest" }
            : step,
      ),
    );

  const hint = versionRowHint(state);
  const busy = state.kind === "checking" || state.kind === "installing";
  return (
    <div className="hub-version-row">
      <div className="hub-version-text">
        <strong>{version ? `Tessivar Hub ${version}` : "Tessivar Hub"}</strong>
        {hint && <span className={state.kind === "error" ? "hub-version-error" : undefined}>{hint}</span>}
      </div>
      {state.kind === "available" ? (
        <Button title={state.notes.map((note) => `• ${note}`).join("\n")} onClick={() => void install()}>
          Update and restart
        </Button>
      ) : (
        <Button variant="secondary" disabled={!inside || busy} onClick={() => void check()}>
          {state.kind === "checking" ? "Checking" : "Check for updates"}
        </Button>
      )}
    </div>
  );
}
