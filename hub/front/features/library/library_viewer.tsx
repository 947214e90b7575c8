// The library's viewer: the item's media by kind, its badges, title,
// prompt and address, Send to (the targets, one handoff kept current by
// the engine's "handoff" events), its backup block, where it is used, and
// the delete question. Fresh state for each item.
import { Check, CloudOff, Cloud, ExternalLink, X } from "lucide-react";
import { motion } from "motion/react";
import { type ReactNode, useEffect, useId, useState } from "react";
import { openUrl } from "@/lib/bridge";
import type { EngineClient, Reply } from "@/lib/engine_client";
import { failureMessage } from "@/lib/errors";
import { Badge } from "@/ui/badge";
import { Button } from "@/ui/button";
import { Icon } from "@/ui/icon";
import { Modal } from "@/ui/modal";
import { SmallButton } from "@/ui/settings_layout";
import { StatusLabel } from "@/ui/status_label";
import { cardDate, cloudIssueText, handoffLabel, kindNames, playable, sourceName } from "./library_text";
import { type RunSync, useBackupAction } from "./library_backup";
import { type MediaUrl, Thumbnail, Waveform } from "./library_media";

export interface ViewerProps {
  item: Reply;
  client: EngineClient;
  media: MediaUrl;
  handoffs: Record<string, Reply>;
  trackHandoff: (handoff: Reply) => void;
  // runs a backup route and stores the status it answers
  runSync: RunSync;
  portal: string;
  onClose: () => void;
  onDeleted: () => void;
  // opens All apps
  onGetApp: () => void;
}

function ViewerMedia({ item, media }: { item: Reply; media: MediaUrl }) {
  if (playable(item))
    return <video className="library-viewer-video" src={media(item.fileUrl)} poster={media(item.previewUrl)} controls preload="metadata" />;
  if (item.kind === "voice" && media(item.fileUrl)) {
    const text = typeof item.meta?.text === "string" && item.meta.text !== "" ? item.meta.text : String(item.title ?? "");
    return (
      <div className="library-viewer-voice">
        <Waveform peaks={item.meta?.peaks} bars={72} />
        <audio src={media(item.fileUrl)} controls preload="metadata" />
        <p className="library-viewer-voice-text">{text}</p>
      </div>
    );
  }
  return (
    <div className="library-viewer-picture">
      <Thumbnail item={item} media={media} whole />
    </div>
  );
}

function SendTo({ item, client, handoffs, trackHandoff, onGetApp }: Pick<ViewerProps, "item" | "client" | "handoffs" | "trackHandoff" | "onGetApp">) {
  const [targets, setTargets] = useState<Reply[]>([]);
  const [sentId, setSentId] = useState<string | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [sending, setSending] = useState(false);
  useEffect(() => {
    let live = true;
    client.handoffs.targets(String(item.id)).then(
      (reply) => live && setTargets(Array.isArray(reply.targets) ? reply.targets : []),
      () => live && setTargets([]),
    );
    return () => {
      live = false;
    };
  }, [client, item.id]);
  const sent = sentId ? handoffs[sentId] : undefined;
  const busy = sending || sent?.status === "pending" || sent?.status === "accepted";
  const send = async (target: Reply) => {
    setSending(true);
    setError(null);
    try {
      const reply = await client.handoffs.create({ target: target.app, action: target.action, items: [String(item.id)] });
      trackHandoff(reply);
      setSentId(String(reply.id));
    } catch (failure) {
      setError(failureMessage(failure));
    } finally {
      setSending(false);
    }
  };
  const label = sent ? handoffLabel(sent) : null;
  return (
    <div className="library-viewer-section">
      <h3 className="library-viewer-label">Send to</h3>
      {(targets.length > 0 || sent || error) && (
        <div className="library-viewer-card">
          {targets.map((target) => (
            <div key={`${String(target.app)}-${String(target.action)}`} className="library-target">
              <div className="library-target-text">
                <div className="library-target-label">{String(target.label ?? "")}</div>
                {target.hint !== undefined && <div className="library-muted library-small">{String(target.hint)}</div>}
              </div>
              {target.installed === true ? (
                <Button size="sm" onClick={() => void send(target)} disabled={busy}>
                  Send
                </Button>
              ) : (
                <Button size="sm" variant="secondary" onClick={onGetApp}>
                  {`Get ${String(target.label ?? "")}`}
                </Button>
              )}
            </div>
          ))}
          {label && (
            <StatusLabel tone={label.tone} live={label.live}>
              {label.tick && <Icon icon={Check} size={13} />}
              {label.text}
            </StatusLabel>
          )}
          {error && <p className="library-error">{error}</p>}
        </div>
      )}
    </div>
  );
}

