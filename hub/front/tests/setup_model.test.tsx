// The setup's model on this computer: the recommendation over catalog and
// hardware, the download minutes, the names that match, and the download
// watcher (":latest", at most one pull of its own, none while one is
// listed, a run abandoned when its inputs change).
import { act, cleanup, render } from "@testing-library/react";
import { afterEach, describe, expect, it } from "vitest";
import type { Reply } from "@/lib/engine_client";
import type { EngineValue } from "@/lib/engine_state";
import {
  downloadMinutes,
  pendingSetupModel,
  recommendModel,
  sameModelName,
  setPendingSetupModel,
  useResumeSetupDownload,
} from "@/lib/setup_model";
import { json, recordingFetch } from "./engine_fetch";
import { engineValue, withEngine } from "./engine_value";

const gib = 2 ** 30;
const gb = 1e9;

afterEach(() => {
  cleanup();
  window.localStorage.clear();
});

const model = (tag: string, sizeGb: number) => ({ tag, name: tag, sizeGb });
const fullCatalog = {
  families: [
    { models: [model("gemma4:26b-a4b-it-q4_K_M", 16), model("gemma4:12b-it-q4_K_M", 8), model("other:1b", 1)] },
    { models: [model("qwen3.5:9b-q4_K_M", 6), model("qwen3.5:4b-q4_K_M", 3), model("qwen3.5:2b-q4_K_M", 1.5), model("qwen3.5:0.8b", 0.6)] },
  ],
};

describe("recommendModel", () => {
  const cases: Array<{ name: string; catalog: Reply | null; hardware: Reply | null; tag: string | null; basis?: string; discrete?: boolean }> = [
    {
      name: "a discrete GPU's budget is 80% of its memory, the largest discrete card counts",
      catalog: fullCatalog,
      hardware: {
        ramTotal: 64 * gib,
        gpus: [
          { name: "Small", total: 4 * gib, integrated: false },
          { name: "RTX 4090", total: 24 * gib, integrated: false },
          { name: "Built-in", total: 40 * gib, integrated: true },
        ],
      },
      tag: "gemma4:26b-a4b-it-q4_K_M",
      basis: "RTX 4090 · 24 GB",
      discrete: true,
    },
    {
      name: "a card just under the 26b model's 1.15 × 16 GB takes the 12b one",
      catalog: fullCatalog,
      hardware: { ramTotal: 16 * gib, gpus: [{ name: "RTX 4080", total: 16 * gib, integrated: false }] },
      tag: "gemma4:12b-it-q4_K_M",
      basis: "RTX 4080 · 16 GB",
      discrete: true,
    },
    {
      name: "integrated graphics only: 20% of the machine memory",
      catalog: fullCatalog,
      hardware: { ramTotal: 32 * gib, gpus: [{ name: "Iris", total: 16 * gib, integrated: true }] },
      tag: "qwen3.5:4b-q4_K_M",
      basis: "built-in graphics only · 32 GB memory",
      discrete: false,
    },
    {
      name: "no GPU at all",
      catalog: fullCatalog,
      hardware: { ramTotal: 16 * gib, gpus: [] },
      tag: "qwen3.5:2b-q4_K_M",
      basis: "no graphics card found · 16 GB memory",
      discrete: false,
    },
    {
      name: "nothing fits: the smallest present candidate",
      catalog: { families: [{ models: [model("qwen3.5:9b-q4_K_M", 6), model("qwen3.5:4b-q4_K_M", 3)] }] },
      hardware: { ramTotal: 2 * gib },
      tag: "qwen3.5:4b-q4_K_M",
      basis: "no graphics card found · 2 GB memory",
    },
    { name: "no candidate in the catalog", catalog: { families: [{ models: [model("other:1b", 1)] }] }, hardware: { ramTotal: 64 * gib }, tag: null },
    { name: "no catalog", catalog: null, hardware: { ramTotal: 64 * gib }, tag: null },
    { name: "no hardware", catalog: fullCatalog, hardware: null, tag: null },
  ];
  it.each(cases)("$name", ({ catalog, hardware, tag, basis, discrete }) => {
    const picked = recommendModel(catalog, hardware);
    expect(picked?.model.tag ?? null).toBe(tag);
    if (basis !== undefined) expect(picked?.basis).toBe(basis);
    if (discrete !== undefined) expect(picked?.discrete).toBe(discrete);
  });

  it("the budget boundary is inclusive: 1.15 × size × 10^9 equal to the budget fits", () => {
    const size = 8;
    const hardware = { ramTotal: (1.15 * size * gb) / 0.2, gpus: [] };
    const catalog = { families: [{ models: [model("gemma4:12b-it-q4_K_M", size), model("qwen3.5:0.8b", 0.6)] }] };
    expect(recommendModel(catalog, hardware)?.model.tag).toBe("gemma4:12b-it-q4_K_M");
  });
});

describe("download minutes and names", () => {
  it.each([
    [5.0, 13],
    [0.1, 1],
    [0, 1],
    [16, 43],
  ])("%s GB gives %s minutes", (size, minutes) => expect(downloadMinutes(size)).toBe(minutes));

  it.each([
    ["a", "a", true],
    ["a:latest", "a", true],
    ["a", "a:latest", true],
    ["a:7b", "a", false],
    ["", "", false],
    [null, "a", false],
  ] as const)("%s and %s match: %s", (a, b, same) => expect(sameModelName(a, b)).toBe(same));
});

