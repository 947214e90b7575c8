// The shared formatting helpers as tables of their edge cases.
import { readdirSync, readFileSync } from "node:fs";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";
import { describe, expect, it } from "vitest";
import {
  choiceText,
  creditEstimate,
  familyTerms,
  formatCredits,
  formatResetTime,
  formatSize,
  nearLimit,
  refusalCodes,
  stripProviderPrefix,
} from "@/ui/format";

describe("formatCredits", () => {
  const cases: Array<[number, string]> = [
    [0.05, "<0.1"],
    [-3, "<0.1"],
    [0, "<0.1"],
    [Number.NaN, "<0.1"],
    [0.1, "0.1"],
    [2.5, "2.5"],
    [3, "3"],
    [2.04, "2"],
    [9.94, "9.9"],
    [9.96, "10"],
    [10, "10"],
    [999.5, "1,000"],
    [12345.6, "12,346"],
  ];
  for (const [x, want] of cases) it(`${x} gives ${want}`, () => expect(formatCredits(x)).toBe(want));
});

describe("formatSize", () => {
  // Decimal units, as the catalog's sizes: a 3.3 GB model's download ends at 3.3 GB.
  const cases: Array<[number, string]> = [
    [0, "0 KB"],
    [499, "0 KB"],
    [1500, "2 KB"],
    [999_999, "1,000 KB"],
    [1_000_000, "1 MB"],
    [5_242_880, "5 MB"],
    [999_999_999, "1,000 MB"],
    [1e9, "1.0 GB"],
    // the catalog's 3.3 GB, which counted in GiB read "3.1 GB"
    [3.3e9, "3.3 GB"],
    [2 ** 30, "1.1 GB"],
    [1e12, "1,000.0 GB"],
  ];
  for (const [bytes, want] of cases) it(`${bytes} gives ${want}`, () => expect(formatSize(bytes)).toBe(want));
});

describe("stripProviderPrefix", () => {
  const cases: Array<[string, string]> = [
    ["global.openai.gpt-x", "gpt-x"],
    ["GLOBAL.Meta.llama", "llama"],
    ["us.anthropic.claude-x", "claude-x"],
    ["us-gov.amazon.nova", "nova"],
    ["anthropic.claude", "claude"],
    ["eu.x", "eu.x"],
    ["qwen3:8b", "qwen3:8b"],
    ["mars.openai.gpt", "mars.openai.gpt"],
    ["openai.openai.gpt", "openai.gpt"],
    ["", ""],
  ];
  for (const [model, want] of cases) it(`${model || "(empty)"} gives ${want || "(empty)"}`, () => expect(stripProviderPrefix(model)).toBe(want));
});

describe("nearLimit", () => {
  const w = (used: number, limit: number, resetsAt = `r${used}`) => ({ used, limit, resetsAt });
  const cases: Array<[string, Parameters<typeof nearLimit>[0], ReturnType<typeof nearLimit>]> = [
    ["no record", undefined, null],
    ["all low", { window: w(1, 10), week: w(7, 10) }, null],
    ["the week over the window", { window: w(85, 100), week: w(92, 100) }, { label: "this week", percent: 92, resetsAt: "r92" }],
    ["the window over the week", { window: w(95, 100), week: w(92, 100) }, { label: "this 3-hour window", percent: 95, resetsAt: "r95" }],
    ["an equal share keeps the first", { window: w(9, 10), week: w(90, 100) }, { label: "this 3-hour window", percent: 90, resetsAt: "r9" }],
    ["the month hides the week", { window: w(1, 10), week: w(99, 100), month: w(81, 100) }, { label: "this month's Veltra fair use", percent: 81, resetsAt: "r81" }],
    ["a limit of 0 is skipped", { window: w(5, 0), week: w(8, 10) }, { label: "this week", percent: 80, resetsAt: "r8" }],
    ["use above the limit shows 100", { window: w(150, 100) }, { label: "this 3-hour window", percent: 100, resetsAt: "r150" }],
    ["just under the threshold", { window: w(799, 1000) }, null],
    ["rounded to a whole percent", { week: w(8567, 10000) }, { label: "this week", percent: 86, resetsAt: "r8567" }],
  ];
  for (const [name, included, want] of cases) it(name, () => expect(nearLimit(included)).toEqual(want));
});

describe("formatResetTime", () => {
  const now = new Date(2026, 11, 17, 8, 30); // a Thursday, local time
  const cases: Array<[string, unknown, string | null]> = [
    ["absent", null, null],
    ["undefined", undefined, null],
    ["not a time", "soon", null],
    ["later today", new Date(2026, 11, 17, 9, 5).getTime(), "09:05"],
    ["today, as text", new Date(2026, 11, 17, 14, 0).toISOString(), "14:00"],
    ["midnight tomorrow", new Date(2026, 11, 18, 0, 0), "Fri 00:00"],
    ["next Monday", new Date(2026, 11, 21, 21, 45).getTime(), "Mon 21:45"],
  ];
  for (const [name, time, want] of cases) it(name, () => expect(formatResetTime(time, now.getTime())).toBe(want));
});

describe("locale", () => {
  // The user's locale never decides a number or a time: every formatter
  // of the page's code names en-US.
  it("every Intl formatter and locale call names en-US", () => {
    const front = join(dirname(fileURLToPath(import.meta.url)), "..");
    const bad: string[] = [];
    const names = ["ui", "lib", "features", "app"].flatMap((folder) =>
      readdirSync(join(front, folder), { recursive: true, encoding: "utf8" }).map((name) => join(folder, name)),
    );
    for (const name of names.filter((n) => /\.tsx?$/.test(n))) {
      const text = readFileSync(join(front, name), "utf8");
      for (const m of text.matchAll(/new Intl\.\w+\(([^,)]*)|toLocale\w*String\(([^,)]*)/g))
        if ((m[1] ?? m[2]).trim() !== '"en-US"') bad.push(`${name}: ${m[0]}`);
    }
    expect(bad).toEqual([]);
  });
});

describe("small helpers", () => {
  it("creditEstimate takes the input price when there is no cache price", () => {
    expect(creditEstimate({ input: 2, output: 10, cacheRead: 0.5 })).toEqual({ message: 0.015, task: 0.85 });
    expect(creditEstimate({ input: 2, output: 10 })).toEqual({ message: 0.015, task: 2.2 });
    expect(creditEstimate(undefined)).toEqual({ message: 0, task: 0 });
  });

  it("choiceText writes each kind", () => {
    expect(choiceText({ kind: "local", model: "qwen3:8b" })).toBe("local:qwen3:8b");
    expect(choiceText({ kind: "custom", id: "e1" })).toBe("custom:e1");
    expect(choiceText({ kind: "tessivar", id: "sonnet" })).toBe("tessivar:sonnet");
  });

  it("lists the refusal codes and the family terms", () => {
    expect(refusalCodes).toEqual(["usage_limit", "insufficient_credits", "models_not_open", "sign_in_required"]);
    expect(familyTerms).toEqual(["Tessivar", "Sivar", "Hub", "Engine", "Pallex", "Tinduro", "Darovo", "Shellet+"]);
  });
});
