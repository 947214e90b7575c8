// Answers as the chat screen draws them, in Chromium against the real
// engine with the fake local runtime: a streamed Markdown answer drawn as
// elements (headings, a pipe table, inline code, italics, strike-through,
// a list, a fence with its language word and Copy, a link that opens
// through open_url after a press), hostile HTML and a javascript: link kept
// as text, Copy beside the report button; reasoning sent as
// `reasoning_content` folded under a closed "Thinking" line, kept in the
// saved chat and never sent back; and screenshots in both themes.
import assert from "node:assert/strict";
import { after, before, describe, test } from "node:test";
import {
  bridgeCalls,
  installTestBridge,
  keepScreenshot,
  launchBrowser,
  startAssets,
  startEngine,
  startHubCommands,
  startRuntime,
  startTogether,
  waitFor,
} from "./harness.mjs";

const model = "qwen3.5:0.8b";
let browser, assets, engine, runtime, commands;

const formatted = [
  "## Steps",
  "",
  "Run `npm ci`, then *check* the ~~old~~ new lock file. See [the guide](https://example.com/guide).",
  "",
  "| File | Size |",
  "|---|---:|",
  "| a.txt | 3 KB |",
  "| b.txt | 10 KB |",
  "",
  "- first",
  "- second",
  "",
  "```ts",
  "const answer = 42;",
  "```",
  "",
  '<img src=x onerror="window.__hit=1"> [trap](javascript:window.__hit=2)',
].join("\n");

// Pieces of a few characters, as a model's tokens come.
const pieces = (text) => text.match(/\s+|[^\s]{1,5}/g);

// An answer whose reasoning comes in the stream's reasoning field.
function reasoningRule(thoughts, words) {
  const events = [
    ...thoughts.map((t) => ({ choices: [{ index: 0, delta: { role: "assistant", reasoning_content: t } }] })),
    ...words.map((w) => ({ choices: [{ index: 0, delta: { content: w } }] })),
    { choices: [{ index: 0, delta: {}, finish_reason: "stop" }] },
  ];
  return {
    path: "/v1/chat/completions",
    method: "POST",
    times: 1,
    status: 200,
    content_type: "text/event-stream",
    body: events.map((e) => `data: ${JSON.stringify(e)}\n\n`).join("") + "data: [DONE]\n\n",
  };
}

const scenario = (openai = {}, more = {}) => ({
  models: [{ name: model, size: 1000 }],
  openai: { pieces: pieces(formatted), delay_ms: 5, ...openai },
  ...more,
});

before(async () => {
  runtime = await startRuntime(scenario());
  [browser, assets, engine, commands] = await startTogether([launchBrowser(), startAssets(), startEngine({ runtime }), startHubCommands()]);
  const active = await engine.request("POST", "/engine/v1/llm/active", { model });
  assert.equal(active.status, 200, JSON.stringify(active.body));
});

after(async () => {
  await Promise.allSettled([browser?.close(), assets?.stop(), engine?.stop(), commands?.stop()]);
  await runtime?.stop();
});

async function openChat(scheme = "dark") {
  const context = await browser.newContext({ colorScheme: scheme, viewport: { width: 1180, height: 800 } });
  await context.grantPermissions(["clipboard-read", "clipboard-write"], { origin: assets.url });
  await installTestBridge(context, { engine, commands });
  const page = await context.newPage();
  const errors = [];
  page.on("pageerror", (error) => errors.push(String(error)));
  await page.goto(assets.url + "/", { waitUntil: "load" });
  await page.waitForSelector('textarea[aria-label="Message"]:not([disabled])');
  return { context, page, errors };
}

async function send(page, text) {
  await page.fill('textarea[aria-label="Message"]', text);
  await page.keyboard.press("Enter");
}

async function settled(page) {
  await page.waitForSelector('button[aria-label="Send"]');
  await waitFor(async () => (await page.$('.chat-answer[aria-busy="true"]')) === null, 10_000, "the answer to end");
}

const chatRequests = () => runtime.requests().filter((r) => r.path === "/v1/chat/completions");
const saves = async (page) => (await bridgeCalls(page)).filter((c) => c.cmd === "chat_save");

