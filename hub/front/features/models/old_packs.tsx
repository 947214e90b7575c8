// The old offline image and video packs that Pallex no longer uses: the
// shared list and removal, the storage page's card and the main window's
// one-time notice.
import { X } from "lucide-react";
import { AnimatePresence, motion } from "motion/react";
import { useCallback, useEffect, useState } from "react";
import type { Reply } from "@/lib/engine_http";
import { useEngine } from "@/lib/engine_state";
import { failureMessage } from "@/lib/errors";
import { Button } from "@/ui/button";
import { formatSize } from "@/ui/format";
import { Icon } from "@/ui/icon";
import { Group, Note, Section, SettingsRow, SmallButton } from "@/ui/settings_layout";
import { readText, storageKeys, writeText } from "@/ui/storage";
import { useLive } from "@/ui/use_live";
import { oldPacksFailure } from "./models_logic";
import "./models.css";

export interface OldPacks {
  // null while unknown (not read yet, or the read failed)
  list: Reply | null;
  busy: boolean;
  error: string | null;
  remove(): Promise<boolean>;
}

export function useOldPacks(): OldPacks {
  const { client, phase, packsVersion } = useEngine();
  const [list, setList] = useState<Reply | null>(null);
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const live = useLive();

  const load = useCallback(async () => {
    if (!client || phase !== "ready") return;
    try {
      const reply = await client.packs.legacy();
      if (live.current) setList(reply);
    } catch {
      if (live.current) setList(null);
    }
  }, [client, phase, live]);

  useEffect(() => {
    void load();
  }, [load, packsVersion]);

  const remove = async (): Promise<boolean> => {
    if (!client) return false;
    setBusy(true);
    setError(null);
    try {
      const answer = await client.packs.removeLegacy();
      await load();
      const failed = oldPacksFailure(answer.failed);
      if (live.current) setError(failed);
      return failed === null;
    } catch (failure) {
      if (live.current) setError(failureMessage(failure));
      return false;
    } finally {
      if (live.current) setBusy(false);
    }
  };
  return { list, busy, error, remove };
}

const packBytes = (list: Reply | null) => (typeof list?.bytes === "number" ? list.bytes : 0);

export function OldPacksCard() {
  const packs = useOldPacks();
  const [choosing, setChoosing] = useState(false);
  const bytes = packBytes(packs.list);
  if (!packs.list || bytes <= 0) return null;
  const names = (Array.isArray(packs.list.packs) ? packs.list.packs : []).map((p: Reply) => String(p.name ?? p.id)).join(", ");
  return (
    <Section label="Old offline packs">
      <Group>
        <SettingsRow label={`${formatSize(bytes)} of old image and video packs`} hint={names}>
          {choosing ? (
            <>
              <SmallButton disabled={packs.busy} onClick={() => setChoosing(false)}>
                Keep
              </SmallButton>
              <SmallButton
                tone="danger"
                disabled={packs.busy}
                onClick={() => {
                  void packs.remove().finally(() => setChoosing(false));
                }}
              >
                {packs.busy ? "Removing…" : "Remove them"}
              </SmallButton>
            </>
          ) : (
            <SmallButton onClick={() => setChoosing(true)}>Remove</SmallButton>
          )}
        </SettingsRow>
      </Group>
      <Note>Pallex makes images and videos with cloud models now, so these files are no longer used. The Tinduro pack is not touched.</Note>
      {packs.error && <Note color="var(--dessil-text)">{packs.error}</Note>}
    </Section>
  );
}

export function OldPacksNotice() {
  const packs = useOldPacks();
  const [seen, setSeen] = useState(() => readText(storageKeys.legacyPacksSeen) === "1");
  const bytes = packBytes(packs.list);
  const hide = () => {
    writeText(storageKeys.legacyPacksSeen, "1");
    setSeen(true);
  };
  const shown = !seen && bytes > 0;
  return (
    <AnimatePresence>
      {shown && (
        <motion.div
          key="old-packs"
          className="models-notice"
          role="status"
          initial={{ opacity: 0, y: 18, scale: 0.97 }}
          animate={{ opacity: 1, y: 0, scale: 1 }}
          exit={{ opacity: 0, y: 12 }}
        >
          <div className="models-notice-head">
            <p className="models-notice-title">{`Free up ${formatSize(bytes)}`}</p>
            {!packs.busy && (
              <button type="button" className="models-clear" aria-label="Dismiss" title="Dismiss" onClick={hide}>
                <Icon icon={X} size={15} />
              </button>
            )}
          </div>
          <p className="models-notice-text">
            Pallex now makes images and videos with cloud models. The old offline image and video packs are no longer used.
          </p>
          {packs.error && <p className="models-error">{packs.error}</p>}
          <div className="models-notice-buttons">
            <Button variant="secondary" size="sm" disabled={packs.busy} onClick={hide}>
              Keep them
            </Button>
            <Button
              size="sm"
              disabled={packs.busy}
              onClick={() => {
                void packs.remove().then((done) => done && hide());
              }}
            >
              {packs.busy ? "Removing…" : "Remove"}
            </Button>
          </div>
        </motion.div>
      )}
    </AnimatePresence>
  );
}
