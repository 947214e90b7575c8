// The account in Chromium against the real engine, signing in at the
// identity double: "Sign in" opens the authorize address through the hub,
// the test follows its state into the engine's callback as the browser
// would, the page turns signed in with the plan and Credits the engine read
// from the backend double, asks the hub to show its window, "Check now"
// brings a welcome grant the backend gave meanwhile, and "Sign out" opens
// the logout address. A signed-in account with a plan,
// Credits and a welcome grant comes from fixtures: the welcome, its "Try",
// and screenshots in both themes.
import assert from "node:assert/strict";
import { after, before, describe, test } from "node:test";
import {
  bridgeCalls,
  emitHubEvent as emit,
  launchBrowser,
  openScreen,
  screenshotNotBlank,
  startAssets,
  startEngine,
  startIdentity,
  startTogether,
  waitFor,
} from "./harness.mjs";

let browser, assets, identity, engine;

before(async () => {
  [browser, assets, identity] = await startTogether([launchBrowser(), startAssets(), startIdentity()]);
  engine = await startEngine({ env: identity.engineEnv });
});

after(async () => {
  await Promise.allSettled([browser?.close(), assets?.stop(), engine?.stop()]);
  await identity?.stop();
});

const day = 86_400_000;

const openPage = ({ screen = "settings:account", scheme = "dark", fixtures = [] } = {}) =>
  openScreen({ browser, assets, engine }, { screen, scheme, fixtures });

const opened = async (page, count) => {
  const calls = await waitFor(async () => {
    const all = (await bridgeCalls(page)).filter((c) => c.cmd === "open_url");
    return all.length >= count && all;
  }, 10_000, `open_url number ${count}`);
  return calls[count - 1].args.url;
};

