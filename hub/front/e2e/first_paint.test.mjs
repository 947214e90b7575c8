// The first paint in Chromium from the embedded page: with the page's
// scripts blocked only the start-up script runs, so what shows is the
// served document and the stored appearance alone. Then with scripts, in
// the hub (the test bridge, the real engine) and outside it.
import assert from "node:assert/strict";
import { after, before, describe, test } from "node:test";
import {
  bridgeCalls,
  engineFixture,
  installTestBridge,
  keepScreenshot,
  launchBrowser,
  startAssets,
  startEngine,
  startTogether,
} from "./harness.mjs";

let browser, assets, engine;

before(async () => {
  [browser, assets, engine] = await startTogether([launchBrowser(), startAssets(), startEngine()]);
});

after(async () => {
  await Promise.allSettled([browser?.close(), assets?.stop(), engine?.stop()]);
});

// A fresh context with the given keys in local storage before any script
// of the page runs; `throwing` makes every storage access throw.
async function openPage({ keys = {}, throwing = false, scheme = "dark", scripts = true, bridge = null, prepare } = {}) {
  const context = await browser.newContext({ colorScheme: scheme, viewport: { width: 1180, height: 800 } });
  if (prepare) await prepare(context);
  await context.addInitScript(
    ({ keys, throwing }) => {
      if (throwing) {
        Object.defineProperty(window, "localStorage", {
          get() {
            throw new DOMException("denied", "SecurityError");
          },
        });
        return;
      }
      for (const [key, value] of Object.entries(keys)) window.localStorage.setItem(key, value);
    },
    { keys, throwing },
  );
  if (bridge) await installTestBridge(context, bridge);
  const blocked = [];
  if (!scripts) {
    await context.route(/\.(js|mjs)(\?.*)?$/, (route) => {
      blocked.push(route.request().url());
      return route.abort();
    });
  }
  const page = await context.newPage();
  const errors = [];
  page.on("pageerror", (error) => errors.push(String(error)));
  await page.goto(assets.url + "/", { waitUntil: "load" });
  return { context, page, blocked, errors };
}

const paint = (page) =>
  page.evaluate(() => {
    const root = document.documentElement;
    const body = getComputedStyle(document.body);
    return {
      theme: root.getAttribute("data-theme"),
      lang: root.getAttribute("lang"),
      font: root.style.getPropertyValue("--font-body"),
      weight: body.fontWeight,
      background: body.backgroundColor,
      title: document.title,
      preloads: document.querySelectorAll('link[rel="preload"][as="font"]').length,
      firstScreen: document.querySelector(".hub-nav-entry .hub-nav-label")?.textContent ?? null,
    };
  });

const dark = "rgb(14, 14, 13)";
const light = "rgb(247, 246, 243)";

describe("first paint with the page's scripts blocked", () => {
  const cases = [
    { name: "no keys", want: { theme: "dark", font: "", weight: "400", background: dark } },
    {
      name: "system under a light system",
      keys: { "tessivar.theme": "system" },
      scheme: "light",
      want: { theme: "light", font: "", weight: "400", background: light },
    },
    {
      name: "system under a dark system",
      keys: { "tessivar.theme": "system" },
      scheme: "dark",
      want: { theme: "dark", font: "", weight: "400", background: dark },
    },
    {
      name: "only the older font trial",
      keys: { "tessivar.fontTrial": '{"font":"figtree","weight":"medium"}' },
      want: { theme: "dark", font: "var(--font-text-figtree)", weight: "500", background: dark },
    },
    {
      name: "a text font that is not JSON keeps the stored theme",
      keys: { "tessivar.theme": "light", "tessivar.textFont": "{not json" },
      want: { theme: "light", font: "", weight: "400", background: light },
    },
    {
      name: "local storage that throws",
      throwing: true,
      want: { theme: "dark", font: "", weight: "400", background: dark },
    },
  ];
  for (const c of cases) {
    test(c.name, async () => {
      const { context, page, blocked } = await openPage({ ...c, scripts: false });
      try {
        assert.ok(blocked.length > 0, "the page's script was blocked");
        const seen = await paint(page);
        assert.deepEqual(
          { theme: seen.theme, font: seen.font, weight: seen.weight, background: seen.background },
          c.want,
        );
        assert.equal(seen.lang, "en");
        assert.equal(seen.title, "Tessivar Hub");
        assert.equal(seen.preloads, 7, "each family's Latin file is preloaded");
        assert.equal(seen.firstScreen, "All apps", "the main window is in the document");
      } finally {
        await context.close();
      }
    });
  }
});

