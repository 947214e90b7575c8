// What the help panel decides from the engine's state: the user's state
// sent with a question, the answering mode, the status card, and the card
// an asking failure becomes.
import type { Reply } from "@/lib/engine_client";
import type { EngineState } from "@/lib/engine_state";
import { EngineError, isRecord } from "@/lib/errors";
import { guessLanguage } from "@/lib/prompt_improve";
import { activeLocalModel, discreteGpu, gpuLabel, pullOf, type Recommendation } from "@/lib/setup_model";
import { desktopWords } from "@/ui/desktop";
import type { HelpState } from "./prompt";

export type HelpMode = "local" | "cloud" | "offline";

export interface Quota {
  open: boolean;
  remaining: number;
  limit: number;
}

export interface Card {
  title: string;
  text: string;
  actions: string[];
}

export type EngineView = Pick<EngineState, "phase" | "status" | "account" | "llm" | "pulls" | "install">;

// The download shown: the recommended model's when there is a recommendation, else the first under way.
export function downloadInView(pulls: Record<string, Reply>, recommendation: Recommendation | null): { key: string; pull: Reply } | null {
  if (recommendation) {
    const pull = pullOf(pulls, recommendation.model.tag);
    return pull ? { key: recommendation.model.tag, pull } : null;
  }
  const first = Object.entries(pulls)[0];
  return first ? { key: first[0], pull: first[1] } : null;
}

export function pullPercent(pull: Reply): number | null {
  const total = pull.total;
  if (typeof total !== "number" || total <= 0) return null;
  const completed = typeof pull.completed === "number" ? pull.completed : 0;
  return Math.round((completed / total) * 100);
}

// The state's graphics card: absent until the hardware is known, null without a discrete one.
export function stateGpu(hardware: Reply | null): string | null | undefined {
  if (!hardware) return undefined;
  const gpu = discreteGpu(hardware);
  return gpu ? gpuLabel(gpu) : null;
}

export function installUnderWay(install: Reply | null): boolean {
  return install !== null && install.stage !== "done" && install.stage !== "error";
}

export interface StateInput {
  engine: EngineView;
  hardware: Reply | null;
  localModels: number | undefined;
  installedApps: string[] | undefined;
  screen: string;
  recommendation: Recommendation | null;
}

export function helpState({ engine, hardware, localModels, installedApps, screen, recommendation }: StateInput): HelpState {
  const account = engine.account;
  const view = downloadInView(engine.pulls, recommendation);
  const percent = view ? pullPercent(view.pull) : null;
  const entitlements = isRecord(account?.entitlements) ? account.entitlements : null;
  const main = entitlements && isRecord(entitlements.quodex) ? entitlements.quodex : null;
  const runtime = isRecord(engine.status?.runtime) ? engine.status.runtime : null;
  const state: HelpState = {
    os: desktopWords().os,
    engine: engine.phase,
    activeModel: activeLocalModel(engine.llm),
    download: view && percent !== null ? { model: String(view.pull.name ?? view.key), percent } : null,
    signedIn: account?.signedIn === true,
    plan: main && typeof main.plan === "string" ? main.plan : null,
    screen,
  };
  if (typeof runtime?.installed === "boolean") state.runtimeInstalled = runtime.installed;
  if (localModels !== undefined) state.localModels = localModels;
  const gpu = stateGpu(hardware);
  if (gpu !== undefined) state.gpu = gpu;
  if (installedApps !== undefined) state.installedApps = installedApps;
  return state;
}

export function helpMode(input: { phase: string; localModel: boolean; preferLocal: boolean; signedIn: boolean; quota: Quota | null }): HelpMode {
  const localPossible = input.phase === "ready" && input.localModel;
  if (localPossible && input.preferLocal) return "local";
  if (input.signedIn && input.phase === "ready" && input.quota?.open !== false) return "cloud";
  return localPossible ? "local" : "offline";
}

