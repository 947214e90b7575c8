// A family app's page, the update toast and the title bar's updates menu
// in Chromium against the real engine, the hub's answers given by the test
// bridge: signed out, installed with an update, running, busy, refused;
// release notes and versions holding markup shown as text; screenshots in
// both themes.
import assert from "node:assert/strict";
import { after, before, describe, test } from "node:test";
import {
  bridgeCalls,
  emitHubEvent as emit,
  engineFixture,
  installTestBridge,
  keepScreenshot,
  launchBrowser,
  startAssets,
  startEngine,
  startTogether,
  storeKeysBeforeFirstLoad,
  waitFor,
} from "./harness.mjs";

let browser, assets, engine;

before(async () => {
  [browser, assets, engine] = await startTogether([launchBrowser(), startAssets(), startEngine()]);
});

after(async () => {
  await Promise.allSettled([browser?.close(), assets?.stop(), engine?.stop()]);
});

const hostile = '<img src=x onerror="window.__xss=1">';
// Decimal units, as every size on the page.
const mb = 1e6;

const row = (id, extra = {}) => ({ id, installed: false, running: false, devCopy: false, version: null, ...extra });
const rows = (quodex) => ["quodex", "pallex", "nimbrel", "tinduro", "darovo", "shellet", "shellet-plus"].map((id) => (id === "quodex" ? row(id, quodex) : row(id)));
const release = (version = "1.1.0") => ({ version, notes: `What changed:\n- ${hostile}\n- Faster start`, pubDate: null, url: "https://x/setup", signature: "s" });
const signedIn = { signedIn: true, session: "active", signingIn: false, sessionOnly: false, user: { email: "a@b.c" }, error: null };

// The served page on `screen`, the hub answering `fixtures`; signed in when
// asked, with the engine's account answer replaced.
async function openPage({ screen = "app:quodex", fixtures = {}, account = null, scheme = "dark", seen = [] } = {}) {
  const context = await browser.newContext({ colorScheme: scheme, viewport: { width: 1180, height: 800 } });
  const keys = {
    "hub.view": screen,
    "hub.onboarding.v1": "done",
    "hub.whatsNew.seen": "0.1.45",
    "hub.updates.seen": JSON.stringify(seen),
    "tessivar.theme": scheme,
  };
  await storeKeysBeforeFirstLoad(context, keys);
  if (account) await engineFixture(context, engine, "GET", "/engine/v1/account", account);
  await installTestBridge(context, { engine, fixtures: { installs_active: [], release_channel: "stable", ...fixtures } });
  const page = await context.newPage();
  const errors = [];
  page.on("pageerror", (error) => errors.push(String(error)));
  await page.goto(assets.url + "/", { waitUntil: "load" });
  await page.waitForFunction(() => window.__TESSIVAR_TEST__.calls.some((c) => c.cmd === "apps_state"));
  return { context, page, errors };
}

// The engine keeps the appearance the page follows.
async function setTheme(scheme) {
  const saved = await engine.request("PUT", "/engine/v1/appearance", { theme: scheme, font: "manrope", weight: "regular" });
  assert.equal(saved.status, 200);
}

const text = (page, selector) => page.evaluate((s) => document.querySelector(s)?.textContent ?? null, selector);
const buttons = (page, selector) =>
  page.evaluate((s) => [...document.querySelectorAll(`${s} button`)].map((b) => ({ text: b.textContent, disabled: b.disabled })), selector);
// No markup of a fixture became an element, and none of its scripts ran.
async function noMarkupRan(page) {
  assert.equal(await page.evaluate(() => window.__xss), undefined);
  assert.equal(await page.evaluate(() => document.querySelectorAll('img[src="x"]').length), 0);
}

