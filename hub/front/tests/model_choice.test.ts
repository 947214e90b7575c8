// The model choice store with a fake client and events of this and another
// app; resolveModel, the picker and hosted menu entries.
import { describe, expect, it, vi } from "vitest";
import type { EngineClient } from "@/lib/engine_client";
import { hostedModelOption, ModelChoiceStore, resolveModel, type ModelChoices } from "@/lib/model_choice";
import type { KeyValueStorage } from "@/ui/storage";

function memoryStorage(initial: Record<string, string> = {}) {
  const map = new Map(Object.entries(initial));
  const storage: KeyValueStorage = {
    getItem: (k) => map.get(k) ?? null,
    setItem: (k, v) => void map.set(k, v),
    removeItem: (k) => void map.delete(k),
  };
  return { map, storage };
}

const choices: ModelChoices = {
  local: [
    { choice: "local:qwen3:8b", name: "Qwen 3 8B", loaded: true, contextLength: 32768, hubDefault: true },
    { choice: "local:gemma3:4b", name: "Gemma 3 4B", loaded: false, contextLength: 8192 },
  ],
  custom: [{ choice: "custom:e1", model: "us.anthropic.claude-x", contextLength: 200000, effort: "high" }],
  hosted: {
    open: true,
    models: [
      {
        choice: "tessivar:sonnet",
        name: "Sonnet",
        provider: "Anthropic",
        description: "",
        contextTokens: 200000,
        agents: false,
        creditsPerMTok: { input: 2, output: 10 },
      },
    ],
  },
  appDefaults: { pallex: { choice: { kind: "local", model: "gemma3:4b" }, effort: "low" } },
  efforts: ["low", "high"],
};

const hub = { source: "local", model: "qwen3:8b", contextLength: 32768, customAccess: "approved", appDefaults: {} };
// The engine's catalog reply: models under families[].models.
const catalog = {
  families: [
    { id: "qwen", models: [{ tag: "qwen3:8b", name: "Qwen 3 8B" }, { tag: "qwen3.5:4b-q4_K_M", name: "Qwen3.5 4B" }] },
    { id: "gemma", models: [{ tag: "gemma3:4b", name: "Gemma 3 4B" }, { tag: "nameless:1b" }] },
  ],
};

function fakeClient(overrides: Partial<Record<string, unknown>> = {}) {
  const calls: string[] = [];
  const ok = (name: string, value: unknown) => (...args: unknown[]) => {
    calls.push(`${name} ${JSON.stringify(args)}`);
    const given = overrides[name];
    if (given instanceof Error) return Promise.reject(given);
    return Promise.resolve(given ?? value);
  };
  const client = {
    llm: { choices: ok("choices", choices), status: ok("status", hub), setAppDefault: ok("setAppDefault", {}) },
    account: ok("account", { portalUrl: "https://portal.test" }),
    catalog: ok("catalog", catalog),
    hosted: { setUsePurchased: ok("setUsePurchased", {}) },
  } as unknown as EngineClient;
  return { client, calls };
}

describe("construction and storage", () => {
  it("starts from the stored choice and keeps one run id", () => {
    const { map, storage } = memoryStorage({ "tessivar.hubChat.model": '{"choice":"local:gemma3:4b","effort":"low"}' });
    const store = new ModelChoiceStore(() => null, "hub", { storage, key: "tessivar.hubChat", appName: "Hub" });
    expect(store.getState()).toEqual({
      choice: "local:gemma3:4b",
      effort: "low",
      choices: null,
      hub: null,
      error: null,
      refusal: null,
      near: null,
      portalUrl: null,
    });
    expect(store.run).toMatch(/^hub-[0-9a-z]{8}$/);
    expect(JSON.parse(map.get("tessivar.hubChat.run") ?? "")).toBe(store.run);
    expect(new ModelChoiceStore(() => null, "hub", { storage, key: "tessivar.hubChat" }).run).toBe(store.run);
  });

  it("reads unparsable or throwing storage as absent, keyed tessivar.<app> by default", () => {
    const { map, storage } = memoryStorage({ "tessivar.quodex.model": "{oops", "tessivar.quodex.run": "7" });
    const store = new ModelChoiceStore(() => null, "quodex", { storage });
    expect(store.getState().choice).toBeNull();
    expect(store.run).toMatch(/^quodex-[0-9a-z]{8}$/);
    expect(map.get("tessivar.quodex.run")).toBe(JSON.stringify(store.run));
    const throwing: KeyValueStorage = {
      getItem: () => {
        throw new Error("denied");
      },
      setItem: () => {
        throw new Error("full");
      },
      removeItem: () => {},
    };
    const blind = new ModelChoiceStore(() => null, "hub", { storage: throwing });
    expect(() => blind.setChoice("local:x")).not.toThrow();
    expect(blind.getState().choice).toBe("local:x");
  });
});

