// The Usage screen: its money and token formats, the grouping of the usage
// book (span, weeks, scopes, missing counts), the chart's scale, a meter
// at a limit of 0, the run-out choice "Ask me" sent through the engine as
// null, an unknown saved comparison model, and the loads' debounce.
import { act, cleanup, fireEvent, render, screen } from "@testing-library/react";
import { afterEach, describe, expect, it, vi } from "vitest";
import { aggregateUsage, builtInPrices, formatMoney, formatTokens, localModelLabel, niceTop, pickPrice } from "@/features/usage/usage_data";
import { UsageMeter } from "@/features/usage/usage_parts";
import { UsagePage, usageDebounceMs } from "@/features/usage/usage_page";
import { EngineClient } from "@/lib/engine_client";
import type { Reply } from "@/lib/engine_http";
import { connection, json, routedFetch } from "./engine_fetch";
import { engineValue, withEngine } from "./engine_value";
import { FakeClock, settle } from "./fake_clock";

afterEach(() => {
  cleanup();
  window.localStorage.clear();
  vi.unstubAllGlobals();
});

describe("formats", () => {
  it.each([
    [0, "$0"],
    [0.00005, "<$0.0001"],
    [0.0012, "$0.0012"],
    [12.345, "$12.35"],
    [1234.5, "$1,235"],
  ])("money %s is %s", (value, text) => expect(formatMoney(value)).toBe(text));

  it.each([
    [999, "999"],
    [1_500, "1.5K"],
    [2_345_678, "2.35M"],
    [12_345_678, "12.3M"],
  ])("tokens %s are %s", (value, text) => expect(formatTokens(value)).toBe(text));
});

const row = (day: string, model: string, counts: Partial<Reply> = {}, app = "quodex"): Reply => ({
  day,
  app,
  model,
  input: 100,
  output: 10,
  requests: 1,
  ...counts,
});

describe("aggregateUsage", () => {
  it("counts only rows from the first bucket's first day to the engine's today", () => {
    const usage = {
      today: "2026-10-19",
      rows: [row("2026-09-19", "qwen3:8b"), row("2026-09-20", "qwen3:8b"), row("2026-10-19", "qwen3:8b"), row("2026-10-20", "qwen3:8b")],
    };
    const days = aggregateUsage(usage, "day", "local");
    expect(days.buckets).toHaveLength(30);
    expect(days.buckets[0].key).toBe("2026-09-20");
    expect(days.buckets[29]).toMatchObject({ key: "2026-10-19", label: "Oct 19", long: "Monday, October 19" });
    expect(days.total.requests).toBe(2);
    const months = aggregateUsage(usage, "month", "local");
    expect(months.buckets[0]).toMatchObject({ key: "2025-11", label: "Nov", long: "November 2025" });
    expect(months.total.requests).toBe(4 - 1);
  });

  it("starts the weekly view on the Monday 11 weeks before this week's Monday", () => {
    // 2026-10-22 is a Thursday; its week began on Monday 2026-10-19.
    const usage = { today: "2026-10-22", rows: [row("2026-08-02", "m"), row("2026-08-03", "m"), row("2026-10-21", "m", { input: 5 })] };
    const weeks = aggregateUsage(usage, "week", "local");
    expect(weeks.buckets).toHaveLength(12);
    expect(weeks.buckets[0]).toMatchObject({ key: "2026-08-03", long: "Week of August 3" });
    expect(weeks.buckets[11].key).toBe("2026-10-19");
    expect(weeks.buckets[11].input).toBe(5);
    expect(weeks.total.requests).toBe(2);
  });

  it("takes a model by its prefix into exactly one scope, grouped and sorted", () => {
    const usage = {
      today: "2026-10-19",
      rows: [
        row("2026-10-19", "custom:openai", { costMicros: 500 }, "quodex"),
        row("2026-10-19", "custom:anthropic", { costMicros: 900 }, "pallex"),
        row("2026-10-19", "tessivar:fast", { creditMilli: 1500 }, "hub"),
        row("2026-10-19", "llama3", {}, "hub"),
        row("2026-10-19", "customer-model", {}, "hub"),
      ],
    };
    const endpoint = aggregateUsage(usage, "day", "endpoint");
    expect(endpoint.models.map((g) => g.id)).toEqual(["custom:anthropic", "custom:openai"]);
    expect(endpoint.total.costMicros).toBe(1400);
    expect(aggregateUsage(usage, "day", "hosted").total).toMatchObject({ requests: 1, creditMilli: 1500 });
    expect(aggregateUsage(usage, "day", "local").models.map((g) => g.id).sort()).toEqual(["customer-model", "llama3"]);
  });

  it("counts missing cache, cost, unpriced and credit numbers as 0", () => {
    const usage = { today: "2026-10-19", rows: [{ day: "2026-10-19", app: "hub", model: "custom:x", input: 10, output: 2, requests: 1 }] };
    const { total, apps, buckets } = aggregateUsage(usage, "day", "endpoint");
    expect(total).toEqual({ input: 10, output: 2, requests: 1, cacheRead: 0, cacheWrite: 0, costMicros: 0, unpriced: 0, creditMilli: 0, estimated: 0 });
    expect(apps[0]).toMatchObject({ id: "hub", costMicros: 0, unpriced: 0, creditMilli: 0 });
    expect(Number.isNaN(buckets[29].cacheRead)).toBe(false);
  });
});

