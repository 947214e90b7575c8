// The first-run setup in Chromium against the real engine: it opens by
// itself on a fresh engine (and only there), signs in through the identity
// double and sends an endpoint request to the backend double; "hub:setup"
// and the "existing" skip; Turkish, muted timing and the keyboard alone;
// outside texts shown as text. Screenshots of hello, choose, api and the
// request form. The local road is setup_local's.
import assert from "node:assert/strict";
import { after, before, describe, test } from "node:test";
import { startBackendDouble } from "./backend_double.mjs";
import { bridgeCalls, launchBrowser, screenshotNotBlank, startAssets, startIdentity, startTogether, waitFor } from "./harness.mjs";
import { dialog, makeOpenSetup, signedInSmall, stored, withEngine } from "./setup_pages.mjs";

const shared = {};
const openSetup = makeOpenSetup(shared);
let identity, backend;
const access = { get: { status: 200, body: { anyEndpoint: false, endpoints: [] } }, post: { status: 200, body: {} } };

before(async () => {
  [shared.browser, shared.assets, identity] = await startTogether([launchBrowser(), startAssets(), startIdentity()]);
  backend = await startBackendDouble({
    answer: (request) => {
      if (!request.path.startsWith("/custom-endpoint/access")) return undefined;
      return request.method === "POST" ? access.post : access.get;
    },
  });
});

after(async () => {
  await Promise.allSettled([shared.browser?.close(), shared.assets?.stop(), backend?.stop()]);
  await identity?.stop();
});

