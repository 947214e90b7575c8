// The drawn graphics card: two fans whose rings show video memory and
// load, captions under them, and a busy look. The fans turn by
// requestAnimationFrame, writing the blades' transform straight to the
// drawing (no render per frame); the loop runs only while the picture is
// mounted, the window is shown (the hub's word and the document's) and the
// fans move, and never under reduced motion.
import { useEffect, useId, useRef } from "react";
import { onWindowVisibility } from "@/lib/bridge";
import { prefersReducedMotion } from "@/ui/motion";

export interface GpuCardGraphicProps {
  share?: number | null;
  load?: number | null;
  busy?: boolean;
  // turns per second
  speed: number;
  mini?: boolean;
  className?: string;
}

const amber = "#ffb547";
const fans = [
  { x: 112, y: 52 },
  { x: 240, y: 52 },
] as const;
const fanRadius = 35;
const ringRadius = 41;
const circumference = 2 * Math.PI * ringRadius;
const blades = 7;
// The second fan's blades stand this much further on.
const secondFanOffset = 17;

const known = (value: number | null | undefined): value is number => typeof value === "number" && Number.isFinite(value);

export function gpuCardLabel(share: number | null | undefined, load: number | null | undefined, busy: boolean): string {
  const parts: string[] = [];
  if (known(share)) parts.push(`${Math.round(100 * share)}% of video memory used`);
  if (known(load)) parts.push(`load ${Math.round(100 * load)}%`);
  if (parts.length === 0) return "Graphics card";
  return `Graphics card, ${parts.join(", ")}${busy ? ", working" : ""}`;
}

// One step of the fans: the speed moves toward the target (faster up than
// down), the angle grows with it.
export function fanStep(v: number, angle: number, target: number, dt: number): { v: number; angle: number } {
  const step = Math.min(0.1, dt);
  const rate = target > v ? 1.6 : 0.9;
  const next = v + (target - v) * Math.min(1, step * rate);
  return { v: next, angle: (angle + 360 * next * step) % 360 };
}

function Ring({ x, y, value, mini }: { x: number; y: number; value: number | null | undefined; mini: boolean }) {
  if (!known(value)) return null;
  const length = Math.max(0.5, value * circumference);
  return (
    <circle
      className="gpu-ring"
      cx={x}
      cy={y}
      r={ringRadius}
      fill="none"
      stroke={value > 0.9 ? amber : "currentColor"}
      strokeWidth={mini ? 7 : 4}
      strokeLinecap="round"
      strokeDasharray={`${length} ${circumference}`}
      transform={`rotate(-90 ${x} ${y})`}
    />
  );
}

const bladePath = (x: number, y: number) =>
  `M ${x} ${y} C ${x + 6} ${y - 12} ${x + 22} ${y - 30} ${x + 6} ${y - fanRadius + 2} C ${x - 2} ${y - 24} ${x - 4} ${y - 10} ${x} ${y} Z`;

