// The engine client in Chromium against the real engine: the page is the
// embedded one on its own origin, the hub is the test bridge, and the
// client's requests cross to the engine's origin through its CORS.
import assert from "node:assert/strict";
import { after, before, describe, test } from "node:test";
import { installTestBridge, launchBrowser, startAssets, startEngine, startTogether } from "./harness.mjs";
import { bundlePageModules } from "./page_bundle.mjs";

let browser, assets, engine, modules;

before(async () => {
  [browser, assets, engine, modules] = await startTogether([launchBrowser(), startAssets(), startEngine(), bundlePageModules()]);
});

after(async () => {
  await Promise.allSettled([browser?.close(), assets?.stop(), engine?.stop()]);
});

// The hub's page with the test bridge and the page's modules loaded;
// `requests` collects every request the page sent to the engine.
async function openPage() {
  const context = await browser.newContext();
  await installTestBridge(context, { engine });
  const page = await context.newPage();
  const requests = [];
  page.on("request", (request) => {
    if (request.url().startsWith(engine.baseUrl)) requests.push({ method: request.method(), url: request.url() });
  });
  const errors = [];
  page.on("pageerror", (error) => errors.push(String(error)));
  await page.goto(assets.url + "/", { waitUntil: "load" });
  await page.addScriptTag({ content: modules });
  return { context, page, requests, errors };
}

describe("the engine client in Chromium", () => {
  test("status, from the page's origin through the engine's CORS", async () => {
    const { context, page, requests, errors } = await openPage();
    try {
      const seen = await page.evaluate(async () => {
        const connection = await TessivarPage.bridge.engineConnection();
        const client = new TessivarPage.EngineClient(connection);
        return { origin: location.origin, status: await client.status() };
      });
      assert.equal(seen.origin, assets.url);
      assert.notEqual(new URL(seen.origin).port, new URL(engine.baseUrl).port, "the page and the engine are two origins");
      assert.equal(typeof seen.status.version, "string");
      assert.ok(requests.some((r) => r.method === "GET" && r.url === `${engine.baseUrl}/engine/v1/status`));
      assert.deepEqual(errors, []);
    } finally {
      await context.close();
    }
  });

  test("the guard's 426 and 401 reach call with their codes", async () => {
    const { context, page } = await openPage();
    try {
      const seen = await page.evaluate(async ({ baseUrl, secret }) => {
        const { EngineClient, EngineError } = TessivarPage;
        class OlderApi extends EngineClient {
          headers(extra) {
            return { ...super.headers(extra), "x-engine-api": "0" };
          }
        }
        const failure = (promise) =>
          promise.then(
            () => null,
            (e) => ({ engineError: e instanceof EngineError, status: e.status, code: e.code, message: e.message, detail: e.detail }),
          );
        return {
          version: await failure(new OlderApi({ baseUrl, secret, app: "hub" }).status()),
          secret: await failure(new EngineClient({ baseUrl, secret: "not-the-secret", app: "hub" }).status()),
        };
      }, { baseUrl: engine.baseUrl, secret: engine.secret });
      assert.deepEqual(seen.version, {
        engineError: true,
        status: 426,
        code: "unsupported_api_version",
        message: "Update the app or the Engine.",
        detail: { code: "unsupported_api_version", message: "Update the app or the Engine.", supported: { max: 1, min: 1 } },
      });
      assert.deepEqual(seen.secret, {
        engineError: true,
        status: 401,
        code: "unauthorized",
        message: "Missing or unknown client secret.",
        detail: { code: "unauthorized", message: "Missing or unknown client secret." },
      });
    } finally {
      await context.close();
    }
  });

  test("the event stream's hello, then appearance.changed from appearance.set", async () => {
    const { context, page, requests } = await openPage();
    try {
      const seen = await page.evaluate(async () => {
        const client = new TessivarPage.EngineClient(await TessivarPage.bridge.engineConnection());
        const events = [];
        const ends = [];
        let hello;
        const helloSeen = new Promise((done) => (hello = done));
        let changed;
        const changeSeen = new Promise((done) => (changed = done));
        const stop = client.events(
          (event) => {
            events.push(event);
            if (event.kind === "hello") hello();
            if (event.kind === "appearance.changed") changed();
          },
          (error) => ends.push(String(error)),
        );
        const limit = (ms) => new Promise((_, fail) => setTimeout(() => fail(new Error(`no event in ${ms} ms`)), ms));
        await Promise.race([helloSeen, limit(10_000)]);
        await client.appearance.set({ theme: "light", font: "figtree", weight: "medium" });
        await Promise.race([changeSeen, limit(10_000)]);
        stop();
        await new Promise((done) => setTimeout(done, 200));
        return { events, ends };
      });
      assert.equal(seen.events[0].kind, "hello");
      assert.equal(seen.events[0].data.api, 1);
      assert.equal(typeof seen.events[0].data.version, "string");
      const change = seen.events.find((e) => e.kind === "appearance.changed");
      assert.deepEqual(change.data, { theme: "light", font: "figtree", weight: "medium", saved: true });
      assert.equal(typeof change.at, "number");
      assert.deepEqual(seen.ends, [], "a stopped stream reports nothing");
      assert.ok(requests.some((r) => r.method === "PUT" && r.url === `${engine.baseUrl}/engine/v1/appearance`));
    } finally {
      await context.close();
    }
  });

  test("revokeClient of the hub fails with cannot_revoke_hub", async () => {
    const { context, page } = await openPage();
    try {
      const seen = await page.evaluate(async () => {
        const client = new TessivarPage.EngineClient(await TessivarPage.bridge.engineConnection());
        return client.revokeClient("hub").then(
          () => null,
          (e) => ({ status: e.status, code: e.code, message: e.message }),
        );
      });
      assert.deepEqual(seen, { status: 400, code: "cannot_revoke_hub", message: "The Hub cannot revoke itself." });
    } finally {
      await context.close();
    }
  });
});

describe("the engine's CORS for the page's origin", () => {
  test("a preflight names the page's origin and every header the client sends", async () => {
    const reply = await fetch(`${engine.baseUrl}/engine/v1/appearance`, {
      method: "OPTIONS",
      headers: {
        origin: assets.url,
        "access-control-request-method": "PUT",
        "access-control-request-headers": "authorization,content-type,x-engine-api,x-engine-app",
      },
    });
    assert.equal(reply.status, 204);
    assert.equal(reply.headers.get("access-control-allow-origin"), assets.url);
    const allowed = reply.headers.get("access-control-allow-headers").split(/,\s*/);
    for (const name of ["authorization", "content-type", "x-engine-api", "x-engine-app", "x-engine-run", "x-engine-model", "x-engine-effort"])
      assert.ok(allowed.includes(name), `${name} is allowed`);
    assert.match(reply.headers.get("access-control-allow-methods"), /PUT/);
  });
});
