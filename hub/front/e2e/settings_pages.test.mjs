// The Hub's own settings pages in Chromium against the real engine: the
// appearance from General reaching the engine; start when you sign in
// through the recorded hub commands, a refused one reverting, and every
// text naming this desktop, never Windows; notifications
// switched, and put back on a refusal by fixture; the Check warning by
// fixture; usage-data consent switched and the preview listing the
// engine's events; the Phone page signed out, and a hostile phone name as
// text; the hub's refusals (licences, the update check, a test notification)
// under their rows; screenshots in both themes.
import assert from "node:assert/strict";
import { after, before, describe, test } from "node:test";
import { bridgeCalls, engineFixture, launchBrowser, openScreen, screenshotNotBlank, startAssets, startEngine, startTogether, waitFor } from "./harness.mjs";

let browser, assets, engine;

before(async () => {
  [browser, assets, engine] = await startTogether([launchBrowser(), startAssets(), startEngine()]);
});

after(async () => {
  await Promise.allSettled([browser?.close(), assets?.stop(), engine?.stop()]);
});

const hostile = '<img src=x onerror="window.__xss=1">';

async function openPage(tab, options = {}) {
  const opened = await openScreen({ browser, assets, engine }, { screen: `settings:${tab}`, ...options });
  await opened.page.locator(".page-header-title", { hasText: options.title ?? "" }).first().waitFor();
  return opened;
}

const checked = (locator) => locator.getAttribute("aria-checked");
const engineGet = async (path) => (await engine.request("GET", path)).body;