export function GpuCardGraphic({ share, load, busy = false, speed, mini = false, className }: GpuCardGraphicProps) {
  const blur = `gpu-disc-${useId().replace(/[^a-zA-Z0-9]/g, "")}`;
  const rotors = useRef<Array<SVGGElement | null>>([]);
  const discs = useRef<Array<SVGCircleElement | null>>([]);
  const target = useRef(speed);
  target.current = speed;
  const motion = useRef({ v: 0, angle: 0 });
  const wake = useRef<() => void>(() => {});

  useEffect(() => {
    if (prefersReducedMotion()) return;
    let frame = 0;
    let last: number | null = null;
    // Opacities only change while the speed does: written when they move
    // by a visible step, so a steady fan repaints its blades alone.
    let shownH = -1;
    const draw = () => {
      const { v, angle } = motion.current;
      const h = Math.round(Math.min(1, v / 2) * 100) / 100;
      rotors.current.forEach((rotor, i) => {
        if (!rotor) return;
        const fan = fans[i];
        rotor.setAttribute("transform", `rotate(${((angle + i * secondFanOffset) % 360).toFixed(1)} ${fan.x} ${fan.y})`);
        if (h !== shownH) rotor.setAttribute("opacity", String(1 - 0.65 * h));
      });
      if (h !== shownH) for (const disc of discs.current) disc?.setAttribute("opacity", String(0.9 * h));
      shownH = h;
    };
    // The hub hides its window without the document always noticing.
    let windowShown = true;
    const hidden = () => document.hidden || !windowShown;
    const still = () => target.current === 0 && motion.current.v < 0.001;
    const tick = (time: number) => {
      frame = 0;
      const dt = last === null ? 0 : (time - last) / 1000;
      last = time;
      motion.current = fanStep(motion.current.v, motion.current.angle, target.current, dt);
      if (target.current === 0 && motion.current.v < 0.001) motion.current = { ...motion.current, v: 0 };
      draw();
      // Still fans and a hidden window cost no frames.
      if (hidden() || still()) {
        last = null;
        return;
      }
      frame = requestAnimationFrame(tick);
    };
    const start = () => {
      if (frame !== 0 || hidden() || still()) return;
      frame = requestAnimationFrame(tick);
    };
    const stop = () => {
      if (frame !== 0) cancelAnimationFrame(frame);
      frame = 0;
      last = null;
    };
    wake.current = start;
    const onDocument = () => (hidden() ? stop() : start());
    document.addEventListener("visibilitychange", onDocument);
    const stopWindow = onWindowVisibility((shown) => {
      windowShown = shown;
      onDocument();
    });
    start();
    return () => {
      document.removeEventListener("visibilitychange", onDocument);
      stopWindow();
      stop();
      wake.current = () => {};
    };
  }, []);

  // A new speed wakes a loop that stopped with the fans still.
  useEffect(() => wake.current(), [speed]);

  const outline = busy ? amber : "currentColor";
  const label = gpuCardLabel(share, load, busy);
  const stroke = mini ? 4 : 2;
  return (
    <svg
      className={`gpu-card${busy ? " busy" : ""}${mini ? " mini" : ""}${className ? ` ${className}` : ""}`}
      viewBox="0 0 352 132"
      role="img"
      aria-label={label}
    >
      <defs>
        {/* The blurred disc as a soft-edged gradient: a filter would be
            recomputed on every frame the blades under it move. */}
        <radialGradient id={blur}>
          <stop offset="0.7" stopColor="currentColor" stopOpacity={0.9} />
          <stop offset="1" stopColor="currentColor" stopOpacity={0} />
        </radialGradient>
      </defs>
      {busy &&
        [0, 1, 2].map((i) => (
          <path
            key={i}
            className="gpu-air"
            d={`M ${300 + i * 14} 24 q 6 -8 0 -16`}
            fill="none"
            stroke={amber}
            strokeWidth={2}
            strokeLinecap="round"
            strokeDasharray="4 4"
            opacity={0.7}
          />
        ))}
      <rect x={6} y={8} width={340} height={102} rx={14} fill="rgb(var(--ink-rgb) / 5%)" stroke={outline} strokeWidth={stroke} />
      {!mini &&
        [0, 1, 2].map((i) => <rect key={i} x={14} y={28 + i * 22} width={6} height={12} rx={2} fill="currentColor" opacity={0.35} />)}
      {mini ? (
        <rect x={60} y={112} width={232} height={10} rx={3} fill="currentColor" opacity={0.6} />
      ) : (
        Array.from({ length: 30 }, (_, i) => (
          <rect key={i} x={62 + i * 7.6} y={112} width={4.4} height={12} rx={1} fill="currentColor" opacity={0.45} />
        ))
      )}
      {fans.map((fan, i) => (
        <g key={i}>
          <circle cx={fan.x} cy={fan.y} r={ringRadius} fill="none" stroke="currentColor" strokeWidth={mini ? 7 : 4} opacity={0.12} />
          <circle cx={fan.x} cy={fan.y} r={fanRadius} fill="none" stroke="currentColor" strokeWidth={stroke} opacity={0.5} />
          <g
            ref={(node) => {
              rotors.current[i] = node;
            }}
            transform={`rotate(${i * secondFanOffset} ${fan.x} ${fan.y})`}
          >
            {Array.from({ length: blades }, (_, b) => (
              <path
                key={b}
                d={bladePath(fan.x, fan.y)}
                fill="currentColor"
                opacity={0.55}
                transform={`rotate(${(360 / blades) * b} ${fan.x} ${fan.y})`}
              />
            ))}
          </g>
          <circle
            ref={(node) => {
              discs.current[i] = node;
            }}
            cx={fan.x}
            cy={fan.y}
            r={fanRadius}
            fill={`url(#${blur})`}
            opacity={0}
          />
          <circle cx={fan.x} cy={fan.y} r={9} fill={busy ? amber : "currentColor"} />
          <Ring x={fan.x} y={fan.y} value={i === 0 ? share : load} mini={mini} />
        </g>
      ))}
      <circle className={busy ? "pulse" : undefined} cx={328} cy={24} r={mini ? 7 : 5} fill={busy ? amber : "currentColor"} opacity={busy ? 1 : 0.35} />
      {!mini && (
        <g className="gpu-card-captions" fontFamily="ui-monospace, monospace" fontSize={11} fill="currentColor" textAnchor="middle">
          <text x={fans[0].x} y={106} opacity={0.7}>{`VRAM ${known(share) ? `${Math.round(share * 100)}%` : "—"}`}</text>
          <text x={fans[1].x} y={106} opacity={0.7}>{`LOAD ${known(load) ? `${Math.round(load * 100)}%` : "—"}`}</text>
        </g>
      )}
    </svg>
  );
}
