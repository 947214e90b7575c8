// The hook of every screen that shows app cards: the app rows read on
// mount, every 15 s while mounted and after each finished install, with the
// newest releases and the install store.
import { useEffect } from "react";
import { type Clock, systemClock } from "@/ui/clock";
import { onInstallProgress } from "@/lib/bridge";
import { useInstalls, useUpdates } from "./updates";
import { installStore } from "./install_store";

export const appsRefreshMs = 15_000;

export function useAppsState(clock: Clock = systemClock) {
  const { states, latest, refreshStates } = useUpdates();
  const installs = useInstalls();
  useEffect(() => {
    void refreshStates();
    const stopTimer = clock.every(appsRefreshMs, () => void refreshStates());
    const stopEvents = onInstallProgress((progress) => {
      if (progress?.stage === "done") void refreshStates();
    });
    return () => {
      stopTimer();
      stopEvents();
    };
  }, [clock, refreshStates]);
  return { rows: states, latest, installs, startInstall: installStore.start, refresh: refreshStates };
}