describe("settings pages in Chromium", () => {
  test("General: the appearance reaches the engine; start when you sign in through the hub", async () => {
    const { context, page, errors } = await openPage("general", { title: "General", hub: { autostart_get: true, release_channel: "dev" } });
    try {
      await page.getByRole("radio", { name: "Light" }).click();
      await page.waitForFunction(() => document.documentElement.dataset.theme === "light");
      await waitFor(async () => (await engineGet("/engine/v1/appearance")).theme === "light");
      await page.getByRole("combobox", { name: "Text font" }).click();
      await page.getByRole("option", { name: "Figtree" }).click();
      await page.getByRole("radio", { name: "Medium" }).click();
      await waitFor(async () => {
        const saved = await engineGet("/engine/v1/appearance");
        return saved.font === "figtree" && saved.weight === "medium";
      });
      const autostart = page.getByRole("switch", { name: "Start when you sign in" });
      await waitFor(async () => (await checked(autostart)) === "true");
      // This desktop's words: Chromium here runs on Linux, as the hub does.
      await page.getByText("The Hub itself: how it looks, updates, starting when you sign in and the tour.").waitFor();
      await page.getByText("The Hub opens quietly in the tray when you sign in.", { exact: true }).waitFor();
      await page.getByText("Light, whatever your desktop uses.", { exact: true }).waitFor();
      assert.doesNotMatch(await page.locator("body").innerText(), /Windows/);
      await autostart.click();
      await waitFor(async () => (await bridgeCalls(page)).some((c) => c.cmd === "autostart_set" && c.args.enabled === false));
      assert.equal(await checked(autostart), "false");
      await page.getByText("Development", { exact: true }).waitFor();
      await page.getByRole("button", { name: "Show Getting started" }).click();
      assert.ok(await page.getByRole("button", { name: "Back in All apps" }).isDisabled());
      assert.equal(await page.evaluate(() => localStorage.getItem("hub.guide.start.hidden.v1")), null);
      assert.deepEqual(errors, []);
    } finally {
      await context.close();
      await engine.request("PUT", "/engine/v1/appearance", { theme: "dark", font: "manrope", weight: "regular" });
    }
  });

  test("General: a refused start when you sign in goes back without a word", async () => {
    const { context, page } = await openPage("general", { title: "General", hub: { autostart_get: false, autostart_set: { reject: "Could not write the autostart entry." } } });
    try {
      const autostart = page.getByRole("switch", { name: "Start when you sign in" });
      await waitFor(async () => (await bridgeCalls(page)).some((c) => c.cmd === "autostart_get"));
      await autostart.click();
      await waitFor(async () => (await bridgeCalls(page)).some((c) => c.cmd === "autostart_set"));
      await waitFor(async () => (await checked(autostart)) === "false");
      assert.equal(await page.getByText("Could not write the autostart entry.").count(), 0);
    } finally {
      await context.close();
    }
  });

  test("Notifications: switched in the engine, and put back when it refuses", async () => {
    const { context, page, errors } = await openPage("notifications", { title: "Notifications" });
    try {
      const problems = page.getByRole("switch", { name: "Problems" });
      await problems.click();
      await waitFor(async () => (await engineGet("/engine/v1/notifications")).problems === false);
      await engineFixture(context, engine, "PUT", "/engine/v1/notifications", { error: { code: "io", message: "Could not save the notification settings." } }, 500);
      const updates = page.getByRole("switch", { name: "Updates" });
      await updates.click();
      await page.getByText("Could not save the notification settings.").waitFor();
      assert.equal(await checked(updates), "true");
      assert.equal((await engineGet("/engine/v1/notifications")).updates, true);
      assert.deepEqual(errors, []);
    } finally {
      await context.close();
      await engine.request("PUT", "/engine/v1/notifications", { enabled: true, questions: true, finished: true, problems: true, updates: true, whenFocused: false });
    }
  });

  test("Privacy: consent switched in the engine, the preview listing its events", async () => {
    const { context, page, errors } = await openPage("privacy", { title: "Privacy" });
    try {
      const share = page.getByRole("switch", { name: "Share usage data" });
      await share.waitFor();
      assert.equal(await checked(share), "false");
      await share.click();
      await waitFor(async () => (await engineGet("/engine/v1/analytics")).consent === "granted");
      assert.equal((await engine.request("POST", "/engine/v1/analytics/events", { event: "hub_opened", props: { launch: "returning" } })).status, 200);
      await page.getByRole("button", { name: "Show" }).click();
      const list = page.getByRole("list", { name: "What is sent" });
      // the newest first: the posted event, then the engine's own of the consent
      await list.getByText("hub_opened", { exact: true }).waitFor();
      const names = await list.locator(".settings-pages-event").allTextContents();
      assert.deepEqual(names.slice(0, 2), ["hub_opened", "analytics_opted_in"]);
      const pending = (await engineGet("/engine/v1/analytics/preview")).pending.map((e) => e.event);
      assert.deepEqual(pending.slice(-2), ["analytics_opted_in", "hub_opened"]);
      await share.click();
      await waitFor(async () => (await engineGet("/engine/v1/analytics")).consent !== "granted");
      await page.getByText("Nothing is collected while sharing is off.").waitFor();
      await page.getByRole("button", { name: "Hide" }).click();
      assert.deepEqual(errors, []);
    } finally {
      await context.close();
    }
  });

  test("Phone: signed out, the switch does nothing; a hostile phone name stays text", async () => {
    const signedOut = await openPage("phone", { title: "Phone" });
    try {
      await signedOut.page.getByText("Sign in to the Hub first.").waitFor();
      await signedOut.page.getByRole("switch", { name: "Use from your phone" }).click();
      assert.equal((await engineGet("/engine/v1/phone")).enabled, false);
    } finally {
      await signedOut.context.close();
    }
    const phone = { enabled: true, connected: false, error: hostile, name: hostile, phones: [{ id: "p1", name: hostile, lastUsedAt: Date.now() - 90 * 60_000 }] };
    const { context, page, errors } = await openPage("phone", { title: "Phone", fixtures: [["GET", "/engine/v1/phone", phone]] });
    try {
      await page.getByText("Used 2 hours ago").waitFor();
      assert.ok((await page.getByText(hostile, { exact: true }).count()) >= 2);
      await page.getByText("Not connected").waitFor();
      assert.equal(await page.evaluate(() => window.__xss), undefined);
      assert.equal(await page.evaluate(() => document.querySelectorAll('img[src="x"]').length), 0);
      assert.deepEqual(errors, []);
    } finally {
      await context.close();
    }
  });

  for (const scheme of ["dark", "light"]) {
    test(`screenshots of General, Notifications with a warning, Privacy with the preview and Phone in ${scheme}`, async () => {
      const general = await openPage("general", { title: "General", scheme });
      try {
        await general.page.getByRole("button", { name: "Run setup again" }).waitFor();
        await screenshotNotBlank(general.page, `settings-general-${scheme}`);
      } finally {
        await general.context.close();
      }
      // The desktop's notification settings are offered only where the hub knows them (dark), else not (light).
      const known = scheme === "dark";
      const notifications = await openPage("notifications", {
        title: "Notifications",
        scheme,
        hub: { windows_notifications: { system: true, appsOff: ["Quodex", "Pallex"] }, notification_settings_known: known },
      });
      try {
        const { page } = notifications;
        await page.getByText("Your desktop blocks notifications from Quodex, Pallex. Turn them on in your desktop's notification settings.").waitFor();
        await page.getByText("Desktop notifications from every Tessivar app. Clicking one brings that app to the front.").waitFor();
        await page.getByText("Desktop notifications", { exact: true }).waitFor();
        await waitFor(async () => (await bridgeCalls(page)).some((c) => c.cmd === "notification_settings_known"));
        const open = page.getByRole("button", { name: "Open notification settings" });
        if (known) {
          await open.click();
          await waitFor(async () => (await bridgeCalls(page)).some((c) => c.cmd === "open_notification_settings"));
        } else assert.equal(await open.count(), 0);
        assert.doesNotMatch(await page.locator("body").innerText(), /Windows/);
        await screenshotNotBlank(page, `settings-notifications-${scheme}`);
      } finally {
        await notifications.context.close();
      }
      await engine.request("POST", "/engine/v1/analytics/consent", { granted: true, source: "settings" });
      await engine.request("POST", "/engine/v1/analytics/events", { event: "hub_opened", props: { launch: "first" } });
      const privacy = await openPage("privacy", { title: "Privacy", scheme });
      try {
        await privacy.page.getByRole("button", { name: "Show" }).click();
        await privacy.page.getByText("hub_opened", { exact: true }).first().waitFor();
        await screenshotNotBlank(privacy.page, `settings-privacy-${scheme}`);
      } finally {
        await privacy.context.close();
        await engine.request("POST", "/engine/v1/analytics/consent", { granted: false, source: "settings" });
      }
      const phone = await openPage("phone", { title: "Phone", scheme });
      try {
        await phone.page.getByText("Sign in to the Hub first.").waitFor();
        await screenshotNotBlank(phone.page, `settings-phone-${scheme}`);
      } finally {
        await phone.context.close();
      }
    });
  }

  // What the hub refuses, as it answers once it cannot check, show or open:
  // each text under its row in the error colour, and no success claimed.
  const refusing = {
    open_notices: { reject: "The license file is missing from this installation." },
    "plugin:updater|check": { reject: "This build cannot check for updates." },
    windows_notifications: { system: false, appsOff: [] },
    "plugin:notification|is_permission_granted": true,
    "plugin:notification|notify": { reject: "No notification service answers on this desktop." },
  };
  const errorColour = (page) => page.evaluate(() => getComputedStyle(document.documentElement).getPropertyValue("--dessil-text").trim());
  const colourOf = (locator) => locator.evaluate((node) => getComputedStyle(node).color);
  const asRgb = (page, colour) =>
    page.evaluate((c) => {
      const probe = document.createElement("span");
      probe.style.color = c;
      document.body.append(probe);
      const rgb = getComputedStyle(probe).color;
      probe.remove();
      return rgb;
    }, colour);

  for (const scheme of ["dark", "light"]) {
    test(`${scheme}: the hub's refusals under their rows, in the error colour`, async () => {
      const privacy = await openPage("privacy", { title: "Privacy", scheme, hub: refusing });
      try {
        await privacy.page.getByRole("button", { name: "Open the open source licenses" }).click();
        const refused = privacy.page.getByText("The license file is missing from this installation.");
        await refused.waitFor();
        const under = await refused.evaluate((node) => node.previousElementSibling?.querySelector(".settings-row-title")?.textContent);
        assert.equal(under, "Open source licenses");
        assert.equal(await colourOf(refused), await asRgb(privacy.page, await errorColour(privacy.page)));
        assert.deepEqual(privacy.errors, []);
        await screenshotNotBlank(privacy.page, `settings-privacy-refused-${scheme}`);
      } finally {
        await privacy.context.close();
      }
      const general = await openPage("general", { title: "General", scheme, hub: refusing });
      try {
        const refused = general.page.getByText("This build cannot check for updates.");
        await refused.waitFor();
        assert.equal(await general.page.getByText("You have the latest Hub.").count(), 0);
        assert.equal(await colourOf(refused), await asRgb(general.page, await errorColour(general.page)));
        await screenshotNotBlank(general.page, `settings-general-refused-${scheme}`);
      } finally {
        await general.context.close();
      }
      const notifications = await openPage("notifications", { title: "Notifications", scheme, hub: refusing });
      try {
        await notifications.page.getByText("Notifications are turned off on your desktop", { exact: false }).waitFor();
        await notifications.page.getByRole("button", { name: "Send test" }).click();
        const refused = notifications.page.getByText("No notification service answers on this desktop.");
        await refused.waitFor();
        await waitFor(async () => (await bridgeCalls(notifications.page)).some((c) => c.cmd === "plugin:notification|notify"));
        assert.equal(await notifications.page.getByText(/^Sent\./).count(), 0);
        await notifications.page.getByText("Shows one notification now, even with the Hub in front.").waitFor();
        assert.equal(await colourOf(refused), await asRgb(notifications.page, await errorColour(notifications.page)));
        assert.deepEqual(notifications.errors, []);
        await refused.scrollIntoViewIfNeeded();
        await screenshotNotBlank(notifications.page, `settings-notifications-refused-${scheme}`);
      } finally {
        await notifications.context.close();
      }
    });
  }
});