describe("with the page's scripts", () => {
  for (const scheme of ["dark", "light"]) {
    test(`in the hub, ${scheme}: the window follows and the engine learns the choice`, async () => {
      const keys = scheme === "light" ? { "tessivar.theme": "light" } : {};
      // An engine of its own, which holds no saved choice yet.
      const engine = await startEngine();
      const { context, page, errors } = await openPage({ keys, scheme, bridge: { engine } });
      try {
        await page.waitForFunction(() =>
          window.__TESSIVAR_TEST__.calls.some((c) => c.cmd === "plugin:window|set_background_color"),
        );
        const seen = await paint(page);
        assert.equal(seen.theme, scheme);
        assert.equal(seen.background, scheme === "dark" ? dark : light);
        const calls = await bridgeCalls(page);
        assert.ok(calls.some((c) => c.cmd === "engine_connection"));
        assert.deepEqual(
          calls.find((c) => c.cmd === "plugin:window|set_background_color").args,
          { label: "main", value: scheme === "dark" ? "#0e0e0d" : "#f7f6f3" },
        );
        // The engine had no saved choice: the page sends its own.
        let saved;
        for (const deadline = Date.now() + 60_000; Date.now() < deadline; ) {
          saved = await engine.request("GET", "/engine/v1/appearance");
          if (saved.body?.saved && saved.body.theme === (scheme === "light" ? "light" : "dark")) break;
          await new Promise((done) => setTimeout(done, 100));
        }
        assert.equal(saved.body.saved, true);
        assert.equal(saved.body.theme, scheme === "light" ? "light" : "dark");
        const shot = await keepScreenshot(page, `first-paint-${scheme}`);
        assert.ok(shot.colours > 40, `${shot.colours} colours in ${shot.path}`);
        assert.deepEqual(errors, []);
      } finally {
        await context.close();
        await engine.stop();
      }
    });
  }

  test("in the hub, the engine's saved choice wins over the local one", async () => {
    const put = await engine.request("PUT", "/engine/v1/appearance", { theme: "light", font: "mona", weight: "medium" });
    assert.equal(put.status, 200);
    const { context, page } = await openPage({ keys: { "tessivar.theme": "dark" }, bridge: { engine } });
    try {
      await page.waitForFunction(() => document.documentElement.getAttribute("data-theme") === "light");
      assert.equal(await page.evaluate(() => localStorage.getItem("tessivar.textFont")), '{"font":"mona","weight":"medium"}');
      assert.equal((await paint(page)).font, "var(--font-text-mona)");
    } finally {
      await context.close();
    }
  });

  test("in the hub, an engine answer from a fixture reaches the page", async () => {
    const saved = { theme: "light", font: "host", weight: "regular", saved: true };
    const { context, page } = await openPage({
      bridge: { engine },
      prepare: (context) => engineFixture(context, engine, "GET", "/engine/v1/appearance", saved),
    });
    try {
      await page.waitForFunction(() => document.documentElement.getAttribute("data-theme") === "light");
      assert.equal((await paint(page)).font, "var(--font-text-host)");
    } finally {
      await context.close();
    }
  });

  test("in the hub with the engine stopped, and outside the hub", async () => {
    for (const bridge of [{ engine, stopped: true }, null]) {
      const { context, page, errors } = await openPage({ bridge });
      try {
        await page.waitForLoadState("networkidle");
        const seen = await paint(page);
        assert.equal(seen.theme, "dark");
        assert.equal(seen.firstScreen, "All apps");
        assert.deepEqual(errors, []);
        if (bridge) assert.ok((await bridgeCalls(page)).some((c) => c.cmd === "engine_connection"));
      } finally {
        await context.close();
      }
    }
  });
});
