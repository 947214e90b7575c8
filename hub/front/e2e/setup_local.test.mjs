// The setup's local road in Chromium against the real engine: Download
// with no runtime checksum ends on the runtime row's error (and a film
// plays while waiting, answered in the media address's place); on the
// runtime double the model downloads with live bars, answers the test
// question, and Finish lands in the chat; a reload mid-download is finished
// by the download watcher. Screenshots of plan, progress and done in both
// themes.
import assert from "node:assert/strict";
import { readFileSync } from "node:fs";
import { after, before, describe, test } from "node:test";
import { launchBrowser, screenshotNotBlank, startAssets, startRuntime, startTogether, waitFor } from "./harness.mjs";
import { dialog, live, makeOpenSetup, signedInSmall, stored, tag, toPlan, withEngine } from "./setup_pages.mjs";

const shared = {};
const openSetup = makeOpenSetup(shared);

before(async () => {
  [shared.browser, shared.assets] = await startTogether([launchBrowser(), startAssets()]);
});

after(async () => {
  await Promise.allSettled([shared.browser?.close(), shared.assets?.stop()]);
});

describe("the setup's local road in Chromium", () => {
  test("Download with the runtime missing ends on the runtime row's error", async () => {
    await withEngine({}, async (engine) => {
      const fixtures = [...signedInSmall];
      const { context, page, errors } = await openSetup(engine, { fixtures });
      try {
        await toPlan(page);
        assert.ok(await page.getByText("Picked for no graphics card found · 8 GB memory").isVisible());
        assert.ok(await page.getByText("1.2 GB · About 3 min on a typical connection").isVisible());
        await screenshotNotBlank(page, "setup-plan-dark");
        await page.getByRole("button", { name: "Download · 1.2 GB" }).click();
        await page.getByText("The model runtime could not be installed.").waitFor();
        assert.equal(await stored(page, "hub.onboarding.auto.v1"), tag);
        assert.ok(await page.locator('.setup-row[data-state="error"]').filter({ hasText: "Model runtime installed" }).isVisible());
        // A film while waiting, answered in the maker's media address's place.
        const films = [];
        await context.route(/\/media\/hub\/explainers\/v1\//, (route) => {
          const url = route.request().url();
          films.push(new URL(url).pathname);
          const poster = url.endsWith(".jpg");
          return route.fulfill({
            status: 200,
            contentType: poster ? "image/jpeg" : "video/mp4",
            body: readFileSync(new URL(poster ? "./fixtures/film-poster.jpg" : "./fixtures/film.mp4", import.meta.url)),
          });
        });
        await page.getByRole("button", { name: "Tessivar Hub · 30 sec" }).click();
        const video = page.locator(".film-overlay video");
        await video.waitFor();
        await page.waitForFunction(() => (document.querySelector(".film-overlay video")?.readyState ?? 0) >= 2);
        assert.ok(films.includes("/media/hub/explainers/v1/tessivar-hub-what-is-hub-en.mp4"), films.join(" "));
        await page.getByRole("button", { name: "Close video" }).click();
        await video.waitFor({ state: "detached" });
        assert.ok(await dialog(page).isVisible());
        assert.deepEqual(errors, []);
      } finally {
        await context.close();
      }
    });
  });

  test("on the runtime double: download with live bars, the test question, done, Finish into the chat", async () => {
    const pullLines = [
      '{"status":"pulling manifest"}\n',
      ...[0, 1, 2, 3, 4, 5, 6, 7, 8].map((n) => `{"status":"pulling sha256:aaa","digest":"sha256:aaa","total":1200000000,"completed":${n * 150000000}}\n`),
      '{"status":"success"}\n',
    ];
    for (const scheme of ["dark", "light"]) {
      const runtime = await startRuntime({ pulls: { [tag]: { lines: pullLines, delay_ms: 150 } }, openai: { pieces: ["Hi! ", "Nice to meet you."] } });
      try {
        await withEngine({ runtime }, async (engine) => {
          const fixtures = [...signedInSmall];
          const { context, page, errors } = await openSetup(engine, { scheme, fixtures });
          try {
            await toPlan(page);
            if (scheme === "light") await screenshotNotBlank(page, "setup-plan-light");
            await page.getByRole("button", { name: "Download · 1.2 GB" }).click();
            await page.getByText("Setting things up").waitFor();
            // The progress counts in the plan's unit: up to the same 1.2 GB.
            await page.locator(".setup-bytes").filter({ hasText: /\/ 1\.2 GB · \d+%/ }).waitFor();
            await screenshotNotBlank(page, `setup-progress-${scheme}`);
            await page.getByText("You're ready.").waitFor({ timeout: 30_000 });
            assert.ok(await page.getByText("Hi! Nice to meet you.").isVisible());
            await screenshotNotBlank(page, `setup-done-${scheme}`);
            await page.getByRole("button", { name: "Start chatting" }).click();
            await dialog(page).waitFor({ state: "detached" });
            assert.equal(await stored(page, "hub.onboarding.v1"), "done");
            assert.equal(await stored(page, "hub.onboarding.auto.v1"), null);
            const setup = await waitFor(async () => {
              const reply = await engine.request("GET", "/engine/v1/setup");
              return reply.body.done === true && reply.body;
            }, 10_000, "setup done");
            assert.equal(setup.path, "local");
            assert.equal((await engine.request("GET", "/engine/v1/llm")).body.local.model, tag);
            await page.reload({ waitUntil: "load" });
            await live(page, scheme);
            await page.locator(".composer-input").first().waitFor();
            assert.equal(await dialog(page).count(), 0);
            assert.deepEqual(errors, []);
          } finally {
            await context.close();
          }
        });
      } finally {
        await runtime.stop();
      }
    }
  });

  test("a reload mid-download keeps the pending model and the watcher finishes it", async () => {
    const slow = Array.from({ length: 40 }, (_, n) => `{"status":"pulling sha256:aaa","digest":"sha256:aaa","total":1200000000,"completed":${n * 30000000}}\n`);
    const runtime = await startRuntime({ pulls: { [tag]: { lines: [...slow, '{"status":"success"}\n'], delay_ms: 100 } } });
    try {
      await withEngine({ runtime }, async (engine) => {
        const fixtures = [...signedInSmall];
        const { context, page, errors } = await openSetup(engine, { fixtures });
        try {
          await toPlan(page);
          await page.getByRole("button", { name: "Download · 1.2 GB" }).click();
          await page.locator(".setup-bytes").filter({ hasText: /%/ }).waitFor();
          await page.reload({ waitUntil: "load" });
          await live(page);
          assert.equal(await stored(page, "hub.onboarding.auto.v1"), tag);
          await waitFor(async () => (await engine.request("GET", "/engine/v1/llm")).body.local?.model === tag, 30_000, "the model active");
          await waitFor(async () => (await stored(page, "hub.onboarding.auto.v1")) === null, 10_000, "the pending key removed");
          assert.deepEqual(errors, []);
        } finally {
          await context.close();
        }
      });
    } finally {
      await runtime.stop();
    }
  });
});
