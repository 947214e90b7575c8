// UpdatesProvider: the newest release of each family app and of the hub,
// the apps as the hub sees them, and which updates the user has not yet
// dismissed. Mounted once inside EngineProvider; useUpdates reads it.
import { createContext, type ReactNode, useCallback, useContext, useEffect, useMemo, useRef, useState, useSyncExternalStore } from "react";
import { cardState, notePoints } from "./card";
import { familyApps } from "./family";
import { installStore, type InstallMap } from "./install_store";
import { type Clock, systemClock } from "@/ui/clock";
import { useEngine } from "@/lib/engine_state";
import { isRecord } from "@/lib/errors";
import { notify } from "@/lib/notifications";
import { appLatest, appsState, checkForUpdate, insideHub, onWindowVisibility, releaseChannel } from "@/lib/bridge";
import type { AppRow, ReleaseInfo } from "@/lib/hub_records";
import { hubKey, readSeenKeys, storeSeenKeys, updateKey } from "./seen";

export const checkEveryMs = 14_400_000;
export const staleAfterMs = 1_800_000;

export interface AppUpdate {
  id: string;
  name: string;
  version: string;
  running: boolean;
  notes: string[];
}

export interface UpdatesValue {
  channel: string;
  latest: Readonly<Record<string, ReleaseInfo | null>>;
  states: Readonly<Record<string, AppRow>>;
  appUpdates: AppUpdate[];
  hubUpdate: string | null;
  hubNotes: string[];
  unseen: string[];
  dismiss: () => void;
  checkNow: () => Promise<void>;
  refreshStates: () => Promise<void>;
}

export const UpdatesContext = createContext<UpdatesValue | null>(null);

export function useUpdates(): UpdatesValue {
  const value = useContext(UpdatesContext);
  if (!value) throw new Error("useUpdates outside UpdatesProvider");
  return value;
}

// The install store's map, re-rendering on each change.
export function useInstalls(): InstallMap {
  return useSyncExternalStore(installStore.subscribe, installStore.snapshot, installStore.snapshot);
}

// Every app whose card offers an update, in table order.
export function appUpdatesOf(
  states: Readonly<Record<string, AppRow>>,
  latest: Readonly<Record<string, ReleaseInfo | null>>,
): AppUpdate[] {
  const out: AppUpdate[] = [];
  for (const app of familyApps) {
    const row = states[app.id];
    const update = cardState(row, latest[app.id], null).update;
    if (update)
      out.push({ id: app.id, name: app.name, version: update.version, running: row?.running === true, notes: notePoints(update.notes) });
  }
  return out;
}

export function updateKeysOf(appUpdates: readonly AppUpdate[], hubUpdate: string | null): string[] {
  const keys = hubUpdate ? [hubKey(hubUpdate)] : [];
  return keys.concat(appUpdates.map((update) => updateKey(update.id, update.version)));
}

// The desktop notice of keys not announced before, or null.
export function updateNotice(keys: readonly string[], appUpdates: readonly AppUpdate[]) {
  if (keys.length === 0) return null;
  const names: string[] = [];
  if (keys.some((key) => key.startsWith("hub@"))) names.push("Tessivar Hub");
  for (const update of appUpdates) if (keys.includes(updateKey(update.id, update.version))) names.push(update.name);
  if (names.length === 0) return null;
  return {
    title: names.length === 1 ? `${names[0]} has an update` : `${names.length} Tessivar apps have updates`,
    body: "Open the Hub to install.",
    key: `updates:${keys.join(",")}`,
  };
}

function rowsById(rows: unknown): Record<string, AppRow> {
  const out: Record<string, AppRow> = {};
  if (Array.isArray(rows)) for (const row of rows) if (isRecord(row) && typeof row.id === "string") out[row.id] = row as unknown as AppRow;
  return out;
}

