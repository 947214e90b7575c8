// The Models page's rules and cards: fit labels, the context window's
// options, confirmation and notes, the small-window suggestion, catalog
// filtering and the check result's version, old packs' removal, the
// per-app defaults and the expert help menus.
import { act, cleanup, fireEvent, render, screen } from "@testing-library/react";
import { afterEach, describe, expect, it, vi } from "vitest";
import { CatalogStatusRow } from "@/features/models/catalog";
import {
  appModelOptions,
  appRowState,
  ageText,
  effortChangeBody,
  expertModelOptions,
  limitValues,
  expertCallLimits,
  modelChangeBody,
  sessionModelText,
} from "@/features/models/choices_logic";
import { ModelSettingsCard } from "@/features/models/model_settings";
import {
  type CatalogFamily,
  catalogFamilies,
  contextNotes,
  contextOptions,
  defaultModelLabel,
  endpointModel,
  filterCatalog,
  fitLabel,
  hasTag,
  modelTabs,
  openingSection,
  smallWindowNote,
  smallWindowSuggestion,
} from "@/features/models/models_logic";
import { DownloadedModelRow } from "@/features/models/models_page";
import { OldPacksCard } from "@/features/models/old_packs";
import { engineValue, withEngine } from "./engine_value";
import { json, recordingFetch } from "./engine_fetch";

const gb = 1e9;
const settle = () => act(() => new Promise((done) => setTimeout(done, 0)));

afterEach(() => {
  cleanup();
  vi.unstubAllGlobals();
  window.localStorage.clear();
});

describe("fitLabel", () => {
  // need = 1.15 × sizeGb × 10^9
  const cases: Array<[string, number, number | null, number | null, string | null, string | null]> = [
    ["fits exactly", 4, 4.6 * gb, null, "mint", "Fits your GPU"],
    ["partly on the CPU", 10, 8 * gb, 8 * gb, "amber", "Partly on CPU, slower"],
    ["over GPU and half the RAM", 20, 8 * gb, 16 * gb, "pink", "Too big for this computer"],
    ["no GPU, within half the RAM", 6, null, 16 * gb, "amber", "Runs on CPU, slow"],
    ["no GPU, over half the RAM", 8, null, 16 * gb, "pink", "Too big for this computer"],
    ["a GPU only, too big", 8, 8 * gb, null, "pink", "Too big for this computer"],
    ["nothing known", 1, null, null, null, null],
  ];
  it.each(cases)("%s", (_name, size, vram, ram, tone, label) => {
    const verdict = fitLabel(size, vram, ram);
    expect(verdict?.tone ?? null).toBe(tone);
    expect(verdict?.label ?? null).toBe(label);
  });
});

const fit = (options: Array<[number, boolean, boolean, number]>, extra: Record<string, unknown> = {}) => ({
  gpu: "Test GPU",
  total: 8 * gb,
  other: 1 * gb,
  limitPercent: 90,
  maxSafe: 16384,
  options: options.map(([contextLength, allowed, risky, percent]) => ({ contextLength, allowed, risky, percent, need: 2 * gb })),
  ...extra,
});