// GET /engine/v1/catalog as the engine answers it: the models in families.
const catalogReply = {
  families: [
    {
      id: "qwen3.5",
      models: [
        { id: "qwen3.5-0.8b", name: "Qwen3.5 0.8B", tag: "qwen3.5:0.8b", sizeGb: 1.2, vision: true, maxContext: 262144 },
        { id: "qwen3.5-2b", name: "Qwen3.5 2B", tag: "qwen3.5:2b-q4_K_M", sizeGb: 1.9, vision: true, maxContext: 262144 },
      ],
      name: "Qwen3.5",
    },
    { id: "gemma", models: [{ id: "gemma-x", name: "Gemma X", tag: "gemma-x", sizeGb: 3, vision: false, maxContext: 8192 }], name: "Gemma" },
  ],
  format: "tessivar-catalog",
  status: { checkedAt: null, error: null, source: "embedded", updatable: true, version: 1 },
  version: 1,
};

describe("the model names of By model", () => {
  it.each([
    ["qwen3.5:0.8b", "Qwen3.5 0.8B", "On this computer"],
    ["qwen3.5:2b-q4_K_M", "Qwen3.5 2B", "On this computer"],
    ["gemma-x:latest", "Gemma X", "On this computer"],
    ["qwen3.5:0.8b:latest", "Qwen3.5 0.8B", "On this computer"],
    ["llama3:8b", "llama3:8b", "On this computer"],
    ["custom:openai/gpt", "openai/gpt", "Your endpoint"],
  ])("%s is %s", (id, name, hint) => expect(localModelLabel(id, catalogReply)).toEqual({ name, hint }));

  it("keeps the id while the catalog is unknown or malformed", () => {
    for (const catalog of [null, {}, { families: "x" }, { families: [null, { models: [null] }] }])
      expect(localModelLabel("qwen3.5:0.8b", catalog).name).toBe("qwen3.5:0.8b");
  });
});

describe("the chart's scale", () => {
  it.each([
    [0, 1_000],
    [1, 1],
    [1_100, 1_500],
    [1_500, 1_500],
    [2_345, 2_500],
    [7_000, 8_000],
    [8_001, 10_000],
    [99_000, 100_000],
  ])("top for %s is %s", (largest, top) => expect(niceTop(largest)).toBe(top));
});

describe("UsageMeter", () => {
  it("at a limit of 0 is full, used up and in the danger colour", () => {
    const { container } = render(<UsageMeter label="This 3-hour window" meter={{ used: 0, limit: 0, resetsAt: null }} week={false} />);
    expect(screen.getByText("100% used")).toBeTruthy();
    const fill = container.querySelector<HTMLElement>(".usage-meter-fill");
    expect(fill?.style.width).toBe("100%");
    expect(fill?.style.background).toBe("var(--dessil-text)");
    expect(screen.getByText("Starts with your next request")).toBeTruthy();
  });
});

describe("the comparison price", () => {
  it("falls back to Claude Sonnet 5.5, then to the first price", () => {
    expect(pickPrice(builtInPrices, "retired-model")?.id).toBe("claude-sonnet-5-5");
    const without = { ...builtInPrices, prices: builtInPrices.prices.filter((p) => p.id !== "claude-sonnet-5-5") };
    expect(pickPrice(without, "retired-model")?.id).toBe("claude-fable-5-1");
  });
});

const today = "2026-10-19";
const usageBook = { today, rows: [row(today, "qwen3:8b", { input: 1_000, output: 500 })], names: {} };

