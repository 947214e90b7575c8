// The dictate button and the strip under the composer while dictating or
// while polishing is offered.
import { Loader2, Mic, Sparkles, Square, Undo2 } from "lucide-react";
import { Icon } from "./icon";
import { ToolControl } from "./tool_control";
import "./tools.css";

export interface DictationView {
  phase: "idle" | "starting" | "listening" | "finishing";
  language: "en" | "tr";
  setLanguage: (language: "en" | "tr") => void;
  interim: string;
  levels: number[];
  secondsLeft: number | null;
  error: string | null;
  canPolish: boolean;
  polishing: boolean;
  canUndoPolish: boolean;
  toggle: () => void;
  cancel: () => void;
  polish: () => void;
}

const levelBars = 20;

export function dictationTitle(phase: DictationView["phase"]): string {
  if (phase === "starting") return "Starting the microphone…";
  return phase === "idle" ? "Dictate (hold Alt+D)" : "Stop dictation (Alt+D)";
}

export function DictationButton({ dictation, disabled, size = 16 }: { dictation: DictationView; disabled?: boolean; size?: number }) {
  const running = dictation.phase !== "idle";
  const title = dictationTitle(dictation.phase);
  const level = Math.min(1, dictation.levels[dictation.levels.length - 1] ?? 0);
  const sign = dictation.phase === "starting" || dictation.phase === "finishing" ? Loader2 : dictation.phase === "listening" ? Square : Mic;
  return (
    <ToolControl title={title} error={dictation.error} errorWidth={280} pressed={running} disabled={disabled && !running} onClick={dictation.toggle}>
      {running && <span className="tool-level" style={{ transform: `scale(${0.85 + 0.35 * level})` }} aria-hidden="true" />}
      <Icon icon={sign} size={size} className={sign === Loader2 ? "tool-spin" : undefined} fill={sign === Square ? "currentColor" : "none"} />
    </ToolControl>
  );
}

// The levels padded with zeros on the left to the bars' count.
export function barHeights(levels: number[]): number[] {
  const padded = [...Array<number>(Math.max(0, levelBars - levels.length)).fill(0), ...levels.slice(-levelBars)];
  return padded.map((level) => Math.min(100, Math.max(12, 100 * level)));
}

function statusText(phase: DictationView["phase"]): string {
  if (phase === "starting") return "Starting…";
  return phase === "finishing" ? "Writing the last words…" : "Listening…";
}

function Session({ dictation }: { dictation: DictationView }) {
  const other = dictation.language === "tr" ? "en" : "tr";
  const langTitle = dictation.language === "tr" ? "Speaking Turkish. Switch to English" : "Speaking English. Switch to Turkish";
  return (
    <>
      <span className="dictation-bars" aria-hidden="true">
        {barHeights(dictation.levels).map((height, i) => (
          <span key={i} style={{ height: `${height}%` }} />
        ))}
      </span>
      {dictation.interim ? <u className="dictation-text">{dictation.interim}</u> : <span className="dictation-text">{statusText(dictation.phase)}</span>}
      {dictation.secondsLeft !== null && <span className="dictation-left">{`0:${String(dictation.secondsLeft).padStart(2, "0")} left`}</span>}
      <button type="button" className="tool-chip" title={langTitle} onClick={() => dictation.setLanguage(other)}>
        {dictation.language.toUpperCase()}
      </button>
      {dictation.phase === "listening" && (
        <button type="button" className="tool-chip" title="Discard (Esc)" onClick={dictation.cancel}>
          Esc
        </button>
      )}
    </>
  );
}

function Polish({ dictation }: { dictation: DictationView }) {
  if (dictation.polishing)
    return (
      <button type="button" className="tool-chip" disabled>
        <Icon icon={Loader2} size={13} className="tool-spin" /> Polishing…
      </button>
    );
  if (dictation.canUndoPolish)
    return (
      <button type="button" className="tool-chip" title="Bring back what you said" onClick={dictation.polish}>
        <Icon icon={Undo2} size={13} /> Undo polish
      </button>
    );
  return (
    <button type="button" className="tool-chip" title="Clean up fillers and self-corrections" onClick={dictation.polish}>
      <Icon icon={Sparkles} size={13} /> Polish
    </button>
  );
}

export function DictationStrip({ dictation }: { dictation: DictationView }) {
  const running = dictation.phase !== "idle";
  const polishing = dictation.canPolish || dictation.polishing || dictation.canUndoPolish;
  return (
    <div className="dictation-strip" aria-live="polite">
      {running ? <Session dictation={dictation} /> : polishing ? <Polish dictation={dictation} /> : null}
    </div>
  );
}
