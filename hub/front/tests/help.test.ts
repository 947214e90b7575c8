// Help's logic: scoring the knowledge's sections, the history budget, the
// state lines, the parsing of answers, the cards and the mode rule, and
// the knowledge's loading with its cache and time-out.
import { afterEach, describe, expect, it, vi } from "vitest";
import { EngineError } from "@/lib/errors";
import { errorCard, failureCard, helpMode, helpState, stateGpu, statusCard, type EngineView } from "@/features/help/help_model";
import { builtInKnowledge, loadKnowledge } from "@/features/help/knowledge";
import { offTopicText, parseAnswer } from "@/features/help/parser";
import { type HelpState, keptHistory, localMessages, pickSections, stateLines, words } from "@/features/help/prompt";
import { json } from "./engine_fetch";

afterEach(() => {
  vi.useRealTimers();
  localStorage.clear();
});

const ids = (question: string, screen: string) => pickSections(builtInKnowledge, question, screen).map((s) => s.id);

describe("the built-in knowledge", () => {
  it("has its version and the twelve sections in order", () => {
    expect(builtInKnowledge.version).toBe("2026-11-01.1");
    expect(builtInKnowledge.sections.map((s) => s.id)).toEqual([
      "hub",
      "model-setup",
      "download-slow",
      "engine",
      "gpu",
      "apps",
      "account",
      "tessivar-models",
      "agents",
      "phone-connected",
      "privacy-storage",
      "support",
    ]);
    for (const section of builtInKnowledge.sections) {
      expect(section.checked).toBe("2026-10-30");
      expect(section.body.length).toBeLessThanOrEqual(900);
    }
    expect(builtInKnowledge.system).toContain("Never write web addresses yourself; use a [[link:...]] tag.");
  });
});

describe("choosing sections", () => {
  it("lower-cases by Turkish rules and keeps words of three or more", () => {
    expect(words("KURULUM İçin GPU'yu c++ ok")).toEqual(["kurulum", "için", "gpu", "yu", "c++"].filter((w) => w.length >= 3));
  });

  it.each([
    // "kur" matches the start of "kurabilirim"; the screen's own section joins
    ["Nasıl kurabilirim?", "settings:gpu", ["model-setup", "gpu"]],
    // no word matches: the chat screen's section alone
    ["xyzzy", "chat", ["hub"]],
    // nothing matches and the screen has no section: the default pair
    ["xyzzy", "local", ["hub", "model-setup"]],
    // a spaced tag scores 4 as a whole phrase, tying with a tag and a title word: document order
    ["it is a slow answer", "local", ["download-slow", "gpu"]],
    ["answer slowly", "local", ["download-slow"]],
    // "app:" matches every app screen
    ["xyzzy", "app:pallex", ["apps"]],
  ])("%j on %s takes %j", (question, screen, expected) => {
    expect(ids(question, screen)).toEqual(expected);
  });

  it("takes at most three by score and keeps four with the screen's", () => {
    const taken = ids("download engine gpu account credits plans", "settings:phone");
    expect(taken).toHaveLength(4);
    expect(taken[3]).toBe("phone-connected");
  });
});

describe("the history", () => {
  it("stops at a newest message over the budget", () => {
    expect(keptHistory([{ role: "user", content: "hi" }, { role: "assistant", content: "x".repeat(5_000) }])).toEqual([]);
  });

  it("keeps the last six within 4,000 characters, oldest first", () => {
    const history = Array.from({ length: 8 }, (_, i) => ({ role: "user" as const, content: `${i}`.repeat(900) }));
    expect(keptHistory(history).map((m) => m.content[0])).toEqual(["4", "5", "6", "7"]);
  });
});

const state: HelpState = {
  os: "windows",
  engine: "ready",
  runtimeInstalled: true,
  localModels: 2,
  activeModel: "qwen3.5:4b-q4_K_M",
  download: { model: "gemma4:12b-it-q4_K_M", percent: 40 },
  gpu: "RTX 4070 · 12 GB",
  signedIn: true,
  plan: "pro",
  installedApps: ["quodex", "pallex"],
  screen: "settings:models",
};