describe("operations", () => {
  it("setChoice, setEffort and restore, each written and each a new version", () => {
    const { map, storage } = memoryStorage();
    const store = new ModelChoiceStore(() => null, "hub", { storage, key: "k" });
    const seen: number[] = [];
    const unsubscribe = store.subscribe(() => seen.push(store.getVersion()));
    const before = store.getState();
    store.setChoice("local:qwen3:8b");
    store.setEffort("high");
    expect(store.getState()).toMatchObject({ choice: "local:qwen3:8b", effort: "high" });
    expect(before).not.toBe(store.getState());
    store.setEffort(null);
    store.setEffort("low");
    store.setChoice("tessivar:sonnet");
    expect(store.getState().effort).toBe("low");
    store.setChoice(null);
    expect(store.getState()).toMatchObject({ choice: null, effort: null });
    expect(JSON.parse(map.get("k.model") ?? "")).toEqual({ choice: null, effort: null });
    const version = store.getVersion();
    store.restore(null, null);
    expect(store.getVersion()).toBe(version);
    store.restore(null, "high");
    expect(store.getState()).toMatchObject({ choice: null, effort: null });
    store.restore("custom:e1", "high");
    expect(JSON.parse(map.get("k.model") ?? "")).toEqual({ choice: "custom:e1", effort: "high" });
    unsubscribe();
    store.setChoice(null);
    expect(seen).toEqual([1, 2, 3, 4, 5, 6, 7, 8]);
  });

  it("headers carry the run, the choice and an effort only with a choice", () => {
    const store = new ModelChoiceStore(() => null, "hub", { storage: memoryStorage().storage });
    store.setEffort("high");
    expect(store.headers()).toEqual({ "x-engine-run": store.run });
    store.setChoice("tessivar:sonnet");
    expect(store.headers()).toEqual({ "x-engine-run": store.run, "x-engine-model": "tessivar:sonnet", "x-engine-effort": "high" });
  });

  it("load fills choices, model state and portal; failures count as they should", async () => {
    const { client } = fakeClient();
    const store = new ModelChoiceStore(() => client, "hub", { storage: memoryStorage().storage });
    await store.load();
    expect(store.getState()).toMatchObject({ choices, hub, portalUrl: "https://portal.test", error: null });

    const failing = fakeClient({ status: new Error("x"), account: { portalUrl: "" } });
    const kept = new ModelChoiceStore(() => failing.client, "hub", { storage: memoryStorage().storage });
    await kept.load();
    expect(kept.getState()).toMatchObject({ choices, hub: null, portalUrl: null });

    let current = client;
    const swapping = new ModelChoiceStore(() => current, "hub", { storage: memoryStorage().storage });
    await swapping.load();
    current = fakeClient({ choices: new Error("down"), account: new Error("down") }).client;
    await swapping.load();
    expect(swapping.getState()).toMatchObject({ choices: null, hub, portalUrl: "https://portal.test" });

    const none = new ModelChoiceStore(() => null, "hub", { storage: memoryStorage().storage });
    await none.load();
    expect(none.getVersion()).toBe(0);
  });

  it("names a catalog model by its catalog name while the runtime lists nothing yet, and keeps the names", async () => {
    // An engine just started: the runtime does not list its models yet, so
    // the local choices are empty and the model state holds only the tag.
    const restarted = fakeClient({ choices: { ...choices, local: [] }, status: { source: "local", model: "qwen3.5:4b-q4_K_M" } });
    let current = restarted.client;
    const store = new ModelChoiceStore(() => current, "hub", { storage: memoryStorage().storage });
    await store.load();
    expect(store.resolved().label).toBe("Qwen3.5 4B");
    expect(store.picker().defaultLabel).toBe("Hub default · Qwen3.5 4B");
    store.setChoice("local:gemma3:4b:latest");
    expect(store.resolved().label).toBe("Gemma 3 4B");
    store.setChoice("local:nameless:1b");
    expect(store.resolved().label).toBe("nameless:1b");
    // A catalog read that fails later keeps what was known.
    current = fakeClient({ choices: { ...choices, local: [] }, status: { source: "local", model: "qwen3.5:4b-q4_K_M" }, catalog: new Error("down") }).client;
    store.setChoice(null);
    await store.load();
    expect(store.resolved().label).toBe("Qwen3.5 4B");
  });

  it("saveAsDefault and useCredits call the engine, or keep its message", async () => {
    const { client, calls } = fakeClient();
    const store = new ModelChoiceStore(() => client, "pallex", { storage: memoryStorage().storage });
    store.setChoice("local:gemma3:4b");
    store.setEffort("low");
    await store.saveAsDefault();
    expect(calls[0]).toBe('setAppDefault [{"choice":"local:gemma3:4b","effort":"low"}]');
    expect(calls.slice(1).map((c) => c.split(" ")[0]).sort()).toEqual(["account", "catalog", "choices", "status"]);
    store.onEvent({ kind: "hosted.refused", data: { app: "pallex", error: { code: "usage_limit", message: "m" } } });
    await store.useCredits();
    expect(calls).toContain("setUsePurchased [true]");
    expect(store.getState().refusal).toBeNull();

    const broken = fakeClient({ setAppDefault: new Error("Only the hub may do that."), setUsePurchased: new Error("Sign in first.") });
    const failing = new ModelChoiceStore(() => broken.client, "pallex", { storage: memoryStorage().storage });
    failing.onEvent({ kind: "hosted.refused", data: { app: "pallex", error: { code: "usage_limit", message: "m" } } });
    await failing.saveAsDefault();
    expect(failing.getState().error).toBe("Only the hub may do that.");
    await failing.useCredits();
    expect(failing.getState()).toMatchObject({ error: "Sign in first.", refusal: { app: "pallex" } });
    failing.dismissRefusal();
    expect(failing.getState().refusal).toBeNull();
  });
});