function Question({ text, yes, onYes, onKeep, busy }: { text: string; yes: string; onYes: () => void; onKeep: () => void; busy: boolean }) {
  return (
    <div className="library-question" role="group" aria-label={text}>
      <span>{text}</span>
      <Button size="sm" variant="danger" onClick={onYes} disabled={busy}>
        {yes}
      </Button>
      <Button size="sm" variant="secondary" onClick={onKeep} disabled={busy}>
        Keep
      </Button>
    </div>
  );
}

function ItemBackup({ item, client, runSync, portal }: Pick<ViewerProps, "item" | "client" | "runSync" | "portal">) {
  const { busy, error, asking, setAsking, run } = useBackupAction(runSync);
  const id = String(item.id);
  const issue = cloudIssueText(item);
  const backedUp = item.backedUp === true;
  const excluded = item.cloudExcluded === true;
  if (!backedUp && !excluded && !issue) return null;
  let row: ReactNode;
  if (backedUp)
    row = (
      <>
        <div className="library-backup-row">
          <Icon icon={Cloud} size={16} />
          <span className="library-backup-text">A copy is in your cloud backup</span>
          {!asking && (
            <SmallButton onClick={() => setAsking(true)} disabled={busy}>
              Remove from cloud
            </SmallButton>
          )}
        </div>
        {asking && (
          <Question
            text="Delete the cloud copy? The file stays on this computer."
            yes="Delete copy"
            busy={busy}
            onYes={() => void run(() => client.library.removeFromCloud(id))}
            onKeep={() => setAsking(false)}
          />
        )}
      </>
    );
  else if (excluded)
    row = (
      <div className="library-backup-row">
        <Icon icon={CloudOff} size={16} />
        <span className="library-backup-text">
          You removed this from the cloud
          <span className="library-muted library-small">It stays on this computer only.</span>
        </span>
        <SmallButton onClick={() => void run(() => client.library.backUpAgain(id))} disabled={busy}>
          Back up again
        </SmallButton>
      </div>
    );
  else {
    const waiting = item.cloudIssue === "waiting";
    const canRetry = waiting || item.cloudIssue === "failed";
    row = (
      <div className="library-backup-row">
        <span className={item.cloudIssue === "failed" ? "library-warn" : ""}>
          <Icon icon={waiting ? Cloud : CloudOff} size={16} />
        </span>
        <span className="library-backup-text">
          {waiting ? "Waiting to be backed up." : "Not backed up"}
          {!waiting && <span className="library-muted library-small">{issue}</span>}
        </span>
        {canRetry && (
          <SmallButton onClick={() => void run(() => client.library.backupNow(id))} disabled={busy}>
            Back up now
          </SmallButton>
        )}
        {item.cloudIssue === "plan" && <SmallButton onClick={() => void openUrl(`${portal}/plans`)}>See plans</SmallButton>}
      </div>
    );
  }
  return (
    <div className="library-viewer-section">
      <div className="library-viewer-card">{row}</div>
      {error && <p className="library-error">{error}</p>}
    </div>
  );
}

