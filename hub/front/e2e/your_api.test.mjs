// The Models page's "Your API" tab in Chromium against the real engine:
// signed in at the identity double, the account's access approved by the
// backend double, an OpenAI-style endpoint double (named in
// TESSIVAR_TEST_PUBLIC_HOSTS) checked, saved, used as the default and
// removed; its model names, one of them markup, shown as text.
import assert from "node:assert/strict";
import { after, before, describe, test } from "node:test";
import { startBackendDouble } from "./backend_double.mjs";
import { launchBrowser, openScreen, screenshotNotBlank, startAssets, startEngine, startIdentity, startTogether, switchTheme, waitFor } from "./harness.mjs";

const hostile = "<img src=x onerror=alert(1)>";
let browser, assets, identity, backend, engine;

before(async () => {
  [browser, assets, identity, backend] = await startTogether([
    launchBrowser(),
    startAssets(),
    startIdentity(),
    startBackendDouble({
      answer: (request) =>
        request.method === "GET" && request.path === "/custom-endpoint/access" ? { status: 200, body: { status: "approved", anyEndpoint: true } } : undefined,
    }),
  ]);
  engine = await startEngine({
    env: { ...identity.engineEnv, TESSIVAR_BACKEND_URL: backend.url, TESSIVAR_TEST_PUBLIC_HOSTS: identity.endpointHost },
  });
  // Signed in, as the browser would finish it at the engine's callback.
  const started = await engine.request("POST", "/engine/v1/account/sign-in");
  assert.equal(started.status, 200, JSON.stringify(started.body));
  const authorize = new URL(started.body.url);
  const callback = new URL(authorize.searchParams.get("redirect_uri"));
  callback.search = new URLSearchParams({ code: "code-1", state: authorize.searchParams.get("state") }).toString();
  assert.equal((await fetch(callback)).status, 200);
  await waitFor(async () => (await engine.request("GET", "/engine/v1/account")).body?.signedIn === true, 10_000, "signed in");
});

after(async () => {
  await Promise.allSettled([browser?.close(), assets?.stop(), engine?.stop(), backend?.stop()]);
  await identity?.stop();
});

const hasText = (page, text) => page.evaluate((t) => document.body.innerText.includes(t), text);

describe("the Your API tab", () => {
  test("Check connection, Save, Use as the default and remove, with approved access", async () => {
    const { context, page, errors } = await openScreen(
      { browser, assets, engine },
      { screen: "settings:models", keys: { "hub.models.section": "custom", "hub.guide.seen.v1": JSON.stringify(["models"]) } },
    );
    try {
      await page.locator(".endpoint-tile", { hasText: "Other API" }).click({ timeout: 15_000 });
      await page.locator('input[placeholder="https://api.example.com/v1"]').fill(identity.endpoint);
      await page.getByLabel("API key").fill("sk-test-endpoint-key");
      await page.getByRole("button", { name: "Check connection" }).click();
      await page.locator(".endpoint-model-chip", { hasText: "model-a" }).waitFor({ timeout: 15_000 });
      // The endpoint's own model names are text.
      assert.equal(await page.locator(".endpoint-model-chip", { hasText: hostile }).count(), 1);
      assert.ok(await page.evaluate(() => document.querySelectorAll('img[src="x"]').length === 0));
      await page.locator(".endpoint-model-chip", { hasText: "model-a" }).click();
      await page.locator(".endpoint-editor-buttons button", { hasText: /^(Save|Add model)$/ }).click();
      const saved = () => engine.request("GET", "/engine/v1/llm");
      await waitFor(async () => ((await saved()).body?.customs ?? []).some((e) => e.model === "model-a"), 15_000, "the endpoint saved");
      // The tab's count follows the saved endpoints.
      await waitFor(async () => (await page.locator(".control-tab", { hasText: "Your API · 1" }).count()) === 1, 10_000, "the count");

      const row = page.locator(".endpoint-row", { hasText: "model-a" });
      await row.waitFor({ timeout: 10_000 });
      if ((await row.locator("button", { hasText: /^Use$/ }).count()) === 1) await row.locator("button", { hasText: /^Use$/ }).click();
      await waitFor(async () => Boolean((await saved()).body?.activeCustom ?? (await saved()).body?.custom), 10_000, "the endpoint in use");
      const makeDefault = page.locator("button", { hasText: "Make your API the default" });
      await makeDefault.click({ timeout: 10_000 });
      await waitFor(() => hasText(page, "model-a through your API"), 10_000, "the default through your API");
      assert.equal((await saved()).body.source, "custom");
      for (const scheme of ["dark", "light"]) {
        await switchTheme(page, engine, scheme);
        await screenshotNotBlank(page, `models_your_api_${scheme}`);
      }

      await row.getByRole("button", { name: "Remove model-a" }).click();
      await row.getByRole("button", { name: "Remove model-a" }).click();
      await waitFor(async () => !((await saved()).body?.customs ?? []).some((e) => e.model === "model-a"), 15_000, "the endpoint removed");
      await waitFor(async () => (await page.locator(".endpoint-row", { hasText: "model-a" }).count()) === 0, 10_000, "the row gone");
      assert.equal((await saved()).body.source, "local");
      assert.ok(backend.received.some((r) => r.method === "GET" && r.path === "/custom-endpoint/access"));
      assert.deepEqual(errors, []);
    } finally {
      await context.close();
    }
  });
});