function Watcher() {
  useResumeSetupDownload();
  return null;
}

const ready = (patch: Partial<EngineValue>) => engineValue({ status: { runtime: { installed: true } }, ...patch });

describe("the download watcher", () => {
  it("a listed model with :latest ends the pending key and becomes active when nothing local is", async () => {
    const engine = recordingFetch();
    setPendingSetupModel("qwen3.5:0.8b");
    engine.answers.push(json({ models: [{ name: "qwen3.5:0.8b:latest" }] }), json({ source: "local", local: { model: "qwen3.5:0.8b" } }));
    const setLlm: (llm: Reply | null) => void = (llm) => seen.push(llm);
    const seen: Array<Reply | null> = [];
    render(withEngine(ready({ client: engine.client, setLlm }), <Watcher />));
    await act(async () => {});
    await act(async () => {});
    expect(engine.sent.map((s) => `${s.method} ${s.path}`)).toEqual(["GET /engine/v1/models", "POST /engine/v1/llm/active"]);
    expect(JSON.parse(engine.sent[1].body ?? "{}")).toEqual({ model: "qwen3.5:0.8b" });
    expect(seen).toEqual([{ source: "local", local: { model: "qwen3.5:0.8b" } }]);
    expect(pendingSetupModel()).toBeNull();
  });

  it("an active local model is kept; the pending key still goes", async () => {
    const engine = recordingFetch();
    setPendingSetupModel("m");
    engine.answers.push(json({ models: [{ name: "m" }] }));
    render(withEngine(ready({ client: engine.client, llm: { source: "local", local: { model: "other" } } }), <Watcher />));
    await act(async () => {});
    expect(engine.sent.map((s) => s.path)).toEqual(["/engine/v1/models"]);
    expect(pendingSetupModel()).toBeNull();
  });

  it("pulls once: not again while its request is out, not while a pull is listed", async () => {
    const engine = recordingFetch();
    setPendingSetupModel("m");
    let settlePull: (reply: Response) => void = () => {};
    engine.fetch.mockImplementation(async (input: string | URL, init: RequestInit = {}) => {
      const path = String(input).replace(/^http:\/\/[^/]+/, "");
      engine.sent.push({ method: init.method ?? "GET", url: String(input), path, headers: [], body: init.body as string, signal: undefined });
      if (path === "/engine/v1/models") return json({ models: [] });
      return new Promise<Response>((done) => (settlePull = done));
    });
    const pulls = () => engine.sent.filter((s) => s.path === "/engine/v1/models/pull").length;
    const view = render(withEngine(ready({ client: engine.client, modelsVersion: 1 }), <Watcher />));
    await act(async () => {});
    expect(pulls()).toBe(1);
    view.rerender(withEngine(ready({ client: engine.client, modelsVersion: 2 }), <Watcher />));
    await act(async () => {});
    expect(pulls()).toBe(1);
    view.rerender(withEngine(ready({ client: engine.client, modelsVersion: 3, pulls: { "m:latest": { name: "m:latest" } } }), <Watcher />));
    await act(async () => settlePull(json({})));
    view.rerender(withEngine(ready({ client: engine.client, modelsVersion: 4, pulls: { "m:latest": { name: "m:latest" } } }), <Watcher />));
    await act(async () => {});
    expect(pulls()).toBe(1);
    // the pull paused elsewhere: its entry goes, the watcher pulls again
    view.rerender(withEngine(ready({ client: engine.client, modelsVersion: 4 }), <Watcher />));
    await act(async () => {});
    expect(pulls()).toBe(2);
  });

  it("a run whose inputs change before the model list arrives does nothing", async () => {
    const engine = recordingFetch();
    setPendingSetupModel("m");
    const lists: Array<(reply: Response) => void> = [];
    engine.fetch.mockImplementation(async (input: string | URL, init: RequestInit = {}) => {
      const path = String(input).replace(/^http:\/\/[^/]+/, "");
      engine.sent.push({ method: init.method ?? "GET", url: String(input), path, headers: [], body: init.body as string, signal: undefined });
      if (path === "/engine/v1/models") return new Promise<Response>((done) => lists.push(done));
      return json({});
    });
    const view = render(withEngine(ready({ client: engine.client, modelsVersion: 1 }), <Watcher />));
    view.rerender(withEngine(ready({ client: engine.client, modelsVersion: 2 }), <Watcher />));
    expect(lists).toHaveLength(2);
    await act(async () => lists[0](json({ models: [{ name: "m" }] })));
    expect(pendingSetupModel()).toBe("m");
    expect(engine.sent.filter((s) => s.path !== "/engine/v1/models")).toEqual([]);
    await act(async () => lists[1](json({ models: [{ name: "m" }] })));
    expect(pendingSetupModel()).toBeNull();
  });

  it.each([
    ["no pending model", null, { phase: "ready" as const }],
    ["the runtime not installed", "m", { phase: "ready" as const, status: { runtime: { installed: false } } }],
    ["the engine stopped", "m", { phase: "stopped" as const }],
  ])("waits with %s", async (_name, pending, patch) => {
    const engine = recordingFetch();
    setPendingSetupModel(pending);
    render(withEngine(ready({ client: engine.client, ...patch }), <Watcher />));
    await act(async () => {});
    expect(engine.sent.map((s) => s.path).filter((p) => p !== "/engine/v1/status")).toEqual([]);
  });
});