describe("the prompt", () => {
  it("writes the state lines and the two system messages exactly", () => {
    expect(stateLines(state)).toBe(
      [
        "Engine: ready",
        "Model runtime (the program that runs models, not a model) installed: yes",
        "AI models downloaded on this computer: 2",
        "Local model in use: qwen3.5:4b-q4_K_M",
        "Downloading: gemma4:12b-it-q4_K_M (40%)",
        "Graphics card: RTX 4070 · 12 GB",
        "Signed in: yes",
        "Plan: pro",
        "Installed apps: quodex, pallex",
        "Screen open now: settings:models",
        "OS: windows",
      ].join("\n"),
    );
    const bare: HelpState = { os: "windows", engine: "ready", activeModel: null, download: null, gpu: null, signedIn: false, plan: null, installedApps: [], screen: "chat" };
    expect(stateLines(bare)).toContain("Local model in use: none, so the user cannot chat with a local model yet\nDownloading: nothing\nGraphics card: none found\nSigned in: no\nInstalled apps: none");
    const messages = localMessages(builtInKnowledge, "x".repeat(1_200), [{ role: "user", content: "earlier" }], state, "en");
    expect(messages.map((m) => m.role)).toEqual(["system", "system", "user", "user"]);
    expect(messages[0].content).toBe(builtInKnowledge.system);
    const model = builtInKnowledge.sections[1];
    expect(messages[1].content).toBe(`Knowledge:\n\n## ${model.title}\n${model.body}\n\nUser's state:\n${stateLines(state)}\n\nlanguage: en`);
    expect(messages[3].content).toHaveLength(1_000);
  });
});

describe("parsing an answer", () => {
  it.each([
    [
      "Open Models.  \n\n\n\nThen pick one. [[open:settings:models]] [[tour]] [[open:settings:models]] [[link:plans]] [[setup-model]]",
      { text: "Open Models.\n\nThen pick one.", actions: ["open:settings:models", "tour", "link:plans"], offTopic: false },
    ],
    ["I only know Tessivar. [[off-topic]]", { text: "I only know Tessivar.", actions: [], offTopic: true }],
    ["See [[open:settings:packs]] and [[link:evil]] [[ open:chat ]]", { text: "See  and", actions: ["open:settings:packs", "open:chat"], offTopic: false }],
    ["Sure:\n```js\nalert(1)\n```\n[[open:chat]]", { text: offTopicText, actions: [], offTopic: false }],
  ])("%j", (answer, parsed) => {
    expect(parseAnswer(answer)).toEqual(parsed);
  });
});

const engine = (patch: Partial<EngineView> = {}): EngineView => ({
  phase: "ready",
  status: { runtime: { installed: true } },
  account: null,
  llm: { source: "local", local: { model: null } },
  pulls: {},
  install: null,
  ...patch,
});
const recommended = { model: { tag: "gemma4:12b-it-q4_K_M", name: "Gemma 4 12B", sizeGb: 8.14 }, basis: "RTX 4070 · 12 GB", discrete: true };

describe("the status card", () => {
  it.each<[string, Partial<EngineView>, string | null]>([
    ["stopped", { phase: "stopped" }, "The Engine is not running"],
    ["a model in use", { llm: { source: "local", local: { model: "qwen" } } }, null],
    ["a custom endpoint", { llm: { source: "custom", local: { model: "qwen" } } }, "No AI model yet"],
    ["connecting", { phase: "connecting" }, null],
    ["installing", { install: { stage: "download" } }, "Getting ready for your AI model"],
    ["downloading", { pulls: { "gemma4:12b-it-q4_K_M": { completed: 50, total: 200 } } }, "Your AI model is downloading: 25%"],
    ["another model downloading", { pulls: { other: { completed: 50, total: 200 } } }, "No AI model yet"],
    ["a failed download", { pulls: { "gemma4:12b-it-q4_K_M": { error: "disk full" } } }, "No AI model yet"],
  ])("%s", (_name, patch, title) => {
    expect(statusCard(engine(patch), recommended)?.title ?? null).toBe(title);
  });

  it("names the recommendation, or the models page without one", () => {
    expect(statusCard(engine(), recommended)?.text).toBe(
      "To chat, set up an AI model on this computer. Recommended here: Gemma 4 12B (8.1 GB, based on RTX 4070 · 12 GB).",
    );
    expect(statusCard(engine(), null)).toEqual({
      title: "No AI model yet",
      text: "To chat, set up an AI model on this computer in Settings > Models.",
      actions: ["setup", "open:settings:models", "video:firstMinutes"],
    });
    expect(statusCard(engine({ pulls: { any: { status: "starting" } } }), null)?.title).toBe("Your AI model is downloading");
  });
});

