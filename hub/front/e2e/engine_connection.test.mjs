// The page's engine connection in Chromium against the real engine, with
// the test bridge as the hub: the page reaching "ready", the appearance
// exchange, the user's stop and start, an engine killed and served again,
// and the window hidden and shown.
import assert from "node:assert/strict";
import { after, before, describe, test } from "node:test";
import {
  bridgeCalls,
  installTestBridge,
  keepScreenshot,
  launchBrowser,
  openEvents,
  startAssets,
  startEngine,
  startTogether,
  waitFor,
} from "./harness.mjs";
import { bundlePageModules } from "./page_bundle.mjs";

let browser, assets, modules;

before(async () => {
  [browser, assets, modules] = await startTogether([launchBrowser(), startAssets(), bundlePageModules()]);
});

after(async () => {
  await Promise.allSettled([browser?.close(), assets?.stop()]);
});

// A refused or reset call counts as no answer yet: after a kill the client's
// kept connection to the old process fails once before a new one is made.
const connections = async (engine) =>
  (await engine.request("GET", "/engine/v1/status").catch(() => null))?.body?.connections;

// An engine of its own for each test: the stream counts are its alone.
async function withEngine(run) {
  const engine = await startEngine();
  try {
    await run(engine);
  } finally {
    await engine.stop();
  }
}

// The served page with its own scripts, as the hub shows it.
async function openPage(engine, { keys = {}, scheme = "dark" } = {}) {
  const context = await browser.newContext({ colorScheme: scheme, viewport: { width: 1180, height: 800 } });
  await context.addInitScript((keys) => {
    for (const [key, value] of Object.entries(keys)) window.localStorage.setItem(key, value);
  }, keys);
  await installTestBridge(context, { engine });
  const page = await context.newPage();
  const errors = [];
  page.on("pageerror", (error) => errors.push(String(error)));
  await page.goto(assets.url + "/", { waitUntil: "load" });
  return { context, page, errors };
}

// The connection mounted alone from the page's modules (the page's own
// scripts blocked), so the test can reach its operations.
async function openProbe(engine) {
  const context = await browser.newContext();
  await context.route(/\/assets\/.*\.js(\?.*)?$/, (route) => route.abort());
  await installTestBridge(context, { engine });
  const page = await context.newPage();
  const errors = [];
  page.on("pageerror", (error) => errors.push(String(error)));
  await page.goto(assets.url + "/", { waitUntil: "load" });
  await page.addScriptTag({ content: modules });
  await page.evaluate(() => TessivarPage.mountEngine());
  return { context, page, errors };
}

const phase = (page) => page.evaluate(() => window.__ENGINE__?.phase);
const reachPhase = (page, want, ms = 15_000) => waitFor(async () => (await phase(page)) === want, ms, `phase "${want}"`);

