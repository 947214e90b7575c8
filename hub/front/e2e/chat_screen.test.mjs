// The chat screen in Chromium against the real engine, with the fake local
// runtime as its runtime and the test bridge as the hub, its chat commands
// answered by tessivar-hub-commands: an answer that streams in, Stop, a
// stream that breaks, no active model, a stopped engine, hostile text, an
// agent turn reading a granted file and one given back E_NOT_FOUND, a
// dropped two-page PDF, saved chats reloaded, loaded, replaced by a new one
// and deleted, and screenshots in both themes.
import assert from "node:assert/strict";
import { mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { after, before, describe, test } from "node:test";
import {
  bridgeCalls,
  emitHubEvent as emit,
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
let browser, assets, engine, runtime, commands, folder, pdf, unreadable;

// The runtime's answer: pieces streamed with a pause, plus `more`.
const scenario = (openai = {}, more = {}) => ({
  models: [{ name: model, size: 1000 }],
  openai: { pieces: ["Hello", " from", " the", " runtime."], delay_ms: 20, ...openai },
  ...more,
});

before(async () => {
  folder = mkdtempSync(join(tmpdir(), "tessivar-chat-notes-"));
  writeFileSync(join(folder, "notes.txt"), "The meeting is at noon.");
  pdf = join(mkdtempSync(join(tmpdir(), "tessivar-chat-pdf-")), "plan.pdf");
  writeFileSync(pdf, twoPagePdf(["Alpha page words", "Beta page words"]));
  // Named a PDF, but none: the reader fails and only its name can go.
  unreadable = join(pdf, "..", "scan.pdf");
  writeFileSync(unreadable, "%PDF-1.4\nno objects here\n");
  runtime = await startRuntime(scenario());
  [browser, assets, engine, commands] = await startTogether([
    launchBrowser(),
    startAssets(),
    startEngine({ runtime }),
    startHubCommands({ grant: [folder], drop: [pdf, unreadable] }),
  ]);
  const active = await engine.request("POST", "/engine/v1/llm/active", { model });
  assert.equal(active.status, 200, JSON.stringify(active.body));
});

after(async () => {
  await Promise.allSettled([browser?.close(), assets?.stop(), engine?.stop(), commands?.stop()]);
  await runtime?.stop();
  for (const dir of [folder, join(pdf, "..")]) if (dir) rmSync(dir, { recursive: true, force: true });
});

async function openChat({ scheme = "dark", stopped = false, fixtures = {} } = {}) {
  const context = await browser.newContext({ colorScheme: scheme, viewport: { width: 1180, height: 800 } });
  await installTestBridge(context, { engine, stopped, fixtures, commands });
  const page = await context.newPage();
  const errors = [];
  page.on("pageerror", (error) => errors.push(String(error)));
  page.on("dialog", (dialog) => {
    errors.push(`dialog: ${dialog.message()}`);
    void dialog.dismiss();
  });
  await page.goto(assets.url + "/", { waitUntil: "load" });
  if (!stopped) await page.waitForSelector('textarea[aria-label="Message"]:not([disabled])');
  return { context, page, errors };
}

const brokenLine = "The answer stopped before it was finished.";

// The screen as it stands, once in each theme (the page's own theme switch).
async function shotBoth(page, name) {
  for (const scheme of ["dark", "light"]) {
    await page.evaluate((s) => (document.documentElement.dataset.theme = s), scheme);
    const { path, colours } = await keepScreenshot(page, `chat-${name}-${scheme}`);
    assert.ok(colours > 40, `${colours} colours in ${path}`);
  }
}
const answers = (page) => page.$$eval(".chat-answer", (rows) => rows.map((r) => r.querySelector(".answer-text")?.textContent ?? ""));
const saves = async (page) => (await bridgeCalls(page)).filter((c) => c.cmd === "chat_save");
const chatRequests = () => runtime.requests().filter((r) => r.path === "/v1/chat/completions");

async function send(page, text) {
  await page.fill('textarea[aria-label="Message"]', text);
  await page.keyboard.press("Enter");
}

async function settled(page) {
  await page.waitForSelector('button[aria-label="Send"]');
  await waitFor(async () => (await page.$('.chat-answer[aria-busy="true"]')) === null, 10_000, "the answer to end");
}

describe("the chat screen in Chromium", () => {
  test("an answer streams in under the model's name and is saved once, after the turn", async () => {
    runtime.write(scenario({ pieces: ["Hel", "lo", " from", " the", " runtime."], delay_ms: 150 }));
    const { context, page, errors } = await openChat();
    try {
      await page.waitForSelector(".chat-empty");
      await send(page, "Say hello");
      await page.waitForSelector(".chat-user");
      assert.equal(await page.textContent(".chat-user .chat-user-text"), "Say hello");
      await page.waitForSelector('button[aria-label="Stop"]');
      // A partial answer shows while the rest streams.
      await waitFor(async () => {
        const [text] = await answers(page);
        return text !== "" && text !== "Hello from the runtime." && (await page.$('.chat-answer[aria-busy="true"]'));
      }, 10_000, "a partial answer");
      assert.equal((await saves(page)).length, 0);
      await settled(page);
      assert.deepEqual(await answers(page), ["Hello from the runtime."]);
      assert.ok((await page.textContent(".chat-answer .chat-model")).length > 0);
      assert.ok(await page.$('.chat-answer button[title="Report this answer"]'));
      await waitFor(async () => (await saves(page)).length === 1, 5_000, "the save");
      const saved = (await saves(page))[0].args;
      assert.equal(saved.conversation.title, "Say hello");
      assert.equal(Number.isInteger(saved.conversation.updatedAt), true);
      const sent = JSON.parse(chatRequests().at(-1).body);
      assert.equal(sent.messages.at(-1).content, "Say hello");
      assert.deepEqual(errors, []);
    } finally {
      await context.close();
    }
  });

  test("Stop keeps what came and ends the turn; a broken stream keeps its text with a line under it", async () => {
    runtime.write(scenario({ pieces: Array.from({ length: 40 }, (_, i) => `w${i} `), delay_ms: 200 }));
    const { context, page, errors } = await openChat();
    try {
      await send(page, "Talk slowly");
      await waitFor(async () => (await answers(page))[0]?.startsWith("w0"), 10_000, "the first words");
      await page.click('button[aria-label="Stop"]');
      await settled(page);
      const [stopped] = await answers(page);
      assert.ok(stopped.startsWith("w0") && !stopped.includes("w39"), stopped);
      assert.equal(await page.textContent(".chat-answer .chat-answer-foot .chat-stopped"), "Stopped");
      await waitFor(async () => (await saves(page)).length === 1, 5_000, "the save after Stop");
      assert.equal((await saves(page))[0].args.conversation.messages[1].stopped, true);

      // The break waits for the page to show what came before it: bytes the
      // page has not read yet when the connection breaks are the browser's
      // to drop, so only what it showed is the chat's to keep.
      const drop = join(pdf, "..", "drop-now");
      runtime.write(scenario({ pieces: ["Half", " an", " answer", " and", " more"], delay_ms: 20, drop_after: 2, drop_when: drop }));
      await send(page, "Break off");
      await waitFor(async () => (await answers(page))[1] === "Half an", 10_000, "the words before the break");
      writeFileSync(drop, "");
      await settled(page);
      const texts = await answers(page);
      assert.equal(texts.length, 2);
      assert.ok(texts[1].startsWith("Half"), texts[1]);
      assert.equal(await page.textContent(".chat-answer:last-of-type .chat-error"), brokenLine);
      assert.equal(await page.$(".chat-answer:last-of-type .chat-stopped"), null);
      await waitFor(async () => (await saves(page)).length === 2, 5_000, "the save after the break");
      assert.equal((await saves(page))[1].args.conversation.messages.at(-1).error, brokenLine);

      // A stream that ends cleanly but without "[DONE]" or a finish_reason,
      // as when the runtime dies mid-answer: cut, not whole.
      const cut = ["Line 1", " of 59"].map((content) => `data: ${JSON.stringify({ choices: [{ index: 0, delta: { content } }] })}\n\n`).join("");
      runtime.write(scenario({}, { replies: [{ path: "/v1/chat/completions", method: "POST", times: 1, status: 200, content_type: "text/event-stream", body: cut }] }));
      await send(page, "Count to 59");
      await waitFor(async () => (await page.$$(".chat-answer")).length === 3, 10_000, "the third answer");
      await settled(page);
      assert.equal((await answers(page))[2], "Line 1 of 59");
      assert.equal(await page.textContent(".chat-answer:last-of-type .chat-error"), brokenLine);
      await waitFor(async () => (await saves(page)).length === 3, 5_000, "the save after the cut");
      await shotBoth(page, "stopped-and-cut");
      assert.deepEqual(errors, []);
    } finally {
      await context.close();
    }
  });

  test("without an active model the engine's refusal shows under the answer", async () => {
    assert.equal((await engine.request("POST", "/engine/v1/llm/active", { model: null })).status, 200);
    const { context, page } = await openChat();
    try {
      await send(page, "Anyone there?");
      await settled(page);
      await page.waitForSelector(".chat-answer .chat-error");
      assert.equal(await page.textContent(".chat-answer .chat-error"), "Pick a model in Tessivar Hub > Settings > Models first.");
    } finally {
      await context.close();
      assert.equal((await engine.request("POST", "/engine/v1/llm/active", { model })).status, 200);
    }
  });

  test("a stopped engine turns the composer off with the connection's line", async () => {
    const { context, page } = await openChat({ stopped: true });
    try {
      await page.waitForSelector("p.composer-offline");
      assert.equal(await page.textContent("p.composer-offline"), "Engine stopped");
      assert.equal(await page.$eval('textarea[aria-label="Message"]', (box) => box.disabled), true);
    } finally {
      await context.close();
    }
  });

  test("an engine gone mid-chat: the answer is cut, the composer waits with the connection's line, the typed message stays", async () => {
    runtime.write(scenario({ pieces: Array.from({ length: 60 }, (_, i) => `p${i} `), delay_ms: 150 }));
    const { context, page, errors } = await openChat();
    const sidebar = () => page.textContent(".engine-status-line");
    const connections = async () => (await bridgeCalls(page)).filter((c) => c.cmd === "engine_connection").length;
    try {
      // A request that never reaches the engine (refused before any reply)
      // comes back to the composer with the connection's sentence, and the
      // connection tries again at once rather than at its next poll.
      await context.route((url) => url.pathname === "/v1/chat/completions", (route) => route.abort("connectionrefused"), { times: 1 });
      const before = await connections();
      // The notice goes once the engine is back, which may be at once: what
      // it said is kept as it comes.
      await page.evaluate(() => {
        window.__notices = [];
        new MutationObserver(() => {
          const text = document.querySelector(".chat-notice span")?.textContent;
          if (text) window.__notices.push(text);
        }).observe(document.querySelector(".chat-screen"), { subtree: true, childList: true, characterData: true });
      });
      await send(page, "Anyone home?");
      await waitFor(async () => (await page.evaluate(() => window.__notices)).includes("The Engine is not reachable."), 5_000, "the notice");
      await waitFor(async () => (await page.inputValue('textarea[aria-label="Message"]')) === "Anyone home?", 5_000, "the message back");
      assert.equal(await page.$(".chat-user"), null);
      await waitFor(async () => (await connections()) > before, 5_000, "a reconnect at once");
      await context.unrouteAll();
      await page.waitForSelector('textarea[aria-label="Message"]:not([disabled])');
      await page.press('textarea[aria-label="Message"]', "Enter");
      await waitFor(async () => (await answers(page))[0]?.startsWith("p0"), 20_000, "the first words");
      assert.equal(await page.$("p.composer-offline"), null);

      // The engine dies mid-answer; the next question is typed meanwhile.
      await page.fill('textarea[aria-label="Message"]', "And after that?");
      await engine.exit("SIGKILL");
      await settled(page);
      assert.equal(await page.textContent(".chat-answer .chat-error"), brokenLine);
      await page.waitForSelector("p.composer-offline");
      assert.ok(["Waking the Engine", "Engine unreachable"].includes(await page.textContent("p.composer-offline")));
      await waitFor(async () => (await sidebar()) !== "Engine awake", 10_000, "the sidebar off its last status");
      assert.ok(["Waking the Engine", "Engine unreachable"].includes(await sidebar()), await sidebar());
      assert.equal(await page.$eval('textarea[aria-label="Message"]', (box) => box.disabled), true);
      assert.equal(await page.inputValue('textarea[aria-label="Message"]'), "And after that?");
      await shotBoth(page, "engine-gone");

      // Back: the composer is on again with the typed message, which goes.
      runtime.write(scenario({ pieces: ["Back", " again."] }));
      await engine.serve();
      await page.waitForSelector('textarea[aria-label="Message"]:not([disabled])', { timeout: 60_000 });
      assert.equal(await page.inputValue('textarea[aria-label="Message"]'), "And after that?");
      await waitFor(async () => (await sidebar()) === "Engine awake", 10_000, "the sidebar awake again");
      await page.press('textarea[aria-label="Message"]', "Enter");
      await settled(page);
      assert.equal((await answers(page)).at(-1), "Back again.");
      // After the restart too, the model goes by its catalog name.
      assert.equal(await page.locator(".chat-answer .chat-model").last().textContent(), "Qwen3.5 0.8B");
      assert.deepEqual(errors, []);
    } finally {
      await context.close();
    }
  });

  test("hostile text from the user and the model stays text", async () => {
    const hostile = '<img src=x onerror="window.__hit=1"><script>window.__hit=2</script>[x](javascript:window.__hit=3)';
    runtime.write(scenario({ pieces: [hostile, " **bold**"] }));
    const { context, page, errors } = await openChat();
    try {
      await send(page, hostile);
      await settled(page);
      assert.equal(await page.textContent(".chat-user .chat-user-text"), hostile);
      assert.equal(await page.textContent(".chat-answer .answer-text"), `${hostile} bold`);
      const made = await page.$$eval(".chat-screen img, .chat-screen script, .chat-screen a, .chat-screen iframe", (all) => all.length);
      assert.equal(made, 0);
      assert.equal(await page.evaluate(() => window.__hit), undefined);
      assert.deepEqual(errors, []);
    } finally {
      await context.close();
    }
  });
});

// A tool call streamed once, then the normal answer.
function toolCallRule(args) {
  const events = [
    { choices: [{ index: 0, delta: { role: "assistant", tool_calls: [{ index: 0, id: "call_1", type: "function", function: { name: "fs_read", arguments: "" } }] } }] },
    { choices: [{ index: 0, delta: { tool_calls: [{ index: 0, function: { arguments: JSON.stringify(args) } }] } }] },
    { choices: [{ index: 0, delta: {}, finish_reason: "tool_calls" }] },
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

describe("the agent, attachments and saved chats in Chromium", () => {
  test("the agent reads a granted file through chat_fs, and a missing one's E_NOT_FOUND goes back to the model", async () => {
    runtime.write(scenario({ pieces: ["The", " meeting", " is", " at", " noon."] }, { replies: [toolCallRule({ folder, path: "notes.txt" })] }));
    const { context, page, errors } = await openChat();
    try {
      await emit(page, "chat:drop", { files: [], folders: [folder] });
      await page.waitForSelector(".folder-chip");
      const before = chatRequests().length;
      await send(page, "When is the meeting?");
      await settled(page);
      await page.waitForSelector(".chat-tool");
      assert.equal(await page.textContent(".chat-tool-label"), "Read notes.txt");
      assert.deepEqual(await answers(page), ["The meeting is at noon."]);
      const second = JSON.parse(chatRequests()[before + 1].body);
      assert.ok(second.tools.some((t) => t.function.name === "fs_read"));
      const call = second.messages.find((m) => m.role === "assistant" && m.tool_calls);
      assert.equal(call.tool_calls[0].function.name, "fs_read");
      const result = second.messages.find((m) => m.role === "tool");
      assert.equal(result.tool_call_id, "call_1");
      assert.ok(result.content.includes("The meeting is at noon."), result.content);

      runtime.write(scenario({ pieces: ["There", " is", " no", " such", " file."] }, { replies: [toolCallRule({ folder, path: "missing.txt" })] }));
      const again = chatRequests().length;
      await send(page, "And missing.txt?");
      await settled(page);
      await page.waitForSelector(".chat-tool.failed");
      assert.match(await page.textContent(".chat-tool.failed .chat-tool-label"), /^Failed: /);
      const refused = JSON.parse(chatRequests()[again + 1].body).messages.filter((m) => m.role === "tool").at(-1);
      assert.equal(JSON.parse(refused.content).error.code, "E_NOT_FOUND");
      assert.deepEqual(errors, []);
    } finally {
      await context.close();
    }
  });

  test("a dropped two-page PDF goes with the message page by page", async () => {
    runtime.write(scenario({ pieces: ["Read", " it."] }));
    const { context, page, errors } = await openChat();
    try {
      await emit(page, "chat:drop", { files: [pdf], folders: [] });
      await page.waitForSelector('.composer-files .chat-file:not([data-state="reading"])');
      await send(page, "Summarize the plan");
      await settled(page);
      assert.equal(await page.textContent(".chat-user .chat-file"), "plan.pdf");
      const user = JSON.stringify(JSON.parse(chatRequests().at(-1).body).messages.at(-1));
      for (const piece of ["--- Page 1 of 2 ---", "Alpha page words", "--- Page 2 of 2 ---", "Beta page words", "Summarize the plan"])
        assert.ok(user.includes(piece), `${piece} in ${user}`);
      assert.equal(await page.$(".chat-user .chat-file-note"), null);

      // One the reader cannot read goes by name, and its chip says so.
      await emit(page, "chat:drop", { files: [unreadable], folders: [] });
      await page.waitForSelector('.composer-files .chat-file[data-state="name"]');
      assert.equal(await page.textContent(".composer-files .chat-file-note"), "Name only: its text could not be read");
      await shotBoth(page, "name-only");
      await send(page, "And this scan?");
      await settled(page);
      assert.equal(await page.locator(".chat-user").last().locator(".chat-file-note").textContent(), "Name only: its text could not be read");
      const named = JSON.parse(chatRequests().at(-1).body).messages.at(-1).content;
      assert.equal(named, "And this scan?\n\nAttached file: scan.pdf");
      assert.deepEqual(errors, []);
    } finally {
      await context.close();
    }
  });

  test("a saved chat after a reload: listed, loaded with its model, replaced by newchat, deleted", async () => {
    runtime.write(scenario({ pieces: ["Saved", " answer."] }));
    const { context, page, errors } = await openChat();
    const stored = () => page.evaluate(() => JSON.parse(localStorage.getItem("tessivar.hubChat.model") ?? "null"));
    const listed = () => page.$$eval(".chat-saved-open", (all) => all.map((b) => b.textContent));
    try {
      // The chat's own model: the local one rather than the hub's default.
      await page.waitForSelector('button[title="Model for this chat"]:not([disabled])');
      await page.click('button[title="Model for this chat"]');
      await page.click('[role="menu"] [role="menuitemradio"]:nth-child(2)');
      const choice = (await stored()).choice;
      assert.ok(choice?.startsWith("local:"), JSON.stringify(await stored()));
      await send(page, "Remember this chat");
      await settled(page);
      await waitFor(async () => (await listed()).includes("Remember this chat"), 10_000, "the saved chat listed");

      await page.reload({ waitUntil: "load" });
      await page.waitForSelector('textarea[aria-label="Message"]:not([disabled])');
      await waitFor(async () => (await listed()).includes("Remember this chat"), 10_000, "the list after a reload");
      await page.waitForSelector(".chat-empty");
      // Back on the hub's default, then the saved chat brings its own model back.
      await page.click('button[title="Model for this chat"]');
      await page.click('[role="menu"] [role="menuitemradio"]:nth-child(1)');
      assert.equal((await stored()).choice, null);
      await page.click('.chat-saved-open[title="Remember this chat"]');
      await page.waitForSelector(".chat-user");
      assert.equal(await page.textContent(".chat-user .chat-user-text"), "Remember this chat");
      assert.deepEqual(await answers(page), ["Saved answer."]);
      assert.equal((await stored()).choice, choice);
      assert.equal(await page.getAttribute('.chat-saved-open[title="Remember this chat"]', "aria-current"), "true");

      await emit(page, "hub:navigate", "newchat");
      await page.waitForSelector(".chat-empty");
      await page.click('button[aria-label="Delete Remember this chat"]');
      await waitFor(async () => !(await listed()).includes("Remember this chat"), 10_000, "the chat deleted");
      const left = await commands.call("chat_list", {});
      assert.ok(left.ok && !left.value.some((c) => c.title === "Remember this chat"), JSON.stringify(left));
      assert.deepEqual(errors, []);
    } finally {
      await context.close();
    }
  });
});

describe("chat screenshots", () => {
  for (const scheme of ["dark", "light"]) {
    test(`${scheme}: the empty chat, a tool line, the drop overlay and the model menu`, async () => {
      runtime.write(scenario({ pieces: ["Nothing", " there."] }, { replies: [toolCallRule({ folder, path: "missing.txt" })] }));
      // The engine's saved appearance wins over the browser's.
      const saved = await engine.request("PUT", "/engine/v1/appearance", { theme: scheme, font: "manrope", weight: "regular" });
      assert.equal(saved.status, 200);
      const { context, page, errors } = await openChat({ scheme });
      const shot = async (name) => {
        const { path, colours } = await keepScreenshot(page, `chat-${name}-${scheme}`);
        assert.ok(colours > 40, `${colours} colours in ${path}`);
      };
      try {
        await page.waitForFunction((s) => document.documentElement.dataset.theme === s, scheme);
        await page.waitForSelector(".chat-empty");
        // The menu's label once the engine's model choices are in.
        await page.waitForSelector('button[title="Model for this chat"]:not([disabled])');
        await shot("empty");
        await emit(page, "chat:drop", { files: [], folders: [folder] });
        await page.waitForSelector(".folder-chip");
        await send(page, "Open missing.txt");
        await settled(page);
        await page.waitForSelector(".chat-tool");
        await shot("tool-line");
        await emit(page, "chat:drag", true);
        await page.waitForSelector(".chat-drop");
        await shot("overlay");
        await emit(page, "chat:drag", false);
        await page.waitForSelector(".chat-drop", { state: "detached" });
        await page.click('button[title="Model for this chat"]');
        await page.waitForSelector('[role="menu"][aria-label="Models"]');
        await shot("menu");
        assert.deepEqual(errors, []);
      } finally {
        await context.close();
      }
    });
  }
});

// A PDF of one page per text, in the standard Helvetica.
function twoPagePdf(texts) {
  const objects = [];
  const pageRefs = texts.map((_, i) => `${3 + i * 2} 0 R`).join(" ");
  const font = 3 + texts.length * 2;
  objects.push("<< /Type /Catalog /Pages 2 0 R >>");
  objects.push(`<< /Type /Pages /Kids [${pageRefs}] /Count ${texts.length} >>`);
  texts.forEach((text, i) => {
    const stream = `BT /F1 18 Tf 20 100 Td (${text}) Tj ET`;
    objects.push(`<< /Type /Page /Parent 2 0 R /MediaBox [0 0 300 200] /Resources << /Font << /F1 ${font} 0 R >> >> /Contents ${4 + i * 2} 0 R >>`);
    objects.push(`<< /Length ${stream.length} >>\nstream\n${stream}\nendstream`);
  });
  objects.push("<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>");
  let out = "%PDF-1.4\n";
  const offsets = objects.map((body, i) => {
    const at = out.length;
    out += `${i + 1} 0 obj\n${body}\nendobj\n`;
    return at;
  });
  const xref = out.length;
  out += `xref\n0 ${objects.length + 1}\n0000000000 65535 f \n`;
  for (const at of offsets) out += `${String(at).padStart(10, "0")} 00000 n \n`;
  out += `trailer\n<< /Size ${objects.length + 1} /Root 1 0 R >>\nstartxref\n${xref}\n%%EOF\n`;
  return Buffer.from(out, "latin1");
}