export function statusCard(engine: EngineView, recommendation: Recommendation | null): Card | null {
  if (engine.phase === "stopped" || engine.phase === "error")
    return {
      title: "The Engine is not running",
      text: "The Engine runs your AI model and keeps the apps in order. Start it to continue.",
      actions: ["start-engine", "open:settings:engine"],
    };
  if (engine.phase !== "ready" || activeLocalModel(engine.llm) !== null) return null;
  if (installUnderWay(engine.install))
    return {
      title: "Getting ready for your AI model",
      text: "The model runtime is being installed. The download of your model starts right after.",
      actions: ["video:firstMinutes"],
    };
  const view = downloadInView(engine.pulls, recommendation);
  if (view && !view.pull.error) {
    const percent = pullPercent(view.pull);
    return {
      title: percent === null ? "Your AI model is downloading" : `Your AI model is downloading: ${percent}%`,
      text: "It downloads once and then runs on this computer. You can keep using the Hub meanwhile.",
      actions: ["open:settings:models", "video:firstMinutes"],
    };
  }
  return {
    title: "No AI model yet",
    text: recommendation
      ? `To chat, set up an AI model on this computer. Recommended here: ${recommendation.model.name ?? recommendation.model.tag} (${(Number(recommendation.model.sizeGb) || 0).toFixed(1)} GB, based on ${recommendation.basis}).`
      : "To chat, set up an AI model on this computer in Settings > Models.",
    actions: ["setup", "open:settings:models", "video:firstMinutes"],
  };
}

const twoDigits = (n: number) => String(n).padStart(2, "0");

export function errorCard(code: string, error: { message?: string; detail?: Record<string, unknown> }, status: Card | null): Card {
  const defaults = status ? status.actions : ["open:settings:models"];
  const detail = error.detail ?? {};
  switch (code) {
    case "sign_in_required":
      return {
        title: "Sign in to ask questions",
        text: "Help in the cloud needs a Tessivar account. With a model on this computer, Help works without signing in.",
        actions: ["sign-in", ...defaults.slice(0, 1)],
      };
    case "help_limit": {
      const limit = typeof detail.limit === "number" ? detail.limit : 10;
      let text = `You used today's ${limit} cloud questions.`;
      if (typeof detail.resetAt === "number") {
        const at = new Date(detail.resetAt);
        text += ` They come back at ${twoDigits(at.getHours())}:${twoDigits(at.getMinutes())}.`;
      }
      return { title: "That was today's free questions", text: `${text} Your model on this computer has no limit.`, actions: defaults };
    }
    case "email_unverified":
      return {
        title: "Verify your e-mail first",
        text: "Open the e-mail Tessivar sent you and confirm your address, then ask again.",
        actions: ["link:portal"],
      };
    case "help_closed":
    case "help_paused":
      return status
        ? { title: "Cloud help is not available right now", text: "Set up the model above to ask anything, any time. It is free and has no limit.", actions: [] }
        : { title: "Cloud help is not available right now", text: "Try again later, or ask in a chat with your own model.", actions: ["open:settings:models"] };
    case "engine_unreachable":
      return { title: "The Engine is not reachable", text: "Start it, or close and open the Hub.", actions: ["start-engine"] };
    default:
      return { title: "Help could not answer", text: error.message || "Try again in a moment.", actions: defaults };
  }
}

export function failureCard(failure: unknown, status: Card | null): Card {
  if (failure instanceof EngineError) return errorCard(failure.code, { message: failure.message, detail: failure.detail }, status);
  return errorCard("", { message: failure instanceof Error ? failure.message : "" }, status);
}

// "tr" or "en" by the page's guess on the question, else the browser's language.
export function questionLanguage(question: string, browser: string | undefined): string {
  const guess = guessLanguage(question);
  if (guess === "Turkish") return "tr";
  if (guess === "English") return "en";
  return browser || "en";
}

export function readQuota(value: unknown): Quota | null {
  if (!isRecord(value) || typeof value.open !== "boolean") return null;
  return { open: value.open, remaining: Number(value.remaining) || 0, limit: Number(value.limit) || 0 };
}
