// The Usage screen in Chromium against the real engine: rows booked by
// chats of two apps to the runtime double, seen in each period; the
// run-out choice sent to PUT /engine/v1/hosted/usage, forwarded to the
// backend double with the account's token and published as "hosted.choice",
// the credits, the included usage and the choice read back from the
// backend's account record through the engine's refresh; a hostile
// connected app's name shown as text; "Clear history" with two presses
// emptying the book; screenshots of every tab in both themes.
import assert from "node:assert/strict";
import { after, before, describe, test } from "node:test";
import { startBackendDouble } from "./backend_double.mjs";
import {
  launchBrowser,
  openEvents,
  openScreen,
  screenshotNotBlank,
  startAssets,
  startEngine,
  startIdentity,
  startRuntime,
  startTogether,
  waitFor,
} from "./harness.mjs";

const model = "qwen3.5:0.8b";
let browser, assets, engine, runtime, identity, backend;

const hostile = `<img src=x onerror="window.__pwned=1">Evil app`;

// The backend's account record: the included usage, and the run-out choice
// it was last sent.
const included = {
  window: { used: 30, limit: 100, resetsAt: Date.now() + 3_600_000 },
  week: { used: 95, limit: 100, resetsAt: null },
};
const lastChoice = () => {
  const put = backend.received.findLast((r) => r.path === "/billing/hosted/usage");
  return put ? JSON.parse(put.body).usePurchased : false;
};
const accountRecord = () => ({ quodex: { plan: "pro" }, credits: { balance: 1234 }, hosted: { included, usePurchased: lastChoice() } });

async function chat(secret) {
  const reply = await fetch(engine.baseUrl + "/v1/chat/completions", {
    method: "POST",
    headers: { "x-engine-api": "1", authorization: `Bearer ${secret}`, "content-type": "application/json" },
    body: JSON.stringify({ model, stream: false, messages: [{ role: "user", content: "Say hello" }] }),
  });
  assert.equal(reply.status, 200, await reply.text());
}

// Signs the engine in at the identity double, as the browser would follow it.
async function signIn() {
  const started = await engine.request("POST", "/engine/v1/account/sign-in");
  const authorize = new URL(started.body.url);
  const callback = new URL(authorize.searchParams.get("redirect_uri"));
  callback.search = new URLSearchParams({ code: "code-1", state: authorize.searchParams.get("state") }).toString();
  assert.equal((await fetch(callback)).status, 200);
  await waitFor(async () => (await engine.request("GET", "/engine/v1/account")).body?.signedIn === true, 10_000, "signed in");
}

before(async () => {
  runtime = await startRuntime({ models: [{ name: model, size: 1000 }], openai: { pieces: ["Hello", " there."], delay_ms: 5 } });
  [browser, assets, identity, backend] = await startTogether([
    launchBrowser(),
    startAssets(),
    startIdentity(),
    startBackendDouble({ answer: (r) => (r.method === "GET" && r.path === "/account" ? { status: 200, body: accountRecord() } : undefined) }),
  ]);
  engine = await startEngine({ runtime, env: { ...identity.engineEnv, TESSIVAR_BACKEND_URL: backend.url } });
  assert.equal((await engine.request("POST", "/engine/v1/llm/active", { model })).status, 200);
  await chat(engine.registerClient("quodex"));
  await chat(engine.registerClient("pallex"));
  await chat(engine.registerClient("pallex"));
});

after(async () => {
  await Promise.allSettled([browser?.close(), assets?.stop(), engine?.stop(), backend?.stop()]);
  await Promise.allSettled([runtime?.stop(), identity?.stop()]);
});

const openPage = (scheme = "dark", fixtures = []) => openScreen({ browser, assets, engine }, { screen: "usage", scheme, fixtures });

const groupNames = (page, title) =>
  page.locator(".settings-section", { has: page.getByRole("heading", { name: title, exact: true }) }).locator(".usage-group-name").allTextContents();