export function LibraryViewer(props: ViewerProps): ReactNode {
  const { item, client, media, onClose, onDeleted } = props;
  const titleId = useId();
  const [asking, setAsking] = useState(false);
  const [deleting, setDeleting] = useState(false);
  const [deleteError, setDeleteError] = useState<string | null>(null);
  const meta: Reply = item.meta && typeof item.meta === "object" ? item.meta : {};
  const isFile = item.kind === "file";
  const title = String(item.title ?? "");
  const width = typeof meta.width === "number" ? meta.width : null;
  const height = typeof meta.height === "number" ? meta.height : null;
  const dateLine = `${cardDate(Number(item.createdAt ?? 0))}${width !== null && height !== null ? ` · ${width} × ${height}` : ""}${
    typeof meta.model === "string" ? ` · ${meta.model}` : ""
  }`;
  const links = Array.isArray(item.links) ? (item.links as Reply[]) : [];
  // A pressed button that turns disabled (Send while its handoff waits)
  // drops the focus to the page; Escape still closes the viewer.
  useEffect(() => {
    const onKey = (event: KeyboardEvent) => {
      if (event.key !== "Escape" || event.defaultPrevented) return;
      if (document.activeElement === null || document.activeElement === document.body) onClose();
    };
    window.addEventListener("keydown", onKey);
    return () => window.removeEventListener("keydown", onKey);
  }, [onClose]);
  const remove = async () => {
    setDeleting(true);
    setDeleteError(null);
    try {
      await client.library.remove(String(item.id));
      onDeleted();
    } catch (failure) {
      setDeleteError(failureMessage(failure));
      setAsking(false);
    } finally {
      setDeleting(false);
    }
  };
  return (
    <Modal labelledBy={titleId} width={1040} backdrop="blur" onDismiss={onClose} className="library-viewer-backdrop">
      <motion.div className="library-viewer" initial={{ opacity: 0, y: 16 }} animate={{ opacity: 1, y: 0 }} transition={{ duration: 0.2 }}>
        <div className="library-viewer-media">
          <ViewerMedia item={item} media={media} />
        </div>
        <div className="library-viewer-side">
          <div className="library-viewer-badges">
            <Badge>{kindNames[String(item.kind)] ?? String(item.kind ?? "")}</Badge>
            <Badge>{sourceName(item.sourceApp)}</Badge>
            {item.backedUp === true && <Badge tone="mint">Backed up</Badge>}
            <button type="button" className="library-icon-button" aria-label="Close" title="Close" onClick={onClose}>
              <Icon icon={X} size={16} />
            </button>
          </div>
          <h2 id={titleId} className="library-viewer-title">
            {title}
          </h2>
          <div className="library-muted library-small">{dateLine}</div>
          {typeof meta.prompt === "string" && meta.prompt !== title && <div className="library-viewer-card library-prompt">{meta.prompt}</div>}
          {typeof meta.url === "string" && (
            <button type="button" className="library-link" onClick={() => void openUrl(meta.url as string)}>
              <span>{meta.url}</span>
              <Icon icon={ExternalLink} size={13} />
            </button>
          )}
          <SendTo {...props} />
          <ItemBackup {...props} />
          {links.length > 0 && (
            <div className="library-viewer-section">
              <h3 className="library-viewer-label">Used in</h3>
              <div className="library-viewer-card">
                {links.map((link, i) => (
                  <div key={i} className="library-used">
                    <div>{String(link.label ?? "")}</div>
                    <div className="library-mono library-small">{String(link.target ?? "")}</div>
                  </div>
                ))}
              </div>
            </div>
          )}
          <div className="library-viewer-delete">
            {asking ? (
              <Question
                text={isFile ? "Remove it from the library? The file stays." : "Delete it from this computer?"}
                yes={isFile ? "Remove" : "Delete"}
                busy={deleting}
                onYes={() => void remove()}
                onKeep={() => setAsking(false)}
              />
            ) : (
              <Button size="sm" variant="secondary" onClick={() => setAsking(true)}>
                {isFile ? "Remove from library" : "Delete"}
              </Button>
            )}
            {deleteError && <p className="library-error">{deleteError}</p>}
          </div>
        </div>
      </motion.div>
    </Modal>
  );
}
