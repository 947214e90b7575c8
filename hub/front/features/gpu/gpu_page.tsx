// The GPU settings tab: each graphics card's memory and load, who holds
// the GPU, the models in video memory with their unload buttons, the
// running and waiting leases and the recent finished ones. Polls the GPU
// and the models every 3 s while the engine is ready; the same tick
// redraws the elapsed times.
import { AnimatePresence, motion } from "motion/react";
import { type ReactNode, useCallback, useEffect, useRef, useState } from "react";
import type { Reply } from "@/lib/engine_http";
import { ConnectionLine } from "@/lib/connection_line";
import { useEngine } from "@/lib/engine_state";
import { failureMessage } from "@/lib/errors";
import { type Clock, systemClock } from "@/ui/clock";
import { formatSize } from "@/ui/format";
import { PageHeader } from "@/ui/page_header";
import { Group, Note, Section, SettingsPage, SettingsRow, SmallButton } from "@/ui/settings_layout";
import { desktopWords } from "@/ui/desktop";
import { Badge } from "@/ui/badge";
import { GpuCardGraphic } from "./gpu_card_graphic";
import {
  activeLeases,
  type AppLook,
  appName,
  durationText,
  elapsedText,
  fanSpeed,
  holdingGpu,
  kindColor,
  kindLabel,
  memoryShare,
  recentLeases,
  type VramEntry,
  vramEntries,
  waitingLeases,
} from "./gpu_text";
import "./gpu.css";

export const gpuPollMs = 3_000;

export interface GpuPageProps {
  apps: readonly AppLook[];
  // the screen's intro, placed by the window
  intro?: ReactNode;
  clock?: Clock;
}

const fade = { initial: { opacity: 0 }, animate: { opacity: 1 }, exit: { opacity: 0 }, transition: { duration: 0.2 } };

function Dot({ color, faded = false, pulse = false }: { color: string; faded?: boolean; pulse?: boolean }) {
  return <span className={`gpu-dot${pulse ? " pulse" : ""}`} style={{ background: color, opacity: faded ? 0.45 : 1 }} aria-hidden="true" />;
}

export interface GpuLeaseRowProps {
  lease: Reply;
  waiting: boolean;
  apps: readonly AppLook[];
  now: number;
}

export function GpuLeaseRow({ lease, waiting, apps, now }: GpuLeaseRowProps) {
  const loadingSince = typeof lease.loading?.since === "number" ? (lease.loading.since as number) : null;
  let hint: string;
  if (waiting) hint = `Waiting ${elapsedText(Number(lease.queuedAt ?? now), now)}`;
  else if (loadingSince !== null) hint = `Loading the model for ${elapsedText(loadingSince, now)}`;
  else hint = `Running for ${elapsedText(Number(lease.grantedAt ?? lease.queuedAt ?? now), now)}`;
  let right: ReactNode;
  if (waiting) right = <span className="gpu-line-note">{`#${String(lease.position ?? "")} in line`}</span>;
  else if (loadingSince !== null)
    right = (
      <Badge tone="amber" live>
        Loading
      </Badge>
    );
  else right = <Badge tone="mint">Running</Badge>;
  return (
    <div className="gpu-lease">
      <Dot color={kindColor(lease.kind)} faded={waiting} />
      <div className="gpu-lease-text">
        <div className="gpu-lease-title">
          {`${appName(apps, lease.app)} · ${lease.modelName ? String(lease.modelName) : kindLabel(lease.kind)}`}
          {lease.label ? <span className="gpu-muted">{` · ${String(lease.label)}`}</span> : null}
        </div>
        <div className="gpu-lease-hint">{hint}</div>
      </div>
      {right}
    </div>
  );
}

function detailLine(entry: VramEntry, share: number | null): string {
  const parts: string[] = [];
  if (share !== null) parts.push(`${Math.round(share * 100)}% video memory`);
  if (entry.utilization !== null) parts.push(`load ${Math.round(entry.utilization)}%`);
  if (entry.temperature !== null) parts.push(`${Math.round(entry.temperature)}°C`);
  return parts.join(" · ") + (entry.live ? "" : " · estimated from the models in memory");
}

