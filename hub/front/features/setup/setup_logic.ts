// The setup's rules without its screen: when it opens by itself, the path
// and analytics values of a finish, the download's percent and remaining
// time, the order of hosted models, the mascot's state and the language.
import { useEffect, useRef } from "react";
import type { EngineClient, Reply } from "@/lib/engine_client";
import { type EngineValue, useEngine } from "@/lib/engine_state";
import { activeLocalModel, isSetupDone, markSetupDone } from "@/lib/setup_model";
import type { ClipState } from "@/ui/sivars";
import { type KeyValueStorage, readText, storageKeys } from "@/ui/storage";
import type { VoiceLanguage } from "./voice_lines";

export type Step =
  | "hello"
  | "signin"
  | "choose"
  | "local"
  | "plan"
  | "progress"
  | "api"
  | "api-sent"
  | "api-connect"
  | "cloud"
  | "cloud-pick"
  | "done";

export type SetupPath = "local" | "api" | "cloud";

const object = (value: unknown): Reply => (value !== null && typeof value === "object" ? (value as Reply) : {});

// A custom endpoint when it is the source; else an active local model or a
// per-app default on a hosted model.
export function engineHasModel(llm: Reply | null | undefined): boolean {
  if (!llm) return false;
  if (llm.source === "custom") return llm.custom !== null && llm.custom !== undefined;
  if (activeLocalModel(llm) !== null) return true;
  return Object.values(object(llm.appDefaults)).some((entry) => object(object(entry).choice).kind === "tessivar");
}

export type OpenDecision = "open" | "closed" | "wait";

type DecisionInput = Pick<EngineValue, "phase" | "client" | "llm">;

// Nothing can be decided yet: connecting or asleep, or ready before the
// client and the model state are there.
function undecidable(engine: DecisionInput, storage?: KeyValueStorage): boolean {
  if (isSetupDone(storage) || engine.phase === "error" || engine.phase === "stopped") return false;
  return engine.phase !== "ready" || !engine.client || engine.llm === null;
}

// The open decision of one page load (no storage given: the page's).
export async function decideSetupOpen(engine: DecisionInput, storage?: KeyValueStorage): Promise<OpenDecision> {
  if (isSetupDone(storage)) return "closed";
  if (engine.phase === "error" || engine.phase === "stopped") return "open";
  if (undecidable(engine, storage) || !engine.client) return "wait";
  const client: EngineClient = engine.client;
  try {
    const state = await client.setup.state();
    if (state.done === true) {
      markSetupDone(storage);
      return "closed";
    }
  } catch {
    return "open";
  }
  if (!engineHasModel(engine.llm)) return "open";
  markSetupDone(storage);
  // the page's own key already says done
  void client.setup.done("existing").catch(() => {});
  return "closed";
}

// Decides once, the first time the inputs allow it, and calls `open` for an opening.
export function useSetupOpenDecision(open: () => void, storage?: KeyValueStorage): void {
  const { phase, client, llm } = useEngine();
  const decided = useRef(false);
  const onOpen = useRef(open);
  onOpen.current = open;
  const modelRead = llm !== null;
  useEffect(() => {
    if (decided.current) return;
    const now = { phase, client, llm };
    if (undecidable(now, storage)) return;
    decided.current = true;
    void decideSetupOpen(now, storage).then((decision) => decision === "open" && onOpen.current());
    // Only whether the model state was read matters: its later changes decide nothing.
  }, [phase, client, modelRead, storage]);
}

// The setup path reported at a finish.
export function finishPath(llm: Reply | null | undefined, chosen: SetupPath): string {
  if (llm?.source === "custom") return "api";
  if (activeLocalModel(llm) !== null) return "local";
  return chosen;
}

export function finishModel(testStarted: boolean, llm: Reply | null | undefined): "started" | "existing" | "none" {
  if (testStarted) return "started";
  if (activeLocalModel(llm) !== null || llm?.source === "custom") return "existing";
  return "none";
}

export function downloadPercent(pull: Reply | null): number | null {
  if (!pull || typeof pull.total !== "number" || pull.total <= 0) return null;
  const completed = typeof pull.completed === "number" ? pull.completed : 0;
  return Math.min(100, Math.round((completed / pull.total) * 100));
}

export interface Sample {
  at: number;
  bytes: number;
}

export const sampleWindowMs = 12_000;

// The samples with (now, completed) appended and those older than 12 s dropped.
export function addSample(samples: readonly Sample[], now: number, completed: number): Sample[] {
  return [...samples, { at: now, bytes: completed }].filter((s) => now - s.at <= sampleWindowMs);
}

// Minutes left at the samples' rate, or null without a rate.
export function minutesLeft(samples: readonly Sample[], total: number, completed: number): number | null {
  if (samples.length < 2) return null;
  const first = samples[0];
  const last = samples[samples.length - 1];
  const seconds = (last.at - first.at) / 1000;
  if (seconds <= 0) return null;
  const rate = (last.bytes - first.bytes) / seconds;
  if (!(rate > 0)) return null;
  return Math.ceil((total - completed) / rate / 60);
}

// Chat defaults first, then featured, otherwise as given (a stable sort).
export function sortHosted(models: readonly Reply[]): Reply[] {
  const rank = (m: Reply) => (m.defaultFor === "chat" ? 0 : m.featured === true ? 1 : 2);
  return models
    .map((model, index) => ({ model, index }))
    .sort((a, b) => rank(a.model) - rank(b.model) || a.index - b.index)
    .map((entry) => entry.model);
}

export interface MascotInput {
  step: Step;
  speaking: boolean;
  signingIn: boolean;
  asking: boolean;
  testRunning: boolean;
  failing: boolean;
}

export function mascotState(input: MascotInput): ClipState {
  if (input.speaking) return "talk";
  if (input.step === "hello") return "wave";
  if (input.step === "done") return "celebrate";
  if (input.step === "signin" && input.signingIn) return "work";
  if (input.asking || input.testRunning) return "think";
  if (input.failing) return "worried";
  if (input.step === "progress") return "work";
  if (input.step === "api-sent") return "idle";
  return "point";
}

// The stored language when "en" or "tr", else Turkish for a Turkish web view.
export function setupLanguage(storage?: KeyValueStorage, viewLanguage = typeof navigator === "undefined" ? "" : navigator.language): VoiceLanguage {
  const stored = readText(storageKeys.setupLang, storage);
  if (stored === "en" || stored === "tr") return stored;
  return (viewLanguage ?? "").toLowerCase().startsWith("tr") ? "tr" : "en";
}

export const setupMuted = (storage?: KeyValueStorage) => readText(storageKeys.setupMuted, storage) === "1";

// The account reply says signed in with an active session.
export const signedInOf = (account: Reply | null | undefined) => account?.signedIn === true && account.session === "active";