describe("the engine connection in Chromium", () => {
  test('the page reaches "ready": its stream is counted and announced as the hub', () =>
    withEngine(async (engine) => {
      const events = await openEvents(engine);
      const { context, page, errors } = await openPage(engine);
      try {
        // The test's own, then the page's two: the connection's and the chat's own.
        await waitFor(async () => (await connections(engine)) === 3, 10_000, "the page's streams");
        await waitFor(() => events.of("app.connected").length === 3, 5_000, "the page's app.connected");
        for (const announced of events.of("app.connected").slice(1)) assert.deepEqual(announced.data.data, { app: "hub" });
        const calls = await bridgeCalls(page);
        assert.equal(calls.filter((c) => c.cmd === "engine_connection").length, 1);
        assert.deepEqual(errors, []);
      } finally {
        await events.close();
        await context.close();
      }
    }));

  test("the appearance: a fresh engine takes the page's; the engine's change is applied, stored and not sent back", () =>
    withEngine(async (engine) => {
      const { context, page, errors } = await openPage(engine, { keys: { "tessivar.theme": "light" }, scheme: "light" });
      try {
        await waitFor(async () => (await engine.request("GET", "/engine/v1/appearance")).body?.theme === "light", 10_000, "the page's choice");
        // The whole page holds two: the connection's and the chat's own.
        await waitFor(async () => (await connections(engine)) === 2, 10_000, "the page's streams");
        const events = await openEvents(engine);
        try {
          const put = await engine.request("PUT", "/engine/v1/appearance", { theme: "dark", font: "figtree", weight: "medium" });
          assert.equal(put.status, 200);
          await page.waitForFunction(() => document.documentElement.getAttribute("data-theme") === "dark");
          const stored = await page.evaluate(() => [localStorage.getItem("tessivar.theme"), localStorage.getItem("tessivar.textFont")]);
          assert.deepEqual(stored, ["dark", '{"font":"figtree","weight":"medium"}']);
          // Anything the page sent back would be a second change.
          await new Promise((done) => setTimeout(done, 1_000));
          assert.equal(events.of("appearance.changed").length, 1);
        } finally {
          await events.close();
        }
        assert.deepEqual(errors, []);
      } finally {
        await context.close();
      }
    }));

  test("stopEngine and startEngine; an engine killed and served again on its port is picked up", () =>
    withEngine(async (engine) => {
      const { context, page, errors } = await openProbe(engine);
      try {
        await reachPhase(page, "ready");
        await page.evaluate(() => window.__ENGINE__.stopEngine());
        await engine.exit();
        await reachPhase(page, "stopped");
        assert.equal(await page.evaluate(() => window.__ENGINE__.client), null);
        await page.evaluate(() => window.__ENGINE__.startEngine());
        const stopped = (await bridgeCalls(page)).filter((c) => c.cmd === "engine_set_stopped").map((c) => c.args);
        assert.deepEqual(stopped, [{ stopped: true }, { stopped: false }]);
        // The hub would start it while answering engine_connection.
        await engine.serve();
        await reachPhase(page, "ready");
        await waitFor(async () => (await connections(engine)) === 1, 5_000, "the stream after the start");

        await page.evaluate(() => (window.__ENGINE_PHASES__.length = 0));
        await engine.exit("SIGKILL");
        await reachPhase(page, "connecting");
        await engine.serve();
        await reachPhase(page, "ready");
        await waitFor(async () => (await connections(engine)) === 1, 5_000, "the stream after the kill");
        // A "ready" the page published for the restarted engine may land
        // after the clear; from the kill on it is connecting, then ready.
        const phases = await page.evaluate(() => window.__ENGINE_PHASES__);
        const fromKill = phases.indexOf("connecting");
        assert.ok(fromKill >= 0, String(phases));
        assert.ok(phases.slice(0, fromKill).every((p) => p === "ready"), String(phases));
        assert.deepEqual(phases.slice(fromKill), ["connecting", "ready"]);
        assert.deepEqual(errors, []);
      } finally {
        await context.close();
      }
    }));

  test("hub:visible false closes the stream, true opens it again", () =>
    withEngine(async (engine) => {
      const { context, page, errors } = await openProbe(engine);
      try {
        await reachPhase(page, "ready");
        await waitFor(async () => (await connections(engine)) === 1, 5_000, "the page's stream");
        await page.evaluate(() => window.__TESSIVAR_TEST__.emit("hub:visible", false));
        await reachPhase(page, "asleep");
        await waitFor(async () => (await connections(engine)) === 0, 5_000, "the stream closed");
        await page.evaluate(() => window.__TESSIVAR_TEST__.emit("hub:visible", true));
        await reachPhase(page, "ready");
        await waitFor(async () => (await connections(engine)) === 1, 5_000, "the stream again");
        assert.deepEqual(errors, []);
      } finally {
        await context.close();
      }
    }));

  for (const theme of ["dark", "light"]) {
    test(`a screenshot of the ready page, ${theme}`, () =>
      withEngine(async (engine) => {
        const { context, page, errors } = await openPage(engine, { keys: { "tessivar.theme": theme }, scheme: theme });
        try {
          await waitFor(async () => (await connections(engine)) === 2, 10_000, "the page's streams");
          await page.waitForFunction((theme) => document.documentElement.getAttribute("data-theme") === theme, theme);
          const shot = await keepScreenshot(page, `ready-${theme}`);
          assert.ok(shot.colours > 40, `${shot.colours} colours in ${shot.path}`);
          assert.deepEqual(errors, []);
        } finally {
          await context.close();
        }
      }));
  }
});