describe("events", () => {
  const refused = (app: string, code: string) => ({ kind: "hosted.refused", data: { app, error: { code, message: "No." } } });

  it("takes refusals and usage of its own app only", () => {
    const store = new ModelChoiceStore(() => null, "hub", { storage: memoryStorage().storage });
    store.onEvent(refused("quodex", "usage_limit"));
    store.onEvent(refused("hub", "rate_limited"));
    expect(store.getState().refusal).toBeNull();
    store.onEvent(refused("hub", "insufficient_credits"));
    expect(store.getState().refusal).toEqual({ app: "hub", error: { code: "insufficient_credits", message: "No." } });
    const included = { window: { used: 9, limit: 10, resetsAt: "t" } };
    store.onEvent({ kind: "hosted.usage", data: { app: "quodex", included } });
    expect(store.getState().near).toBeNull();
    store.onEvent({ kind: "hosted.usage", data: { app: "hub", included } });
    expect(store.getState()).toMatchObject({ refusal: null, near: { label: "this 3-hour window", percent: 90, resetsAt: "t" } });
    store.onEvent({ kind: "hosted.usage", data: { app: "hub" } });
    expect(store.getState().near).toBeNull();
  });

  it("hosted.choice clears only a usage_limit refusal, and only when purchased usage is on", () => {
    const store = new ModelChoiceStore(() => null, "hub", { storage: memoryStorage().storage });
    store.onEvent(refused("hub", "sign_in_required"));
    store.onEvent({ kind: "hosted.choice", data: { usePurchased: true } });
    expect(store.getState().refusal).not.toBeNull();
    store.onEvent(refused("hub", "usage_limit"));
    store.onEvent({ kind: "hosted.choice", data: { usePurchased: false } });
    expect(store.getState().refusal).not.toBeNull();
    store.onEvent({ kind: "hosted.choice", data: { usePurchased: true } });
    expect(store.getState().refusal).toBeNull();
  });

  it("reloads on llm.changed and model.deleted, nothing on others", async () => {
    const { client, calls } = fakeClient();
    const store = new ModelChoiceStore(() => client, "hub", { storage: memoryStorage().storage });
    store.onEvent({ kind: "llm.changed", data: {} });
    store.onEvent({ kind: "model.deleted", data: { name: "x" } });
    store.onEvent({ kind: "gpu", data: {} });
    await vi.waitFor(() => expect(calls.filter((c) => c.startsWith("choices"))).toHaveLength(2));
    expect(calls).toHaveLength(8);
  });
});