describe("the setup in Chromium", () => {
  test("a fresh engine: the dialog opens by itself, not closable; Escape leaves it open", async () => {
    await withEngine({}, async (engine) => {
      for (const scheme of ["dark", "light"]) {
        const { context, page, errors } = await openSetup(engine, { scheme });
        try {
          await dialog(page).waitFor();
          await page.getByText("Let's set up your AI.").waitFor();
          assert.ok(await page.getByRole("button", { name: "Let's start" }).isVisible());
          assert.equal(await dialog(page).getByRole("button", { name: "Close" }).count(), 0);
          await page.keyboard.press("Escape");
          assert.ok(await dialog(page).isVisible());
          assert.ok(await page.getByText("A few minutes, a few clicks. Tovin checks every step.").isVisible());
          await screenshotNotBlank(page, `setup-hello-${scheme}`);
          assert.deepEqual(errors, []);
        } finally {
          await context.close();
        }
      }
      assert.equal((await engine.request("GET", "/engine/v1/setup")).body.done, false);
    });
  });

  test("signed out: sign-in goes on to choose by itself; the api road sends a request of trimmed fields", async () => {
    await withEngine({ env: { ...identity.engineEnv, TESSIVAR_BACKEND_URL: backend.url } }, async (engine) => {
      const { context, page, errors } = await openSetup(engine);
      try {
        await page.getByRole("button", { name: "Let's start" }).click();
        // The sidebar's account button carries the same line once the account is read.
        await page.getByRole("heading", { name: "One account for every app" }).waitFor();
        await page.getByRole("button", { name: "Sign in", exact: true }).click();
        const authorize = new URL(
          await waitFor(async () => (await bridgeCalls(page)).find((c) => c.cmd === "open_url")?.args.url, 10_000, "open_url"),
        );
        await page.getByText("Finish signing in in your browser. Tovin continues here.").waitFor();
        const callback = new URL(authorize.searchParams.get("redirect_uri"));
        callback.search = new URLSearchParams({ code: "code-1", state: authorize.searchParams.get("state") }).toString();
        assert.equal((await fetch(callback)).status, 200);
        await page.getByText("Where should your AI run?").waitFor();
        await screenshotNotBlank(page, "setup-choose-dark");

        await page.getByRole("button", { name: /^My own API key/ }).click();
        await page.getByText("Why a quick review?").waitFor();
        const request = page.getByRole("button", { name: "Request access" });
        await waitFor(() => request.isEnabled(), 10_000, "Request access enabled");
        await screenshotNotBlank(page, "setup-api-dark");
        await request.click();
        const form = page.getByRole("dialog", { name: "Request an endpoint" });
        await form.waitFor();
        await form.getByLabel("Address").fill("  https://openrouter.ai/api/v1  ");
        await form.getByLabel("Full name").fill("  Ada Lovelace ");
        assert.equal(await form.getByLabel("Contact email").inputValue(), "ada@example.com");
        await form.getByLabel(/^Use case/).fill("  Agents that review my analytical engine notes every night.  ");
        await form.getByLabel("Company or project (optional)").fill("   ");
        for (const box of await form.getByRole("checkbox").all()) await box.check();
        await screenshotNotBlank(page, "setup-request-dark");
        access.post = { status: 200, body: { status: "pending", email: "ada@example.com", endpoints: [{ id: "e1", baseUrl: "https://openrouter.ai/api/v1", status: "pending" }] } };
        await form.getByRole("button", { name: "Send request" }).click();
        await page.getByText("Request sent").waitFor();
        assert.ok(await page.getByText(/We email ada@example\.com when it is reviewed\./).isVisible());
        const posted = backend.received.filter((r) => r.method === "POST" && r.path === "/custom-endpoint/access");
        assert.equal(posted.length, 1);
        assert.deepEqual(JSON.parse(posted[0].body), {
          baseUrl: "https://openrouter.ai/api/v1",
          contactEmail: "ada@example.com",
          fullName: "Ada Lovelace",
          useCase: "Agents that review my analytical engine notes every night.",
          accepted: { acceptableUse: true, responsibility: true, review: true },
        });
        assert.deepEqual(errors, []);
      } finally {
        await context.close();
      }
    });
  });

  test('"hub:setup" opens it closable, Escape closes it with nothing recorded; an engine with a model skips it as "existing"', async () => {
    await withEngine({}, async (engine) => {
      const { context, page, errors } = await openSetup(engine, { keys: { "hub.onboarding.v1": "done" } });
      try {
        await page.locator(".composer-input").first().waitFor();
        assert.equal(await dialog(page).count(), 0);
        await page.evaluate(() => window.dispatchEvent(new Event("hub:setup")));
        await dialog(page).waitFor();
        const close = dialog(page).getByRole("button", { name: "Close" });
        assert.equal(await close.getAttribute("title"), "Close (Esc)");
        await page.keyboard.press("Escape");
        await dialog(page).waitFor({ state: "detached" });
        assert.equal((await engine.request("GET", "/engine/v1/setup")).body.done, false);
        assert.deepEqual(errors, []);
      } finally {
        await context.close();
      }

      const llm = { source: "local", local: { model: "llama3:8b" }, custom: null, customs: [], appDefaults: {} };
      const skipped = await openSetup(engine, { fixtures: [["GET", "/engine/v1/llm", llm]] });
      try {
        await waitFor(async () => (await engine.request("GET", "/engine/v1/setup")).body.done === true, 10_000, "setup done");
        assert.equal((await engine.request("GET", "/engine/v1/setup")).body.path, "existing");
        assert.equal(await stored(skipped.page, "hub.onboarding.v1"), "done");
        assert.equal(await dialog(skipped.page).count(), 0);
        assert.deepEqual(skipped.errors, []);
      } finally {
        await skipped.context.close();
      }
    });
  });

  test("Turkish, muted timing and the keyboard alone; the api road in light", async () => {
    await withEngine({}, async (engine) => {
      const fixtures = [...signedInSmall];
      const { context, page, errors } = await openSetup(engine, { fixtures, language: "tr-TR", scheme: "light" });
      try {
        await page.getByRole("button", { name: "Başlayalım" }).waitFor();
        await screenshotNotBlank(page, "setup-hello-tr-light");
        // The keyboard alone: Tab reaches "Başlayalım", Enter presses it.
        await waitFor(async () => {
          await page.keyboard.press("Tab");
          return page.evaluate(() => document.activeElement?.textContent === "Başlayalım");
        }, 10_000, "the start button focused");
        const pressed = Date.now();
        await page.keyboard.press("Enter");
        await page.getByText("Yapay zekan nerede çalışsın?").waitFor();
        await screenshotNotBlank(page, "setup-choose-tr-light");
        // Muted, "hello" holds the bubble for its Turkish length (5907 ms) before "choose" follows.
        await page.locator(".speech-bubble").filter({ hasText: "İlk soru: yapay zekan nerede çalışsın?" }).waitFor({ timeout: 15_000 });
        assert.ok(Date.now() - pressed >= 5_000, `choose followed after ${Date.now() - pressed} ms`);
        await dialog(page).getByRole("button", { name: "EN", exact: true }).press("Enter");
        await page.getByText("Where should your AI run?").waitFor();
        assert.equal(await stored(page, "hub.setup.lang"), "en");
        // On to the plan with the keyboard: Tab to the first card, Enter.
        await waitFor(async () => {
          await page.keyboard.press("Tab");
          return page.evaluate(() => document.activeElement?.textContent?.startsWith("On this computer") === true);
        }, 10_000, "the first card focused");
        await page.keyboard.press("Enter");
        await page.getByText("Your AI, on this computer").waitFor();
        // The api road in light: the engine's access read fails (it is not signed in), which counts as "needs".
        await page.getByRole("button", { name: "Back" }).click();
        await page.getByRole("button", { name: /^My own API key/ }).click();
        const request = page.getByRole("button", { name: "Request access" });
        await waitFor(() => request.isEnabled(), 10_000, "Request access enabled");
        await screenshotNotBlank(page, "setup-api-light");
        await request.click();
        await page.getByRole("dialog", { name: "Request an endpoint" }).waitFor();
        await screenshotNotBlank(page, "setup-request-light");
        assert.deepEqual(errors, []);
      } finally {
        await context.close();
      }
    });
  });

  test("outside texts stay text: a hosted model, an endpoint's model list and a help answer", async () => {
    await withEngine({}, async (engine) => {
      const hostile = '<img src=x onerror="window.__owned=1">';
      const fixtures = [
        ...signedInSmall,
        ["GET", "/engine/v1/llm/choices", { local: [], custom: [], hosted: { open: true, models: [{ id: "h", choice: "tessivar:h", name: hostile, provider: "Anthropic", icon: "anthropic", description: `<b>${hostile}</b>` }] } }],
        ["GET", "/engine/v1/custom-endpoint/access", { status: "approved", anyEndpoint: true }],
        ["POST", "/engine/v1/llm/custom/models", { models: [hostile] }],
        ["POST", "/engine/v1/help/ask", { answer: `<script>window.__owned=2</script>${hostile}` }],
      ];
      const { context, page, errors } = await openSetup(engine, { fixtures });
      try {
        await page.getByRole("button", { name: "Let's start" }).click();
        await page.getByRole("button", { name: /^Tessivar Models/ }).click();
        await page.getByRole("button", { name: "Pick a model" }).click();
        await page.getByText(`<b>${hostile}</b>`).waitFor();
        assert.ok(await page.getByText(hostile, { exact: true }).isVisible());
        await page.getByRole("button", { name: "Back" }).click();
        await page.getByRole("button", { name: "Back" }).click();
        await page.getByRole("button", { name: /^My own API key/ }).click();
        await page.getByRole("button", { name: "Connect my key" }).click();
        await page.getByLabel("Base URL").fill("https://api.example.com/v1");
        await page.getByRole("button", { name: "Load models" }).click();
        await page.getByRole("combobox", { name: "Model" }).filter({ hasText: hostile }).waitFor();
        await page.getByPlaceholder("Ask about setting up").fill("Why?");
        await page.keyboard.press("Enter");
        await page.locator(".speech-bubble").filter({ hasText: "<script>window.__owned=2</script>" }).waitFor();
        assert.equal(await page.evaluate(() => window.__owned ?? null), null);
        assert.equal(await page.locator(".setup-flow img[src='x']").count(), 0);
        assert.deepEqual(errors, []);
      } finally {
        await context.close();
      }
    });
  });
});
