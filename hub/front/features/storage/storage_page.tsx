// The Storage settings tab: what the Tessivar folder holds and where, the
// move to another drive or folder with its confirmation and live progress,
// and the way back to the default folder. The old packs' card, given by the
// window, stands between the two sections.
import { Folder, HardDrive } from "lucide-react";
import { type ReactNode, useCallback, useEffect, useState } from "react";
import { insideHub, pickFolder } from "@/lib/bridge";
import type { Reply } from "@/lib/engine_http";
import { ConnectionLine } from "@/lib/connection_line";
import { useEngine } from "@/lib/engine_state";
import { failureMessage } from "@/lib/errors";
import { Badge } from "@/ui/badge";
import { formatSize } from "@/ui/format";
import { PageHeader } from "@/ui/page_header";
import { ProgressBar } from "@/ui/progress_bar";
import { Group, Note, Section, SettingsPage, SettingsRow, SmallButton } from "@/ui/settings_layout";
import { useLive } from "@/ui/use_live";
import {
  confirmationHint,
  currentDrive,
  driveOfListed,
  driveTarget,
  errorText,
  fixedDrives,
  isChosenDrive,
  isMoving,
  itemsHint,
  movedFolder,
  movingText,
  needsConfirmation,
  pickedFolder,
  rootOf,
  type Target,
  targetText,
  usedBytes,
} from "./storage_logic";
import "./storage.css";

export function StoragePage({ oldPacks }: { oldPacks?: ReactNode }) {
  const { client, phase, storageMove } = useEngine();
  const [report, setReport] = useState<Reply | null>(null);
  const [target, setTarget] = useState<Target>(null);
  const [starting, setStarting] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const live = useLive();

  const read = useCallback(() => {
    if (!client || phase !== "ready") return;
    // A failed read says so under the header: without a report nothing else is drawn.
    client.storage().then(
      (reply) => live.current && setReport(reply),
      (failure: unknown) => live.current && setError(failureMessage(failure)),
    );
  }, [client, phase, live]);
  useEffect(read, [read]);
  const stage = storageMove?.stage;
  useEffect(() => {
    if (stage !== "done" && stage !== "error") return;
    if (stage === "done") setTarget(null);
    read();
  }, [stage, storageMove, read]);

  if (!report || phase !== "ready")
    return (
      <SettingsPage>
        <PageHeader title="Storage" />
        <ConnectionLine>{error && <p className="settings-pages-error">{error}</p>}</ConnectionLine>
      </SettingsPage>
    );

  const moving = isMoving(report, storageMove);
  const root = rootOf(report);
  const used = formatSize(usedBytes(report));
  const shownError = errorText(error, storageMove);
  const drives = fixedDrives(report);
  const drive = currentDrive(report);
  // The sizes are read again as the confirmation opens: the folders may
  // have grown since the page did.
  const choose = (next: Target) => {
    setError(null);
    setTarget(next);
    if (next) read();
  };
  const chooseFolder = async () => {
    const picked = await pickFolder().catch(() => null);
    if (typeof picked === "string" && picked !== "") choose({ folder: pickedFolder(report, picked) });
  };
  const move = async () => {
    if (!client || !target) return;
    setStarting(true);
    setError(null);
    try {
      await client.moveStorage(target.folder);
    } catch (failure) {
      if (live.current) setError(failureMessage(failure));
    } finally {
      if (live.current) setStarting(false);
    }
  };
  const total = Number(storageMove?.total ?? 0);
  const fraction = storageMove?.stage === "moving" && total > 0 ? Number(storageMove.copied ?? 0) / total : undefined;

  return (
    <SettingsPage>
      <PageHeader title="Storage" />
      <Section label="Tessivar folder">
        <Note>Apps, models and the Tinduro pack live in one Tessivar folder. Move it to a drive with more room; your settings stay in your user folder.</Note>
        <div style={{ height: 8 }} />
        <Group>
          <SettingsRow
            label={
              <span className="storage-path" title={root ?? String(report.defaultDataDir ?? "")}>
                {root ?? `${String(report.defaultDataDir ?? "")} (default)`}
              </span>
            }
            hint={itemsHint(report)}
          >
            <span className="storage-value">{`${used} used`}</span>
          </SettingsRow>
          <SettingsRow label={drive ? `Free on ${drive}` : "Free on the drive"}>
            <span className="storage-value">{typeof report.free === "number" ? formatSize(report.free) : "unknown"}</span>
          </SettingsRow>
          {moving && (
            <div className="storage-moving">
              <div className="settings-row-title">{movingText(storageMove)}</div>
              <ProgressBar value={fraction} color="#3ee6a8" />
              <Note>Local models and Pallex wait until the move is done. Your endpoint models keep working.</Note>
              {shownError && <Note color="var(--dessil-text)">{shownError}</Note>}
            </div>
          )}
          {!moving && storageMove?.stage === "done" && (
            <div className="storage-moved">
              <Badge tone="mint">Moved</Badge>
              {` Tessivar now keeps its files in ${movedFolder(storageMove, report)}.`}
            </div>
          )}
        </Group>
      </Section>
      {!moving && oldPacks}
      {!moving && (
        <Section label="Move to">
          <Group>
            {drives.map((d) => (
              <SettingsRow key={d.name} icon={HardDrive} label={driveOfListed(d)} hint={`${formatSize(d.free)} free`}>
                <SmallButton tone={isChosenDrive(report, target, d) ? "primary" : "plain"} onClick={() => choose(driveTarget(report, d))}>
                  Move here
                </SmallButton>
              </SettingsRow>
            ))}
            <SettingsRow icon={Folder} label="Another folder">
              <SmallButton disabled={!insideHub()} onClick={() => void chooseFolder()}>
                Choose a folder
              </SmallButton>
            </SettingsRow>
            {needsConfirmation(report, target) && (
              <SettingsRow label={`Move ${used} to ${targetText(report, target)}?`} hint={confirmationHint(report, target)}>
                <SmallButton tone="primary" disabled={starting} onClick={() => void move()}>
                  {starting ? "Starting" : "Move"}
                </SmallButton>
                <SmallButton onClick={() => choose(null)}>Cancel</SmallButton>
              </SettingsRow>
            )}
            {root !== null && target === null && (
              <SettingsRow label="Move back to the default folder" hint={String(report.defaultDataDir ?? "")}>
                <SmallButton onClick={() => choose({ folder: null })}>Move back</SmallButton>
              </SettingsRow>
            )}
          </Group>
          {shownError && <Note color="var(--dessil-text)">{shownError}</Note>}
        </Section>
      )}
    </SettingsPage>
  );
}
