// The Models page in Chromium against the real engine: the runtime missing
// ("Set up now" ends in the engine's install error and is usable again);
// with the runtime double a catalog download with a live bar, its pause and
// resume to "Downloaded", Use, a context window saved, unload and delete;
// the keyboard alone; Tessivar Models from a backend double; Each app with
// a per-app default and the expert limit reaching the engine; hostile model
// names and session labels shown as text; screenshots in both themes.
import assert from "node:assert/strict";
import { mkdtempSync, rmSync, writeFileSync, renameSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { after, before, describe, test } from "node:test";
import { startBackendDouble } from "./backend_double.mjs";
import { freePort, launchBrowser, openScreen, screenshotNotBlank, startAssets, startEngine, startTogether, switchTheme, waitFor } from "./harness.mjs";

const gib = 2 ** 30;
const hostile = "<img src=x onerror=alert(1)>";
const small = "qwen3.5:0.8b";
const kept = "qwen3.5:2b-q4_K_M";
const stranger = `evil${hostile}:latest`;

// A pull that runs long enough to be paused, and the quick one of its resume.
const slowPull = {
  delay_ms: 150,
  lines: [
    '{"status":"pulling manifest"}\n',
    ...Array.from({ length: 200 }, (_, i) =>
      `${JSON.stringify({ status: "pulling sha256:aaa", digest: "sha256:aaa", total: 1_200_000_000, completed: (i + 1) * 5_000_000 })}\n`,
    ),
    '{"status":"success"}\n',
  ],
};
const quickPull = {
  delay_ms: 20,
  lines: [
    `${JSON.stringify({ status: "pulling sha256:aaa", digest: "sha256:aaa", total: 1_200_000_000, completed: 1_200_000_000 })}\n`,
    '{"status":"success"}\n',
  ],
};
const scenario = (pull) => ({
  gpus: [{ name: "Test GPU 12G", library: "cuda", total: "12.0 GiB", available: "11.0 GiB" }],
  models: [
    { name: kept, size: 1.9e9 },
    { name: stranger, size: 0.5e9 },
  ],
  loaded: [kept],
  pulls: { [small]: pull },
});

// The maker's backend as far as the hosted catalog goes.
const hostedModels = {
  open: true,
  models: [
    {
      id: "writer",
      name: "Writer",
      provider: "Anthropic",
      icon: "anthropic",
      description: `Long texts. ${hostile}`,
      agents: false,
      vision: true,
      contextTokens: 200_000,
      creditsPerMTok: { input: 3, output: 15, cacheRead: 0.3 },
    },
    {
      id: "builder",
      name: "Builder",
      provider: "Qwen",
      icon: "qwen",
      description: "Agent work.",
      featured: true,
      defaultFor: "agents",
      agents: true,
      contextTokens: 128_000,
      creditsPerMTok: { input: 0.5, output: 2 },
    },
  ],
};

let browser, assets, engine, backend, scenarioDir, scenarioPath;

function writeScenario(value) {
  writeFileSync(`${scenarioPath}.tmp`, JSON.stringify(value));
  renameSync(`${scenarioPath}.tmp`, scenarioPath);
}

before(async () => {
  scenarioDir = mkdtempSync(join(tmpdir(), "tessivar-models-"));
  scenarioPath = join(scenarioDir, "runtime-scenario.json");
  writeScenario(scenario(slowPull));
  backend = await startBackendDouble({
    answer: (request) => (request.method === "GET" && request.path === "/models/hosted" ? { status: 200, body: hostedModels } : undefined),
  });
  const runtimePort = await freePort();
  [browser, assets, engine] = await startTogether([
    launchBrowser(),
    startAssets(),
    startEngine({
      env: {
        TESSIVAR_TEST_PORT_RUNTIME: String(runtimePort),
        TESSIVAR_FAKE_RUNTIME_SCENARIO: scenarioPath,
        TESSIVAR_BACKEND_URL: backend.url,
      },
    }),
  ]);
});

after(async () => {
  await Promise.allSettled([browser?.close(), assets?.stop(), engine?.stop(), backend?.stop()]);
  if (scenarioDir) rmSync(scenarioDir, { recursive: true, force: true });
});

const hasText = (page, text) => page.evaluate((t) => document.body.innerText.includes(t), text);
const catalogRow = (page, id) => page.locator(`[id="catalog-${id}"]`);
const downloadedRow = (page, name) => page.locator(".settings-row", { has: page.locator(".models-mono", { hasText: name }) });
const noInjectedImage = (page) => page.evaluate(() => document.querySelectorAll('img[src="x"]').length === 0);

async function openModels(scheme = "dark", keys = {}) {
  return openScreen({ browser, assets, engine }, { screen: "settings:models", scheme, keys: { "hub.guide.seen.v1": JSON.stringify(["models"]), ...keys } });
}

describe("the Models page", () => {
  test("with the runtime missing: Set up now ends in the engine's install error and is usable again", async () => {
    const { context, page, errors } = await openModels();
    try {
      const button = page.locator("button", { hasText: "Set up now" });
      await button.waitFor();
      assert.ok(await hasText(page, "Set up local models"));
      assert.ok(await hasText(page, "No model yet"));
      await button.click();
      const refusal = "This Engine build has no checksum for the runtime download, so it cannot install the runtime.";
      await waitFor(() => hasText(page, refusal), 15_000, "the install error");
      await waitFor(() => button.isEnabled(), 5_000, "Set up now usable again");
      assert.equal(await button.innerText(), "Set up now");
      assert.deepEqual(errors, []);
    } finally {
      await context.close();
    }
  });

  test("with the runtime: a download with a live bar, pause, resume, Use, a context window, unload and delete", async () => {
    engine.installRuntimeDouble();
    const started = await engine.request("POST", "/engine/v1/runtime/start");
    assert.equal(started.status, 200, JSON.stringify(started.body));
    const { context, page, errors } = await openModels();
    try {
      await downloadedRow(page, kept).waitFor({ timeout: 15_000 });
      // Names from outside are text.
      await waitFor(() => hasText(page, stranger), 5_000, "the stranger's name");
      assert.ok(await noInjectedImage(page));
      assert.equal(await downloadedRow(page, stranger).locator("text=Not in the Tessivar catalog").count(), 1);
      assert.match(await page.locator(".control-tab").first().innerText(), /^This computer · 2$/);
      await waitFor(() => hasText(page, "came with this Engine"), 10_000, "the catalog row");
      // A test build's catalog is not updatable.
      assert.equal(await page.locator("button", { hasText: "Check for updates" }).count(), 0);
      assert.ok(await hasText(page, "Saved in "));

      const row = catalogRow(page, "qwen3.5-0.8b");
      await row.locator("button", { hasText: "Download" }).click();
      await waitFor(async () => Number(await row.locator("[role=progressbar]").getAttribute("aria-valuenow").catch(() => 0)) > 0, 20_000, "a live bar");
      // Decimal units, as the catalog's sizes: 1.2e9 bytes are 1.2 GB.
      assert.match(await row.locator(".models-pull-text").innerText(), / of 1\.2 GB$/);
      for (const scheme of ["dark", "light"]) {
        await switchTheme(page, engine, scheme);
        await screenshotNotBlank(page, `models_download_${scheme}`);
      }
      await row.locator("button", { hasText: "Pause" }).click();
      await row.locator("button", { hasText: "Download" }).waitFor({ timeout: 10_000 });
      assert.equal(await row.locator("[role=progressbar]").count(), 0);

      writeScenario(scenario(quickPull));
      await row.locator("button", { hasText: "Download" }).click();
      await waitFor(() => row.locator("text=Downloaded").count(), 20_000, "Downloaded");
      await downloadedRow(page, small).waitFor({ timeout: 10_000 });

      await downloadedRow(page, small).locator("button", { hasText: "Use" }).click();
      // A catalog model by its catalog name; its tag stays in the row's details.
      await waitFor(() => hasText(page, "Qwen3.5 0.8B on this computer"), 15_000, "the default model");
      await waitFor(() => downloadedRow(page, small).locator("text=In use").count(), 10_000, "In use");
      const titles = await downloadedRow(page, small).locator(".settings-row-title").allInnerTexts();
      assert.deepEqual(titles, ["Qwen3.5 0.8B", "Qwen3.5 0.8B"], "the model's settings and its downloaded row");
      const ladder = page.locator(".models-ladder");
      await ladder.waitFor();
      await ladder.locator("button", { hasText: /^8K$/ }).click();
      await waitFor(async () => (await engine.request("GET", "/engine/v1/llm")).body?.local?.contextLength === 8192, 15_000, "the saved window");
      await waitFor(() => ladder.locator('button[aria-pressed="true"]', { hasText: /^8K$/ }).count(), 10_000, "8K shown");
      for (const scheme of ["dark", "light"]) {
        await switchTheme(page, engine, scheme);
        await page.locator(".models-context").scrollIntoViewIfNeeded();
        await screenshotNotBlank(page, `models_settings_${scheme}`);
      }

      const loaded = downloadedRow(page, kept);
      await loaded.locator("text=In memory").waitFor();
      await loaded.locator("button", { hasText: "Unload" }).click();
      await waitFor(async () => (await loaded.locator("text=In memory").count()) === 0, 15_000, "unloaded");
      await loaded.locator(`button[aria-label="Delete ${kept} from disk (you would download it again to use it)"]`).click();
      await loaded.locator("text=Delete from disk?").waitFor();
      await loaded.locator("button", { hasText: /^Delete$/ }).click();
      await waitFor(async () => (await downloadedRow(page, kept).count()) === 0, 15_000, "deleted");
      const listed = await engine.request("GET", "/engine/v1/models");
      assert.ok(!listed.body.models.some((m) => m.name === kept));
      assert.deepEqual(errors, []);
    } finally {
      await context.close();
    }
  });

  test("the keyboard alone: tabs, a download and a delete confirmation", async () => {
    const { context, page, errors } = await openModels();
    try {
      await downloadedRow(page, stranger).waitFor({ timeout: 15_000 });
      await page.locator(".control-tab", { hasText: "This computer" }).focus();
      await page.keyboard.press("Tab");
      await page.keyboard.press("Tab");
      assert.equal(await page.evaluate(() => document.activeElement?.textContent), "Tessivar Models");
      await page.keyboard.press("Enter");
      await waitFor(() => hasText(page, "Included usage is used first"), 5_000, "the Tessivar Models tab");
      assert.equal(await page.evaluate(() => localStorage.getItem("hub.models.section")), "tessivar");
      await page.keyboard.press("Shift+Tab");
      await page.keyboard.press("Shift+Tab");
      await page.keyboard.press("Space");
      const row = catalogRow(page, "qwen3.5-2b");
      await row.waitFor();
      const download = row.locator("button", { hasText: "Download" });
      await download.focus();
      await page.keyboard.press("Enter");
      await waitFor(() => row.locator("text=Downloaded").count(), 20_000, "downloaded by keyboard");
      const strangerRow = downloadedRow(page, stranger);
      await strangerRow.locator("button.icon-button").focus();
      await page.keyboard.press("Enter");
      await strangerRow.locator("text=Delete from disk?").waitFor();
      await strangerRow.locator("button", { hasText: "Keep" }).focus();
      await page.keyboard.press("Enter");
      await waitFor(async () => (await strangerRow.locator("text=Delete from disk?").count()) === 0, 5_000, "kept");
      assert.deepEqual(errors, []);
    } finally {
      await context.close();
    }
  });

  test("Tessivar Models and Each app: the hosted catalog, a per-app default, the expert limit and open sessions", async () => {
    const { context, page, errors } = await openModels("dark", { "hub.models.section": "tessivar" });
    try {
      await waitFor(() => hasText(page, "Builder"), 15_000, "the hosted catalog");
      assert.ok(await hasText(page, "Sign in to use Tessivar Models."));
      assert.ok(await hasText(page, "Default for agents"));
      assert.ok(await hasText(page, "~<0.1 credits a message · ~0.5 a big task"));
      assert.ok(await hasText(page, `Long texts. ${hostile}`));
      assert.ok(await noInjectedImage(page));
      // Builder is featured: first.
      assert.match(await page.locator(".models-hosted-row").first().innerText(), /^Builder/);
      for (const scheme of ["dark", "light"]) {
        await switchTheme(page, engine, scheme);
        await screenshotNotBlank(page, `models_hosted_${scheme}`);
      }

      // A session an app opened, labelled from outside.
      const quodex = engine.registerClient("quodex");
      const chat = await fetch(`${engine.baseUrl}/v1/chat/completions`, {
        method: "POST",
        headers: {
          "x-engine-api": "1",
          authorization: `Bearer ${quodex}`,
          "content-type": "application/json",
          "x-engine-run": "run-12345678-abcdef",
          "x-engine-label": hostile,
        },
        body: JSON.stringify({ model: small, messages: [{ role: "user", content: "hi" }] }),
      });
      assert.equal(chat.status, 200, await chat.clone().text());
      await chat.text();

      await page.locator(".control-tab", { hasText: "Each app" }).click();
      const quodexModel = page.locator('[role="combobox"][aria-label="Quodex model"]');
      await quodexModel.waitFor({ timeout: 10_000 });
      await waitFor(() => hasText(page, hostile), 10_000, "the session's label");
      assert.ok(await noInjectedImage(page));
      assert.ok(!(await page.locator('[role="combobox"][aria-label="Quodex effort"]').isEnabled()));
      await quodexModel.click();
      const options = await page.locator('[role="option"]').allInnerTexts();
      assert.ok(options.some((o) => o.includes("Tessivar Models · Builder")), options.join("|"));
      assert.ok(!options.some((o) => o.includes("Writer")), "a chat-only model is no app default");
      await page.locator('[role="option"]', { hasText: /^Qwen3\.5 0\.8B/ }).click();
      await waitFor(
        async () => (await engine.request("GET", "/engine/v1/llm/choices")).body?.appDefaults?.quodex?.choice?.model === small,
        10_000,
        "the per-app default",
      );
      await waitFor(() => page.locator('[role="combobox"][aria-label="Quodex effort"]').isEnabled(), 10_000, "the effort usable");

      const calls = page.locator('[role="combobox"][aria-label="Expert questions per task"]');
      await calls.click();
      await page.locator('[role="option"]', { hasText: "10 questions" }).click();
      await waitFor(async () => (await engine.request("GET", "/engine/v1/llm/expert")).body?.maxCalls === 10, 10_000, "the expert limit");
      const expert = await engine.request("GET", "/engine/v1/llm/expert");
      assert.equal(expert.body.offered, true);
      await waitFor(async () => (await calls.innerText()) === "10 questions", 5_000, "the answer shown");
      for (const scheme of ["dark", "light"]) {
        await switchTheme(page, engine, scheme);
        await screenshotNotBlank(page, `models_each_app_${scheme}`);
      }
      assert.deepEqual(errors, []);
    } finally {
      await context.close();
    }
  });
});
