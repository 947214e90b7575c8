// The library's cloud backup section: the switch, the status line with its
// space bar and "Back up now", the free plan's note, and deleting every
// cloud copy. Every route answers the new status, which the connection keeps.
import { Trash2 } from "lucide-react";
import { type ReactNode, useState } from "react";
import { openUrl } from "@/lib/bridge";
import type { EngineClient, Reply } from "@/lib/engine_client";
import { failureMessage } from "@/lib/errors";
import { Button } from "@/ui/button";
import { formatCount, formatSize } from "@/ui/format";
import { Icon } from "@/ui/icon";
import { ProgressBar } from "@/ui/progress_bar";
import { Group, Note, Section, SettingsRow, SmallButton } from "@/ui/settings_layout";
import { Switch } from "@/ui/switch";
import { backupLabel, isStopped } from "./library_text";

export interface BackupSectionProps {
  sync: Reply;
  client: EngineClient;
  // runs a backup route and stores the status it answers
  runSync: RunSync;
  portal: string;
}

export type RunSync = (call: () => Promise<Reply>) => Promise<void>;

// One backup control's request: busy while it runs (a second is ignored),
// its question closed when it ends, a failure's message kept.
export function useBackupAction(runSync: RunSync) {
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const [asking, setAsking] = useState(false);
  const run = async (call: () => Promise<Reply>) => {
    if (busy) return;
    setBusy(true);
    setError(null);
    try {
      await runSync(call);
    } catch (failure) {
      setError(failureMessage(failure));
    } finally {
      setBusy(false);
      setAsking(false);
    }
  };
  return { busy, error, asking, setAsking, run };
}

export function BackupSection({ sync, client, runSync, portal }: BackupSectionProps): ReactNode {
  const { busy, error, asking, setAsking, run } = useBackupAction(runSync);
  const on = sync.enabled === true;
  const backedUp = Number(sync.backedUp ?? 0);
  const label = backupLabel(sync);
  const limit = Number(sync.limitBytes ?? 0);
  const used = Number(sync.usedBytes ?? 0);
  const share = limit > 0 ? Math.min(1, used / limit) : 0;
  return (
    <Section
      label="Cloud backup"
      aside={
        backedUp > 0 && !asking ? (
          <SmallButton tone="danger" onClick={() => setAsking(true)}>
            <Icon icon={Trash2} size={14} />
            Delete cloud copies
          </SmallButton>
        ) : undefined
      }
    >
      <Group>
        <SettingsRow
          label="Keep a private copy of your library in your Tessivar account"
          hint={on ? "Files stay on this computer too." : "Files stay on this computer too. Off until you turn it on."}
        >
          <Switch on={on} label="Cloud backup" disabled={busy} onChange={(next) => void run(() => client.library.setSync(next))} />
        </SettingsRow>
        {on && (
          <SettingsRow
            label={<span className={label.warning ? "library-warn" : ""}>{label.text}</span>}
            hint={
              limit > 0 ? (
                <span className="library-space">
                  <ProgressBar value={share} color={share > 0.9 ? "#ffb547" : undefined} />
                  <span>{`${formatSize(used)} of ${formatSize(limit)}`}</span>
                </span>
              ) : undefined
            }
          >
            {!isStopped(sync) && (
              <SmallButton onClick={() => void run(() => client.library.backupNow())} disabled={busy || sync.state === "syncing"}>
                Back up now
              </SmallButton>
            )}
          </SettingsRow>
        )}
        {on && sync.plan === "free" && (
          <SettingsRow label="Free backs up images, up to 2 GB. Paid plans add videos, brands, designs, 3D models and files, from 20 GB.">
            <SmallButton onClick={() => void openUrl(`${portal}/plans`)}>See plans</SmallButton>
          </SettingsRow>
        )}
        {asking && (
          <div className="library-question">
            <span>{`Delete all ${formatCount(backedUp)} cloud copies? Files stay on this computer. Backup turns off.`}</span>
            <Button size="sm" variant="danger" onClick={() => void run(() => client.library.clearCloud())} disabled={busy}>
              {busy ? "Deleting" : "Delete cloud copies"}
            </Button>
            <Button size="sm" variant="secondary" onClick={() => setAsking(false)} disabled={busy}>
              Keep
            </Button>
          </div>
        )}
        {error && <Note color="var(--dessil-text)">{error}</Note>}
      </Group>
    </Section>
  );
}