describe("the error cards", () => {
  const card = statusCard(engine(), null);
  it.each<[string, Record<string, unknown>, ReturnType<typeof statusCard>, { title: string; text: string; actions: string[] }]>([
    ["sign_in_required", {}, card, { title: "Sign in to ask questions", text: "Help in the cloud needs a Tessivar account. With a model on this computer, Help works without signing in.", actions: ["sign-in", "setup"] }],
    ["sign_in_required", {}, null, { title: "Sign in to ask questions", text: expect.any(String), actions: ["sign-in", "open:settings:models"] }],
    ["help_limit", {}, null, { title: "That was today's free questions", text: "You used today's 10 cloud questions. Your model on this computer has no limit.", actions: ["open:settings:models"] }],
    ["help_closed", {}, card, { title: "Cloud help is not available right now", text: "Set up the model above to ask anything, any time. It is free and has no limit.", actions: [] }],
    ["help_paused", {}, null, { title: "Cloud help is not available right now", text: "Try again later, or ask in a chat with your own model.", actions: ["open:settings:models"] }],
    ["email_unverified", {}, null, { title: "Verify your e-mail first", text: expect.any(String), actions: ["link:portal"] }],
    ["engine_unreachable", {}, null, { title: "The Engine is not reachable", text: "Start it, or close and open the Hub.", actions: ["start-engine"] }],
  ])("%s", (code, detail, status, expected) => {
    expect(errorCard(code, { detail }, status)).toEqual(expected);
  });

  it("gives the limit and the local time it comes back, and any other failure's message", () => {
    const resetAt = new Date(2026, 10, 3, 7, 5).getTime();
    expect(failureCard(new EngineError(429, "help_limit", "x", { limit: 25, resetAt }), null).text).toBe(
      "You used today's 25 cloud questions. They come back at 07:05. Your model on this computer has no limit.",
    );
    expect(failureCard(new EngineError(502, "tessivar_unreachable", "The help service cannot be reached."), card)).toEqual({
      title: "Help could not answer",
      text: "The help service cannot be reached.",
      actions: card?.actions,
    });
    expect(failureCard(new EngineError(500, "x", ""), null).text).toBe("Try again in a moment.");
  });
});

describe("the mode", () => {
  it.each([
    [{ phase: "ready", localModel: true, preferLocal: true, signedIn: true, quota: null }, "local"],
    [{ phase: "ready", localModel: true, preferLocal: false, signedIn: true, quota: null }, "cloud"],
    [{ phase: "ready", localModel: true, preferLocal: false, signedIn: true, quota: { open: false, remaining: 0, limit: 10 } }, "local"],
    [{ phase: "ready", localModel: false, preferLocal: true, signedIn: true, quota: { open: true, remaining: 3, limit: 10 } }, "cloud"],
    [{ phase: "ready", localModel: false, preferLocal: true, signedIn: false, quota: null }, "offline"],
    [{ phase: "stopped", localModel: true, preferLocal: true, signedIn: true, quota: null }, "offline"],
  ])("%j is %s", (input, mode) => {
    expect(helpMode(input)).toBe(mode);
  });
});

