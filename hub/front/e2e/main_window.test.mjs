// The main window in Chromium against the real engine, with the test
// bridge as the hub: the palette, F1 and Escape by keyboard alone, the
// hub's navigation requests, the tour walked with the keys, and
// screenshots in both themes.
import assert from "node:assert/strict";
import { after, before, describe, test } from "node:test";
import {
  emitHubEvent as emit,
  installTestBridge,
  keepScreenshot,
  launchBrowser,
  screenshotNotBlank,
  startAssets,
  startEngine,
  startTogether,
  storeKeysBeforeFirstLoad,
  waitFor,
} from "./harness.mjs";
import { bundlePageModules } from "./page_bundle.mjs";

let browser, assets, engine, modules;

before(async () => {
  [browser, assets, engine, modules] = await startTogether([launchBrowser(), startAssets(), startEngine(), bundlePageModules()]);
});

after(async () => {
  await Promise.allSettled([browser?.close(), assets?.stop(), engine?.stop()]);
});

// The served page as the hub shows it; `probe` swaps its root for the
// page's modules with the guide reachable (the page's own scripts blocked).
async function openPage({ keys = {}, scheme = "dark", probe = false } = {}) {
  const context = await browser.newContext({ colorScheme: scheme, viewport: { width: 1180, height: 800 } });
  await storeKeysBeforeFirstLoad(context, keys);
  if (probe) await context.route(/\/assets\/.*\.js(\?.*)?$/, (route) => route.abort());
  await installTestBridge(context, { engine });
  const page = await context.newPage();
  const errors = [];
  page.on("pageerror", (error) => errors.push(String(error)));
  await page.goto(assets.url + "/", { waitUntil: "load" });
  if (probe) {
    await page.addScriptTag({ content: modules });
    await page.evaluate(() => TessivarPage.mountMainWindow());
  }
  // Connected: the engine's event stream is open and the window asked its state.
  await page.waitForFunction(() => window.__TESSIVAR_TEST__.calls.some((c) => c.cmd === "plugin:window|is_maximized"));
  return { context, page, errors };
}

const view = (page) =>
  page.evaluate(() => ({
    title: document.querySelector(".hub-titlebar-title")?.textContent ?? "",
    tab: document.querySelector(".hub-settings-tab.active span")?.textContent ?? null,
    // the conversation on screen, by its id; null off the chat
    chat: document.querySelector(".chat-screen")?.getAttribute("data-conversation") ?? null,
    stored: localStorage.getItem("hub.view"),
    help: document.querySelector("button.hub-help")?.getAttribute("aria-pressed") ?? null,
  }));

// The chat screen draws its conversation's id once mounted, a commit after
// it shows (and a lazily loaded screen later still).
const chatDrawn = (page) => page.waitForFunction(() => document.querySelector(".chat-screen")?.getAttribute("data-conversation"));