describe("resolveModel", () => {
  const none = { choice: null, effort: null, choices: null, hub: null };
  const cases: Array<[string, Parameters<typeof resolveModel>[0], string, Partial<ReturnType<typeof resolveModel>>]> = [
    ["the hub default's local entry", { ...none, choices, hub }, "hub", { key: null, label: "Qwen 3 8B", tag: "qwen3:8b", scope: "hub", contextLength: 32768, custom: false }],
    ["no model at all", none, "hub", { key: null, label: "No model", tag: null, scope: "hub", contextLength: null }],
    ["the hub's model without an entry", { ...none, hub: { model: "phi4" } }, "hub", { label: "phi4", tag: "phi4" }],
    ["a hub default endpoint", { ...none, hub: { source: "custom", custom: { model: "global.openai.gpt-x" }, effort: "high" } }, "hub", { label: "gpt-x", custom: true, effort: "high", tag: null }],
    ["the app's default", { ...none, choices, hub }, "pallex", { key: "local:gemma3:4b", label: "Gemma 3 4B", tag: "gemma3:4b", scope: "app", effort: "low", contextLength: 8192 }],
    ["the app default from the model state", { ...none, hub: { appDefaults: { quodex: { choice: { kind: "tessivar", id: "sonnet" } } } } }, "quodex", { key: "tessivar:sonnet", label: "sonnet", scope: "app", effort: null }],
    ["a picked local model", { ...none, choice: "local:gemma3:4b", effort: "high", choices }, "pallex", { label: "Gemma 3 4B", scope: "session", effort: "high" }],
    ["an unknown local tag", { ...none, choice: "local:mystery:1b", choices }, "hub", { label: "mystery:1b", tag: "mystery:1b", contextLength: null }],
    ["a catalog name without a local entry", { ...none, choice: "local:qwen3.5:4b-q4_K_M", names: { "qwen3.5:4b-q4_K_M": "Qwen3.5 4B" } }, "hub", { label: "Qwen3.5 4B", tag: "qwen3.5:4b-q4_K_M" }],
    ["the hub's tag by its catalog name", { ...none, hub: { model: "phi4:latest" }, names: { phi4: "Phi 4" } }, "hub", { label: "Phi 4", tag: "phi4:latest" }],
    ["an endpoint model and its effort", { ...none, choice: "custom:e1", choices }, "hub", { label: "claude-x", custom: true, effort: "high", contextLength: 200000 }],
    ["an unknown endpoint model", { ...none, choice: "custom:gone", choices }, "hub", { label: "endpoint model", custom: true, effort: null }],
    ["a hosted model", { ...none, choice: "tessivar:sonnet", choices }, "hub", { label: "Sonnet", contextLength: 200000, custom: false }],
    ["a hosted id not in the list", { ...none, choice: "tessivar:abc", choices }, "hub", { label: "abc", key: "tessivar:abc" }],
  ];
  for (const [name, state, app, want] of cases) it(name, () => expect(resolveModel(state, app)).toMatchObject(want));
});