describe("the user's state", () => {
  it("reads the engine, the largest discrete card, the plan and the download in view", () => {
    const hardware = {
      gpus: [
        { name: "Intel UHD", integrated: true, total: 2 * 2 ** 30 },
        { name: "RTX 3060", integrated: false, total: 6 * 2 ** 30 },
        { name: "RTX 4070", integrated: false, total: 12.2 * 2 ** 30 },
      ],
    };
    expect(stateGpu(hardware)).toBe("RTX 4070 · 12 GB");
    expect(stateGpu({ gpus: [{ name: "Intel UHD", integrated: true, total: 1 }] })).toBeNull();
    expect(stateGpu(null)).toBeUndefined();
    const read = helpState({
      engine: engine({
        account: { signedIn: true, entitlements: { quodex: { plan: "pro" } } },
        llm: { source: "tessivar", local: { model: "qwen" } },
        pulls: { a: { completed: 1, total: 4, name: "a" }, "gemma4:12b-it-q4_K_M": { completed: 3, total: 4, name: "gemma4:12b-it-q4_K_M" } },
      }),
      hardware,
      localModels: 1,
      installedApps: ["darovo"],
      screen: "chat",
      recommendation: recommended,
    });
    expect(read).toEqual({
      os: "linux",
      engine: "ready",
      runtimeInstalled: true,
      localModels: 1,
      activeModel: "qwen",
      download: { model: "gemma4:12b-it-q4_K_M", percent: 75 },
      gpu: "RTX 4070 · 12 GB",
      signedIn: true,
      plan: "pro",
      installedApps: ["darovo"],
      screen: "chat",
    });
    const unknown = helpState({ engine: engine({ status: null }), hardware: null, localModels: undefined, installedApps: undefined, screen: "chat", recommendation: null });
    expect(Object.keys(unknown)).not.toContain("gpu");
    expect(Object.keys(unknown)).not.toContain("runtimeInstalled");
  });
});

describe("loading the knowledge", () => {
  const good = { version: "2026-12-01.1", system: "Be brief.", sections: [{ id: "x", title: "X", tags: ["x"], screens: [], checked: "2026-12-01", body: "X." }] };

  it("fetches once, keeps it a day, and falls back to the built-in copy", async () => {
    let now = 1_000_000;
    const fetchFn = vi.fn(async () => json(good));
    const source = { backendUrl: "http://backend.test//", now: () => now, fetchFn: fetchFn as unknown as typeof fetch };
    expect((await loadKnowledge(source)).version).toBe("2026-12-01.1");
    expect(fetchFn).toHaveBeenCalledWith("http://backend.test/help/v1/knowledge", expect.anything());
    now += 86_399_999;
    expect((await loadKnowledge(source)).system).toBe("Be brief.");
    expect(fetchFn).toHaveBeenCalledTimes(1);
    now += 1;
    fetchFn.mockImplementationOnce(async () => json({ system: "no sections" }));
    expect(await loadKnowledge(source)).toBe(builtInKnowledge);
    fetchFn.mockImplementationOnce(async () => json({}, 503));
    expect(await loadKnowledge(source)).toBe(builtInKnowledge);
    expect(await loadKnowledge({ backendUrl: null })).toBe(builtInKnowledge);
  });

  it("gives the built-in copy after 8 seconds without an answer", async () => {
    vi.useFakeTimers();
    const fetchFn = vi.fn(
      (_url: string, init: RequestInit) =>
        new Promise<Response>((_resolve, reject) => init.signal?.addEventListener("abort", () => reject(new DOMException("aborted", "AbortError")))),
    );
    const loading = loadKnowledge({ backendUrl: "http://backend.test", fetchFn: fetchFn as unknown as typeof fetch });
    await vi.advanceTimersByTimeAsync(7_999);
    let done = false;
    void loading.then(() => (done = true));
    await vi.advanceTimersByTimeAsync(0);
    expect(done).toBe(false);
    await vi.advanceTimersByTimeAsync(1);
    expect(await loading).toBe(builtInKnowledge);
    expect(localStorage.getItem("hub.help.knowledge.v1")).toBeNull();
  });
});