describe("a family app's page in Chromium", () => {
  test("signed out: the sign-in asks the engine, opens its address and reads the account again", async () => {
    const { context, page, errors } = await openPage({ fixtures: { apps_state: rows({}) } });
    try {
      await page.waitForSelector(".app-page-card");
      assert.equal(await text(page, ".app-page-short"), "Quodex");
      assert.equal(await text(page, ".app-page-tagline"), "Your AI dev team, in an editor.");
      assert.deepEqual(await buttons(page, ".app-page-action"), [{ text: "Sign in to install", disabled: false }]);
      assert.match(await text(page, ".app-page-facts"), /InstalledNoLatestChecking/);
      const asked = [];
      page.on("request", (r) => r.url().startsWith(engine.baseUrl + "/engine/v1/account") && asked.push(`${r.method()} ${new URL(r.url()).pathname}`));
      await page.click("text=Sign in to install");
      const opened = await waitFor(async () => (await bridgeCalls(page)).find((c) => c.cmd === "open_url"), 5_000, "open_url");
      assert.match(opened.args.url, /^http/);
      // A read the page began before the click may land first; what counts is a read after the sign-in.
      const signIn = () => asked.indexOf("POST /engine/v1/account/sign-in");
      await waitFor(() => signIn() >= 0 && asked.indexOf("GET /engine/v1/account", signIn()) > signIn(), 5_000, "the account read again");
      assert.deepEqual(errors, []);
    } finally {
      await context.close();
    }
  });

  test("installed with an update, its notes as text; busy at 40%; the hub's refusal", async () => {
    const { context, page, errors } = await openPage({
      account: signedIn,
      fixtures: {
        apps_state: rows({ installed: true, version: "1.0.0" }),
        app_latest: release(),
        install_app: { reject: "This app is already being installed." },
      },
    });
    try {
      await page.waitForSelector("text=Update to 1.1.0");
      assert.deepEqual(await buttons(page, ".app-page-action"), [
        { text: "Open Quodex", disabled: false },
        { text: "Update to 1.1.0", disabled: false },
      ]);
      assert.equal(await text(page, ".app-page-new h2"), "New in 1.1.0");
      assert.deepEqual(await page.$$eval(".app-page-new li", (items) => items.map((li) => li.textContent)), [hostile, "Faster start"]);
      assert.match(await text(page, ".app-page-facts"), /InstalledVersion 1\.0\.0LatestVersion 1\.1\.0RunningNo/);
      await noMarkupRan(page);

      await emit(page, "hub:install", { id: "quodex", stage: "downloading", version: "1.1.0", received: 40 * mb, total: 100 * mb });
      await page.waitForSelector(".app-page-progress");
      assert.equal(await text(page, ".app-page-progress span"), "Downloading 40% · 40 MB of 100 MB");
      assert.equal(await page.getAttribute(".app-page-progress [role=progressbar]", "aria-valuenow"), "40");

      await emit(page, "hub:install", { id: "quodex", stage: "error", message: "The installer stopped with code 2." });
      await page.waitForSelector(".app-page-error");
      assert.equal(await text(page, ".app-page-error"), "The installer stopped with code 2.");
      await page.click("text=Update to 1.1.0");
      await waitFor(async () => (await text(page, ".app-page-error")) === "This app is already being installed.", 5_000, "the refusal");
      assert.deepEqual(errors, []);
    } finally {
      await context.close();
    }
  });

  for (const scheme of ["dark", "light"]) {
    test(`screenshot, ${scheme}: the page of an app being updated`, async () => {
      await setTheme(scheme);
      const { context, page, errors } = await openPage({
        scheme,
        account: signedIn,
        seen: ["quodex@1.1.0"],
        fixtures: { apps_state: rows({ installed: true, version: "1.0.0" }), app_latest: release() },
      });
      try {
        await page.waitForFunction((s) => document.documentElement.dataset.theme === s, scheme);
        await page.waitForSelector("text=Update to 1.1.0");
        await emit(page, "hub:install", { id: "quodex", stage: "downloading", version: "1.1.0", received: 40 * mb, total: 100 * mb });
        await page.waitForSelector(".app-page-progress");
        const shot = await keepScreenshot(page, `app-page-${scheme}`);
        assert.ok(shot.colours > 50, `${shot.path} has ${shot.colours} colours`);
        assert.deepEqual(errors, []);
      } finally {
        await context.close();
      }
    });
  }

  test("running: the update waits until the app is closed", async () => {
    const { context, page } = await openPage({
      account: signedIn,
      fixtures: { apps_state: rows({ installed: true, running: true, version: "1.0.0" }), app_latest: release() },
    });
    try {
      await page.waitForSelector("text=Close Quodex to update");
      assert.deepEqual(await buttons(page, ".app-page-action"), [
        { text: "Open Quodex", disabled: false },
        { text: "Close Quodex to update", disabled: true },
      ]);
      assert.match(await text(page, ".app-page-facts"), /RunningYes/);
    } finally {
      await context.close();
    }
  });
});