describe("the picker", () => {
  async function loaded(app: string, appName?: string, overrides: Record<string, unknown> = {}) {
    const { client } = fakeClient(overrides);
    const store = new ModelChoiceStore(() => client, app, { storage: memoryStorage().storage, appName });
    await store.load();
    return store;
  }

  it("lists local entries, endpoints when approved, hosted models and efforts", async () => {
    const store = await loaded("hub");
    expect(store.picker()).toEqual({
      label: "Qwen 3 8B",
      custom: false,
      effort: null,
      value: null,
      defaultLabel: "Hub default · Qwen 3 8B",
      options: [
        { value: "local:qwen3:8b", label: "Qwen 3 8B", note: "loaded" },
        { value: "local:gemma3:4b", label: "Gemma 3 4B" },
        { value: "custom:e1", label: "claude-x", note: "your endpoint", custom: true },
      ],
      isDefault: true,
      hosted: { open: true, models: [hostedModelOption(choices.hosted!.models![0])] },
      efforts: ["low", "high"],
    });
  });

  it("names the app's default and knows when the pick equals it", async () => {
    const store = await loaded("pallex", "Pallex");
    expect(store.picker().defaultLabel).toBe("Pallex default · Gemma 3 4B");
    store.setChoice("local:gemma3:4b");
    expect(store.picker().isDefault).toBe(false);
    store.setEffort("low");
    expect(store.picker()).toMatchObject({ isDefault: true, value: "local:gemma3:4b", effort: "low" });
    expect((await loaded("pallex")).picker().defaultLabel).toBe("pallex default · Gemma 3 4B");
  });

  it("hides endpoints without approval and hosted models when there are none", async () => {
    const store = await loaded("hub", undefined, {
      status: { ...hub, customAccess: "pending", source: "custom", custom: { model: "openai.gpt-5" } },
      choices: { ...choices, hosted: { open: false, models: [] }, efforts: undefined },
    });
    const picker = store.picker();
    expect(picker.options.map((o) => o.value)).toEqual(["local:qwen3:8b", "local:gemma3:4b"]);
    expect(picker.hosted).toBeUndefined();
    expect(picker.efforts).toEqual([]);
    expect(picker.defaultLabel).toBe("Hub default · Your endpoint · gpt-5");
    const empty = new ModelChoiceStore(() => null, "hub", { storage: memoryStorage().storage });
    expect(empty.picker()).toMatchObject({ defaultLabel: "Hub default · none yet", label: "No model", options: [] });
  });
});

describe("hostedModelOption", () => {
  it("writes the note and the detail lines", () => {
    const option = hostedModelOption(choices.hosted!.models![0]);
    expect(option).toMatchObject({ value: "tessivar:sonnet", label: "Sonnet", provider: "Anthropic", agents: false, note: "~<0.1/msg" });
    expect(option.detail.split("\n")).toEqual([
      "Anthropic · Sonnet",
      "About <0.1 credits per chat message, about 2.2 credits per big agent task.",
      "2 / 10 credits per 1M tokens in / out.",
      "Chat only until it passes the tool check.",
    ]);
    const agent = hostedModelOption({ choice: "tessivar:o", name: "O", provider: "OpenAI", description: "Fast.", agents: true, creditsPerMTok: { input: 300, output: 1200, cacheRead: 30 } });
    expect(agent.note).toBe("~2.1/msg");
    expect(agent.detail.split("\n")).toEqual([
      "OpenAI · Fast.",
      "About 2.1 credits per chat message, about 81 credits per big agent task.",
      "300 / 1,200 credits per 1M tokens in / out.",
    ]);
  });
});
