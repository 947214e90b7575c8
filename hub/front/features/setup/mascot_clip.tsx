// Tovin in one of his recorded states. Every mounted clip plays stacked in
// one box and only the current one is opaque, so a switch is a 200 ms fade
// rather than a reload; "idle" and "talk" stay mounted and run in step.
import { useEffect, useRef, useState } from "react";
import { clipPath, oneShotStates, stillPath, type ClipState } from "@/ui/sivars";
import { prefersReducedMotion } from "@/ui/motion";
import "./setup.css";

export interface MascotClipProps {
  state: ClipState;
  width: number;
  height: number;
}

const base: ClipState[] = ["idle", "talk"];
// Clips a state change no longer needs are unmounted this long after it.
const cutDelay = 600;
// Looping clips further than this from "idle" are moved to its position.
const syncSlack = 0.08;

const inert = { pointerEvents: "none", userSelect: "none", WebkitUserSelect: "none" } as const;

export function MascotClip({ state, width, height }: MascotClipProps) {
  const [reduced] = useState(prefersReducedMotion);
  const [mounted, setMounted] = useState<ClipState[]>(base);
  const videos = useRef(new Map<ClipState, HTMLVideoElement>());

  const current = useRef(state);
  current.current = state;
  const cuts = useRef(new Set<ReturnType<typeof setTimeout>>());
  useEffect(() => {
    const pending = cuts.current;
    return () => pending.forEach(clearTimeout);
  }, []);

  // Each change cuts 600 ms later to the state current then; a later
  // change does not put an earlier cut off.
  useEffect(() => {
    if (reduced) return;
    setMounted((list) => (list.includes(state) ? list : [...list, state]));
    const cut = setTimeout(() => {
      cuts.current.delete(cut);
      setMounted((list) => {
        const kept = list.filter((s) => base.includes(s) || s === current.current);
        return kept.length === list.length ? list : kept;
      });
    }, cutDelay);
    cuts.current.add(cut);
  }, [state, reduced]);

  useEffect(() => {
    if (reduced) return;
    const video = videos.current.get(state);
    if (!video) return;
    if (oneShotStates.has(state)) {
      video.currentTime = 0;
    } else if (state !== "idle") {
      const idle = videos.current.get("idle");
      if (idle && Math.abs(video.currentTime - idle.currentTime) > syncSlack) video.currentTime = idle.currentTime;
    }
    try {
      void video.play()?.catch(() => {}); // a clip that cannot play shows its still
    } catch {
      // a refused play keeps the poster
    }
  }, [state, mounted, reduced]);

  if (reduced) {
    const still = state === "talk" ? "idle" : state;
    return (
      <div className="mascot-clip" style={{ width, height, ...inert }}>
        <img src={stillPath(still)} alt="" width={width} height={height} draggable={false} />
      </div>
    );
  }
  return (
    <div className="mascot-clip" style={{ width, height, ...inert }}>
      {mounted.map((s) => (
        <video
          key={s}
          ref={(el) => {
            if (el) videos.current.set(s, el);
            else videos.current.delete(s);
          }}
          data-state={s}
          src={clipPath(s)}
          poster={stillPath(s)}
          width={width}
          height={height}
          muted
          playsInline
          autoPlay
          loop={!oneShotStates.has(s)}
          preload="auto"
          draggable={false}
          style={{ opacity: s === state ? 1 : 0 }}
        />
      ))}
    </div>
  );
}
