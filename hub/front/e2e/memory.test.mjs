// The Memory screen in Chromium against the real engine: items the Quodex
// remembered (one of them hostile markup, shown as text), listed, searched,
// edited and deleted with two presses; a paste import previewed, reviewed,
// added and undone from the banner, by the keyboard alone; the export
// through the recorded save_text_file; an engine without memory (404) by a
// fixture; screenshots of the list and the review in both themes.
import assert from "node:assert/strict";
import { mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { after, before, describe, test } from "node:test";
import { bridgeCalls, launchBrowser, openScreen, screenshotNotBlank, startAssets, startEngine, startTogether, waitFor } from "./harness.mjs";

let browser, assets, engine, project;

const hostile = `<img src=x onerror="window.__pwned=1"><script>window.__pwned=2</script>`;

async function remember(secret, body) {
  const reply = await fetch(engine.baseUrl + "/engine/v1/memory/remember", {
    method: "POST",
    headers: { "x-engine-api": "1", authorization: `Bearer ${secret}`, "content-type": "application/json" },
    body: JSON.stringify(body),
  });
  assert.equal(reply.status, 200, await reply.text());
}

before(async () => {
  [browser, assets, engine] = await startTogether([launchBrowser(), startAssets(), startEngine()]);
  project = mkdtempSync(join(tmpdir(), "tessivar-memory-project-"));
  const quodex = engine.registerClient("quodex");
  await remember(quodex, { content: "Answer in Turkish", type: "user" });
  await remember(quodex, { content: "Use pnpm, never npm, in this repository", type: "project", project });
  await remember(quodex, { content: hostile, type: "user" });
});

after(async () => {
  await Promise.allSettled([browser?.close(), assets?.stop(), engine?.stop()]);
  if (project) rmSync(project, { recursive: true, force: true });
});

const savedPath = "/home/ada/Documents/tessivar-memory.json";

const openPage = (scheme = "dark", fixtures = []) =>
  openScreen({ browser, assets, engine }, { screen: "memory", scheme, fixtures, hub: { save_text_file: savedPath } });

const itemTexts = (page) => page.locator(".memory-item-content").allTextContents();

// Tab until the focused element matches, at most 40 presses.
async function tabTo(page, check, what) {
  for (let i = 0; i < 40; ++i) {
    await page.keyboard.press("Tab");
    if (await page.evaluate(check)) return;
  }
  throw new Error(`Tab never reached ${what}`);
}

describe("the Memory screen in Chromium", () => {
  test("lists what another app remembered, as text; searches, edits and deletes with two presses", async () => {
    const { context, page, errors } = await openPage();
    try {
      await page.getByText("Answer in Turkish").waitFor();
      assert.ok(await page.getByText("Your preference · Everywhere · from Tessivar Quodex · just now").first().isVisible());
      const name = project.split("/").pop();
      assert.ok(await page.getByText(`Rule or decision · ${name} · from Tessivar Quodex · just now`).isVisible());
      assert.ok((await itemTexts(page)).includes(hostile));
      assert.equal(await page.locator(".memory-items img, .memory-items script").count(), 0);
      assert.equal(await page.evaluate(() => window.__pwned), undefined);
      assert.equal(await page.locator(".memory-count").textContent(), "3 items");
      await screenshotNotBlank(page, "memory-list-dark");

      await page.getByRole("searchbox", { name: "Search memory" }).fill("pnpm");
      await waitFor(async () => (await itemTexts(page)).join("|") === "Use pnpm, never npm, in this repository", 10_000, "the search");
      await page.getByRole("button", { name: "Clear search" }).click();
      await waitFor(async () => (await itemTexts(page)).length === 3, 10_000, "the whole list");

      const row = page.locator(".memory-item", { hasText: "Answer in Turkish" });
      await row.getByRole("button", { name: "Edit" }).click();
      const field = row.getByRole("textbox", { name: "Memory item" });
      await field.fill("Answer in Turkish, short sentences");
      await field.press("Enter");
      await page.getByText("Answer in Turkish, short sentences").waitFor();
      const listed = await engine.request("GET", "/engine/v1/memory/items?q=short");
      assert.equal(listed.body.items[0].content, "Answer in Turkish, short sentences");

      const edited = page.locator(".memory-item", { hasText: "short sentences" });
      await edited.getByRole("button", { name: "Delete" }).click();
      assert.equal(await edited.getByRole("button", { name: "Delete" }).getAttribute("data-armed"), "true");
      assert.equal((await itemTexts(page)).length, 3);
      await edited.getByRole("button", { name: "Delete" }).click();
      await waitFor(async () => (await itemTexts(page)).length === 2, 10_000, "the deleted item gone");
      assert.equal((await engine.request("GET", "/engine/v1/memory/items?q=short")).body.items.length, 0);
      assert.deepEqual(errors, []);
    } finally {
      await context.close();
    }
  });

  test("a paste import by the keyboard alone: previewed, reviewed, added, then undone from the banner", async () => {
    for (const scheme of ["dark", "light"]) {
      const { context, page, errors } = await openPage(scheme);
      try {
        await page.getByRole("button", { name: "Import" }).waitFor();
        await page.getByRole("button", { name: "Import" }).focus();
        await page.keyboard.press("Enter");
        await page.getByRole("dialog").waitFor();
        await tabTo(page, () => document.activeElement?.textContent?.startsWith("From another assistant"), "the paste choice");
        await page.keyboard.press("Enter");
        await page.getByRole("heading", { name: "From another assistant" }).waitFor();
        await tabTo(page, () => document.activeElement?.tagName === "TEXTAREA", "the answer field");
        await page.keyboard.type(`preference: Dark mode in every editor\nfact: I live in Izmir\nskill: ${scheme} run the tests with -j4`);
        await tabTo(page, () => document.activeElement?.textContent === "Review", "Review");
        await page.keyboard.press("Enter");
        const heading = page.getByRole("heading", { name: /^Review 3 items from / });
        await heading.waitFor();
        const label = (await heading.textContent()).replace(/^Review 3 items from /, "");
        await screenshotNotBlank(page, `memory-review-${scheme}`);
        await tabTo(page, () => document.activeElement?.textContent === "Add 3 items", "the add button");
        await page.keyboard.press("Enter");
        const banner = page.locator(".memory-banner");
        await banner.getByText(`Added 3 items from ${label}.`).waitFor();
        assert.equal(await page.getByRole("dialog").count(), 0);
        await page.getByText("Dark mode in every editor").waitFor();
        await page.getByText("Imports", { exact: true }).waitFor();
        await screenshotNotBlank(page, `memory-imported-${scheme}`);
        await banner.getByRole("button", { name: "Undo" }).click();
        await banner.getByText("Removed 3 imported items.").waitFor();
        await waitFor(async () => !(await itemTexts(page)).includes("Dark mode in every editor"), 10_000, "the undone items gone");
        assert.deepEqual(errors, []);
      } finally {
        await context.close();
      }
    }
  });

  test("exports through save_text_file: two-space JSON under the dated name, and the banner", async () => {
    const { context, page, errors } = await openPage();
    try {
      await page.getByRole("button", { name: "Export" }).click();
      await page.locator(".memory-banner").getByText(/^Saved \d+ items? to /).waitFor();
      const call = (await bridgeCalls(page)).find((c) => c.cmd === "save_text_file");
      assert.equal(call.args.title, "Export memory");
      assert.match(call.args.defaultName, /^tessivar-memory-\d{4}-\d{2}-\d{2}\.json$/);
      const file = JSON.parse(call.args.contents);
      assert.equal(call.args.contents, JSON.stringify(file, null, 2));
      const count = file.items.length;
      assert.ok(count >= 2);
      assert.equal(await page.locator(".memory-banner > span").textContent(), `Saved ${count} items to ${savedPath}.`);
      assert.deepEqual(errors, []);
    } finally {
      await context.close();
    }
  });

  test("an engine without memory: the update text, no buttons, no switch", async () => {
    const gone = { error: { code: "not_found", message: "No such route." } };
    const fixtures = ["settings", "items", "projects", "imports"].map((name) => ["GET", `/engine/v1/memory/${name}`, gone, 404]);
    const { context, page, errors } = await openPage("dark", fixtures);
    try {
      await page.getByText("This Engine has no memory yet. Update Tessivar Engine to use it.").waitFor();
      assert.ok(await page.getByText("Loading…").isVisible());
      assert.equal(await page.getByRole("button", { name: "Import" }).count(), 0);
      assert.equal(await page.getByRole("switch", { name: "Memory" }).count(), 0);
      assert.deepEqual(errors, []);
    } finally {
      await context.close();
    }
  });
});