describe("answers in Chromium", () => {
  test("a streamed answer's Markdown is drawn as elements, its hostile parts as text", async () => {
    runtime.write(scenario());
    const { context, page, errors } = await openChat();
    try {
      await send(page, "How do I set it up?");
      await settled(page);
      const drawn = await page.$eval(".chat-answer .answer-markdown", (root) => ({
        heading: root.querySelector("h2")?.textContent,
        code: [...root.querySelectorAll("p code")].map((c) => c.textContent),
        em: root.querySelector("em")?.textContent,
        del: root.querySelector("del")?.textContent,
        head: [...root.querySelectorAll("th")].map((c) => c.textContent),
        cells: [...root.querySelectorAll("td")].map((c) => c.textContent),
        right: getComputedStyle(root.querySelector("td:last-child")).textAlign,
        items: [...root.querySelectorAll("ul > li")].map((c) => c.textContent),
        language: root.querySelector(".answer-code-language")?.textContent,
        fence: root.querySelector(".answer-code pre")?.textContent,
        links: [...root.querySelectorAll("button.answer-link")].map((b) => [b.textContent, b.title]),
        text: root.textContent,
        made: root.querySelectorAll("img, script, a, iframe").length,
      }));
      assert.deepEqual(drawn.heading, "Steps");
      assert.deepEqual(drawn.code, ["npm ci"]);
      assert.equal(drawn.em, "check");
      assert.equal(drawn.del, "old");
      assert.deepEqual(drawn.head, ["File", "Size"]);
      assert.deepEqual(drawn.cells, ["a.txt", "3 KB", "b.txt", "10 KB"]);
      assert.equal(drawn.right, "right");
      assert.deepEqual(drawn.items, ["first", "second"]);
      assert.equal(drawn.language, "ts");
      assert.equal(drawn.fence, "const answer = 42;");
      assert.deepEqual(drawn.links, [["the guide", "https://example.com/guide"]]);
      assert.ok(drawn.text.includes('<img src=x onerror="window.__hit=1"> [trap](javascript:window.__hit=2)'), drawn.text);
      assert.equal(drawn.made, 0);
      assert.equal(await page.evaluate(() => window.__hit), undefined);

      // The link opens through the hub after a press, and only then.
      assert.equal((await bridgeCalls(page)).filter((c) => c.cmd === "open_url").length, 0);
      await page.click("button.answer-link");
      await waitFor(async () => (await bridgeCalls(page)).some((c) => c.cmd === "open_url"), 5_000, "open_url");
      assert.deepEqual((await bridgeCalls(page)).filter((c) => c.cmd === "open_url").map((c) => c.args), [{ url: "https://example.com/guide" }]);

      // Copy of the code alone, and of the whole answer beside the report button.
      await page.click('.answer-code button[title="Copy code"]');
      await page.waitForSelector('.answer-code button[title="Copied"]');
      assert.equal(await page.evaluate(() => navigator.clipboard.readText()), "const answer = 42;");
      const foot = await page.$$eval(".chat-answer-foot button", (all) => all.map((b) => b.title));
      assert.deepEqual(foot.slice(-2), ["Copy answer", "Report this answer"]);
      await page.click('.chat-answer-foot button[title="Copy answer"]');
      await page.waitForSelector('.chat-answer-foot button[title="Copied"]');
      assert.equal(await page.evaluate(() => navigator.clipboard.readText()), formatted);
      assert.deepEqual(errors, []);
    } finally {
      await context.close();
    }
  });

  test("reasoning_content folds under a closed Thinking line, is saved with the chat and never sent back", async () => {
    runtime.write(scenario({}, { replies: [reasoningRule(["The user ", "wants <b>two</b>."], ["It is ", "**two**."])] }));
    const { context, page, errors } = await openChat();
    try {
      await send(page, "How many?");
      await settled(page);
      const line = page.locator('.chat-answer button.chat-thinking-line');
      assert.equal(await line.textContent(), "Thinking");
      assert.equal(await line.getAttribute("aria-expanded"), "false");
      assert.equal(await page.$(".chat-thinking-text"), null);
      assert.equal(await page.textContent(".chat-answer .answer-markdown"), "It is two.");
      await line.click();
      assert.equal(await page.textContent(".chat-thinking-text"), "The user wants <b>two</b>.");
      assert.equal(await page.$$eval(".chat-thinking-text *", (all) => all.length), 0);
      await waitFor(async () => (await saves(page)).length === 1, 5_000, "the save");
      const saved = (await saves(page))[0].args.conversation.messages.find((m) => m.role === "assistant");
      assert.equal(saved.reasoning, "The user wants <b>two</b>.");
      assert.equal(saved.content, "It is **two**.");

      const before = chatRequests().length;
      await send(page, "And then?");
      await settled(page);
      const next = JSON.parse(chatRequests()[before].body);
      assert.deepEqual(
        next.messages.filter((m) => m.role !== "system"),
        [
          { role: "user", content: "How many?" },
          { role: "assistant", content: "It is **two**." },
          { role: "user", content: "And then?" },
        ],
      );
      assert.deepEqual(errors, []);
    } finally {
      await context.close();
    }
  });
});

describe("answer screenshots", () => {
  for (const scheme of ["dark", "light"]) {
    test(`${scheme}: a formatted answer and an opened Thinking line`, async () => {
      runtime.write(scenario({}, { replies: [reasoningRule(["First weigh the lock file, then the steps."], pieces(formatted))] }));
      const saved = await engine.request("PUT", "/engine/v1/appearance", { theme: scheme, font: "manrope", weight: "regular" });
      assert.equal(saved.status, 200);
      const { context, page, errors } = await openChat(scheme);
      try {
        await page.waitForFunction((s) => document.documentElement.dataset.theme === s, scheme);
        await send(page, "How do I set it up?");
        await settled(page);
        await page.click(".chat-thinking-line");
        await page.waitForSelector(".chat-thinking-text");
        const { path, colours } = await keepScreenshot(page, `chat-answer-${scheme}`);
        assert.ok(colours > 40, `${colours} colours in ${path}`);
        assert.deepEqual(errors, []);
      } finally {
        await context.close();
      }
    });
  }
});
