// Help in Chromium against the real engine, with the test bridge as the
// hub: F1 and Escape from the chat and from settings, the suggested
// questions by keyboard; signed out without a local model (no request
// leaves the page); with the fake runtime's active model a local answer
// streaming in on the backend double's knowledge, then on the cached copy,
// or on the built-in one when the backend is slower than 8 s; its tags as
// buttons, the report flag signed out, hostile answers as text; signed in
// at the identity double, cloud answers with the quota and the error
// cards, each question carrying the plan the engine read; screenshots of
// the cards and of an answer in both themes.
import assert from "node:assert/strict";
import { after, before, describe, test } from "node:test";
import { startBackendDouble } from "./backend_double.mjs";
import {
  emitHubEvent as emit,
  installTestBridge,
  launchBrowser,
  openScreen,
  screenshotNotBlank,
  startAssets,
  startEngine,
  startIdentity,
  startRuntime,
  startTogether,
  storeKeysBeforeFirstLoad,
  waitFor,
} from "./harness.mjs";

const model = "qwen3.5:0.8b";
let browser, assets, runtime, backend, identity, plain, local, cloud;
// The backend's next answers to the page's knowledge request.
const knowledgeReplies = [];

const scenario = (pieces) => ({ models: [{ name: model, size: 1000 }], openai: { pieces, delay_ms: 20 } });
const tagged = ["Open **Models** ", "to pick one.", " [[open:settings:models]]", " [[tour]] [[open:settings:packs]]"];

const knowledge = {
  version: "2026-12-01.1",
  system: "Backend rules: answer about Tessivar only.",
  sections: [{ id: "model-setup", title: "Models from the backend", tags: ["model"], screens: ["chat"], checked: "2026-12-01", body: "Pick one in Settings > Models." }],
};

before(async () => {
  runtime = await startRuntime(scenario(tagged));
  [browser, assets, backend, identity] = await startTogether([
    launchBrowser(),
    startAssets(),
    startBackendDouble({ answer: (r) => (r.path === "/help/v1/knowledge" ? knowledgeReplies.shift() : undefined) }),
    startIdentity(),
  ]);
  // Engines that outlast the stretches in which no page of theirs is open.
  const stay = { TESSIVAR_ENGINE_IDLE_SECS: "3600" };
  [plain, local, cloud] = await startTogether([
    startEngine({ env: stay }),
    startEngine({ runtime, env: { ...stay, TESSIVAR_BACKEND_URL: backend.url } }),
    startEngine({ env: { ...stay, ...identity.engineEnv } }),
  ]);
  const active = await local.request("POST", "/engine/v1/llm/active", { model });
  assert.equal(active.status, 200, JSON.stringify(active.body));
  await signIn(cloud);
});

after(async () => {
  await Promise.allSettled([browser?.close(), assets?.stop(), plain?.stop(), local?.stop(), cloud?.stop(), backend?.stop()]);
  await Promise.allSettled([runtime?.stop(), identity?.stop()]);
});

// The browser's part of a sign-in at the identity double.
async function signIn(engine) {
  const started = await engine.request("POST", "/engine/v1/account/sign-in");
  const authorize = new URL(started.body.url);
  const callback = new URL(authorize.searchParams.get("redirect_uri"));
  callback.search = new URLSearchParams({ code: "code-1", state: authorize.searchParams.get("state") }).toString();
  assert.equal((await fetch(callback)).status, 200);
  await waitFor(async () => (await engine.request("GET", "/engine/v1/account")).body.signedIn === true, 10_000, "signed in");
}

const panel = (page) => page.getByRole("dialog", { name: "Help" });
const input = (page) => page.getByRole("textbox", { name: "Ask about Tessivar" });
const chatRequests = () => runtime.requests().filter((r) => r.path === "/v1/chat/completions");

async function openHelp(page) {
  await page.keyboard.press("F1");
  await panel(page).waitFor();
  await page.waitForFunction(() => document.activeElement?.getAttribute("aria-label") === "Ask about Tessivar");
}

async function ask(page, question) {
  await input(page).fill(question);
  await input(page).press("Enter");
}

