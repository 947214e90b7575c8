// Every voice line, clip, still and picture of the export decodes in
// Chromium from the embedded page: audio to canplaythrough, video to
// loadeddata, pictures through decode(), each at its fixed size and length.
import assert from "node:assert/strict";
import { readdirSync, readFileSync } from "node:fs";
import { dirname, join, relative } from "node:path";
import { fileURLToPath } from "node:url";
import { after, before, test } from "node:test";
import { keepScreenshot, launchBrowser, startAssets, startTogether } from "./harness.mjs";

let browser, assets;

before(async () => {
  [browser, assets] = await startTogether([launchBrowser(), startAssets()]);
});

after(async () => {
  await Promise.allSettled([browser?.close(), assets?.stop()]);
});

function exportMedia() {
  const root = process.env.TESSIVAR_FRONT_EXPORT;
  if (!root) throw new Error("TESSIVAR_FRONT_EXPORT is set by CTest");
  const walk = (dir) =>
    readdirSync(dir, { withFileTypes: true }).flatMap((e) => (e.isDirectory() ? walk(join(dir, e.name)) : [join(dir, e.name)]));
  return [...walk(join(root, "setup")), ...walk(join(root, "sivars"))].map((file) => "/" + relative(root, file));
}

// The length of an Ogg Opus file: the last page's granule position less
// the pre-skip, at 48 kHz. Chromium cannot tell it from a reply without
// ranges, which is how the hub serves its page.
function opusSeconds(file) {
  const bytes = readFileSync(file);
  const last = bytes.lastIndexOf(Buffer.from("OggS"));
  const granule = Number(bytes.readBigUInt64LE(last + 6));
  const head = bytes.indexOf(Buffer.from("OpusHead"));
  return (granule - bytes.readUInt16LE(head + 10)) / 48_000;
}

test("every voice line lasts as long as its table says", () => {
  const here = dirname(fileURLToPath(import.meta.url));
  const lines = JSON.parse(readFileSync(join(here, "..", "features", "setup", "voice_lines.json"), "utf8"));
  const root = process.env.TESSIVAR_FRONT_EXPORT;
  assert.equal(lines.length, 23);
  for (const line of lines) {
    for (const language of ["en", "tr"]) {
      const seconds = opusSeconds(join(root, "setup", "voice", language, `${line.key}.ogg`));
      assert.ok(Math.abs(seconds * 1000 - line.ms[language]) < 30, `${language}/${line.key}: ${seconds} s`);
    }
  }
});

test("every media file of the export decodes", async () => {
  const paths = exportMedia();
  assert.equal(paths.filter((p) => p.endsWith(".ogg")).length, 50);
  assert.equal(paths.filter((p) => p.endsWith(".webm")).length, 8);
  assert.equal(paths.filter((p) => p.endsWith(".webp")).length, 8);
  assert.equal(paths.filter((p) => p.endsWith(".png")).length, 5);
  assert.equal(paths.length, 71);

  const context = await browser.newContext({ viewport: { width: 1280, height: 800 } });
  const page = await context.newPage();
  try {
    await page.goto(assets.url + "/404.html", { waitUntil: "load" });
    const results = await page.evaluate(async (paths) => {
      const within = (promise, what) =>
        Promise.race([promise, new Promise((_, fail) => setTimeout(() => fail(new Error(`${what}: no answer in 15 s`)), 15_000))]);
      const media = (element, event) =>
        new Promise((done, fail) => {
          element.addEventListener(event, () => done(element), { once: true });
          element.addEventListener("error", () => fail(new Error(`error ${element.error?.code} ${element.error?.message}`)), { once: true });
        });
      const one = async (path) => {
        try {
          if (path.endsWith(".ogg")) {
            const audio = new Audio();
            audio.preload = "auto";
            const ready = media(audio, "canplaythrough");
            audio.src = path;
            audio.load();
            await within(ready, path);
            return { path, ok: true, duration: audio.duration };
          }
          if (path.endsWith(".webm")) {
            const video = document.createElement("video");
            video.muted = true;
            video.preload = "auto";
            const ready = media(video, "loadeddata");
            video.src = path;
            await within(ready, path);
            return { path, ok: true, duration: video.duration, width: video.videoWidth, height: video.videoHeight };
          }
          const image = new Image();
          image.src = path;
          await within(image.decode(), path);
          return { path, ok: true, width: image.naturalWidth, height: image.naturalHeight };
        } catch (error) {
          return { path, ok: false, error: String(error) };
        }
      };
      return Promise.all(paths.map(one));
    }, paths);

    const failed = results.filter((r) => !r.ok);
    assert.deepEqual(failed, []);
    for (const r of results) {
      if (r.path.endsWith(".webm")) assert.deepEqual([r.width, r.height, Math.round(r.duration * 10)], [448, 560, 50], r.path);
      if (r.path.endsWith(".webp")) assert.deepEqual([r.width, r.height], [448, 560], r.path);
      if (r.path.endsWith(".png")) assert.deepEqual([r.width, r.height], [640, 640], r.path);
    }

    // Stills and pictures over a light and a dark strip, and each clip's
    // first frame: their alpha shows as the strips behind them.
    await page.evaluate(async (paths) => {
      document.body.replaceChildren();
      document.body.style.cssText = "margin:0;background:linear-gradient(90deg,#0e0e0d 50%,#f7f6f3 50%)";
      const row = document.createElement("div");
      row.style.cssText = "display:flex;flex-wrap:wrap;gap:4px;padding:8px";
      document.body.append(row);
      const waits = [];
      for (const path of paths) {
        if (path.endsWith(".ogg")) continue;
        const video = path.endsWith(".webm");
        const el = document.createElement(video ? "video" : "img");
        el.style.cssText = "height:180px";
        if (video) {
          el.muted = true;
          waits.push(new Promise((done) => el.addEventListener("loadeddata", done, { once: true })));
        }
        el.src = path;
        if (!video) waits.push(el.decode());
        row.append(el);
      }
      await Promise.all(waits);
    }, paths);
    const shot = await keepScreenshot(page, "media");
    assert.ok(shot.colours > 100, `${shot.colours} colours in ${shot.path}`);
  } finally {
    await context.close();
  }
});
