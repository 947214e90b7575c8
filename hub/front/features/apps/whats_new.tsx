// The "What's new" card: once after the hub was updated, the notes of the
// releases since the version last shown, with a mascot chosen by the
// version text.
import { useEffect, useState } from "react";
import { isNewerVersion } from "./card";
import { appVersion, insideHub } from "@/lib/bridge";
import { Button } from "@/ui/button";
import { readText, storageKeys, writeText } from "@/ui/storage";
import { type Sivar, sivarPicture, sivars } from "@/ui/sivars";
import hubReleases from "./hub_releases.json";
import { PointList } from "./points";
import "./updates.css";

export interface HubRelease {
  version: string;
  date: string;
  notes: string[];
}

export const releases: readonly HubRelease[] = hubReleases.releases;
export const maxEntries = 3;

const mascotOrder = [sivars.dessil, sivars.zirra, sivars.wembo, sivars.tovin];

// The sum of the version's character codes, modulo 4.
export function whatsNewMascot(version: string): Sivar {
  let sum = 0;
  for (let i = 0; i < version.length; i++) sum += version.charCodeAt(i);
  return mascotOrder[sum % mascotOrder.length];
}

// The releases newer than `stored` and not newer than `current`, newest
// first, at most 3.
export function entriesSince(current: string, stored: string, list: readonly HubRelease[] = releases): HubRelease[] {
  return list
    .filter((r) => isNewerVersion(r.version, stored) && !isNewerVersion(r.version, current))
    .sort((a, b) => (isNewerVersion(a.version, b.version) ? -1 : isNewerVersion(b.version, a.version) ? 1 : 0))
    .slice(0, maxEntries);
}

// The first-run test, once per storage key and page life.
const firstRunAnswers = new Map<string, boolean>();
function firstRun(key: string): boolean {
  let answer = firstRunAnswers.get(key);
  if (answer === undefined) {
    answer = readText(storageKeys.onboarding) !== "done";
    firstRunAnswers.set(key, answer);
  }
  return answer;
}

// What to show for `version`: the entries, or none (and then the version
// is stored as shown).
export function whatsNewEntries(version: string | null, list: readonly HubRelease[] = releases): HubRelease[] {
  if (!version) return [];
  const key = storageKeys.whatsNewSeen;
  const stored = readText(key);
  if (stored === null && firstRun(key)) {
    writeText(key, version);
    return [];
  }
  const entries = entriesSince(version, stored ?? "0.0.0", list);
  if (entries.length === 0) writeText(key, version);
  return entries;
}

export function forgetFirstRunForTest(): void {
  firstRunAnswers.clear();
}

export function WhatsNewCard({ version: given }: { version?: string | null }) {
  const [version, setVersion] = useState<string | null>(given ?? null);
  const [entries, setEntries] = useState<HubRelease[]>([]);
  useEffect(() => {
    if (given !== undefined) return;
    if (!insideHub()) return;
    let live = true;
    appVersion()
      .then((answered) => live && setVersion(typeof answered === "string" ? answered : null))
      // without the version there is nothing new to show
      .catch(() => {});
    return () => {
      live = false;
    };
  }, [given]);
  useEffect(() => setEntries(whatsNewEntries(version)), [version]);

  if (!version || entries.length === 0) return null;
  const mascot = whatsNewMascot(version);
  const close = () => {
    writeText(storageKeys.whatsNewSeen, version);
    setEntries([]);
  };
  return (
    <div className="whats-new" role="dialog" aria-label={`What's new in Tessivar Hub ${version}`}>
      <button type="button" className="updates-close" aria-label="Close" title="Close" onClick={close}>
        ×
      </button>
      <div className="whats-new-hello">
        <img src={sivarPicture(mascot.id)} alt="" aria-hidden="true" className="whats-new-mascot" />
        <p className="whats-new-bubble">{`Hi, ${mascot.name} here. We just updated your Hub to ${version}!`}</p>
      </div>
      <h2 className="whats-new-title display">What's new</h2>
      <div className="whats-new-entries">
        {entries.map((entry) => (
          <section key={entry.version}>
            {entries.length > 1 && <h3>{`Version ${entry.version}`}</h3>}
            <PointList points={entry.notes} color={mascot.color} />
          </section>
        ))}
      </div>
      <div className="updates-buttons">
        <Button onClick={close}>Nice, thanks</Button>
      </div>
    </div>
  );
}