export function UpdatesProvider({ children, clock = systemClock }: { children?: ReactNode; clock?: Clock }) {
  const { account } = useEngine();
  const signedIn = account?.signedIn === true && account?.session === "active";
  const [channel, setChannel] = useState("stable");
  const [latest, setLatest] = useState<Record<string, ReleaseInfo | null>>({});
  const [states, setStates] = useState<Record<string, AppRow>>({});
  const [hub, setHub] = useState<{ version: string | null; notes: string[] }>({ version: null, notes: [] });
  const [seen, setSeen] = useState<string[]>(() => readSeenKeys());
  const lastCheck = useRef<number | null>(null);
  const announced = useRef(new Set<string>());
  // What a check reads, current for the timers' calls.
  const inputs = useRef({ signedIn, channel });
  inputs.current = { signedIn, channel };

  const refreshStates = useCallback(async () => {
    let rows: unknown = [];
    try {
      rows = await appsState();
    } catch {
      rows = [];
    }
    setStates(rowsById(rows));
  }, []);

  const checkNow = useCallback(async () => {
    if (!insideHub()) return;
    lastCheck.current = clock.now();
    const { signedIn: withAccount, channel: current } = inputs.current;
    const steps: Array<Promise<unknown>> = [];
    if (withAccount || current === "dev") {
      for (const app of familyApps) {
        steps.push(
          appLatest(app.id)
            .catch(() => null)
            .then((release) => setLatest((held) => ({ ...held, [app.id]: release ?? null }))),
        );
      }
    }
    if (current !== "dev") {
      steps.push(
        checkForUpdate()
          .then((update) => setHub(update ? { version: update.version, notes: notePoints(update.body) } : { version: null, notes: [] }))
          // the last hub update state stays; the version row shows the failure when asked
          .catch(() => {}),
      );
    }
    steps.push(refreshStates());
    await Promise.all(steps);
  }, [clock, refreshStates]);

  useEffect(() => {
    let live = true;
    releaseChannel()
      .then((answered) => live && typeof answered === "string" && setChannel(answered))
      // "stable" stays
      .catch(() => {});
    return () => {
      live = false;
    };
  }, []);

  // On mount, and whenever the sign-in or the channel changes.
  useEffect(() => {
    void checkNow();
  }, [checkNow, signedIn, channel]);

  useEffect(() => clock.every(checkEveryMs, () => void checkNow()), [clock, checkNow]);

  useEffect(
    () =>
      onWindowVisibility((visible) => {
        if (visible && lastCheck.current !== null && clock.now() - lastCheck.current > staleAfterMs) void checkNow();
      }),
    [clock, checkNow],
  );

  const appUpdates = useMemo(() => appUpdatesOf(states, latest), [states, latest]);
  const keys = useMemo(() => updateKeysOf(appUpdates, hub.version), [appUpdates, hub.version]);
  const unseenText = keys.filter((key) => !seen.includes(key)).join("\n");
  const unseen = useMemo(() => (unseenText === "" ? [] : unseenText.split("\n")), [unseenText]);

  const dismiss = useCallback(() => setSeen(storeSeenKeys(keys)), [keys]);

  useEffect(() => {
    const fresh = unseen.filter((key) => !announced.current.has(key));
    if (fresh.length === 0) return;
    for (const key of fresh) announced.current.add(key);
    const notice = updateNotice(fresh, appUpdates);
    if (notice) void notify("updates", notice.title, notice.body, notice.key);
  }, [unseen, appUpdates]);

  const value = useMemo<UpdatesValue>(
    () => ({
      channel,
      latest,
      states,
      appUpdates,
      hubUpdate: hub.version,
      hubNotes: hub.notes,
      unseen,
      dismiss,
      checkNow,
      refreshStates,
    }),
    [channel, latest, states, appUpdates, hub, unseen, dismiss, checkNow, refreshStates],
  );
  return <UpdatesContext.Provider value={value}>{children}</UpdatesContext.Provider>;
}
