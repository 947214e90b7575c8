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

let browser, assets, engine, modules, commands, folder, dropped, pdf;

// A PDF of two pages, one line of Helvetica on each.
function twoPagePdf(lines) {
  const objects = ["<< /Type /Catalog /Pages 2 0 R >>", `<< /Type /Pages /Kids [3 0 R 5 0 R] /Count 2 >>`];
  lines.forEach((line, i) => {
    const content = `BT /F1 18 Tf 20 100 Td (${line}) Tj ET`;
    objects.push(
      `<< /Type /Page /Parent 2 0 R /MediaBox [0 0 300 200] /Resources << /Font << /F1 7 0 R >> >> /Contents ${4 + 2 * i} 0 R >>`,
      `<< /Length ${content.length} >>\nstream\n${content}\nendstream`,
    );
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
  return out;
}

before(async () => {
  folder = mkdtempSync(join(tmpdir(), "tessivar-chat-folder-"));
  writeFileSync(join(folder, "notes.txt"), "The meeting is at noon.");
  dropped = join(mkdtempSync(join(tmpdir(), "tessivar-chat-drop-")), "agenda.txt");
  writeFileSync(dropped, "1. Budget\n2. Hiring");
  pdf = join(dropped, "..", "minutes.pdf");
  writeFileSync(pdf, twoPagePdf(["First page text", "Second page text"]), "latin1");
  [browser, assets, engine, modules, commands] = await Promise.all([
    launchBrowser(),
    startAssets(),
    startEngine(),
    bundlePageModules(),
    startHubCommands({ grant: [folder], drop: [dropped, pdf] }),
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

  test("reads a dropped two-page PDF page by page, its reader's worker from the page's own files", async () => {
    const context = await browser.newContext();
    try {
      await installTestBridge(context, { engine, commands });
      const bodies = await scriptChat(context, [[piece("Two pages.")]]);
      const page = await context.newPage();
      const errors = [];
      page.on("pageerror", (error) => errors.push(String(error)));
      const fetched = [];
      page.on("request", (request) => fetched.push(new URL(request.url()).pathname));
      await page.goto(assets.url + "/", { waitUntil: "load" });
      await page.addScriptTag({ content: modules });
      await page.evaluate(async () => {
        const { ChatStore, ModelChoiceStore, EngineClient, bridge } = TessivarPage;
        const client = new EngineClient(await bridge.engineConnection());
        window.__CHAT__ = new ChatStore({ model: new ModelChoiceStore(() => client, "hub", { key: "tessivar.hubChat" }) });
        window.__CHAT__.start();
        window.__CHAT__.setClient(client);
      });
      const state = () => page.evaluate(() => window.__CHAT__.getState());
      await emitHubEvent(page, "chat:drop", { files: [pdf], folders: [] });
      await waitFor(async () => (await state()).pending.some((p) => p.state !== "reading"), 20_000, "the PDF read");
      assert.deepEqual((await state()).pending.map((p) => [p.name, p.state]), [["minutes.pdf", "text"]]);
      await page.evaluate(() => window.__CHAT__.send("Sum it up"));
      await waitFor(async () => !(await state()).busy && bodies.length === 1, 20_000, "the turn");
      assert.equal(
        bodies[0].messages[1].content,
        "Sum it up\n\nAttached file: minutes.pdf\n\n--- Page 1 of 2 ---\nFirst page text\n\n--- Page 2 of 2 ---\nSecond page text",
      );
      assert.ok(fetched.includes("/pdfjs/pdf.worker.min.mjs"), "the worker from the page's own files");
      assert.deepEqual(errors, []);
    } finally {
      await context.close();
    }
  });
});