describe("the main window in Chromium", () => {
  for (const scheme of ["dark", "light"]) {
    test(`${scheme}: a search of the palette that finds nothing says so under the field`, async () => {
      // The engine's saved choice wins over the page's own.
      assert.equal((await engine.request("PUT", "/engine/v1/appearance", { theme: scheme, font: "manrope", weight: "regular" })).status, 200);
      const { context, page, errors } = await openPage({ scheme, keys: { "tessivar.theme": scheme } });
      try {
        await chatDrawn(page);
        await page.waitForFunction((s) => document.documentElement.dataset.theme === s, scheme);
        await page.keyboard.press("Control+K");
        const palette = page.getByRole("dialog", { name: "Search" });
        await palette.waitFor();
        await page.keyboard.type("zzqx");
        await palette.getByText("No matches", { exact: true }).waitFor();
        assert.equal(await palette.getByRole("option").count(), 0);
        await screenshotNotBlank(page, `palette-no-matches-${scheme}`);
        // A search that finds something again: the line goes.
        await page.keyboard.press("Backspace");
        await page.keyboard.press("Backspace");
        await page.keyboard.press("Backspace");
        await page.keyboard.press("Backspace");
        await page.keyboard.type("usage");
        await palette.getByRole("option", { name: /Usage/ }).first().waitFor();
        assert.equal(await palette.getByText("No matches").count(), 0);
        await page.keyboard.press("Escape");
        await palette.waitFor({ state: "detached" });
        assert.deepEqual(errors, []);
      } finally {
        await context.close();
      }
    });
  }

  test("by keyboard alone: the palette to settings Agents, F1, and Escape leaving settings but not a text field", async () => {
    const { context, page, errors } = await openPage();
    try {
      await chatDrawn(page);
      const first = (await view(page)).chat;
      await page.keyboard.press("Control+K");
      await page.waitForSelector('[role="dialog"][aria-label="Search"]');
      await page.keyboard.type("agents");
      const options = () => page.$$eval('[role="option"]', (all) => all.map((o) => [o.querySelector(".hub-palette-label").textContent, o.getAttribute("aria-selected")]));
      assert.deepEqual(await options(), [["Agents", "true"]]);
      await page.keyboard.press("ArrowDown");
      await page.keyboard.press("ArrowUp");
      assert.deepEqual(await options(), [["Agents", "true"]]);
      await page.keyboard.press("Enter");
      assert.deepEqual(await view(page), { title: "Settings", tab: "Agents", chat: null, stored: "settings:teams", help: "false" });
      assert.equal(await page.$('[role="dialog"][aria-label="Search"]'), null);


      await page.keyboard.press("F1");
      assert.equal((await view(page)).help, "true");
      await page.keyboard.press("F1");
      assert.equal((await view(page)).help, "false");

      // A text field of the page keeps its Escape.
      await page.evaluate(() => {
        const field = document.createElement("input");
        field.id = "field";
        document.querySelector(".hub-settings-page").append(field);
      });
      await page.focus("#field");
      await page.keyboard.press("Escape");
      assert.equal((await view(page)).tab, "Agents");
      await page.evaluate(() => document.getElementById("field").blur());
      await page.keyboard.press("Escape");
      await chatDrawn(page);
      assert.deepEqual(await view(page), { title: "", tab: null, chat: first, stored: "chat", help: "false" });
      assert.deepEqual(errors, []);
    } finally {
      await context.close();
    }
  });

  test("hub:navigate: packs shows and stores Storage, an unknown name changes nothing, newchat shows a new chat", async () => {
    const { context, page, errors } = await openPage({ keys: { "hub.view": "memory" } });
    try {
      assert.deepEqual(await view(page), { title: "Memory", tab: null, chat: null, stored: "memory", help: "false" });
      await emit(page, "hub:navigate", "packs");
      assert.deepEqual(await view(page), { title: "Settings", tab: "Storage", chat: null, stored: "settings:storage", help: "false" });
      await emit(page, "hub:navigate", "teleport");
      assert.deepEqual(await view(page), { title: "Settings", tab: "Storage", chat: null, stored: "settings:storage", help: "false" });
      await emit(page, "hub:navigate", "chat");
      await chatDrawn(page);
      const before = (await view(page)).chat;
      await emit(page, "hub:navigate", "memory");
      await emit(page, "hub:navigate", "newchat");
      await page.waitForFunction((id) => {
        const shown = document.querySelector(".chat-screen")?.getAttribute("data-conversation");
        return shown && shown !== id;
      }, before);
      const after = await view(page);
      assert.notEqual(after.chat, before);
      assert.deepEqual({ ...after, chat: null }, { title: "", tab: null, chat: null, stored: "chat", help: "false" });
      // The stored screen is shown after a reload.
      await emit(page, "hub:navigate", "packs");
      await page.reload({ waitUntil: "load" });
      await waitFor(async () => (await view(page)).tab === "Storage", 10_000, "the stored Storage tab");
      assert.deepEqual(errors, []);
    } finally {
      await context.close();
    }
  });

  test("the tour walked with the keyboard: each step's screen, unstored, and the settings tab ringed", async () => {
    const { context, page, errors } = await openPage({ keys: { "hub.view": "library" }, probe: true });
    try {
      await page.evaluate(() => window.__GUIDE__.startTour());
      await page.waitForSelector('[role="dialog"][aria-label="Hub tour"]');
      const step = () =>
        page.evaluate(() => ({
          head: document.querySelector(".hub-tour-head span")?.textContent ?? null,
          label: document.querySelector(".hub-tour-label")?.textContent ?? null,
          title: document.querySelector(".hub-titlebar-title")?.textContent ?? "",
          ringed: document.querySelector(".hub-settings-tab.ringed span")?.textContent ?? null,
        }));
      // Each step: its label, the screen behind the card and the ringed settings tab.
      const steps = [
        ["All apps", "All apps", null],
        ["Models", "Settings", "Models"],
        ["Usage", "Usage", null],
        ["Agents", "Settings", "Agents"],
        ["Library", "Library", null],
        ["GPU", "Settings", "GPU"],
        ["Connected apps", "Settings", "Connected apps"],
        ["Account", "Settings", "Account"],
        ["Settings", "Settings", "General"],
      ];
      const reach = async (i) => {
        const want = { head: `Hub tour · ${i + 1} of 9`, label: steps[i][0], title: steps[i][1], ringed: steps[i][2] };
        let now;
        await waitFor(async () => {
          now = await step();
          return JSON.stringify(now) === JSON.stringify(want);
        }, 5_000, `step ${i + 1}`).catch(() => assert.deepEqual(now, want));
      };
      for (let i = 0; i < steps.length; ++i) {
        await reach(i);
        if (i === 3) {
          await page.keyboard.press("ArrowLeft");
          await reach(2);
          await page.keyboard.press("ArrowRight");
          await reach(3);
        }
        if (i === 6) {
          const shot = await keepScreenshot(page, "main-window-tour-dark");
          assert.ok(shot.colours > 40, `${shot.colours} colours in ${shot.path}`);
        }
        await page.keyboard.press(i % 2 === 0 ? "ArrowRight" : "Enter");
      }
      // Enter on the last step ended it; the stored screen shows again.
      await waitFor(() => page.evaluate(() => window.__GUIDE__.tourStep === null), 5_000, "the tour's end");
      assert.equal((await step()).title, "Library");
      assert.equal(await page.evaluate(() => localStorage.getItem("hub.view")), "library");
      assert.equal(await page.evaluate(() => localStorage.getItem("hub.guide.tour.v1")), "done");
      assert.deepEqual(errors, []);
    } finally {
      await context.close();
    }
  });

  for (const scheme of ["dark", "light"]) {
    test(`screenshots, ${scheme}: the window with the chat frame, settings and the tour card`, async () => {
      // The engine's saved choice wins over the page's own.
      const saved = await engine.request("PUT", "/engine/v1/appearance", { theme: scheme, font: "manrope", weight: "regular" });
      assert.equal(saved.status, 200);
      const keys = { "tessivar.theme": scheme };
      const { context, page, errors } = await openPage({ keys, scheme });
      try {
        await page.waitForFunction((s) => document.documentElement.dataset.theme === s, scheme);
        const chat = await keepScreenshot(page, `main-window-chat-${scheme}`);
        assert.ok(chat.colours > 40, `${chat.colours} colours in ${chat.path}`);
        await emit(page, "hub:navigate", "gpu");
        await page.waitForSelector(".hub-settings-tab.active");
        const settings = await keepScreenshot(page, `main-window-settings-${scheme}`);
        assert.ok(settings.colours > 40, `${settings.colours} colours in ${settings.path}`);
        assert.deepEqual(errors, []);
      } finally {
        await context.close();
      }
      if (scheme === "dark") return;
      const tour = await openPage({ keys, scheme, probe: true });
      try {
        await tour.page.evaluate(() => window.__GUIDE__.startTour());
        await tour.page.waitForSelector('[role="dialog"][aria-label="Hub tour"]');
        await tour.page.waitForTimeout(600);
        const shot = await keepScreenshot(tour.page, "main-window-tour-light");
        assert.ok(shot.colours > 40, `${shot.colours} colours in ${shot.path}`);
      } finally {
        await tour.context.close();
      }
    });
  }
});