describe("UsagePage", () => {
  it("saves 'Ask me' through the engine as null and shows the refreshed choice", async () => {
    window.localStorage.setItem("hub.usage.tab", "cloud");
    let usePurchased: boolean | null = true;
    const hosted = () => ({ included: { window: { used: 1, limit: 10, resetsAt: null }, week: { used: 2, limit: 100, resetsAt: null } }, usePurchased });
    const sent = routedFetch({
      "GET /engine/v1/usage": () => json(usageBook),
      "GET /engine/v1/prices": () => json({}, 500),
      "GET /engine/v1/catalog": () => json(catalogReply),
      "GET /engine/v1/llm/choices": () => json({ hosted: { open: true, models: [] } }),
      "POST /engine/v1/account/refresh": () => json({ signedIn: true, entitlements: { hosted: hosted() } }),
      "PUT /engine/v1/hosted/usage": (s) => {
        usePurchased = JSON.parse(String(s.body)).usePurchased;
        return json({ ok: true });
      },
    });
    const client = new EngineClient(connection);
    const clock = new FakeClock();
    const value = engineValue({ client, account: { signedIn: true, entitlements: { hosted: hosted() } } });
    render(withEngine(value, <UsagePage apps={[]} clock={clock} />));
    await act(settle);
    const choice = () => screen.getByRole("radio", { checked: true, name: /Ask me|Use credits|Wait/ }).textContent;
    expect(choice()).toBe("Use credits");
    await act(async () => {
      fireEvent.click(screen.getByRole("radio", { name: "Ask me" }));
      await settle();
      await settle();
    });
    const put = sent.find((s) => s.method === "PUT");
    expect(put?.path).toBe("/engine/v1/hosted/usage");
    expect(JSON.parse(String(put?.body))).toEqual({ usePurchased: null });
    expect(sent.filter((s) => s.path === "/engine/v1/account/refresh")).toHaveLength(2);
    expect(choice()).toBe("Ask me");
    expect(screen.getByText("Your apps ask you the first time.")).toBeTruthy();
    expect(sent.some((s) => s.path === "/engine/v1/account/token")).toBe(false);
  });

  it("shows 'Could not save. Try again.' and keeps the choice when the engine refuses", async () => {
    window.localStorage.setItem("hub.usage.tab", "cloud");
    const hosted = { included: { window: { used: 1, limit: 10, resetsAt: null } }, usePurchased: false };
    routedFetch({
      "GET /engine/v1/usage": () => json(usageBook),
      "POST /engine/v1/account/refresh": () => json({ signedIn: true, entitlements: { hosted } }),
      "PUT /engine/v1/hosted/usage": () => json({ error: { code: "sign_in_required", message: "Sign in to Tessivar Hub first." } }, 401),
    });
    const value = engineValue({ client: new EngineClient(connection), account: { signedIn: true } });
    render(withEngine(value, <UsagePage apps={[]} clock={new FakeClock()} />));
    await act(settle);
    await act(async () => {
      fireEvent.click(screen.getByRole("radio", { name: "Use credits" }));
      await settle();
    });
    expect(screen.getByText("Could not save. Try again.")).toBeTruthy();
    expect(screen.getByRole("radio", { name: "Wait" }).getAttribute("aria-checked")).toBe("true");
  });

  it("compares at Claude Sonnet 5.5 when the saved model is unknown, and reloads once per burst after 800 ms", async () => {
    window.localStorage.setItem("hub.usage.price", "retired-model");
    const sent = routedFetch({ "GET /engine/v1/usage": () => json(usageBook) });
    const clock = new FakeClock();
    const value = engineValue({ client: new EngineClient(connection) });
    const view = render(withEngine(value, <UsagePage apps={[]} clock={clock} />));
    await act(settle);
    expect(screen.getByText(/^Estimated at Claude Sonnet 5\.5 list prices: \$2 per 1M input and \$10 per 1M output tokens\./)).toBeTruthy();
    const loads = () => sent.filter((s) => s.path === "/engine/v1/usage").length;
    expect(loads()).toBe(1);
    for (const usageVersion of [1, 2, 3]) view.rerender(withEngine({ ...value, usageVersion }, <UsagePage apps={[]} clock={clock} />));
    await act(() => clock.advance(usageDebounceMs - 1));
    expect(loads()).toBe(1);
    await act(() => clock.advance(1));
    expect(loads()).toBe(2);
  });
});
