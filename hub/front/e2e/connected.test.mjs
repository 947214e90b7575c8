// Connected apps in Chromium against the real engine: the page as the
// engine reports the gateway, then with grants and outside names from a
// fixture; the app and phone consent dialogs over pending requests from
// fixtures, decided with the keyboard alone, each decision answered by the
// real engine, which never had those requests and refuses them; hostile
// names, purposes, publishers and phone names shown as text.
import assert from "node:assert/strict";
import { after, before, describe, test } from "node:test";
import { launchBrowser, openScreen, screenshotNotBlank, startAssets, startEngine, startTogether, waitFor } from "./harness.mjs";

let browser, assets, engine;

before(async () => {
  [browser, assets, engine] = await startTogether([launchBrowser(), startAssets(), startEngine()]);
});

after(async () => {
  await Promise.allSettled([browser?.close(), assets?.stop(), engine?.stop()]);
});

const hostile = '<img src=x onerror="window.__xss=1">';

// Live on `screen`; `decisions` gathers the consent decisions sent.
async function openPage({ screen = "settings:connected", scheme = "dark", fixtures = [] } = {}) {
  const opened = await openScreen({ browser, assets, engine }, { screen, scheme, fixtures });
  const decisions = [];
  opened.page.on("request", (r) => {
    if (r.method() === "POST" && /\/engine\/v1\/(gateway|phone)\/requests\//.test(r.url()))
      decisions.push(`${new URL(r.url()).pathname} ${r.postData()}`);
  });
  return { ...opened, decisions };
}

// No markup of a fixture became an element, and none of its scripts ran.
async function noMarkupRan(page) {
  assert.equal(await page.evaluate(() => window.__xss), undefined);
  assert.equal(await page.evaluate(() => document.querySelectorAll('img[src="x"]').length), 0);
}

// The focus moves by Tab alone until it is on the button named `name`, then Enter.
async function pressByKeyboard(page, name) {
  for (let i = 0; i < 10; ++i) {
    await page.keyboard.press("Tab");
    if ((await page.evaluate(() => document.activeElement?.textContent)) === name) {
      await page.keyboard.press("Enter");
      return;
    }
  }
  throw new Error(`Tab never reached ${name}`);
}

const gatewayStatus = (extra = {}) => ({
  enabled: true,
  running: true,
  port: 48488,
  error: null,
  registry: {
    issuedAt: Date.now() - 7_200_000,
    apps: [{ clientId: "zeph_app_notes", name: hostile, purpose: hostile, type: "web", scopes: ["chat"], publisher: hostile, logoHash: "h1" }],
  },
  registryError: null,
  grants: [
    { clientId: "zeph_app_notes", scopes: ["chat"], requestsToday: 1, lastUsedAt: Date.now() - 180_000 },
    { clientId: "zeph_app_old", scopes: ["chat", "images"], requestsToday: 0, lastUsedAt: null },
  ],
  pending: [],
  ...extra,
});

describe("connected apps in Chromium", () => {
  test("the page as the engine reports the gateway: switched off", async () => {
    const { context, page, errors } = await openPage();
    try {
      await page.getByText("Off. Apps cannot reach your model.").waitFor();
      // What apps get, as the gateway serves it: text and images.
      assert.ok(await page.getByText("Apps get text and images, nothing else: no files, no tools.", { exact: false }).isVisible());
      assert.equal(await page.getByRole("switch", { name: "Connected apps" }).getAttribute("aria-checked"), "false");
      assert.ok(await page.getByRole("button", { name: "Copy the example" }).isVisible());
      assert.equal(await page.getByText("Allowed apps").count(), 0);
      assert.deepEqual(errors, []);
    } finally {
      await context.close();
    }
  });

  for (const scheme of ["dark", "light"]) {
    test(`${scheme}: grants with outside names as text, the example as text, two-press removal`, async () => {
      const { context, page, errors } = await openPage({
        scheme,
        fixtures: [
          ["GET", "/engine/v1/gateway", gatewayStatus()],
          ["GET", "/engine/v1/account", { signedIn: true, session: "active", user: { sub: "s", name: "Ada" }, entitlements: null, backendUrl: "", portalUrl: "https://portal.test" }],
        ],
      });
      try {
        await page.getByText("On at 127.0.0.1:48488").waitFor();
        const text = await page.locator(".settings-page").textContent();
        for (const part of [
          "http://127.0.0.1:48488/v1",
          'import OpenAI from "openai";',
          'const tessivar = await connect({ clientId: "zeph_app_..." });',
          "App list from 2 h ago",
          "Web app · 1 request today · last used 3 min ago",
          "No longer approved · 0 requests today · last used never",
          hostile,
        ])
          assert.ok(text.includes(part), `${part} in ${text}`);
        await noMarkupRan(page);
        await screenshotNotBlank(page, `connected-${scheme}`);
        await page.getByText("Allowed apps").scrollIntoViewIfNeeded();
        await screenshotNotBlank(page, `connected-grants-${scheme}`);
        await page.getByRole("button", { name: "Remove access for zeph_app_old" }).click();
        await page.getByRole("button", { name: "Remove access", exact: true }).waitFor();
        await page.getByRole("button", { name: "Keep" }).click();
        assert.equal(await page.getByRole("button", { name: "Remove access", exact: true }).count(), 0);
        assert.deepEqual(errors, []);
      } finally {
        await context.close();
      }
    });
  }

  for (const scheme of ["dark", "light"]) {
    test(`${scheme}: an app's request decided by keyboard alone; the engine refuses a request it never had`, async () => {
      const now = Date.now();
      const pending = [
        { requestId: "gone", clientId: "zeph_app_gone", name: "Expired app", type: "cli", scopes: ["chat"], userCode: "OLD-0000", expiresAt: now - 1_000 },
        {
          requestId: "req-1",
          clientId: "zeph_app_notes",
          name: hostile,
          logoHash: null,
          purpose: hostile,
          type: "cli",
          scopes: ["chat"],
          access: "public",
          publisher: hostile,
          origin: "http://localhost:5173",
          userCode: "WDJB-MJHT",
          expiresAt: now + 600_000,
        },
      ];
      const { context, page, errors, decisions } = await openPage({
        screen: "chat",
        scheme,
        fixtures: [["GET", "/engine/v1/gateway", gatewayStatus({ pending })]],
      });
      try {
        const dialog = page.getByRole("dialog", { name: hostile });
        await dialog.waitFor();
        const text = await dialog.textContent();
        for (const part of ["wants to use your AI", "Command line", "Text", "Made by someone else", "Owner", "From", "http://localhost:5173", "Check that this code matches the one in your terminal.", "WDJB-MJHT"])
          assert.ok(text.includes(part), `${part} in ${text}`);
        // The ten minutes count down from the request; a loaded machine may take a while to show it.
        assert.match(text, /Expires in ([0-9]:[0-5]\d|10:00)/);
        assert.ok(!text.includes("OLD-0000"));
        await noMarkupRan(page);
        await screenshotNotBlank(page, `consent-app-${scheme}`);

        // The first button has the focus: Enter answers at once.
        await page.waitForFunction(() => document.activeElement?.textContent === "Allow");
        await page.keyboard.press("Enter");
        const refusal = page.getByText("This request expired. Ask the app to connect again.");
        await refusal.waitFor();
        // The engine still lists it (the fixture), so it shows again with the refusal.
        assert.ok(await dialog.isVisible());
        await pressByKeyboard(page, "Deny");
        await waitFor(() => decisions.length >= 2, 10_000, "the second decision");
        assert.deepEqual(decisions, ["/engine/v1/gateway/requests/req-1 {\"allow\":true}", "/engine/v1/gateway/requests/req-1 {\"allow\":false}"]);
        await page.waitForFunction(() => document.querySelector('[role="dialog"] [role="alert"]')?.textContent === "This request expired. Ask the app to connect again.");
        assert.deepEqual(errors, []);
      } finally {
        await context.close();
      }
    });

    test(`${scheme}: a phone's request decided by keyboard alone, its name as text`, async () => {
      const pending = [{ requestId: "pair-1", deviceId: "dev-1", deviceName: hostile, expiresAt: Date.now() + 120_000 }];
      const { context, page, errors, decisions } = await openPage({
        screen: "settings:general",
        scheme,
        fixtures: [["GET", "/engine/v1/phone", { enabled: true, devices: [], pending }]],
      });
      try {
        const dialog = page.getByRole("dialog", { name: hostile });
        await dialog.waitFor();
        // The two minutes count down from the request; a loaded machine may take a while to show it.
        assert.match(await dialog.textContent(), /This request expires in ([1-9]\d?|1[01]\d|120)s\./);
        await noMarkupRan(page);
        await screenshotNotBlank(page, `consent-phone-${scheme}`);
        await page.waitForFunction(() => document.activeElement?.textContent === "Deny");
        await pressByKeyboard(page, "Allow this phone");
        await page.getByText("This request has expired. Ask the phone to try again.").waitFor();
        await waitFor(() => decisions.length >= 1, 10_000, "the decision");
        assert.deepEqual(decisions, ["/engine/v1/phone/requests/pair-1 {\"allow\":true}"]);
        assert.deepEqual(errors, []);
      } finally {
        await context.close();
      }
    });
  }
});
