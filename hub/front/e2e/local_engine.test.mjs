// The Local AI screen and the Engine page in Chromium against the real
// engine with the runtime double: the client keys ("Tessivar Hub" as this
// app, another app's key removed); Local AI in its compact form; "Restart"
// ending in a new engine process (served again on its port when gone, as
// the hub does); Stop and Start through the recorded engine_set_stopped;
// screenshots in both themes.
import assert from "node:assert/strict";
import { mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { after, before, describe, test } from "node:test";
import { bridgeCalls, freePort, launchBrowser, openScreen, screenshotNotBlank, startAssets, startEngine, startTogether, switchTheme, waitFor } from "./harness.mjs";

let browser, assets, engine, scenarioDir;

before(async () => {
  scenarioDir = mkdtempSync(join(tmpdir(), "tessivar-local-"));
  const scenarioPath = join(scenarioDir, "runtime-scenario.json");
  writeFileSync(
    scenarioPath,
    JSON.stringify({
      gpus: [{ name: "Test GPU 8G", library: "cuda", total: "8.0 GiB", available: "7.0 GiB" }],
      models: [{ name: "qwen3.5:0.8b", size: 1.2e9 }, { name: "gone:1b", size: 0.3e9 }],
    }),
  );
  const runtimePort = await freePort();
  [browser, assets, engine] = await startTogether([
    launchBrowser(),
    startAssets(),
    startEngine({ env: { TESSIVAR_TEST_PORT_RUNTIME: String(runtimePort), TESSIVAR_FAKE_RUNTIME_SCENARIO: scenarioPath } }),
  ]);
  engine.installRuntimeDouble();
  const started = await engine.request("POST", "/engine/v1/runtime/start");
  assert.equal(started.status, 200, JSON.stringify(started.body));
});

after(async () => {
  await Promise.allSettled([browser?.close(), assets?.stop(), engine?.stop()]);
  if (scenarioDir) rmSync(scenarioDir, { recursive: true, force: true });
});

const hasText = (page, text) => page.evaluate((t) => document.body.innerText.includes(t), text);
const row = (page, label) => page.locator(".settings-row", { has: page.locator(".settings-row-title").getByText(label, { exact: true }) });
const pid = async () => (await engine.request("GET", "/engine/v1/status")).body.pid;

describe("the Engine page", () => {
  test("the client keys: the hub as this app, another app's key removed and the list read again", async () => {
    // Registered as an app installs itself; the engine knows a key once it is used.
    for (const app of ["quodex", "pallex"]) {
      const secret = engine.registerClient(app);
      const used = await fetch(`${engine.baseUrl}/engine/v1/status`, { headers: { "x-engine-api": "1", authorization: `Bearer ${secret}` } });
      assert.equal(used.status, 200);
      await used.body?.cancel();
    }
    const { context, page, errors } = await openScreen({ browser, assets, engine }, { screen: "settings:engine" });
    try {
      await row(page, "Tessivar Quodex").waitFor({ timeout: 10_000 });
      assert.equal(await row(page, "Tessivar Hub").locator("text=This app").count(), 1);
      assert.equal(await row(page, "Tessivar Hub").locator("button").count(), 0);
      await waitFor(async () => /^Version .+ · up \d+(s|m|h \d+m) · process \d+$/.test(await row(page, "Status").locator(".settings-row-hint").innerText()), 10_000, "the status line");
      assert.equal(await row(page, "Status").locator(".control-badge").innerText(), "Awake");
      for (const scheme of ["dark", "light"]) {
        await switchTheme(page, engine, scheme);
        await screenshotNotBlank(page, `engine_${scheme}`);
      }
      await row(page, "Tessivar Quodex").locator("button", { hasText: "Remove key" }).click();
      await waitFor(async () => (await row(page, "Tessivar Quodex").count()) === 0, 10_000, "the key gone");
      await row(page, "Tessivar Pallex").waitFor();
      const clients = (await engine.request("GET", "/engine/v1/clients")).body.clients.map((c) => c.app);
      assert.ok(!clients.includes("quodex"), clients.join(","));
      assert.ok(clients.includes("pallex"));
      assert.deepEqual(errors, []);
    } finally {
      await context.close();
    }
  });
});

describe("the Local AI screen", () => {
  test("in its compact form, then Restart gives a new engine process", async () => {
    const { context, page, errors } = await openScreen({ browser, assets, engine }, { screen: "local" });
    try {
      await page.locator(".page-header.compact", { hasText: "Local AI" }).waitFor();
      await waitFor(async () => (await row(page, "Model runtime").locator(".control-badge").innerText().catch(() => "")) === "Ready", 10_000, "the runtime ready");
      assert.equal(await page.locator(".control-badge", { hasText: "Running" }).count(), 1);
      await waitFor(() => hasText(page, "No model in use"), 10_000, "no model yet");
      await waitFor(async () => (await row(page, "Graphics card").locator(".settings-row-hint").innerText()) !== "Checking…", 10_000, "the card");
      await waitFor(async () => (await row(page, "Models folder").locator(".settings-row-hint").innerText()).includes(".tessivar"), 10_000, "the folder");
      assert.ok(await hasText(page, "Qwen3.5 0.8B"));
      // Inside the hub: Logs.
      await page.locator("button", { hasText: "Logs" }).click();
      await waitFor(async () => (await bridgeCalls(page)).some((c) => c.cmd === "open_logs"), 5_000, "open_logs");
      // Use from the list makes it the model in use, with its settings card.
      await row(page, "Qwen3.5 0.8B").locator("button", { hasText: "Use" }).click();
      await waitFor(() => hasText(page, "Model settings"), 15_000, "the settings card");
      assert.equal(await page.locator(".models-ladder").count(), 1);
      for (const scheme of ["dark", "light"]) {
        await switchTheme(page, engine, scheme);
        await screenshotNotBlank(page, `local_ai_${scheme}`);
      }

      const before = await pid();
      await page.locator("button", { hasText: "Restart" }).click();
      await waitFor(() => page.locator("button", { hasText: "Restarting" }).count(), 5_000, "Restarting");
      await engine.exit();
      await engine.serve();
      await waitFor(async () => (await page.locator(".control-badge", { hasText: "Running" }).count()) === 1 && (await page.locator("button", { hasText: "Restart" }).isEnabled()), 20_000, "running again");
      assert.notEqual(await pid(), before);
      assert.deepEqual(errors, []);
    } finally {
      await context.close();
    }
  });
});

describe("Stop and Start", () => {
  test("go through the hub's stopped marker, and the engine comes back", async () => {
    const { context, page, errors } = await openScreen({ browser, assets, engine }, { screen: "settings:engine" });
    try {
      await waitFor(async () => (await row(page, "Status").locator(".control-badge").innerText()) === "Awake", 10_000, "awake");
      await row(page, "Stop the Engine").locator("button", { hasText: "Stop" }).click();
      await engine.exit();
      await waitFor(() => hasText(page, "Stopped by you. The Hub will not start it; opening a Tessivar app starts it again."), 15_000, "stopped");
      assert.deepEqual((await bridgeCalls(page)).filter((c) => c.cmd === "engine_set_stopped").map((c) => c.args), [{ stopped: true }]);
      await screenshotNotBlank(page, "engine_stopped_dark");
      await row(page, "Start the Engine").locator("button", { hasText: "Start" }).click();
      await waitFor(async () => (await bridgeCalls(page)).filter((c) => c.cmd === "engine_set_stopped").length === 2, 5_000, "the marker cleared");
      assert.deepEqual((await bridgeCalls(page)).filter((c) => c.cmd === "engine_set_stopped").at(-1).args, { stopped: false });
      await engine.serve();
      await waitFor(async () => (await row(page, "Status").locator(".control-badge").innerText()) === "Awake", 20_000, "awake again");
      assert.equal(await row(page, "Stop the Engine").count(), 1);
      assert.deepEqual(errors, []);
    } finally {
      await context.close();
    }
  });
});