// The last answer once it is finished (its report flag drawn).
async function lastAnswer(page) {
  await page.waitForFunction(() => [...document.querySelectorAll(".help-answer")].at(-1)?.querySelector(".report-button"));
  return page.evaluate(() => {
    const all = document.querySelectorAll(".help-answer");
    const last = all[all.length - 1];
    return {
      text: last.querySelector(".answer-text")?.textContent ?? "",
      buttons: [...last.querySelectorAll(".help-actions button")].map((b) => b.textContent),
    };
  });
}

// Every request the page sends, by address.
function watchRequests(page) {
  const urls = [];
  page.on("request", (request) => urls.push(request.url()));
  return urls;
}

describe("help in Chromium", () => {
  test("signed out, no local model: F1 and Escape, the questions by keyboard, and no request for an answer", async () => {
    const { context, page, errors } = await openScreen({ browser, assets, engine: plain }, { screen: "chat" });
    try {
      const urls = watchRequests(page);
      await openHelp(page);
      await page.getByText("No AI model yet").waitFor();
      assert.ok(await page.getByText("Offline: guides only").isVisible());
      assert.equal(await page.locator(".help-panel").evaluate((el) => el.getBoundingClientRect().width), 400);
      await screenshotNotBlank(page, "help-status-dark");
      await input(page).press("Escape");
      await panel(page).waitFor({ state: "detached" });
      await page.keyboard.press("F1");
      await panel(page).waitFor();
      await page.keyboard.press("F1");
      await panel(page).waitFor({ state: "detached" });

      // From settings, the same keys.
      await emit(page, "hub:navigate", "models");
      await page.waitForSelector(".hub-settings-tab.active");
      await openHelp(page);
      await page.keyboard.press("F1");
      await panel(page).waitFor({ state: "detached" });
      await emit(page, "hub:navigate", "chat");

      // Back from the input to the fourth question, then Enter.
      await openHelp(page);
      for (let i = 0; i < 10; i += 1) {
        await page.keyboard.press("Shift+Tab");
        if ((await page.evaluate(() => document.activeElement?.textContent)) === "What is the Engine?") break;
      }
      assert.equal(await page.evaluate(() => document.activeElement?.textContent), "What is the Engine?");
      await page.keyboard.press("Enter");
      await page.getByText("Sign in to ask questions").waitFor();
      assert.ok(await page.getByText("What is the Engine?", { exact: true }).isVisible());
      assert.ok(await panel(page).getByRole("button", { name: "Sign in" }).isVisible());
      assert.equal(urls.filter((u) => u.includes("/help/ask") || u.includes("/chat/completions") || u.includes("/help/v1/")).length, 0);
      await screenshotNotBlank(page, "help-sign-in-dark");
      assert.deepEqual(errors, []);
    } finally {
      await context.close();
    }
  });

  test("the engine stopped: its card, and the one for an engine that does not answer", async () => {
    const context = await browser.newContext({ colorScheme: "light", viewport: { width: 1180, height: 800 } });
    try {
      await storeKeysBeforeFirstLoad(context, { "hub.onboarding.v1": "done", "hub.whatsNew.seen": "0.1.45", "tessivar.theme": "light" });
      await installTestBridge(context, { engine: plain, stopped: true });
      const page = await context.newPage();
      await page.goto(assets.url + "/", { waitUntil: "load" });
      // Live: the connection has settled as stopped.
      await page.waitForFunction(() => [...document.querySelectorAll(".hub-nav-badge")].some((b) => b.textContent === "Off"));
      await openHelp(page);
      await page.getByText("The Engine is not running").waitFor();
      assert.ok(await panel(page).getByRole("button", { name: "Start the Engine" }).first().isVisible());
      assert.ok(await panel(page).getByRole("button", { name: "Open Engine" }).isVisible());
      await screenshotNotBlank(page, "help-stopped-light");
    } finally {
      await context.close();
    }

    // Signed in, the engine's help route not answering.
    const opened = await openScreen({ browser, assets, engine: cloud }, { screen: "chat", scheme: "light" });
    try {
      await opened.context.route((url) => url.pathname === "/engine/v1/help/ask", (route) => route.abort());
      await identity.script("GET", "/help/v1/quota", 200, { open: true, remaining: 5, limit: 10 });
      await openHelp(opened.page);
      await opened.page.getByText("Answering with Tessivar in the cloud · 5 of 10 left today").waitFor();
      await ask(opened.page, "Is it on?");
      await opened.page.getByText("The Engine is not reachable").waitFor().catch(async (error) => {
        throw new Error(`${error.message}\n${await panel(opened.page).innerText()}`);
      });
      await screenshotNotBlank(opened.page, "help-unreachable-light");
    } finally {
      await opened.context.close();
    }
  });

  for (const scheme of ["dark", "light"]) {
    test(`${scheme}: a local answer on the backend's knowledge, its buttons, the report flag signed out, then the cached knowledge`, async () => {
      runtime.write(scenario(tagged));
      const { context, page, errors } = await openScreen({ browser, assets, engine: local }, { screen: "chat", scheme });
      try {
        const before = chatRequests().length;
        const fetched = backend.received.filter((r) => r.path === "/help/v1/knowledge").length;
        knowledgeReplies.push({ status: 200, body: knowledge });
        await openHelp(page);
        await page.getByText("Answering with your local model").waitFor();
        assert.equal(await page.locator(".help-status").count(), 0);
        await ask(page, "How do I set up a model?");
        const answer = await lastAnswer(page);
        assert.equal(answer.text, "Open Models to pick one.");
        assert.deepEqual(answer.buttons, ["Open Models", "Take the Hub tour"]);
        assert.equal(await page.locator(".help-answer strong").textContent(), "Models");

        const sent = JSON.parse(chatRequests()[before].body);
        assert.equal(sent.max_tokens, 700);
        assert.equal(sent.temperature, 0.3);
        assert.equal(sent.messages[0].content, knowledge.system);
        assert.match(sent.messages[1].content, /^Knowledge:\n\n## Models from the backend\nPick one in Settings > Models\.\n\nUser's state:\n/);
        assert.match(sent.messages[1].content, /\nLocal model in use: qwen3\.5:0\.8b\n/);
        assert.match(sent.messages[1].content, /\nSigned in: no\n/);
        assert.match(sent.messages[1].content, /\nScreen open now: chat\nOS: linux\n\nlanguage: en$/);
        assert.deepEqual(sent.messages.at(-1), { role: "user", content: "How do I set up a model?" });
        assert.equal(backend.received.filter((r) => r.path === "/help/v1/knowledge").length, fetched + 1);
        await screenshotNotBlank(page, `help-answer-${scheme}`);

        await panel(page).getByTitle("Report this answer").click();
        await page.getByRole("radio", { name: "Wrong or misleading" }).click();
        await page.getByRole("button", { name: "Send report" }).click();
        await page.getByText("Sign in to Tessivar to send a report.").waitFor();
        await page.keyboard.press("Escape");

        // The second question reads the cached copy.
        await ask(page, "And then?");
        await lastAnswer(page);
        const second = JSON.parse(chatRequests().at(-1).body);
        assert.equal(second.messages[0].content, knowledge.system);
        assert.deepEqual(second.messages.slice(2, 4).map((m) => m.role), ["user", "assistant"]);
        assert.equal(backend.received.filter((r) => r.path === "/help/v1/knowledge").length, fetched + 1);

        await panel(page).getByRole("button", { name: "Open Models" }).first().click();
        await page.waitForFunction(() => document.querySelector(".hub-settings-tab.active span")?.textContent === "Models");
        assert.deepEqual(errors, []);
      } finally {
        await context.close();
      }
    });
  }

  test("a backend slower than 8 seconds gives the built-in knowledge", async () => {
    runtime.write(scenario(["The Engine runs your models."]));
    knowledgeReplies.push({ status: 200, body: knowledge, delayMs: 9_000 });
    const { context, page, errors } = await openScreen({ browser, assets, engine: local }, { screen: "chat" });
    try {
      const before = chatRequests().length;
      await openHelp(page);
      await ask(page, "What is the Engine?");
      await lastAnswer(page);
      const sent = JSON.parse(chatRequests()[before].body);
      assert.match(sent.messages[0].content, /^You are Tessivar Help, a small assistant inside Tessivar Hub\./);
      assert.match(sent.messages[1].content, /## The Tessivar Engine\n/);
      assert.equal(await page.evaluate(() => localStorage.getItem("hub.help.knowledge.v1")), null);
      assert.deepEqual(errors, []);
    } finally {
      await context.close();
    }
  });

  test("hostile answers show as text: no element, no script, no link", async () => {
    runtime.write(
      scenario([
        '<img src=x onerror="window.__pwned = 1"> ',
        "[open me](javascript:window.__pwned=2) ",
        "javascript:window.__pwned=3 <script>window.__pwned=4</script> ",
        "<a href=\"https://evil.test\">evil</a>",
      ]),
    );
    const { context, page, errors } = await openScreen({ browser, assets, engine: local }, { screen: "chat" });
    try {
      await openHelp(page);
      await ask(page, "Show me something");
      const answer = await lastAnswer(page);
      assert.match(answer.text, /<img src=x onerror="window.__pwned = 1">/);
      assert.match(answer.text, /\[open me\]\(javascript:window.__pwned=2\)/);
      assert.equal(await page.locator(".help-answer img, .help-answer script, .help-answer a, .help-answer iframe").count(), 0);
      assert.equal(await page.evaluate(() => window.__pwned), undefined);
      assert.deepEqual(answer.buttons, []);
      assert.deepEqual(errors, []);
    } finally {
      await context.close();
    }
  });

  test("signed in: cloud answers with the quota, the day's limit and the other error cards", async () => {
    await identity.script("GET", "/help/v1/quota", 200, { open: true, remaining: 9, limit: 10 });
    await identity.script("POST", "/help/v1/ask", 200, {
      answer: "Open Settings > Models and pick a model.",
      actions: ["open:settings:models", "link:plans"],
      quota: { open: true, remaining: 8, limit: 10 },
    });
    const { context, page, errors } = await openScreen({ browser, assets, engine: cloud }, { screen: "chat" });
    const asked = [];
    page.on("request", (r) => r.method() === "POST" && r.url().endsWith("/engine/v1/help/ask") && asked.push(r.postDataJSON()));
    try {
      await openHelp(page);
      await page.getByText("Answering with Tessivar in the cloud · 9 of 10 left today").waitFor();
      assert.ok(await page.getByText(/Cloud questions are answered by a small model on Microsoft Azure\./).isVisible());
      await ask(page, "How do I set up a model?");
      const answer = await lastAnswer(page);
      // The plan the engine read from the backend at the sign-in goes with the question.
      assert.equal(asked[0]?.state?.signedIn, true);
      assert.equal(asked[0]?.state?.plan, "pro");
      assert.equal(answer.text, "Open Settings > Models and pick a model.");
      assert.deepEqual(answer.buttons, ["Open Models", "See plans"]);
      await page.getByText("Answering with Tessivar in the cloud · 8 of 10 left today").waitFor();
      assert.equal(await page.evaluate(() => localStorage.getItem("hub.help.cloudNote")), "1");

      const cards = [
        [429, { error: "help_limit", message: "Limit.", limit: 10 }, "That was today's free questions", "help-limit"],
        [403, { error: "email_unverified", message: "Verify." }, "Verify your e-mail first", "help-email"],
        [503, { error: "help_closed", message: "Closed." }, "Cloud help is not available right now", "help-closed"],
        [500, { message: "The help service broke." }, "Help could not answer", "help-failed"],
      ];
      for (const [status, body, title, shot] of cards) {
        await identity.script("POST", "/help/v1/ask", status, body);
        await ask(page, `Again for ${shot}?`);
        await panel(page).getByText(title).last().waitFor();
        if (shot === "help-limit") await page.getByText("Answering with Tessivar in the cloud · 0 of 10 left today").waitFor();
        await screenshotNotBlank(page, `${shot}-dark`);
      }
      assert.ok(await page.getByText("The help service broke.").isVisible());
      assert.deepEqual(errors, []);
    } finally {
      await context.close();
    }
  });
});