describe("the update toast and the title bar's menu in Chromium", () => {
  test("an app update: the toast with its notes and the menu, markup in notes and versions as text", async () => {
    const version = `1.1.0-${hostile}`;
    for (const scheme of ["dark", "light"]) {
      await setTheme(scheme);
      const { context, page, errors } = await openPage({
        screen: "chat",
        scheme,
        account: signedIn,
        fixtures: { apps_state: rows({ installed: true, version: "1.0.0" }), app_latest: release(version) },
      });
      try {
        await page.waitForFunction((s) => document.documentElement.dataset.theme === s, scheme);
        await page.waitForSelector(".update-toast");
        assert.equal(await text(page, ".update-toast-title"), `Tessivar Quodex ${version} is ready`);
        assert.equal(await text(page, ".update-toast-text"), "It takes a few seconds. Your work stays where it is.");
        assert.deepEqual(await page.$$eval(".update-toast li", (items) => items.map((li) => li.textContent)), [hostile, "Faster start"]);
        assert.deepEqual(await page.$$eval(".update-toast .updates-buttons button", (b) => b.map((x) => x.textContent)), ["Later", "Update"]);
        const shot = await keepScreenshot(page, `update-toast-${scheme}`);
        assert.ok(shot.colours > 50, `${shot.path} has ${shot.colours} colours`);

        await page.click(".updates-button");
        const menu = await page.waitForSelector('[role=dialog][aria-label="Updates"]');
        assert.equal(await text(page, ".updates-button"), "1 update");
        assert.match(await menu.textContent(), new RegExp(`Tessivar Quodex${version.replace(/[.*+?^${}()|[\]\\]/g, "\\$&")}Update`));
        await noMarkupRan(page);
        await page.keyboard.press("Escape");
        await waitFor(async () => (await page.$('[role=dialog][aria-label="Updates"]')) === null, 2_000, "the menu closed");

        // Later: the toast goes, the button stays.
        await page.click("text=Later");
        await waitFor(async () => (await page.$(".update-toast")) === null, 2_000, "the toast gone");
        assert.equal(await text(page, ".updates-button"), "1 update");
        assert.deepEqual(errors, []);
      } finally {
        await context.close();
      }
    }
  });

  test("a hub update: its notes holding markup as text in the toast; the menu runs the updater, then the restart", async () => {
    const { context, page, errors } = await openPage({
      screen: "chat",
      fixtures: { "plugin:updater|check": { version: "0.1.46", body: `- ${hostile}\n- Smaller`, rid: 1 } },
    });
    try {
      await page.waitForSelector(".update-toast");
      assert.equal(await text(page, ".update-toast-title"), "Tessivar Hub 0.1.46 is ready");
      assert.deepEqual(await page.$$eval(".update-toast li", (items) => items.map((li) => li.textContent)), [hostile, "Smaller"]);
      await page.click(".updates-button");
      await page.waitForSelector('[role=dialog][aria-label="Updates"]');
      assert.match(await text(page, '[role=dialog][aria-label="Updates"]'), /Tessivar Hub0\.1\.46Restarts the Hub\. Your apps keep running\.Update/);
      await noMarkupRan(page);
      // The menu's Update: the updater asked again, the install on its
      // channel, then the restart.
      await page.click('[role=dialog][aria-label="Updates"] button:has-text("Update")');
      await waitFor(async () => (await bridgeCalls(page)).some((c) => c.cmd === "plugin:process|restart"), 5_000, "the restart");
      const steps = (await bridgeCalls(page)).filter((c) => c.cmd.startsWith("plugin:updater") || c.cmd.startsWith("plugin:process"));
      assert.deepEqual(steps.slice(-3).map((c) => [c.cmd, c.args]), [
        ["plugin:updater|check", {}],
        ["plugin:updater|download_and_install", { onEvent: "updater:progress", rid: 1 }],
        ["plugin:process|restart", {}],
      ]);
      assert.deepEqual(errors, []);
    } finally {
      await context.close();
    }
  });
});