function HolderLine({ snapshot, holding }: { snapshot: Reply | null; holding: boolean }) {
  const owner = snapshot?.owner;
  if (!owner) {
    return (
      <p className="gpu-holder">
        <Dot color="var(--faint)" />
        Free for whoever asks next
      </p>
    );
  }
  const what = snapshot?.ownerModelName ? String(snapshot.ownerModelName) : kindLabel(owner);
  const running = activeLeases(snapshot).length;
  const text = holding
    ? `Holding ${what}${running > 0 ? ` · ${running} running, ${waitingLeases(snapshot).length} waiting` : ""}`
    : `Free · last used for ${what}`;
  return (
    <p className="gpu-holder">
      <Dot color={kindColor(owner)} pulse={holding} />
      {text}
    </p>
  );
}

interface CardBlockProps {
  entry: VramEntry | null;
  first: boolean;
  ready: boolean;
  busy: boolean;
  snapshot: Reply | null;
  holding: boolean;
}

function CardBlock({ entry, first, ready, busy, snapshot, holding }: CardBlockProps) {
  const share = memoryShare(entry);
  const load = entry?.utilization ?? null;
  return (
    <div className="gpu-block">
      <GpuCardGraphic
        share={share}
        load={load === null ? null : Math.min(1, load / 100)}
        busy={busy}
        speed={fanSpeed(ready, busy, load)}
        className="gpu-block-card"
      />
      <div className="gpu-block-text">
        {entry ? (
          <>
            <p className="gpu-block-name" title={entry.name}>{`${entry.name} · video memory`}</p>
            <p className="gpu-block-size">{`${formatSize(entry.used)} of ${formatSize(entry.total)}`}</p>
            <p className="gpu-block-detail">{detailLine(entry, share)}</p>
          </>
        ) : (
          <>
            <p className="gpu-block-name">Your graphics card</p>
            <p className="gpu-block-detail">Run a model once to see your graphics card here.</p>
          </>
        )}
        {first && <HolderLine snapshot={snapshot} holding={holding} />}
      </div>
    </div>
  );
}

function RecentRow({ lease, apps }: { lease: Reply; apps: readonly AppLook[] }) {
  let outcome: string;
  if (lease.outcome === "done") {
    const waited = Number(lease.waitedMs ?? 0);
    outcome = `ran ${durationText(Number(lease.ranMs ?? 0))}${waited > 500 ? `, waited ${durationText(waited)}` : ""}`;
  } else if (lease.outcome === "cancelled") outcome = "cancelled while waiting";
  else outcome = "stopped: no progress";
  return (
    <div className="gpu-recent">
      <Dot color={kindColor(lease.kind)} />
      <span className="gpu-recent-title">
        {appName(apps, lease.app)}
        <span className="gpu-muted">{` · ${kindLabel(lease.kind)}${lease.label ? ` · ${String(lease.label)}` : ""}`}</span>
      </span>
      <span className="gpu-line-note">{outcome}</span>
    </div>
  );
}

type Unloading = null | { all: true } | { name: string };