describe("the context window", () => {
  it("offers the ladder up to maxContext, never disables 4096 and marks the risky ones", () => {
    const local = {
      model: "qwen3:8b",
      contextLength: 8192,
      maxContext: 65536,
      fit: fit([
        [4096, false, false, 95],
        [8192, true, false, 60],
        [16384, true, false, 80],
        [32768, false, true, 93],
        [65536, false, false, 99],
      ]),
    };
    const options = contextOptions(local);
    expect(options.map((o) => o.label)).toEqual(["4K", "8K", "16K", "32K", "64K"]);
    expect(options.map((o) => o.disabled)).toEqual([false, false, false, false, true]);
    expect(options.map((o) => o.risky)).toEqual([false, false, false, true, false]);
    expect(options[4].tooltip).toBe("Would fill 99% of your GPU (about 3.0 GB of 8.0 GB). Over 90% the model can crash.");
    expect(options[3].tooltip).toBe("Over the safe limit: would fill 93% of your GPU. You can use it after a warning.");
    expect(options[1].tooltip).toBe("Fills about 60% of your GPU");
    // Unknown maxContext: the whole ladder; no fit: no tooltips.
    const bare = contextOptions({ model: "m" });
    expect(bare).toHaveLength(7);
    expect(bare.every((o) => o.tooltip === undefined && !o.disabled)).toBe(true);
  });

  it("sends nothing for a risky length until it is confirmed, then allowOverLimit", async () => {
    const { sent, answers, client } = recordingFetch();
    const setLlm = vi.fn();
    const local = { model: "qwen3:8b", contextLength: 16384, maxContext: 65536, fit: fit([[16384, true, false, 80], [32768, false, true, 93]]) };
    answers.push(json({ source: "local", local: { ...local, contextLength: 32768, overLimit: true } }));
    render(withEngine(engineValue({ client, setLlm, llm: { source: "local", local } }), <ModelSettingsCard catalog={null} vram={null} label="On this computer" />));
    fireEvent.click(screen.getByRole("button", { name: "32K" }));
    expect(screen.getByText("Use 32K anyway?")).toBeTruthy();
    expect(screen.getByText(/It would fill about 93% of the GPU/).textContent).toContain("switches back to 16K by itself");
    expect(sent).toHaveLength(0);
    fireEvent.click(screen.getByRole("button", { name: "Keep 16K" }));
    expect(screen.queryByText("Use 32K anyway?")).toBeNull();
    fireEvent.click(screen.getByRole("button", { name: "32K" }));
    fireEvent.click(screen.getByRole("button", { name: "Use 32K anyway" }));
    await settle();
    expect(sent.map((s) => [s.method, s.path, s.body])).toEqual([
      ["POST", "/engine/v1/llm/settings", JSON.stringify({ contextLength: 32768, allowOverLimit: true })],
    ]);
    expect(setLlm).toHaveBeenCalledTimes(1);
    expect(screen.queryByText("Use 32K anyway?")).toBeNull();
  });

  it("writes the notes that hold", () => {
    const base = { model: "m", contextLength: 8192, fit: fit([[4096, true, false, 50], [8192, true, false, 70]], { maxSafe: 8192 }) };
    expect(contextNotes({ ...base, overLimit: true }, false)).toEqual([
      "Over the safe limit for your GPU. If the model does not load, Tessivar switches back to 8K by itself.",
    ]);
    expect(contextNotes({ ...base, overLimit: true }, true)).toEqual([]);
    expect(contextNotes({ ...base, revertedFrom: 32768 }, false)).toEqual([
      "The model did not load with 32K, so Tessivar switched back to 8K.",
    ]);
    expect(contextNotes({ ...base, savedContextLength: 32768 }, false)).toEqual([
      "Lowered from 32K to 8K so the GPU stays under 90%.",
    ]);
    // Too big: the first option is not allowed, and "lowered" gives way to it.
    const tooBig = { ...base, savedContextLength: 32768, fit: fit([[4096, false, false, 130]]) };
    expect(contextNotes(tooBig, false)).toEqual(["This model is bigger than your GPU. It runs partly on the CPU with the smallest window."]);
  });
});

const catalog = {
  families: [
    {
      id: "qwen",
      name: "Qwen",
      models: [
        { id: "qwen3-4b", name: "Qwen3 4B", tag: "qwen3:4b", sizeGb: 2.5, maxContext: 262144, description: "Small and quick" },
        { id: "qwen3-8b", name: "Qwen3 8B", tag: "qwen3:8b", sizeGb: 5.2, maxContext: 131072, description: "Everyday" },
        { id: "qwen3-vl", name: "Qwen3 VL", tag: "qwen3-vl", sizeGb: 6.1, maxContext: 32768, vision: true, description: "Reads pictures" },
      ],
    },
    {
      id: "gemma",
      name: "Gemma",
      models: [{ id: "gemma3-12b", name: "Gemma3 12B", tag: "gemma3:12b", sizeGb: 8.1, maxContext: 8192, description: "Writer" }],
    },
  ],
  status: { version: 3, source: "remote", updatable: true, publishedAt: "2026-11-02T00:00:00Z" },
};

describe("the small-window suggestion", () => {
  const families = catalogFamilies(catalog);
  it("takes the biggest model with room for 32K in 70% of the GPU, not the current one", () => {
    // 0.7 × 11 GB = 7.7 GB: qwen3-vl (7.0 GB need) fits, gemma3 (9.3 GB) does not.
    expect(smallWindowSuggestion(families, "qwen3:4b", 11 * gb)?.id).toBe("qwen3-vl");
    expect(smallWindowSuggestion(families, "qwen3-vl:latest", 11 * gb)?.id).toBe("qwen3-8b");
    expect(smallWindowSuggestion(families, "qwen3:4b", null)).toBeNull();
    expect(smallWindowSuggestion(families, "qwen3:4b", 2 * gb)).toBeNull();
  });
  it("says what a smaller model would give", () => {
    expect(smallWindowNote(8192, null)).toBe(
      "Agents need at least 16K to work well, and this model leaves room for 8K on your GPU. A smaller model gives them more room.",
    );
    expect(smallWindowNote(8192, families[0].models[0])).toBe(
      "Agents need at least 16K to work well, and this model leaves room for 8K on your GPU. Qwen3 4B (2.5 GB) fits with room for 32K.",
    );
  });
});

