// What the setup's browser suites share: the served page with no setup
// recorded (muted, so no line plays), the engine per test, the road from
// "hello" to "plan", and the fixtures of a signed-in account on a machine
// whose memory fits only the smallest candidate.
import assert from "node:assert/strict";
import { engineFixture, installTestBridge, storeKeysBeforeFirstLoad, startEngine } from "./harness.mjs";

const gib = 2 ** 30;
// 20% of 8 GB fits only the smallest candidate: qwen3.5:0.8b, 1.2 GB.
const hardware = { ramTotal: 8 * gib, gpus: [] };
export const tag = "qwen3.5:0.8b";
const signedIn = {
  signedIn: true,
  session: "active",
  signingIn: false,
  user: { sub: "auth0|ada", name: "Ada Lovelace", email: "ada@example.com", picture: null },
  entitlements: {},
};

// Engine answers of a signed-in account on that machine.
export const signedInSmall = [
  ["GET", "/engine/v1/account", signedIn],
  ["GET", "/engine/v1/hardware", hardware],
];

// The served page with no setup recorded, once it is live; `shared`
// holds the suite's browser and asset server.
export function makeOpenSetup(shared) {
  return async (engine, { scheme = "dark", keys = {}, fixtures = [], language } = {}) => {
    const { browser, assets } = shared;
    const saved = await engine.request("PUT", "/engine/v1/appearance", { theme: scheme, font: "manrope", weight: "regular" });
    assert.equal(saved.status, 200);
    const context = await browser.newContext({ colorScheme: scheme, viewport: { width: 1180, height: 800 }, locale: language });
    const start = { "hub.whatsNew.seen": "0.1.45", "tessivar.theme": scheme, "hub.setup.muted": "1", ...keys };
    await storeKeysBeforeFirstLoad(context, start);
    for (const [method, path, body] of fixtures) await engineFixture(context, engine, method, path, body);
    await installTestBridge(context, { engine, firstRun: true });
    const page = await context.newPage();
    const errors = [];
    page.on("pageerror", (error) => errors.push(String(error)));
    await page.goto(assets.url + "/", { waitUntil: "load" });
    await live(page, scheme);
    return { context, page, errors };
  };
}

export async function live(page, scheme = "dark") {
  await page.waitForFunction(() => window.__TESSIVAR_TEST__.calls.some((c) => c.cmd === "plugin:window|is_maximized"));
  await page.waitForFunction((s) => document.documentElement.dataset.theme === s, scheme);
}

export const dialog = (page) => page.getByRole("dialog", { name: "Set up Tessivar" });
export const stored = (page, key) => page.evaluate((k) => window.localStorage.getItem(k), key);

export async function withEngine(options, body) {
  const engine = await startEngine(options);
  try {
    await body(engine);
  } finally {
    await engine.stop();
  }
}

// From "hello" to "plan" as a signed-in user.
export async function toPlan(page) {
  await page.getByRole("button", { name: "Let's start" }).click();
  await page.getByText("Where should your AI run?").waitFor();
  await page.getByRole("button", { name: /^On this computer/ }).click();
  await page.getByText("Your AI, on this computer").waitFor();
  await page.getByRole("button", { name: "Continue" }).click();
  await page.getByText("Qwen3.5 0.8B").waitFor();
}