describe("the account in Chromium", () => {
  test("signed out: sign in through the browser into the engine's callback, then sign out", async () => {
    const { context, page, errors } = await openPage();
    try {
      await page.getByText("One sign-in for every app.").waitFor();
      assert.ok(await page.getByText("Your sign-in is kept in the system keyring.").isVisible());
      await screenshotNotBlank(page, "account-out-dark");

      await page.getByRole("button", { name: "Sign in", exact: true }).click();
      const authorize = new URL(await opened(page, 1));
      assert.equal(authorize.origin + authorize.pathname, `https://${identity.domain}/authorize`);
      await page.getByRole("button", { name: "Open the browser again" }).waitFor();
      assert.ok(await page.getByText("Finish signing in in your browser. This screen updates by itself.").isVisible());
      assert.ok(!(await bridgeCalls(page)).some((c) => c.cmd === "show_window"));

      // The identity service's redirect, as the browser follows it.
      const callback = new URL(authorize.searchParams.get("redirect_uri"));
      callback.search = new URLSearchParams({ code: "code-1", state: authorize.searchParams.get("state") }).toString();
      const landed = await fetch(callback);
      assert.equal(landed.status, 200);
      assert.match(await landed.text(), /Every Tessivar app on this computer now uses this account\./);

      await page.getByText("Signed in as").waitFor();
      assert.ok(await page.getByText("Ada Lovelace", { exact: true }).isVisible());
      assert.ok(await page.getByText("Signed in on this computer").isVisible());
      // The plan the engine read from the backend with the new sign-in.
      await page.getByText(/^Plan checked at \d\d:\d\d$/).waitFor();
      const plan = await page.locator(".settings-page").textContent();
      for (const part of ["Pro", "No plan", "2,450", "1 credit = $0.01, for hosted AI", "Your plan keeps working offline."])
        assert.ok(plan.includes(part), `${part} in ${plan}`);
      await waitFor(async () => (await bridgeCalls(page)).some((c) => c.cmd === "show_window"), 10_000, "show_window");
      // The sidebar's button follows the same account.
      assert.equal(await page.locator(".account-button").textContent(), "ALAdaPro");
      await screenshotNotBlank(page, "account-in-dark");

      // The backend grants welcome credits: "Check now" reads the record
      // again through the engine, and the welcome greets once.
      await identity.script("GET", "/account", 200, {
        quodex: { plan: "max" },
        credits: { balance: 3000, welcome: { amount: 500, grantedAt: Date.now() - day, expiresAt: Date.UTC(2030, 0, 31, 12) } },
      });
      await page.getByRole("button", { name: "Check now" }).click();
      const dialog = page.getByRole("dialog", { name: "500 free credits are yours" });
      await dialog.waitFor();
      assert.match(await dialog.textContent(), /Valid until January 31, 2030\. See them any time in Usage\./);
      await screenshotNotBlank(page, "account-welcome-engine-dark");
      await dialog.getByRole("button", { name: "Later" }).click();
      await page.getByText("3,000", { exact: true }).waitFor();
      assert.equal(await page.locator(".account-button").textContent(), "ALAdaMax");
      assert.equal(await page.evaluate(() => localStorage.getItem("hub.welcomeCreditsSeen.auth0|user-1")), "1");

      await page.getByRole("button", { name: "Sign out" }).click();
      const logout = new URL(await opened(page, 2));
      assert.equal(logout.origin + logout.pathname, `https://${identity.domain}/v2/logout`);
      await page.getByRole("button", { name: "Sign in", exact: true }).waitFor();
      const out = (await engine.request("GET", "/engine/v1/account")).body;
      assert.equal(out.signedIn, false);
      assert.equal(out.entitlements, null);
      assert.deepEqual(errors, []);
    } finally {
      await context.close();
    }
  });

  for (const scheme of ["dark", "light"]) {
    test(`${scheme}: a signed-in account with credits, the welcome and its way out`, async () => {
      const now = Date.now();
      const account = {
        signedIn: true,
        session: "active",
        sessionOnly: true,
        signingIn: false,
        error: null,
        linkRequired: null,
        user: { sub: "auth0|grace", name: "Grace Brewster Hopper", email: "grace@example.com", picture: null },
        entitlements: {
          quodex: { plan: "pro" },
          team: { name: "Compilers", memberCount: 3 },
          nimbrel: { plan: "plus", remainingHours: 11.4, includedHours: 20 },
          credits: { balance: 2450, welcome: { amount: 500, grantedAt: now - day, expiresAt: Date.UTC(2030, 0, 31, 12) } },
        },
        entitlementsAt: now,
        portalUrl: "https://portal.test",
        backendUrl: "http://127.0.0.1:9",
      };
      const models = [
        { id: "swift", choice: "tessivar:swift", name: "Swift 2", featured: true, defaultFor: "chat", creditsPerMTok: { input: 100, output: 400 } },
        { id: "deep", choice: "tessivar:deep", name: "Deep Agent", defaultFor: "agents", creditsPerMTok: { input: 300, output: 1500 } },
      ];
      const { context, page, errors } = await openPage({
        scheme,
        fixtures: [
          ["GET", "/engine/v1/account", account],
          ["GET", "/engine/v1/llm/choices", { local: [], custom: [], hosted: { open: true, models } }],
        ],
      });
      try {
        const dialog = page.getByRole("dialog", { name: "500 free credits are yours" });
        await dialog.waitFor();
        const text = await dialog.textContent();
        assert.match(text, /About 714 messages with Swift 2or about 222 messages with Deep Agent/);
        assert.match(text, /Valid until January 31, 2030\. See them any time in Usage\./);
        await screenshotNotBlank(page, `account-welcome-${scheme}`);
        const seen = () => page.evaluate(() => localStorage.getItem("hub.welcomeCreditsSeen.auth0|grace"));
        if (scheme === "dark") {
          await page.getByRole("button", { name: "Try Swift 2" }).click();
          await page.waitForSelector('section[aria-label="Chat"]');
          assert.match(await page.evaluate(() => localStorage.getItem("tessivar.hubChat.model") ?? ""), /tessivar:swift/);
          await emit(page, "hub:navigate", "account");
        } else {
          // The keyboard alone: the focus is in the dialog, Escape closes it.
          await page.keyboard.press("Escape");
        }
        await page.getByText("Plan and Credits").waitFor();
        assert.equal(await dialog.count(), 0);
        assert.equal(await seen(), "1");
        const plan = await page.locator(".settings-page").textContent();
        for (const part of ["Grace Brewster Hopper", "grace@example.com", "Until the Engine restarts", "Pro", "Team Compilers · 3 members", "Nimbrel Plus", "11 of 20 hours left", "2,450", "Plan checked at"])
          assert.ok(plan.includes(part), `${part} in ${plan}`);
        assert.equal(await page.locator(".account-button").textContent(), "GBGracePro");
        await screenshotNotBlank(page, `account-in-credits-${scheme}`);
        await page.locator(".account-button").click();
        await page.getByRole("menu", { name: "Account" }).waitFor();
        await screenshotNotBlank(page, `account-menu-${scheme}`);
        await page.keyboard.press("Escape");
        assert.equal(await page.getByRole("menu").count(), 0);
        // Closed for good: a reload shows no welcome.
        await page.reload({ waitUntil: "load" });
        await page.getByText("Plan and Credits").waitFor();
        await waitFor(
          async () => (await bridgeCalls(page)).some((c) => c.cmd === "plugin:window|is_maximized"),
          10_000,
          "the reloaded page",
        );
        assert.equal(await page.getByRole("dialog").count(), 0);
        assert.deepEqual(errors, []);
      } finally {
        await context.close();
      }
    });
  }

  test("light: the sign-in card", async () => {
    const { context, page, errors } = await openPage({ scheme: "light" });
    try {
      await page.getByText("One sign-in for every app.").waitFor();
      await screenshotNotBlank(page, "account-out-light");
      assert.deepEqual(errors, []);
    } finally {
      await context.close();
    }
  });
});
