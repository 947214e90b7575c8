// Every screen that reads from the engine, in Chromium against the real
// engine with the runtime double: stopped from Settings > Engine, each one
// says so with Start in place of its data (no "Loading…", no zeros); Start
// on a screen and the engine served again, each shows what it reads. The
// Engine page's counts and ports as in use; a frozen engine (SIGSTOP)
// putting the Memory switch back with the text, then the engine's own
// state once it runs again. Screenshots in both themes.
import assert from "node:assert/strict";
import { mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { after, before, describe, test } from "node:test";
import { bridgeCalls, emitHubEvent, freePort, launchBrowser, openScreen, screenshotNotBlank, startAssets, startEngine, startTogether, waitFor } from "./harness.mjs";

let browser, assets, engine, scenarioDir, runtimePort, gatewayPort;

before(async () => {
  scenarioDir = mkdtempSync(join(tmpdir(), "tessivar-stopped-"));
  const scenarioPath = join(scenarioDir, "runtime-scenario.json");
  writeFileSync(scenarioPath, JSON.stringify({ gpus: [], models: [] }));
  [runtimePort, gatewayPort] = [await freePort(), await freePort()];
  [browser, assets, engine] = await startTogether([
    launchBrowser(),
    startAssets(),
    startEngine({
      env: {
        TESSIVAR_TEST_PORT_RUNTIME: String(runtimePort),
        TESSIVAR_TEST_PORT_GATEWAY: String(gatewayPort),
        TESSIVAR_FAKE_RUNTIME_SCENARIO: scenarioPath,
      },
    }),
  ]);
  engine.installRuntimeDouble();
  const started = await engine.request("POST", "/engine/v1/runtime/start");
  assert.equal(started.status, 200, JSON.stringify(started.body));
  const gateway = await engine.request("POST", "/engine/v1/gateway/enabled", { enabled: true });
  assert.equal(gateway.status, 200, JSON.stringify(gateway.body));
});

after(async () => {
  await Promise.allSettled([browser?.close(), assets?.stop(), engine?.stop()]);
  if (scenarioDir) rmSync(scenarioDir, { recursive: true, force: true });
});

const hasText = (page, text) => page.evaluate((t) => document.body.innerText.includes(t), text);
const row = (page, label) => page.locator(".settings-row", { has: page.locator(".settings-row-title").getByText(label, { exact: true }) });
const value = (page, label) => row(page, label).locator(".settings-row-controls").innerText();
const line = (page) => page.locator(".connection-line");
// Signed in as the engine would answer it, so the gateway's row names its address.
const signedIn = ["GET", "/engine/v1/account", { signedIn: true, session: "active", user: { sub: "s", name: "Ada" }, entitlements: null, backendUrl: "", portalUrl: "" }];

// The name the hub navigates by, what the screen shows once it has read
// the engine, and what it showed while waiting with the engine gone.
const screens = [
  ["memory", "Nothing yet. As you work", "Loading…"],
  ["library", "Nothing here yet.", "Reading your library…"],
  ["usage", "No tokens yet.", "0 requests"],
  ["models", "No models yet. Get one below.", "Reading your models…"],
  ["gpu", "Now and next", "No jobs."],
  ["teams", "New team", "Reading your teams…"],
  ["tools", null, null],
  ["connected", "On at 127.0.0.1:", null],
  ["phone", "Off. Your phone can't reach this computer.", null],
  ["storage", "Tessivar folder", null],
];
// The gateway's row names the port it listens on, not the fixed one.
const shows = (text) => (text === "On at 127.0.0.1:" ? `On at 127.0.0.1:${gatewayPort}` : text);

describe("a stopped engine on every screen", () => {
  test("each screen says so with Start, and shows its content once started again", async () => {
    const { context, page, errors } = await openScreen({ browser, assets, engine }, { screen: "settings:engine", fixtures: [signedIn] });
    try {
      await waitFor(async () => (await row(page, "Status").locator(".control-badge").innerText()) === "Awake", 15_000, "awake");
      // The page's connection and its chat hold a stream each: one app.
      await waitFor(async () => (await engine.request("GET", "/engine/v1/status")).body.connections >= 2, 10_000, "both streams");
      await waitFor(async () => (await value(page, "Open app windows")) === "1", 10_000, "one app window");
      assert.equal(await value(page, "Jobs running"), "0");
      assert.equal(await row(page, "Local runtime").locator(".settings-row-hint").innerText(), `Ollama v0.35.1 on port ${runtimePort}`);

      await row(page, "Stop the Engine").locator("button", { hasText: "Stop" }).click();
      await engine.exit();
      await waitFor(() => hasText(page, "Stopped by you."), 15_000, "stopped");
      for (const label of ["Open app windows", "Jobs running", "Local runtime"]) assert.equal(await value(page, label), "—", label);
      assert.equal(await row(page, "Local runtime").locator(".settings-row-hint").count(), 0);

      for (const [name, content, waiting] of screens) {
        await emitHubEvent(page, "hub:navigate", name);
        await line(page).waitFor({ timeout: 10_000 });
        assert.equal(await line(page).locator(".connection-line-title").innerText(), "The Engine is stopped", name);
        assert.ok((await line(page).innerText()).includes("Start it in Settings > Engine when you need your models."), name);
        assert.equal(await line(page).locator("button", { hasText: "Start" }).count(), 1, name);
        for (const gone of [shows(content), waiting].filter(Boolean)) assert.ok(!(await hasText(page, gone)), `${name}: ${gone}`);
      }
      await emitHubEvent(page, "hub:navigate", "memory");
      await line(page).waitFor();
      await screenshotNotBlank(page, "engine_stopped_memory_dark");
      // Light as a person picks it with the engine away: kept by the page alone.
      await emitHubEvent(page, "hub:navigate", "general");
      await page.getByRole("radiogroup", { name: "Appearance" }).getByRole("radio", { name: "Light" }).click();
      await page.emulateMedia({ colorScheme: "light" });
      await page.waitForFunction(() => document.documentElement.dataset.theme === "light");
      await emitHubEvent(page, "hub:navigate", "usage");
      await line(page).waitFor();
      await screenshotNotBlank(page, "engine_stopped_usage_light");

      // Start from the line, as the hub would start the engine.
      await line(page).locator("button", { hasText: "Start" }).click();
      await waitFor(async () => (await bridgeCalls(page)).filter((c) => c.cmd === "engine_set_stopped").at(-1)?.args.stopped === false, 5_000, "the marker cleared");
      await engine.serve();
      for (const [name, content] of screens) {
        await emitHubEvent(page, "hub:navigate", name);
        await waitFor(async () => (await line(page).count()) === 0 && (!content || (await hasText(page, shows(content)))), 20_000, `${name} read again`);
      }
      await emitHubEvent(page, "hub:navigate", "engine");
      await waitFor(async () => (await value(page, "Open app windows")) === "1", 15_000, "one app window again");
      assert.deepEqual(errors, []);
    } finally {
      await context.close();
    }
  });
});

describe("a frozen engine", () => {
  for (const scheme of ["dark", "light"]) {
    test(`${scheme}: the Memory switch goes back with the text, then follows the engine once it runs again`, async () => {
      const { context, page, errors } = await openScreen({ browser, assets, engine }, { screen: "memory", scheme });
      const { pid } = (await engine.request("GET", "/engine/v1/status")).body;
      const memory = page.getByRole("switch", { name: "Memory" });
      let frozen = false;
      try {
        await memory.waitFor({ timeout: 15_000 });
        assert.equal(await memory.getAttribute("aria-checked"), "true");
        process.kill(pid, "SIGSTOP");
        frozen = true;
        await memory.click();
        assert.equal(await memory.getAttribute("aria-checked"), "false");
        await waitFor(async () => (await memory.getAttribute("aria-checked")) === "true", 20_000, "the switch back");
        assert.ok(await hasText(page, "The Engine did not answer in time."));
        await screenshotNotBlank(page, `engine_frozen_memory_${scheme}`);
        process.kill(pid, "SIGCONT");
        frozen = false;
        // The change reached the engine late: its event brings the page to what the engine holds.
        await waitFor(async () => (await memory.getAttribute("aria-checked")) === "false", 20_000, "the engine's state");
        assert.equal((await engine.request("GET", "/engine/v1/memory/settings")).body.enabled, false);
        assert.deepEqual(errors, []);
      } finally {
        if (frozen) process.kill(pid, "SIGCONT");
        await engine.request("PUT", "/engine/v1/memory/settings", { enabled: true }).catch(() => {});
        await context.close();
      }
    });
  }
});
