// The "Your API" panel in Chromium against the real engine: signed out it
// shows only the access card and the request form (reset on each opening,
// closed by its backdrop); with an approved account a saved entry's row and
// editor show, its endpoint's model list as text, and the engine's refusal
// of "Use" as it came, the rows kept. (A save would make the engine look
// the provider's host up, which a test never does.)
// Screenshots of the panel and the form in both themes.
import assert from "node:assert/strict";
import { after, before, describe, test } from "node:test";
import { launchBrowser, openScreen, screenshotNotBlank, startAssets, startEngine, startTogether } from "./harness.mjs";

let browser, assets, engine;

before(async () => {
  [browser, assets] = await startTogether([launchBrowser(), startAssets()]);
  engine = await startEngine();
});

after(async () => {
  await Promise.allSettled([browser?.close(), assets?.stop(), engine?.stop()]);
});

// The Models page on its "Your API" tab, past the page's intro.
const openPanel = (scheme, fixtures = []) =>
  openScreen(
    { browser, assets, engine },
    { screen: "settings:models", scheme, fixtures, keys: { "hub.models.section": "custom", "hub.guide.seen.v1": JSON.stringify(["models"]) } },
  );

describe("the Your API panel in Chromium", () => {
  for (const scheme of ["dark", "light"]) {
    test(`${scheme}: without approval, the access card and the request form`, async () => {
      const { context, page, errors } = await openPanel(scheme);
      try {
        await page.getByText("Use your own endpoint").waitFor();
        assert.equal(await page.getByText("Connect your first API").count(), 0);
        await screenshotNotBlank(page, `endpoints-card-${scheme}`);
        await page.getByRole("button", { name: "Request an endpoint" }).click();
        const form = page.getByRole("dialog", { name: "Request an endpoint" });
        await form.waitFor();
        const address = form.getByLabel("Address");
        assert.equal(await address.inputValue(), "https://api.openai.com/v1");
        // The address field has the first focus: typing goes there.
        await page.waitForFunction(() => document.activeElement?.matches('[role="dialog"] input.mono'));
        await page.keyboard.press("End");
        await page.keyboard.type("/x");
        assert.equal(await address.inputValue(), "https://api.openai.com/v1/x");
        await address.fill("http://192.168.1.4/v1");
        await form.getByText("The address must start with https://.").waitFor();
        await address.fill("https://bedrock-runtime.us-west-2.amazonaws.com/anthropic");
        await form.getByRole("combobox", { name: "Region" }).filter({ hasText: "US West (Oregon) · us-west-2" }).waitFor();
        await form.getByLabel(/^Use case/).fill("x".repeat(39));
        await form.getByText("1 more characters").waitFor();
        await screenshotNotBlank(page, `endpoints-request-${scheme}`);
        // The backdrop closes it; the next opening starts afresh.
        await page.mouse.click(8, 8);
        await form.waitFor({ state: "detached" });
        await page.getByRole("button", { name: "Request an endpoint" }).click();
        assert.equal(await form.getByLabel("Address").inputValue(), "https://api.openai.com/v1");
        assert.equal(await form.getByLabel(/^Use case/).inputValue(), "");
        assert.deepEqual(errors, []);
      } finally {
        await context.close();
      }
    });
  }

  test("approved: a saved entry's editor, its model list as text, and the engine's refusal of a use as it came", async () => {
    const hostile = '<img src=x onerror="window.__owned=1">';
    const entry = { id: "kept", baseUrl: "https://openrouter.ai/api/v1", model: "gpt-4.1", protocol: "openai", contextLength: 131072, effort: "xhigh", hasKey: true };
    const gone = { ...entry, id: "gone", baseUrl: "https://api.mistral.ai/v1", model: "mistral-large", effort: "", hasKey: false };
    const { context, page, errors } = await openPanel("dark", [
      ["GET", "/engine/v1/custom-endpoint/access", { status: "approved", anyEndpoint: true, endpoints: [] }],
      ["GET", "/engine/v1/llm", { source: "custom", local: { model: null }, custom: entry, customs: [entry, gone], activeCustom: "kept", customAccess: "approved", appDefaults: {} }],
      ["POST", "/engine/v1/llm/custom/models", { models: [hostile, "gpt-4.1"] }],
    ]);
    try {
      const row = page.locator('[data-entry="kept"]');
      await row.waitFor();
      assert.match(await row.textContent(), /gpt-4\.1Default/);
      assert.match(await row.textContent(), /OpenRouter · 128K/);
      await page.getByRole("button", { name: "Edit gpt-4.1" }).click();
      await page.getByText("Edit gpt-4.1", { exact: true }).waitFor();
      // Saved as xhigh on the OpenAI protocol: shown as Default.
      await page.getByText(" More settings · effort default · 128K context").waitFor();
      await page.getByRole("button", { name: "Check connection" }).click();
      await page.getByRole("button", { name: hostile }).waitFor();
      assert.equal(await page.evaluate(() => window.__owned ?? null), null);
      await screenshotNotBlank(page, "endpoints-editor-dark");
      await page.getByRole("button", { name: "Cancel" }).click();

      // A saved model the engine no longer has: its refusal of "Use", as it came.
      const other = page.locator('[data-entry="gone"]');
      assert.match(await other.textContent(), /Mistral · 128K · no key/);
      await other.getByRole("button", { name: "Use" }).click();
      const refusal = page.locator(".endpoint-error");
      await refusal.waitFor();
      const direct = await engine.request("POST", "/engine/v1/llm/custom/gone/use");
      assert.equal(direct.status, 400);
      assert.equal(await refusal.textContent(), direct.body.error.message);
      assert.ok(await other.isVisible());
      assert.deepEqual(errors, []);
    } finally {
      await context.close();
    }
  });
});
