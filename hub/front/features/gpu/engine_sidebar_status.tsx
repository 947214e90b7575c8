// The sidebar's engine block: one line on what the engine is doing, the
// card's memory under it, the small card picture, and a button that frees
// video memory. Reads the GPU every 4 s while the engine is ready.
import { LoaderCircle, MemoryStick } from "lucide-react";
import { useEffect, useRef, useState } from "react";
import { useEngine } from "@/lib/engine_state";
import { failureMessage } from "@/lib/errors";
import { type Clock, systemClock } from "@/ui/clock";
import { Icon } from "@/ui/icon";
import { GpuCardGraphic } from "./gpu_card_graphic";
import { activeLeases, type AppInstall, type AppLook, fanSpeed, memoryShare, memoryText, sidebarLine, type VramEntry, vramEntries } from "./gpu_text";
import "./gpu.css";

export const sidebarPollMs = 4_000;
export const freeResultMs = 3_500;

export interface EngineSidebarStatusProps {
  onOpen: (screen: string) => void;
  apps: readonly AppLook[];
  // the first family app install under way, from the apps' install store
  appInstall: AppInstall | null;
  clock?: Clock;
}

export function EngineSidebarStatus({ onOpen, apps, appInstall, clock = systemClock }: EngineSidebarStatusProps) {
  const engine = useEngine();
  const { client, phase } = engine;
  const [card, setCard] = useState<VramEntry | null>(null);
  const [freeing, setFreeing] = useState(false);
  const [result, setResult] = useState<string | null>(null);
  const live = useRef(true);
  const stopResult = useRef<() => void>(() => {});
  useEffect(
    () => () => {
      live.current = false;
      stopResult.current();
    },
    [],
  );

  useEffect(() => {
    if (!client || phase !== "ready") return;
    let current = true;
    const load = () =>
      client.gpu().then(
        (reply) => current && setCard(vramEntries(reply)[0] ?? null),
        // the poll tries again; the last card stays
        () => {},
      );
    void load();
    const stop = clock.every(sidebarPollMs, () => void load());
    return () => {
      current = false;
      stop();
    };
  }, [client, phase, clock]);

  const ready = phase === "ready";
  const line = sidebarLine({ phase, install: engine.install, appInstall, pulls: engine.pulls, gpu: engine.gpu, status: engine.status, apps });
  const leaseRuns = activeLeases(engine.gpu).length > 0;
  const busy = ready && leaseRuns;
  const known = ready ? card : null;
  const share = memoryShare(known);
  const load = known?.utilization ?? null;
  const offerFree = ready && !leaseRuns && (engine.gpu?.owner === "llm" || freeing);

  let second: string | null = result;
  if (second === null && known) second = memoryText(known.used, known.total) + (load === null ? "" : ` · ${Math.round(load)}%`);

  const free = async () => {
    if (!client || freeing) return;
    setFreeing(true);
    let text: string;
    try {
      await client.freeGpu();
      text = "Video memory freed";
    } catch (failure) {
      text = failureMessage(failure) || "Could not free the video memory.";
    }
    if (!live.current) return;
    setFreeing(false);
    setResult(text);
    stopResult.current();
    stopResult.current = clock.after(freeResultMs, () => live.current && setResult(null));
  };

  return (
    <div className={`engine-status${busy ? " busy" : ""}`}>
      <button
        type="button"
        className="engine-status-open"
        title={ready ? `${card?.name || "GPU"}: open the GPU screen` : "Engine settings"}
        onClick={() => onOpen(ready ? "gpu" : "engine")}
      >
        <GpuCardGraphic
          mini
          share={ready ? share : null}
          load={ready && load !== null ? Math.min(1, load / 100) : null}
          busy={busy}
          speed={fanSpeed(ready, busy, load)}
          className={`engine-status-card${ready ? "" : " off"}`}
        />
        <span className="engine-status-text">
          <span className={`engine-status-line${line.bold ? " bold" : ""}${line.error ? " error" : ""}`}>{line.text}</span>
          {second !== null && <span className="engine-status-second">{second}</span>}
        </span>
      </button>
      {offerFree && (
        <button
          type="button"
          className="engine-status-free"
          aria-label="Free video memory"
          title="Free video memory: unload the local model now"
          disabled={freeing}
          onClick={() => void free()}
        >
          <Icon icon={freeing ? LoaderCircle : MemoryStick} size={15} className={freeing ? "spin" : undefined} />
        </button>
      )}
    </div>
  );
}
