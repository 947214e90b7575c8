// The chat's store in Chromium on the hub's real chat commands
// (tessivar-hub-commands over its own data folder, one folder granted, one
// file dropped): an agent turn reads the granted file through chat_fs, a
// missing file's E_NOT_FOUND goes back to the model, a dropped file's text
// goes with the message, and the turns are saved, listed and loaded back
// as the hub keeps them. The model's replies are scripted at the engine's
// address, so each request the page sends is seen whole.
import assert from "node:assert/strict";
import { mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { after, before, describe, test } from "node:test";
import { emitHubEvent, installTestBridge, launchBrowser, startAssets, startEngine, startHubCommands, waitFor } from "./harness.mjs";
import { bundlePageModules } from "./page_bundle.mjs";

let browser, assets, engine, modules, commands, folder, dropped;

before(async () => {
  folder = mkdtempSync(join(tmpdir(), "tessivar-chat-folder-"));
  writeFileSync(join(folder, "notes.txt"), "The meeting is at noon.");
  dropped = join(mkdtempSync(join(tmpdir(), "tessivar-chat-drop-")), "agenda.txt");
  writeFileSync(dropped, "1. Budget\n2. Hiring");
  [browser, assets, engine, modules, commands] = await Promise.all([
    launchBrowser(),
    startAssets(),
    startEngine(),
    bundlePageModules(),
    startHubCommands({ grant: [folder], drop: [dropped] }),
  ]);
});

after(async () => {
  await Promise.allSettled([browser?.close(), assets?.stop(), engine?.stop(), commands?.stop()]);
  rmSync(folder, { recursive: true, force: true });
  rmSync(join(dropped, ".."), { recursive: true, force: true });
});

const cors = { "access-control-allow-origin": "*", "access-control-allow-headers": "*", "access-control-allow-methods": "*" };
const sse = (events) => events.map((e) => `data: ${JSON.stringify(e)}\n\n`).join("") + "data: [DONE]\n\n";
const call = (id, name, args) => ({
  choices: [{ delta: { tool_calls: [{ index: 0, id, type: "function", function: { name, arguments: JSON.stringify(args) } }] } }],
});
const piece = (content) => ({ choices: [{ delta: { content } }] });

// Answers the engine's chat completions from `script` in order, keeping
// each request's body.
async function scriptChat(context, script) {
  const bodies = [];
  await context.route(
    (url) => url.origin === engine.baseUrl && url.pathname === "/v1/chat/completions",
    (route) => {
      const request = route.request();
      if (request.method() === "OPTIONS") return route.fulfill({ status: 204, headers: cors });
      bodies.push(request.postDataJSON());
      const events = script.shift() ?? [piece("(no more script)")];
      return route.fulfill({ status: 200, headers: { ...cors, "content-type": "text/event-stream" }, body: sse(events) });
    },
  );
  return bodies;
}

describe("the chat agent on the hub's commands", () => {
  test("reads a granted file, gives back a missing one's error, sends a dropped file, saves and loads", async () => {
    const context = await browser.newContext();
    try {
      await installTestBridge(context, { engine, commands });
      const bodies = await scriptChat(context, [
        [call("call_1", "fs_read", { folder, path: "notes.txt" })],
        [piece("The meeting "), piece("is at noon.")],
        [call("call_2", "fs_read", { folder, path: "missing.txt" })],
        [piece("There is no missing.txt.")],
      ]);
      const page = await context.newPage();
      const errors = [];
      page.on("pageerror", (error) => errors.push(String(error)));
      await page.goto(assets.url + "/", { waitUntil: "load" });
      await page.addScriptTag({ content: modules });
      await page.evaluate(async () => {
        const { ChatStore, ModelChoiceStore, EngineClient, bridge } = TessivarPage;
        const client = new EngineClient(await bridge.engineConnection());
        const model = new ModelChoiceStore(() => client, "hub", { key: "tessivar.hubChat", appName: "Hub" });
        window.__CHAT__ = new ChatStore({ model });
        window.__CHAT__.start();
        window.__CHAT__.setClient(client);
      });
      const state = () => page.evaluate(() => window.__CHAT__.getState());
      await emitHubEvent(page, "chat:drop", { files: [dropped], folders: [folder] });
      await waitFor(async () => (await state()).pending.some((p) => p.state === "text"), 10_000, "the dropped file read");

      await page.evaluate(() => window.__CHAT__.send("When is the meeting?"));
      await waitFor(async () => !(await state()).busy && bodies.length === 2, 20_000, "the first turn");
      const first = await state();
      assert.deepEqual(
        first.rows.map((r) => [r.kind, r.kind === "tool" ? r.label : r.text]),
        [
          ["user", "When is the meeting?"],
          ["tool", "Read notes.txt"],
          ["answer", "The meeting is at noon."],
        ],
      );
      assert.equal(bodies[0].messages[1].content, "When is the meeting?\n\nAttached file: agenda.txt\n\n1. Budget\n2. Hiring");
      assert.match(bodies[0].messages[0].content, new RegExp(`platform: linux[\\s\\S]*- ${folder}`));
      assert.deepEqual(bodies[1].messages.at(-1), {
        role: "tool",
        tool_call_id: "call_1",
        content: JSON.stringify({ content: "The meeting is at noon.", size: 23 }),
      });

      await page.evaluate(() => window.__CHAT__.send("And missing.txt?"));
      await waitFor(async () => !(await state()).busy && bodies.length === 4, 20_000, "the second turn");
      const refused = JSON.parse(bodies[3].messages.at(-1).content);
      assert.equal(refused.error.code, "E_NOT_FOUND");
      assert.match(refused.error.message, /missing\.txt/);
      const second = await state();
      assert.equal(second.rows.find((r) => r.kind === "tool" && r.failed)?.label, `Failed: ${refused.error.message}`);

      // Saved after each turn: listed with its title, loaded back whole.
      const id = second.id;
      await waitFor(async () => (await state()).saved.some((s) => s.id === id), 10_000, "the saved chat listed");
      const listed = await commands.call("chat_list");
      assert.deepEqual(listed.value.map((s) => [s.id, s.title]), [[id, "When is the meeting?"]]);
      await page.evaluate(() => window.__CHAT__.newChat());
      await waitFor(async () => (await state()).messages.length === 0, 10_000, "a new chat");
      await page.evaluate((chat) => window.__CHAT__.load(chat), id);
      const loaded = await state();
      assert.equal(loaded.id, id);
      assert.deepEqual(loaded.folders, [folder]);
      assert.deepEqual(loaded.rows.map((r) => r.key), second.rows.map((r) => r.key));
      assert.deepEqual(errors, []);
    } finally {
      await context.close();
    }
  });
});
