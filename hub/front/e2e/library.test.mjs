// The Library screen in Chromium against the real engine: created images
// and a registered file listed by kind and day, searched and opened; an
// image sent to an installed Pallex as a handoff whose status follows the
// engine's "handoff" events, its links then shown under "Used in"; items
// deleted; hostile titles, prompts and link labels shown as text and a
// javascript: address that opens nothing; the backup switched on with its
// stopped status; the viewer by the keyboard alone; screenshots of the
// grid and the viewer in both themes.
import assert from "node:assert/strict";
import { chmodSync, mkdirSync, mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { after, before, describe, test } from "node:test";
import { bridgeCalls, launchBrowser, openScreen, screenshotNotBlank, startAssets, startEngine, startTogether, waitFor } from "./harness.mjs";

let browser, assets, engine, dataHome, files;
let pallex, quodex;

const hostile = `<img src=x onerror="window.__pwned=1">`;
const png = Buffer.from(
  "iVBORw0KGgoAAAANSUhEUgAAAAIAAAACCAIAAAD91JpzAAAAFklEQVR4nGP4z8DAwMDAxMDAwMDAAAANHQEDasKb6QAAAABJRU5ErkJggg==",
  "base64",
);
const stamp = (date) => date.toISOString().slice(0, 19);
const lastYear = new Date().getFullYear() - 1;

function createdImage(id, prompt, createdAt) {
  const day = join(engine.home, ".tessivar", "images", createdAt.slice(0, 10));
  mkdirSync(day, { recursive: true });
  writeFileSync(join(day, `${id}.png`), png);
  writeFileSync(join(day, `${id}.json`), JSON.stringify({ id, prompt, createdAt, width: 1024, height: 768, model: "flux-test" }));
}

async function as(secret, method, path, body) {
  const reply = await fetch(engine.baseUrl + path, {
    method,
    headers: { "x-engine-api": "1", authorization: `Bearer ${secret}`, "content-type": "application/json" },
    body: body === undefined ? undefined : JSON.stringify(body),
  });
  return { status: reply.status, body: await reply.json().catch(() => null) };
}

before(async () => {
  // Pallex counts as installed: its installer's entry and a program that ends at once.
  dataHome = mkdtempSync(join(tmpdir(), "tessivar-library-data-"));
  const install = join(dataHome, "apps", "pallex");
  mkdirSync(install, { recursive: true });
  writeFileSync(join(install, "tessivar-pallex"), "#!/bin/sh\nexit 0\n");
  chmodSync(join(install, "tessivar-pallex"), 0o755);
  mkdirSync(join(dataHome, "tessivar", "installed"), { recursive: true });
  writeFileSync(join(dataHome, "tessivar", "installed", "Tessivar Pallex.json"), JSON.stringify({ InstallLocation: install, DisplayVersion: "1.0.0" }));
  [browser, assets, engine] = await startTogether([launchBrowser(), startAssets(), startEngine({ env: { XDG_DATA_HOME: dataHome } })]);
  pallex = engine.registerClient("pallex");
  quodex = engine.registerClient("quodex");
  createdImage("img-sunset", "A sunset over the Bosphorus", stamp(new Date()));
  createdImage("img-old", `An old picture ${hostile}`, `${lastYear}-03-14T12:00:00`);
  files = mkdtempSync(join(tmpdir(), "tessivar-library-files-"));
  writeFileSync(join(files, "notes.txt"), "notes");
  const registered = await as(quodex, "POST", "/engine/v1/library", {
    title: `Notes ${hostile}`,
    path: join(files, "notes.txt"),
    meta: { prompt: `<script>window.__pwned=2</script>`, url: "javascript:window.__pwned=3" },
  });
  assert.equal(registered.status, 200, JSON.stringify(registered.body));
});

after(async () => {
  await Promise.allSettled([browser?.close(), assets?.stop(), engine?.stop()]);
  for (const dir of [dataHome, files]) if (dir) rmSync(dir, { recursive: true, force: true });
});

const openPage = (scheme = "dark") => openScreen({ browser, assets, engine }, { screen: "library", scheme });
const cardTitles = (page) => page.locator(".library-card-title").allTextContents();
const groupLabels = (page) => page.locator(".library-group-label").allTextContents();

describe("the Library screen in Chromium", () => {
  test("lists by kind and day, searches, and keeps outside texts as text", async () => {
    for (const scheme of ["dark", "light"]) {
      const { context, page, errors } = await openPage(scheme);
      try {
        await page.locator(".library-card").first().waitFor();
        assert.deepEqual(await groupLabels(page), ["Today", `March ${lastYear}`]);
        assert.deepEqual((await cardTitles(page)).sort(), [`An old picture ${hostile}`, "A sunset over the Bosphorus", `Notes ${hostile}`].sort());
        assert.equal(await page.locator(".library-count").textContent(), "3 items");
        assert.equal(await page.locator(".library-card-caption img, .library-card-caption script").count(), 0);
        await screenshotNotBlank(page, `library-grid-${scheme}`);

        await page.getByRole("tab", { name: "Images" }).click();
        await waitFor(async () => (await cardTitles(page)).length === 2, 10_000, "the images");
        await page.getByRole("tab", { name: "Files" }).click();
        await waitFor(async () => (await cardTitles(page)).join() === `Notes ${hostile}`, 10_000, "the file");
        await page.getByRole("tab", { name: "All" }).click();
        await page.getByRole("searchbox", { name: "Search prompts and names" }).fill("Bosphorus");
        await waitFor(async () => (await cardTitles(page)).join() === "A sunset over the Bosphorus", 10_000, "the search");
        // The caption is part of the card's press target.
        await page.locator(".library-card-title", { hasText: "A sunset over the Bosphorus" }).click();
        await page.getByRole("dialog").getByRole("heading", { name: "A sunset over the Bosphorus" }).waitFor();
        await page.keyboard.press("Escape");
        await waitFor(async () => (await page.getByRole("dialog").count()) === 0, 5_000, "the viewer closed");
        assert.equal(await page.evaluate(() => window.__pwned), undefined);
        assert.deepEqual(errors, []);
      } finally {
        await context.close();
      }
    }
  });

  test("the viewer by the keyboard: a handoff to Pallex followed by its events, then its links", async () => {
    const { context, page, errors } = await openPage();
    try {
      await page.locator(".library-card").first().waitFor();
      const sunset = page.getByRole("button", { name: "A sunset over the Bosphorus" });
      await sunset.focus();
      await page.keyboard.press("Enter");
      const dialog = page.getByRole("dialog");
      await dialog.getByRole("heading", { name: "A sunset over the Bosphorus" }).waitFor();
      assert.ok((await dialog.textContent()).includes(" · 1024 × 768 · flux-test"));
      await dialog.getByText("Edit it or animate it").waitFor();
      // Pallex is installed; the others are offered to get.
      assert.deepEqual(await dialog.getByRole("button", { name: /^Get / }).allTextContents(), ["Get Quodex", "Get Nimbrel", "Get Tinduro"]);
      assert.equal(await dialog.getByRole("button", { name: "Send", exact: true }).count(), 1);
      for (let i = 0; i < 30 && !(await page.evaluate(() => document.activeElement?.textContent === "Send")); ++i) await page.keyboard.press("Tab");
      assert.equal(await page.evaluate(() => document.activeElement?.textContent), "Send");
      await page.keyboard.press("Enter");
      await dialog.getByText("Waiting for Pallex").waitFor();
      const listed = await as(pallex, "GET", "/engine/v1/handoffs");
      assert.equal(listed.body.incoming.length, 1, JSON.stringify(listed.body));
      const handoff = listed.body.incoming[0];
      assert.deepEqual(handoff.items, ["image:img-sunset"]);
      await screenshotNotBlank(page, "library-viewer-dark");
      const done = await as(pallex, "POST", `/engine/v1/handoffs/${handoff.id}/complete`, {
        message: "Opened in Pallex",
        result: { links: [{ item: "image:img-sunset", label: `Campaign ${hostile}`, target: "<script>window.__pwned=4</script>" }] },
      });
      assert.equal(done.status, 200, JSON.stringify(done.body));
      await dialog.getByText("Opened in Pallex").waitFor();
      await dialog.getByText(`Campaign ${hostile}`).waitFor();
      assert.equal(await dialog.locator(".library-used img, .library-used script").count(), 0);
      await page.keyboard.press("Escape");
      await waitFor(async () => (await page.getByRole("dialog").count()) === 0, 5_000, "the viewer closed");
      assert.equal(await page.evaluate(() => window.__pwned), undefined);
      assert.deepEqual(errors, []);
    } finally {
      await context.close();
    }
  });

  test("a javascript: address opens nothing; the file leaves the library, the image is deleted", async () => {
    const { context, page, errors } = await openPage("light");
    try {
      await page.getByRole("button", { name: `Notes ${hostile}` }).click();
      const dialog = page.getByRole("dialog");
      await dialog.getByText("<script>window.__pwned=2</script>").waitFor();
      assert.equal(await dialog.locator("a[href]").count(), 0);
      await dialog.getByRole("button", { name: "javascript:window.__pwned=3" }).click();
      const opened = await waitFor(async () => (await bridgeCalls(page)).find((c) => c.cmd === "open_url"), 5_000, "open_url");
      assert.equal(opened.args.url, "javascript:window.__pwned=3");
      assert.equal(await page.evaluate(() => window.__pwned), undefined);
      await screenshotNotBlank(page, "library-viewer-light");
      await dialog.getByRole("button", { name: "Remove from library" }).click();
      await dialog.getByText("Remove it from the library? The file stays.").waitFor();
      await dialog.getByRole("button", { name: "Remove", exact: true }).click();
      await waitFor(async () => (await page.getByRole("dialog").count()) === 0, 10_000, "the viewer closed");
      await waitFor(async () => !(await cardTitles(page)).includes(`Notes ${hostile}`), 10_000, "the file gone");

      await page.getByRole("button", { name: `An old picture ${hostile}` }).click();
      await dialog.getByRole("button", { name: "Delete", exact: true }).click();
      await dialog.getByText("Delete it from this computer?").waitFor();
      await dialog.getByRole("button", { name: "Delete", exact: true }).click();
      await waitFor(async () => (await cardTitles(page)).join() === "A sunset over the Bosphorus", 10_000, "the image gone");
      assert.deepEqual(errors, []);
    } finally {
      await context.close();
    }
  });

  test("the backup switched on stops signed out and shows the engine's message", async () => {
    const { context, page, errors } = await openPage();
    try {
      const toggle = page.getByRole("switch", { name: "Cloud backup" });
      await toggle.waitFor();
      assert.equal(await toggle.getAttribute("aria-checked"), "false");
      await page.getByText("Files stay on this computer too. Off until you turn it on.").waitFor();
      await toggle.click();
      await waitFor(async () => (await toggle.getAttribute("aria-checked")) === "true", 10_000, "backup on");
      const sync = await waitFor(async () => {
        const read = (await engine.request("GET", "/engine/v1/library/sync")).body;
        return read.state === "signed_out" && read;
      }, 10_000, "the backup stopped signed out");
      assert.equal(sync.enabled, true);
      await waitFor(() => page.evaluate((t) => document.body.innerText.includes(t), sync.message), 10_000, `"${sync.message}" on the page`).catch(
        async (error) => {
          throw new Error(`${error.message}: ${JSON.stringify(sync)} ${await page.locator(".settings-section").first().innerText()}`);
        },
      );
      assert.equal(await page.getByRole("button", { name: "Back up now" }).count(), 0);
      await screenshotNotBlank(page, "library-backup-dark");
      assert.deepEqual(errors, []);
    } finally {
      await context.close();
    }
  });
});
