// The sidebar's engine status, the All apps screen and the GPU screen in
// Chromium against the real engine: ready and stopped; the runtime missing,
// the card grid and "Hide"; the GPU without a card, then with the runtime
// double's card and another app's real lease, then its recent job;
// screenshots in both themes.
import assert from "node:assert/strict";
import { mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { after, before, describe, test } from "node:test";
import {
  bridgeCalls,
  freePort,
  installTestBridge,
  keepScreenshot,
  launchBrowser,
  startAssets,
  startEngine,
  startTogether,
  storeKeysBeforeFirstLoad,
  waitFor,
} from "./harness.mjs";

let browser, assets, engine, scenarioDir;

const gib = 2 ** 30;
const scenario = {
  gpus: [{ name: "Test GPU 8G", library: "vulkan", total: "8.0 GiB", available: "6.0 GiB" }],
  models: [{ name: "qwen3:8b", size: 3 * gib }],
  loaded: ["qwen3:8b"],
};

before(async () => {
  scenarioDir = mkdtempSync(join(tmpdir(), "tessivar-gpu-scenario-"));
  const scenarioPath = join(scenarioDir, "runtime-scenario.json");
  writeFileSync(scenarioPath, JSON.stringify(scenario));
  const runtimePort = await freePort();
  [browser, assets, engine] = await startTogether([
    launchBrowser(),
    startAssets(),
    startEngine({ env: { TESSIVAR_TEST_PORT_RUNTIME: String(runtimePort), TESSIVAR_FAKE_RUNTIME_SCENARIO: scenarioPath } }),
  ]);
});

after(async () => {
  await Promise.allSettled([browser?.close(), assets?.stop(), engine?.stop()]);
  if (scenarioDir) rmSync(scenarioDir, { recursive: true, force: true });
});

async function setTheme(scheme) {
  const saved = await engine.request("PUT", "/engine/v1/appearance", { theme: scheme, font: "manrope", weight: "regular" });
  assert.equal(saved.status, 200);
}

// The served page on `screen`, live (hydrated, its first hub calls made).
async function openPage({ screen, scheme = "dark", stopped = false, keys = {} }) {
  await setTheme(scheme);
  const context = await browser.newContext({ colorScheme: scheme, viewport: { width: 1280, height: 860 } });
  await storeKeysBeforeFirstLoad(context, {
    "hub.view": screen,
    "hub.onboarding.v1": "done",
    "hub.whatsNew.seen": "0.1.45",
    "hub.guide.seen.v1": JSON.stringify(["home", "gpu"]),
    "tessivar.theme": scheme,
    ...keys,
  });
  await installTestBridge(context, { engine, stopped, fixtures: { installs_active: [], release_channel: "stable", apps_state: [] } });
  const page = await context.newPage();
  const errors = [];
  page.on("pageerror", (error) => errors.push(String(error)));
  await page.goto(assets.url + "/", { waitUntil: "load" });
  await page.waitForFunction(() => window.__TESSIVAR_TEST__.calls.some((c) => c.cmd === "apps_state"));
  return { context, page, errors };
}

const textOf = (page, selector) => page.evaluate((s) => document.querySelector(s)?.textContent ?? null, selector);
const hasText = (page, text) => page.evaluate((t) => document.body.innerText.includes(t), text);

async function shot(page, name) {
  const { colours } = await keepScreenshot(page, name);
  assert.ok(colours > 50, `${name} has ${colours} colours`);
}

describe("the engine status in the sidebar", () => {
  test("ready: the engine is awake and the block opens the GPU screen", async () => {
    const { context, page, errors } = await openPage({ screen: "chat" });
    try {
      await waitFor(async () => (await textOf(page, ".engine-status-line")) === "Engine awake", 10_000, "Engine awake");
      await page.click(".engine-status-open");
      await page.waitForSelector(".gpu-blocks");
      assert.equal(await textOf(page, ".hub-settings-tab.active"), "GPU");
      assert.deepEqual(errors, []);
    } finally {
      await context.close();
    }
  });

  test("with the bridge answering ENGINE_STOPPED: stopped, and the block opens the engine settings", async () => {
    const { context, page, errors } = await openPage({ screen: "chat", stopped: true });
    try {
      await waitFor(async () => (await textOf(page, ".engine-status-line")) === "Engine stopped", 10_000, "Engine stopped");
      assert.equal(await page.getAttribute(".engine-status-open", "title"), "Engine settings");
      assert.equal(await page.$(".engine-status-free"), null);
      await page.click(".engine-status-open");
      await waitFor(async () => (await textOf(page, ".hub-settings-tab.active")) === "Engine", 5_000, "the Engine tab");
      assert.deepEqual(errors, []);
    } finally {
      await context.close();
    }
  });
});

describe("All apps", () => {
  test("with the runtime missing: the notice, the seven cards, the checklist and Hide", async () => {
    for (const scheme of ["dark", "light"]) {
      const { context, page, errors } = await openPage({ screen: "apps", scheme });
      try {
        await page.waitForSelector(".home-notice");
        assert.equal(await textOf(page, ".home-notice-title"), "Local models are not set up");
        assert.equal(await page.locator(".home-notice button", { hasText: "Set up local models" }).count(), 1);
        assert.equal(await page.locator(".home-card").count(), 7);
        assert.equal(await page.locator(".home-card", { hasText: "Sign in to install" }).count(), 7);
        assert.equal(await textOf(page, ".home-card-prompt"), ">_");
        await page.waitForSelector(".start-list");
        assert.equal(await textOf(page, ".start-count"), "0 of 4 done");
        // Cards settled after their entry before the picture.
        await page.waitForFunction(() => [...document.querySelectorAll(".home-card")].every((c) => getComputedStyle(c).opacity === "1"));
        await shot(page, `all_apps_${scheme}`);
        if (scheme === "light") {
          await page.click(".start-buttons button:has-text('Hide')");
          await waitFor(async () => (await page.$(".start-list")) === null, 5_000, "the checklist hidden");
          assert.equal(await page.evaluate(() => localStorage.getItem("hub.guide.start.hidden.v1")), "1");
          await page.reload({ waitUntil: "load" });
          await page.waitForSelector(".home-card");
          await page.waitForFunction(() => window.__TESSIVAR_TEST__.calls.some((c) => c.cmd === "apps_state"));
          assert.equal(await page.$(".start-list"), null);
        }
        assert.deepEqual(errors, []);
      } finally {
        await context.close();
      }
    }
  });
});

describe("the GPU screen", () => {
  test("without a card, then the runtime double's card, another app's lease and its recent job", async () => {
    const { context, page, errors } = await openPage({ screen: "settings:gpu" });
    try {
      await page.waitForSelector(".gpu-block");
      await waitFor(() => hasText(page, "Run a model once to see your graphics card here."), 5_000, "the empty block");
      assert.ok(await hasText(page, "Your graphics card"));
      assert.ok(await hasText(page, "Free for whoever asks next"));
      assert.ok(!(await hasText(page, "In video memory")));
      assert.ok(await hasText(page, "No jobs. When an app needs the GPU, it shows up here."));
      assert.ok(await hasText(page, "Nothing yet."));

      engine.installRuntimeDouble();
      const started = await engine.request("POST", "/engine/v1/runtime/start");
      assert.equal(started.status, 200, JSON.stringify(started.body));
      await waitFor(() => hasText(page, "Test GPU 8G · video memory"), 15_000, "the runtime double's card");
      await waitFor(() => hasText(page, "qwen3:8b"), 10_000, "the loaded model");
      assert.ok(await hasText(page, "estimated from the models in memory"));
      // The double's 8 GiB card in decimal units, as every size on the page.
      await waitFor(async () => /\/ 8\.6 GB/.test((await textOf(page, ".engine-status-second")) ?? ""), 10_000, "the sidebar's memory");
      for (const scheme of ["dark", "light"]) {
        await setTheme(scheme);
        await page.emulateMedia({ colorScheme: scheme });
        await waitFor(async () => (await page.evaluate(() => document.documentElement.dataset.theme)) === scheme, 5_000, scheme);
        await shot(page, `gpu_idle_${scheme}`);
      }

      const quodex = engine.registerClient("quodex");
      const headers = { "x-engine-api": "1", authorization: `Bearer ${quodex}`, "content-type": "application/json" };
      const granted = await fetch(engine.baseUrl + "/engine/v1/gpu/lease", { method: "POST", headers, body: JSON.stringify({ kind: "image", label: "<img src=x onerror=alert(1)>" }) });
      assert.equal(granted.status, 200);
      const lease = await granted.json();
      await waitFor(async () => (await textOf(page, ".engine-status-line")) === "Quodex is using the GPU", 10_000, "the sidebar's lease");
      await waitFor(() => hasText(page, "Holding Image · 1 running, 0 waiting"), 10_000, "the holder line");
      assert.ok(await hasText(page, "Quodex · Image"));
      assert.ok(await hasText(page, "· <img src=x onerror=alert(1)>"));
      assert.equal(await page.evaluate(() => document.querySelectorAll('img[src="x"]').length), 0);
      assert.equal(await page.$(".engine-status-free"), null);
      for (const scheme of ["light", "dark"]) {
        await setTheme(scheme);
        await page.emulateMedia({ colorScheme: scheme });
        await waitFor(async () => (await page.evaluate(() => document.documentElement.dataset.theme)) === scheme, 5_000, scheme);
        await shot(page, `gpu_busy_${scheme}`);
      }

      const released = await fetch(`${engine.baseUrl}/engine/v1/gpu/lease/${encodeURIComponent(lease.id)}`, { method: "DELETE", headers });
      assert.equal(released.status, 200);
      await waitFor(async () => (await textOf(page, ".engine-status-line")) === "Engine awake", 10_000, "the lease gone");
      await waitFor(() => page.evaluate(() => [...document.querySelectorAll(".gpu-recent")].some((r) => /^Quodex · Image · .*ran /.test(r.textContent ?? ""))), 10_000, "the recent job");
      // Image work keeps holding the GPU until another kind asks for it.
      assert.equal(await textOf(page, ".gpu-holder"), "Holding Image");
      assert.deepEqual(errors, []);
      assert.ok((await bridgeCalls(page)).some((c) => c.cmd === "engine_connection"));
    } finally {
      await context.close();
    }
  });
});