describe("the catalog's filters", () => {
  const families = catalogFamilies(catalog);
  const ids = (shown: CatalogFamily[]) => shown.flatMap((f) => f.models.map((m) => m.id));
  const none = () => null;
  it("matches the family name, the tag and the description; drops empty families", () => {
    expect(ids(filterCatalog(families, { query: "  GEMMA ", fitsGpu: false, vision: false }, none))).toEqual(["gemma3-12b"]);
    expect(ids(filterCatalog(families, { query: "qwen", fitsGpu: false, vision: false }, none))).toEqual(["qwen3-4b", "qwen3-8b", "qwen3-vl"]);
    expect(ids(filterCatalog(families, { query: "pictures", fitsGpu: false, vision: false }, none))).toEqual(["qwen3-vl"]);
    expect(filterCatalog(families, { query: "nothing-like-this", fitsGpu: false, vision: false }, none)).toEqual([]);
  });
  it("keeps only fitting or image models when asked", () => {
    const fits = (m: { sizeGb: number }) => fitLabel(m.sizeGb, 6 * gb, 16 * gb);
    expect(ids(filterCatalog(families, { query: "", fitsGpu: true, vision: false }, fits))).toEqual(["qwen3-4b", "qwen3-8b"]);
    expect(ids(filterCatalog(families, { query: "", fitsGpu: false, vision: true }, fits))).toEqual(["qwen3-vl"]);
  });
  it("counts '<tag>:latest' as the tag downloaded", () => {
    const names = new Set(["qwen3-vl:latest", "qwen3:8b"]);
    expect(hasTag(names, "qwen3-vl")).toBe(true);
    expect(hasTag(names, "qwen3:8b")).toBe(true);
    expect(hasTag(names, "qwen3:4b")).toBe(false);
  });
});

describe("the catalog check", () => {
  it("shows its result only while the catalog is at the version it was bound to", async () => {
    const { answers, client } = recordingFetch();
    answers.push(json({ status: { version: 4 } }));
    const onChecked = vi.fn();
    const value = engineValue({ client });
    const { rerender } = render(withEngine(value, <CatalogStatusRow catalog={catalog} onChecked={onChecked} />));
    expect(screen.getByText(/^Version 3 · published /)).toBeTruthy();
    fireEvent.click(screen.getByRole("button", { name: "Check for updates" }));
    await settle();
    expect(onChecked).toHaveBeenCalledTimes(1);
    // Still at version 3: the result, bound to 4, does not show yet.
    expect(screen.queryByText("Updated to version 4.")).toBeNull();
    rerender(withEngine(value, <CatalogStatusRow catalog={{ ...catalog, status: { ...catalog.status, version: 4 } }} onChecked={onChecked} />));
    expect(screen.getByText("Updated to version 4.")).toBeTruthy();
  });

  it("says the latest, or the failure, at the old version; no button for an embedded catalog", async () => {
    const { answers, client } = recordingFetch();
    answers.push(json({ status: { version: 3 } }), json({ error: { code: "x", message: "" } }, 500));
    const value = engineValue({ client });
    render(withEngine(value, <CatalogStatusRow catalog={catalog} onChecked={() => {}} />));
    fireEvent.click(screen.getByRole("button", { name: "Check for updates" }));
    await settle();
    expect(screen.getByText("You have the latest catalog.")).toBeTruthy();
    fireEvent.click(screen.getByRole("button", { name: "Check for updates" }));
    await settle();
    expect(screen.getByText(/Could not check for catalog updates\.|HTTP 500/)).toBeTruthy();
    cleanup();
    render(withEngine(value, <CatalogStatusRow catalog={{ ...catalog, status: { version: 1, source: "embedded", updatable: false } }} onChecked={() => {}} />));
    expect(screen.getByText("Version 1 · came with this Engine")).toBeTruthy();
    expect(screen.queryByRole("button")).toBeNull();
  });
});

