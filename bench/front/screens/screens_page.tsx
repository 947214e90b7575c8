// The Usage and Library screens' pieces for bench/front: the usage book's
// grouping over a full book beside a plain summing loop over the same rows,
// and the Library's first render of `count` items on a ready engine whose
// list answers at once; media addresses under https://media.test/ so the
// bench counts what loads.
import { createElement } from "react";
import { createRoot } from "react-dom/client";
import { LibraryPage } from "@/features/library/library_page";
import { aggregateUsage } from "@/features/usage/usage_data";
import type { EngineClient, Reply } from "@/lib/engine_client";
import { EngineContext, type EngineValue, initialEngineState } from "@/lib/engine_state";
import "@/ui/theme/tokens.css";
import "@/ui/theme/base.css";

const pad = (n: number) => String(n).padStart(2, "0");

// 731 days, 8 apps, 5 models: one row each, as the engine's book keeps them.
export function fullBook(): Reply {
  const rows: Reply[] = [];
  const today = new Date(2026, 9, 19);
  const apps = ["quodex", "pallex", "nimbrel", "tinduro", "darovo", "hub", "tavory", "app:x"];
  const models = ["qwen3:8b", "custom:openai", "tessivar:fast", "llama3", "custom:claude"];
  for (let d = 0; d < 731; ++d) {
    const day = new Date(today.getFullYear(), today.getMonth(), today.getDate() - d);
    const key = `${day.getFullYear()}-${pad(day.getMonth() + 1)}-${pad(day.getDate())}`;
    for (const app of apps)
      for (const model of models)
        rows.push({ day: key, app, model, input: 1000 + d, output: 100 + d, requests: 2, cacheRead: 10, costMicros: 7, creditMilli: 3 });
  }
  return { today: "2026-10-19", rows, names: {} };
}

// ms per call of each, over `times` calls.
export function aggregateRun(times: number): { aggregate: number; loop: number } {
  const book = fullBook();
  let sink = 0;
  let start = performance.now();
  for (let i = 0; i < times; ++i) sink += aggregateUsage(book, i % 2 ? "week" : "day", "local").total.input;
  const aggregate = (performance.now() - start) / times;
  start = performance.now();
  for (let i = 0; i < times; ++i) {
    let input = 0;
    for (const row of book.rows as Reply[]) if (row.day >= "2026-09-20" && !String(row.model).startsWith("custom:")) input += row.input;
    sink += input;
  }
  const loop = (performance.now() - start) / times;
  if (sink < 0) throw new Error("unreachable");
  return { aggregate, loop };
}

function items(count: number): Reply[] {
  const now = Date.now();
  return Array.from({ length: count }, (_, i) => {
    const video = i % 4 === 1;
    return {
      id: `item-${i}`,
      title: `Item ${i}`,
      kind: video ? "video" : "image",
      sourceApp: "pallex",
      createdAt: now - i * 3_600_000,
      mime: video ? "video/mp4" : "image/png",
      previewUrl: `/preview/${i}.png`,
      fileUrl: video ? `/file/${i}.mp4` : `/file/${i}.png`,
      meta: {},
    };
  });
}

// Resolves with the ms from mount to the frame after the cards are drawn.
export function mountLibrary(count: number): Promise<number> {
  const listed = items(count);
  const client = {
    library: {
      list: async () => ({ items: listed, total: count }),
      sync: async () => ({ enabled: false, state: "idle" }),
    },
    mediaUrl: (path: string) => `https://media.test${path}`,
  } as unknown as EngineClient;
  const value: EngineValue = {
    ...initialEngineState,
    phase: "ready",
    client,
    refreshStatus: async () => {},
    reconnect: () => {},
    stopEngine: async () => {},
    startEngine: async () => {},
    setAccount: () => {},
    setLlm: () => {},
    setLibrarySync: () => {},
    trackHandoff: () => {},
  };
  const host = document.getElementById("root") ?? document.body.appendChild(document.createElement("div"));
  host.replaceChildren();
  const start = performance.now();
  createRoot(host).render(createElement(EngineContext.Provider, { value }, createElement(LibraryPage, { go: () => {} })));
  return new Promise((done) => {
    const check = () => {
      if (document.querySelectorAll(".library-card").length === count) requestAnimationFrame(() => done(performance.now() - start));
      else requestAnimationFrame(check);
    };
    check();
  });
}