describe("the Usage screen in Chromium", () => {
  test("the chats' rows in each period, by app and model, in both themes", async () => {
    const book = await engine.request("GET", "/engine/v1/usage");
    assert.equal(book.status, 200);
    const booked = book.body.rows.filter((r) => r.model === model);
    assert.deepEqual(booked.map((r) => r.app).sort(), ["pallex", "quodex"]);
    const requests = booked.reduce((n, r) => n + r.requests, 0);
    assert.equal(requests, 3);
    for (const scheme of ["dark", "light"]) {
      const { context, page, errors } = await openPage(scheme);
      try {
        await page.getByRole("heading", { name: "By app", exact: true }).waitFor();
        for (const period of ["Days", "Weeks", "Months"]) {
          await page.getByRole("radio", { name: period }).click();
          const span = { Days: "last 30 days", Weeks: "last 12 weeks", Months: "last 12 months" }[period];
          await page.getByRole("heading", { name: `Tokens on this computer, ${span}` }).waitFor();
          await page.getByText("3 requests", { exact: true }).first().waitFor();
          assert.deepEqual(await groupNames(page, "By app"), ["Tessivar Pallex", "Tessivar Quodex"]);
          // By the name the engine's catalog gives the tag.
          await waitFor(async () => (await groupNames(page, "By model")).join() === "Qwen3.5 0.8B · On this computer", 10_000, "the catalog's model name");
        }
        await screenshotNotBlank(page, `usage-local-${scheme}`);
        await page.getByRole("tab", { name: "Your endpoint" }).click();
        await page.getByText(/^Nothing went to your own endpoint in this period\./).waitFor();
        await screenshotNotBlank(page, `usage-endpoint-${scheme}`);
        await page.getByRole("tab", { name: "Tessivar Models" }).click();
        await page.getByText("Sign in to see your credits.").waitFor();
        await screenshotNotBlank(page, `usage-cloud-out-${scheme}`);
        assert.deepEqual(errors, []);
      } finally {
        await context.close();
      }
    }
  });

  test("a connected app's name from outside is text", async () => {
    const today = (await engine.request("GET", "/engine/v1/usage")).body.today;
    const usage = { today, names: { evil: hostile }, rows: [{ day: today, app: "app:evil", model, input: 40, output: 2, requests: 1 }] };
    const { context, page, errors } = await openPage("dark", [["GET", "/engine/v1/usage", usage]]);
    try {
      await page.getByText(hostile).waitFor();
      assert.equal(await page.locator(".usage-content img").count(), 0);
      assert.equal(await page.evaluate(() => window.__pwned), undefined);
      assert.deepEqual(errors, []);
    } finally {
      await context.close();
    }
  });

  test("the run-out choice goes through the engine to the backend and is published", async () => {
    await signIn();
    // The engine read the record with the sign-in.
    assert.deepEqual((await engine.request("GET", "/engine/v1/account")).body.entitlements, accountRecord());
    const events = await openEvents(engine);
    for (const scheme of ["dark", "light"]) {
      const { context, page, errors } = await openPage(scheme);
      try {
        const refreshes = backend.received.filter((r) => r.path === "/account").length;
        await page.getByRole("heading", { name: "By app", exact: true }).waitFor();
        await page.getByRole("tab", { name: "Tessivar Models" }).click();
        await page.getByText("1,234", { exact: true }).waitFor();
        await page.getByText("95% used").waitFor();
        const [shown, choice] = scheme === "dark" ? ["Wait", ["Use credits", true]] : ["Use credits", ["Ask me", null]];
        assert.equal(await page.getByRole("radio", { name: shown }).getAttribute("aria-checked"), "true");
        const before = backend.received.length;
        await page.getByRole("radio", { name: choice[0] }).click();
        const sent = await waitFor(() => backend.received.slice(before).find((r) => r.path === "/billing/hosted/usage"), 10_000, "the backend's PUT");
        assert.equal(sent.method, "PUT");
        assert.deepEqual(JSON.parse(sent.body), { usePurchased: choice[1] });
        assert.match(sent.headers.authorization, /^Bearer \S+$/);
        await waitFor(() => events.of("hosted.choice").some((e) => JSON.stringify(e.data).includes(JSON.stringify({ usePurchased: choice[1] }))), 10_000, "hosted.choice");
        await waitFor(async () => (await page.getByRole("radio", { name: choice[0] }).getAttribute("aria-checked")) === "true", 10_000, "the new choice");
        // Shown from the engine's readings of the backend's record.
        assert.ok(backend.received.filter((r) => r.path === "/account").length > refreshes);
        await screenshotNotBlank(page, `usage-cloud-${scheme}`);
        assert.deepEqual(errors, []);
      } finally {
        await context.close();
      }
    }
    await events.close();
  });

  test("Clear history takes two presses and empties the book", async () => {
    const { context, page, errors } = await openPage();
    try {
      const clear = page.getByRole("button", { name: "Clear history" });
      await clear.click();
      await page.getByRole("button", { name: "Click again to clear" }).click();
      await page.getByText(/^No tokens yet\./).waitFor();
      assert.equal(await page.getByRole("button", { name: "Clear history" }).count(), 0);
      assert.deepEqual((await engine.request("GET", "/engine/v1/usage")).body.rows, []);
      assert.deepEqual(errors, []);
    } finally {
      await context.close();
    }
  });
});