export function GpuPage({ apps, intro, clock = systemClock }: GpuPageProps) {
  const engine = useEngine();
  const { client, phase, modelsVersion } = engine;
  const [poll, setPoll] = useState<Reply | null>(null);
  const [loaded, setLoaded] = useState<Reply[]>([]);
  const [, setTick] = useState(0);
  const [unloading, setUnloading] = useState<Unloading>(null);
  const [unloadError, setUnloadError] = useState<string | null>(null);
  const live = useRef(true);
  useEffect(
    () => () => {
      live.current = false;
    },
    [],
  );

  const load = useCallback(() => {
    if (!client) return;
    client.gpu().then(
      (reply) => live.current && setPoll(reply),
      // the poll tries again; the last figures stay
      () => {},
    );
    client.models().then(
      (reply) => live.current && setLoaded(Array.isArray(reply.models) ? reply.models.filter((m: Reply) => m?.loaded === true) : []),
      // the poll tries again; the last list stays
      () => {},
    );
  }, [client]);

  useEffect(() => {
    if (!client || phase !== "ready") return;
    load();
    return clock.every(gpuPollMs, () => {
      setTick((tick) => tick + 1);
      load();
    });
  }, [client, phase, modelsVersion, clock, load]);

  const snapshot: Reply | null = engine.gpu ?? (poll?.scheduler && typeof poll.scheduler === "object" ? poll.scheduler : null);
  const running = activeLeases(snapshot);
  const waiting = waitingLeases(snapshot);
  const recent = recentLeases(snapshot);
  const busy = running.length > 0;
  const holding = holdingGpu(snapshot, loaded.length > 0);
  const cards = vramEntries(poll);
  const ready = phase === "ready";
  const now = clock.now();

  const unload = async (names: string[], which: Unloading) => {
    if (!client) return;
    setUnloading(which);
    setUnloadError(null);
    for (const name of names) {
      try {
        await client.unloadModel(name);
      } catch (failure) {
        if (live.current) setUnloadError(failureMessage(failure));
        break;
      }
    }
    if (!live.current) return;
    setUnloading(null);
    load();
  };

  const anyUnload = unloading !== null;
  const oneTip = busy ? "Wait for the running job to finish" : "Free the memory it uses. It stays on this computer and loads again on the next request.";
  const allTip = busy ? "Wait for the running job to finish" : "Free the video memory every model here uses";
  const showMemory = loaded.length > 0 || cards[0]?.live === true;

  return (
    <SettingsPage>
      <PageHeader
        title="GPU"
        subtitle="Every Tessivar app asks the Engine before it uses your GPU, so two apps never fight over it. Chat goes first, then images, then video."
      >
        {intro}
      </PageHeader>
      <ConnectionLine>
        <div className="gpu-blocks">
          {(cards.length > 0 ? cards : [null]).map((entry, i) => (
            <CardBlock key={i} entry={entry} first={i === 0} ready={ready} busy={busy} snapshot={snapshot} holding={holding} />
          ))}
        </div>
        {showMemory && (
          <Section
            label="In video memory"
            aside={
              loaded.length > 1 ? (
                <SmallButton
                  disabled={busy || anyUnload}
                  title={allTip}
                  onClick={() => void unload(loaded.map((m) => String(m.name)), { all: true })}
                >
                  {unloading && "all" in unloading ? "Unloading" : "Unload all"}
                </SmallButton>
              ) : undefined
            }
          >
            <Group>
              {loaded.length === 0 ? (
                <Note>{`No model is in video memory. The memory in use belongs to other programs, such as ${desktopWords().programs} and your browser.`}</Note>
              ) : (
                loaded.map((model) => {
                  const name = String(model.name);
                  return (
                    <SettingsRow
                      key={name}
                      label={<span title={name}>{name}</span>}
                      hint={typeof model.vram === "number" ? formatSize(model.vram) : undefined}
                    >
                      <SmallButton disabled={busy || anyUnload} title={oneTip} onClick={() => void unload([name], { name })}>
                        {unloading && "name" in unloading && unloading.name === name ? "Unloading" : "Unload"}
                      </SmallButton>
                    </SettingsRow>
                  );
                })
              )}
            </Group>
            {unloadError && <Note color="var(--dessil-text)">{unloadError}</Note>}
          </Section>
        )}
        <Section label="Now and next">
          <Group>
            {running.length + waiting.length === 0 ? (
              <Note>No jobs. When an app needs the GPU, it shows up here.</Note>
            ) : (
              <AnimatePresence initial={false}>
                {[...running.map((lease) => [lease, false] as const), ...waiting.map((lease) => [lease, true] as const)].map(
                  ([lease, isWaiting]) => (
                    <motion.div key={String(lease.id)} layout {...fade}>
                      <GpuLeaseRow lease={lease} waiting={isWaiting} apps={apps} now={now} />
                    </motion.div>
                  ),
                )}
              </AnimatePresence>
            )}
          </Group>
        </Section>
        <Section label="Recent jobs">
          <Group>
            {recent.length === 0 ? (
              <Note>Nothing yet.</Note>
            ) : (
              recent.map((lease, i) => <RecentRow key={`${String(lease.id)}-${i}`} lease={lease} apps={apps} />)
            )}
          </Group>
        </Section>
      </ConnectionLine>
    </SettingsPage>
  );
}