describe("old packs", () => {
  it("names the packs left behind and shows what remains", async () => {
    const { sent, answers, client } = recordingFetch();
    answers.push(
      json({ bytes: 3 * gb, packs: [{ id: "img", name: "Images" }, { id: "vid", name: "Video" }] }),
      json({ failed: [{ id: "vid" }] }),
      json({ bytes: 2 * gb, packs: [{ id: "vid", name: "Video" }] }),
    );
    render(withEngine(engineValue({ client }), <OldPacksCard />));
    await settle();
    expect(screen.getByText("3.0 GB of old image and video packs")).toBeTruthy();
    fireEvent.click(screen.getByRole("button", { name: "Remove" }));
    fireEvent.click(screen.getByRole("button", { name: "Remove them" }));
    await settle();
    await settle();
    expect(sent.map((s) => `${s.method} ${s.path}`)).toEqual([
      "GET /engine/v1/packs/legacy",
      "POST /engine/v1/packs/legacy/remove",
      "GET /engine/v1/packs/legacy",
    ]);
    expect(screen.getByText("Some files are in use and stayed: vid. Close Pallex and try again.")).toBeTruthy();
    expect(screen.getByText("2.0 GB of old image and video packs")).toBeTruthy();
    expect(screen.getByRole("button", { name: "Remove" })).toBeTruthy();
  });
});

describe("tabs and names", () => {
  it("counts downloaded models and endpoints and opens on the stored or the source's tab", () => {
    expect(modelTabs(2, { customs: [{}, {}, {}] }).map((t) => t.count)).toEqual([2, 3, undefined, undefined]);
    expect(modelTabs(0, { custom: { model: "m" } }).map((t) => t.count)).toEqual([undefined, 1, undefined, undefined]);
    expect(openingSection({ source: "custom" }, null)).toBe("custom");
    expect(openingSection({ source: "custom" }, "apps")).toBe("apps");
    expect(openingSection({ source: "local" }, "elsewhere")).toBe("local");
  });
  it("shows a catalog model by its catalog name, its tag kept in the details", () => {
    const catalog = { families: [{ id: "qwen", models: [{ tag: "qwen3.5:4b-q4_K_M", name: "Qwen3.5 4B" }, { tag: "qwen3:8b", name: "Qwen3 8B" }] }] };
    expect(defaultModelLabel({ source: "local", local: { model: "qwen3.5:4b-q4_K_M" } }, catalog)).toBe("Qwen3.5 4B on this computer");
    expect(defaultModelLabel({ source: "local", local: { model: "qwen3:8b:latest" } }, catalog)).toBe("Qwen3 8B on this computer");
    expect(defaultModelLabel({ source: "local", local: { model: "mine:1b" } }, catalog)).toBe("mine:1b on this computer");
    expect(defaultModelLabel({ source: "local", local: { model: "qwen3:8b" } })).toBe("qwen3:8b on this computer");

    render(
      withEngine(
        engineValue({}),
        <>
          <DownloadedModelRow model={{ name: "qwen3.5:4b-q4_K_M", size: 3.3e9, parameterSize: "4B" }} catalog={catalog} onChanged={() => {}} />
          <DownloadedModelRow model={{ name: "mine:1b", size: 7e8, inCatalog: false }} catalog={catalog} onChanged={() => {}} />
        </>,
      ),
    );
    const titles = [...document.querySelectorAll(".settings-row-title")].map((t) => t.textContent);
    expect(titles).toEqual(["Qwen3.5 4B", "mine:1b"]);
    const hints = [...document.querySelectorAll(".settings-row-hint")].map((t) => t.textContent);
    expect(hints).toEqual(["qwen3.5:4b-q4_K_M · 3.3 GB · 4B", "700 MB"]);
  });
  it("drops a routing prefix with a vendor word, case kept", () => {
    expect(endpointModel("us.anthropic.claude-x")).toBe("claude-x");
    expect(endpointModel("openai.gpt-x")).toBe("gpt-x");
    expect(endpointModel("eu.gpt-x")).toBe("eu.gpt-x");
    expect(endpointModel("US.anthropic.claude")).toBe("US.anthropic.claude");
  });
});

const choices = {
  local: [
    { choice: "local:qwen3:8b", name: "Qwen3 8B", model: "qwen3:8b", hubDefault: true, loaded: true },
    { choice: "local:gemma3:12b", name: "Gemma3 12B", model: "gemma3:12b", hubDefault: false, loaded: false },
  ],
  custom: [{ choice: "custom:e1", model: "us.anthropic.claude-x" }],
  hosted: {
    open: true,
    models: [
      { id: "chatty", choice: "tessivar:chatty", name: "Chatty", provider: "Maker", icon: "x", agents: false },
      { id: "agent", choice: "tessivar:agent", name: "Agent", provider: "Maker", icon: "anthropic", agents: true, featured: true },
    ],
  },
  efforts: ["low", "high", "xhigh"],
  appDefaults: {
    quodex: { choice: { kind: "local", model: "deleted:1b" }, effort: "high" },
    pallex: { choice: { kind: "tessivar", id: "chatty" } },
    darovo: { choice: { kind: "tessivar", id: "agent" }, effort: "low" },
  },
};

