// The Storage page in Chromium against the real engine: nothing listed as
// a drive on Linux, "Another folder" through the recorded pick_folder, the
// confirmation, the engine's refusal of a folder with files shown as sent,
// then a move to an empty folder held mid-copy (the engine's test hold) to
// show its progress in both themes, with the sizes read again as the
// confirmation opens, "Moved" naming the Data folder the files are in once
// it is let go, and the way back, which leaves no Data folder behind.
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { existsSync, mkdirSync, mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { after, before, describe, test } from "node:test";
import { bridgeCalls, launchBrowser, openScreen, screenshotNotBlank, startAssets, startEngine, startTogether, switchTheme, waitFor } from "./harness.mjs";

let browser, assets, engine, folders;

before(async () => {
  folders = mkdtempSync(join(tmpdir(), "tessivar-move-"));
  const hold = join(folders, "hold");
  execFileSync("mkfifo", [hold]);
  [browser, assets, engine] = await startTogether([
    launchBrowser(),
    startAssets(),
    // Renames fail as across disks, so the move copies; the copy waits on the fifo once.
    startEngine({ env: { TESSIVAR_TEST_MOVE_COPY: "1", TESSIVAR_TEST_MOVE_HOLD: hold } }),
  ]);
  const models = join(engine.home, ".tessivar", "models");
  mkdirSync(models, { recursive: true });
  writeFileSync(join(models, "blob"), Buffer.alloc(3 * 2 ** 20, 7));
});

after(async () => {
  await Promise.allSettled([browser?.close(), assets?.stop(), engine?.stop()]);
  if (folders) rmSync(folders, { recursive: true, force: true });
});

const hasText = (page, text) => page.evaluate((t) => document.body.innerText.includes(t), text);
const row = (page, text) => page.locator(".settings-row", { hasText: text });

describe("the Storage page", () => {
  test("a folder with files is refused as the engine says, and the choice stays", async () => {
    const full = join(folders, "full");
    // The models would go to <root>/Data/models.
    const taken = join(full, "Data", "models");
    mkdirSync(taken, { recursive: true });
    writeFileSync(join(taken, "note.txt"), "kept");
    const { context, page, errors } = await openScreen({ browser, assets, engine }, { screen: "settings:storage", hub: { pick_folder: `${full}/` } });
    try {
      await waitFor(() => hasText(page, "Tessivar folder"), 10_000, "the first report");
      const home = join(engine.home, ".tessivar");
      assert.ok(await hasText(page, `${home} (default)`));
      assert.ok(await hasText(page, "Free on /"));
      // Only drive letters are drives: Linux lists none.
      assert.equal(await page.locator("button", { hasText: "Move here" }).count(), 0);
      assert.equal(await page.locator("text=Move back to the default folder").count(), 0);
      await row(page, "Another folder").locator("button", { hasText: "Choose a folder" }).click();
      await waitFor(() => hasText(page, `to ${full}?`), 5_000, "the confirmation");
      const pick = (await bridgeCalls(page)).find((c) => c.cmd === "pick_folder");
      assert.deepEqual(pick.args, { title: null });
      assert.ok(await hasText(page, "Same drive: it takes a moment. Local models and Pallex stop until it is done."));
      const sent = await engine.request("GET", "/engine/v1/storage");
      await row(page, "Move ").locator("button", { hasText: /^Move$/ }).click();
      const refusal = `${taken} already has files. Pick an empty folder.`;
      await waitFor(() => hasText(page, refusal), 10_000, "the refusal");
      // As sent: the engine's words, the target still chosen, nothing moved.
      assert.ok(await hasText(page, `to ${full}?`));
      assert.equal((await engine.request("GET", "/engine/v1/storage")).body.root, sent.body.root);
      await row(page, "Move ").locator("button", { hasText: "Cancel" }).click();
      await waitFor(async () => !(await hasText(page, `to ${full}?`)), 5_000, "the choice cleared");
      assert.ok(!(await hasText(page, refusal)));
      assert.deepEqual(errors, []);
    } finally {
      await context.close();
    }
  });

  test("a move to an empty folder shows its progress, then Moved and the way back", async () => {
    const target = join(folders, "empty");
    mkdirSync(target);
    const { context, page, errors } = await openScreen({ browser, assets, engine }, { screen: "settings:storage", hub: { pick_folder: target } });
    try {
      await waitFor(() => hasText(page, "Tessivar folder"), 10_000, "the first report");
      await waitFor(() => hasText(page, "3 MB used"), 10_000, "the first sizes");
      // 19 MB more after the page read its report: the confirmation reads it again.
      writeFileSync(join(engine.home, ".tessivar", "models", "blob-2"), Buffer.alloc(19 * 2 ** 20, 7));
      await page.locator("button", { hasText: "Choose a folder" }).click();
      await waitFor(() => hasText(page, `Move 22 MB to ${target}?`), 10_000, "the confirmation with the sizes of now");
      await row(page, "Move ").locator("button", { hasText: /^Move$/ }).click();
      await page.waitForSelector(".storage-moving");
      await waitFor(() => hasText(page, "Local models and Pallex wait until the move is done. Your endpoint models keep working."), 5_000, "the moving note");
      // The move sections give way while it runs.
      assert.equal(await page.locator("text=Choose a folder").count(), 0);
      assert.equal(await page.locator(".storage-moving [role=progressbar]").count(), 1);
      assert.match(await page.locator(".storage-moving .settings-row-title").innerText(), /^Moving (files…|models · .+ of .+)$/);
      for (const scheme of ["dark", "light"]) {
        await switchTheme(page, engine, scheme);
        await screenshotNotBlank(page, `storage_moving_${scheme}`);
      }
      writeFileSync(join(folders, "hold"), "go");
      // The files are in the chosen folder's Data folder, and the note says so.
      await waitFor(() => hasText(page, `Tessivar now keeps its files in ${target}/Data.`), 20_000, "Moved");
      assert.ok(existsSync(join(target, "Data", "models", "blob-2")));
      assert.ok(await page.locator(".storage-moved", { hasText: "Moved" }).isVisible());
      for (const scheme of ["light", "dark"]) {
        await switchTheme(page, engine, scheme);
        await screenshotNotBlank(page, `storage_moved_${scheme}`);
      }
      await waitFor(() => hasText(page, "Move back to the default folder"), 10_000, "the way back");
      assert.equal(await page.locator(".storage-path").innerText(), target);
      assert.equal((await engine.request("GET", "/engine/v1/storage")).body.root, target);
      await page.locator("button", { hasText: "Move back" }).click();
      const home = join(engine.home, ".tessivar");
      await waitFor(() => hasText(page, `to ${home} (default)?`), 5_000, "the way back's confirmation");
      await row(page, "Move ").locator("button", { hasText: /^Move$/ }).click();
      await waitFor(() => hasText(page, `Tessivar now keeps its files in ${home}.`), 20_000, "moved back");
      assert.ok(existsSync(join(home, "models", "blob-2")));
      // The Data folder the move made is gone with its last folder; the chosen folder stays.
      await waitFor(() => !existsSync(join(target, "Data")), 5_000, "the Data folder removed");
      assert.ok(existsSync(target));
      assert.equal((await engine.request("GET", "/engine/v1/storage")).body.root, null);
      assert.deepEqual(errors, []);
    } finally {
      await context.close();
    }
  });
});