describe("per-app defaults", () => {
  const llm = { source: "local", local: { model: "qwen3:8b" }, customAccess: "approved" };
  const options = appModelOptions(choices, llm);
  it("offers the hub default, local, approved endpoints and hosted agent models only", () => {
    expect(options.map((o) => [o.value, o.label])).toEqual([
      ["hub", "Hub default · Qwen3 8B"],
      ["local:qwen3:8b", "Qwen3 8B · loaded"],
      ["local:gemma3:12b", "Gemma3 12B"],
      ["custom:e1", "Your endpoint · claude-x"],
      ["tessivar:agent", "Tessivar Models · Agent"],
    ]);
    expect(appModelOptions(choices, { ...llm, customAccess: "pending" }).some((o) => o.value === "custom:e1")).toBe(false);
    expect(appModelOptions({ ...choices, hosted: { ...choices.hosted, open: false } }, llm).some((o) => o.value.startsWith("tessivar:"))).toBe(false);
    expect(appModelOptions(choices, { source: "custom", custom: { model: "openai.gpt-x" } })[0].label).toBe("Hub default · Your endpoint · gpt-x");
  });
  it("shows a gone model (deleted, or hosted not for agents) as the hub default, its effort still usable", () => {
    for (const app of ["quodex", "pallex"]) {
      const row = appRowState(choices, options, app);
      expect(row.model).toBe("hub");
      expect(row.gone).toBe(true);
      expect(row.effortDisabled).toBe(false);
    }
    const quodex = appRowState(choices, options, "quodex");
    expect(effortChangeBody("quodex", quodex, "default")).toEqual({ app: "quodex", choice: "local:deleted:1b", effort: null });
    expect(modelChangeBody("quodex", quodex, "local:gemma3:12b")).toEqual({ app: "quodex", choice: "local:gemma3:12b", effort: "high" });
    expect(modelChangeBody("quodex", quodex, "hub")).toEqual({ app: "quodex", choice: null, effort: null });
    const darovo = appRowState(choices, options, "darovo");
    expect([darovo.model, darovo.gone, darovo.effort]).toEqual(["tessivar:agent", false, "low"]);
  });
  it("keeps the effort of an app without a default until a model is picked", () => {
    const row = appRowState(choices, options, "nimbrel");
    expect([row.model, row.gone, row.effort, row.effortDisabled]).toEqual(["hub", false, "default", true]);
    expect(effortChangeBody("nimbrel", row, "high")).toBeNull();
  });
  it("names session models and ages", () => {
    expect(sessionModelText(choices, { source: "local", model: "qwen3:8b", effort: "xhigh" })).toBe("Qwen3 8B · Extra high");
    expect(sessionModelText(choices, { source: "custom", model: "eu.anthropic.c", choice: "custom:gone" })).toBe("Your endpoint · c");
    expect(sessionModelText(choices, { source: "tessivar", model: "x", choice: "tessivar:chatty" })).toBe("Tessivar Models · Chatty");
    expect(sessionModelText(choices, { source: "local", model: "other:1b" })).toBe("other:1b");
    expect([ageText(1_000, 30_000), ageText(0, 90_000), ageText(0, 59 * 60_000), ageText(0, 100 * 60_000)]).toEqual([
      "just now",
      "2 min ago",
      "59 min ago",
      "2 h ago",
    ]);
  });
});

describe("the expert menus", () => {
  it("lists a saved 7 between 6 and 10, once", () => {
    expect(limitValues(expertCallLimits, 7)).toEqual([2, 4, 6, 7, 10, 20]);
    expect(limitValues(expertCallLimits, 6)).toEqual([2, 4, 6, 10, 20]);
  });
  it("offers every hosted model and, when allowed, endpoints as stored; a gone one first", () => {
    const gone = expertModelOptions(choices, true, { kind: "tessivar", id: "retired" });
    expect(gone.value).toBe("tessivar:retired");
    expect(gone.options.map((o) => o.label)).toEqual([
      "retired (not available now)",
      "Tessivar Models · Agent",
      "Tessivar Models · Chatty",
      "Your endpoint · us.anthropic.claude-x",
    ]);
    const kept = expertModelOptions(choices, false, { kind: "tessivar", id: "chatty" });
    expect(kept.options.map((o) => o.value)).toEqual(["tessivar:agent", "tessivar:chatty"]);
  });
});
