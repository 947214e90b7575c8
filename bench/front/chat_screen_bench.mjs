// bench/front: the chat screen beside bare pages drawing the same text, in
// Debian's Chromium, each case interleaved with its baseline round by round.
//   node bench/front/chat_screen_bench.mjs <build tree> [rounds (5)] [pieces (20000)] [cases (rest,stream,saved)]
// 1. At rest: the page's main-thread time per second (CDP TaskDuration over
//    10 s) on the chat screen against the real engine on a temp home (the
//    sidebar's GPU card idle), beside a bare page with one line of text.
// 2. Streaming: an answer of 20,000 pieces (words or runs of at most four
//    characters of Markdown: headings, inline marks, links, lists, tables,
//    fences) through the chat's store into the screen, four pieces a frame,
//    beside a bare page appending the same pieces to plain paragraphs and
//    keeping its view at the bottom; main-thread time per piece.
// 3. A saved chat of 300 messages with a code block in each answer: opened
//    (the ask to the drawn frame), then, once the answers above the first
//    screen are drawn too, scrolled top to bottom in 40 frames (main-
//    thread time) and typed into (40 keys, each key-down to the first task
//    after the frame that shows it, 95th percentile), beside a bare page of
//    the same texts as plain blocks with a text box.
// Frames run unthrottled (no 60 Hz wait) so a case measures work, not the clock.
// Main-thread time is given twice: the tasks' wall time (TaskDuration) and
// the main thread's CPU time over the same span (ThreadTime). On a shared,
// loaded machine the first counts the time the thread waited for a core,
// which moved the bare page alone by 3x between rounds; the second does not.
// One untimed pass of each side (a short stream, the saved chat) warms the
// browser before the first round.
import { loadavg } from "node:os";
import { join } from "node:path";
import { bundle, front, here, launchChromium, median, percentile, serveAssets } from "./common.mjs";

const tree = process.argv[2];
const rounds = Number(process.argv[3] ?? 5);
const pieces = Number(process.argv[4] ?? 20_000);
const cases = new Set((process.argv[5] ?? "rest,stream,saved").split(","));
if (!tree) {
  console.error("usage: node bench/front/chat_screen_bench.mjs <build tree> [rounds] [pieces]");
  process.exit(2);
}
const messages = 300;
const perFrame = 4;
const restMs = 10_000;

const page = await bundle(join(here, "chat", "chat_screen_page.tsx"), "ChatScreenBench");
const browser = await launchChromium(["--disable-frame-rate-limit", "--disable-gpu-vsync"]);
const serve = await serveAssets(tree);
process.env.TESSIVAR_ENGINE_BIN = join(tree, "engine", "tessivar-engine");
const { installTestBridge, startEngine, storeKeysBeforeFirstLoad } = await import(join(front, "e2e", "harness.mjs"));
const engine = await startEngine();

async function benchTab() {
  const context = await browser.newContext({ viewport: { width: 1180, height: 800 } });
  const tab = await context.newPage();
  await tab.setContent(`<!doctype html><html data-theme="dark"><head><style>${page.style}</style></head><body><div id="root"></div></body></html>`);
  await tab.addScriptTag({ content: page.script });
  const cdp = await context.newCDPSession(tab);
  await cdp.send("Performance.enable");
  return { context, tab, taskMs: () => mainThreadMs(cdp) };
}

// The main thread's task time and CPU time so far, in ms.
async function mainThreadMs(cdp) {
  const { metrics } = await cdp.send("Performance.getMetrics");
  const value = (name) => metrics.find((m) => m.name === name).value * 1000;
  return { task: value("TaskDuration"), cpu: value("ThreadTime") };
}

// Main-thread time of `work` in the tab (`ms` the tasks' time, `cpu` the thread's).
async function timed(taskMs, work) {
  const before = await taskMs();
  const value = await work();
  const after = await taskMs();
  return { value, ms: after.task - before.task, cpu: after.cpu - before.cpu };
}

async function stream(side, count = pieces) {
  const { context, tab, taskMs } = await benchTab();
  const run = side === "chat" ? "streamChat" : "streamBare";
  const { value: blocks, ms, cpu } = await timed(taskMs, () => tab.evaluate(([fn, n, k]) => ChatScreenBench[fn](n, k), [run, count, perFrame]));
  await context.close();
  return { perPiece: ms / count, cpuPerPiece: cpu / count, blocks };
}

async function saved(side) {
  const { context, tab, taskMs } = await benchTab();
  const open = await tab.evaluate(([fn, n]) => ChatScreenBench[fn](n), [side === "chat" ? "openChat" : "openBare", messages]);
  // The rows above the first screen are drawn in the tasks after it.
  await tab.waitForFunction((n) => !document.querySelector(".chat-rows") || document.querySelectorAll(".chat-row").length === n, messages);
  const scrolled = await timed(taskMs, () => tab.evaluate(() => ChatScreenBench.scrollThrough(40)));
  await tab.evaluate(() => {
    window.__keys = ChatScreenBench.watchKeys();
  });
  await tab.focus('textarea[aria-label="Message"]');
  for (const key of "the quick brown fox jumps over the lazy d") await tab.keyboard.press(key === " " ? "Space" : key);
  await tab.waitForFunction((n) => window.__keys().length >= n, 40);
  const keys = await tab.evaluate(() => window.__keys());
  await context.close();
  return { open, scroll: scrolled.ms, scrollCpu: scrolled.cpu, keyP95: percentile(keys, 0.95) };
}

async function rest(side) {
  const context = await browser.newContext({ viewport: { width: 1180, height: 800 } });
  const tab = await context.newPage();
  if (side === "chat") {
    await storeKeysBeforeFirstLoad(context, { "hub.view": "chat", "hub.onboarding.v1": "done", "hub.whatsNew.seen": "0.1.45", "hub.guide.seen.v1": '["chat"]' });
    await installTestBridge(context, { engine, fixtures: { installs_active: [], release_channel: "stable", apps_state: [] } });
    await tab.goto(serve.url, { waitUntil: "load" });
    await tab.waitForSelector('textarea[aria-label="Message"]:not([disabled])');
    await tab.waitForFunction(() => document.querySelector(".engine-status-line")?.textContent !== "");
  } else await tab.setContent("<!doctype html><html><body><p>Bare page</p></body></html>");
  // What the first screen started (its first reads, the fonts) settles first.
  await tab.waitForTimeout(2_000);
  const cdp = await context.newCDPSession(tab);
  await cdp.send("Performance.enable");
  const taskMs = async () => (await cdp.send("Performance.getMetrics")).metrics.find((m) => m.name === "TaskDuration").value * 1000;
  const before = await taskMs();
  await tab.waitForTimeout(restMs);
  const spent = (await taskMs()) - before;
  await context.close();
  return spent / (restMs / 1000);
}

if (cases.has("stream")) for (const side of ["chat", "bare"]) await stream(side, 2_000);
if (cases.has("saved")) for (const side of ["chat", "bare"]) await saved(side);

const rows = [];
for (let round = 0; round < rounds; ++round) {
  const load = loadavg()[0];
  // The order turns each round, so neither side always goes first.
  const sides = round % 2 === 0 ? ["chat", "bare"] : ["bare", "chat"];
  const r = { round: round + 1, load };
  for (const side of sides) r[`rest_${side}`] = cases.has("rest") ? await rest(side) : NaN;
  for (const side of sides) r[`stream_${side}`] = cases.has("stream") ? await stream(side) : { perPiece: NaN, cpuPerPiece: NaN, blocks: 0 };
  for (const side of sides) r[`saved_${side}`] = cases.has("saved") ? await saved(side) : { open: NaN, scroll: NaN, scrollCpu: NaN, keyP95: NaN };
  rows.push(r);
  console.log(
    `round ${r.round} (load ${load.toFixed(1)}): rest ${r.rest_chat.toFixed(2)} / ${r.rest_bare.toFixed(2)} ms/s;` +
      ` piece ${(r.stream_chat.perPiece * 1000).toFixed(1)} / ${(r.stream_bare.perPiece * 1000).toFixed(1)} us, ${(r.stream_chat.perPiece / r.stream_bare.perPiece).toFixed(2)}` +
      ` (cpu ${(r.stream_chat.cpuPerPiece * 1000).toFixed(1)} / ${(r.stream_bare.cpuPerPiece * 1000).toFixed(1)} us, ${(r.stream_chat.cpuPerPiece / r.stream_bare.cpuPerPiece).toFixed(2)});` +
      ` open ${r.saved_chat.open.toFixed(0)} / ${r.saved_bare.open.toFixed(0)} ms, ${(r.saved_chat.open / r.saved_bare.open).toFixed(2)};` +
      ` scroll ${r.saved_chat.scroll.toFixed(0)} / ${r.saved_bare.scroll.toFixed(0)} ms, ${(r.saved_chat.scroll / r.saved_bare.scroll).toFixed(2)}` +
      ` (cpu ${r.saved_chat.scrollCpu.toFixed(0)} / ${r.saved_bare.scrollCpu.toFixed(0)} ms, ${(r.saved_chat.scrollCpu / r.saved_bare.scrollCpu).toFixed(2)});` +
      ` key p95 ${r.saved_chat.keyP95.toFixed(1)} / ${r.saved_bare.keyP95.toFixed(1)} ms, ${(r.saved_chat.keyP95 / r.saved_bare.keyP95).toFixed(2)}; load after ${loadavg()[0].toFixed(1)}`,
  );
}
await engine.stop();
await browser.close();
serve.stop();

const med = (f) => median(rows.map(f));
console.log(`\nmedians of ${rounds} interleaved rounds (chat / bare, ratio); ${rows[0].stream_chat.blocks} blocks drawn in the answer`);
console.log(`  at rest, main-thread ms per second   ${med((r) => r.rest_chat).toFixed(2)} / ${med((r) => r.rest_bare).toFixed(2)}`);
console.log(`  ${pieces} pieces, main-thread per piece   ${med((r) => r.stream_chat.perPiece * 1000).toFixed(1)} / ${med((r) => r.stream_bare.perPiece * 1000).toFixed(1)} us, ${med((r) => r.stream_chat.perPiece / r.stream_bare.perPiece).toFixed(2)}`);
console.log(`  ${pieces} pieces, main-thread CPU per piece ${med((r) => r.stream_chat.cpuPerPiece * 1000).toFixed(1)} / ${med((r) => r.stream_bare.cpuPerPiece * 1000).toFixed(1)} us, ${med((r) => r.stream_chat.cpuPerPiece / r.stream_bare.cpuPerPiece).toFixed(2)}`);
console.log(`  ${messages} messages, open           ${med((r) => r.saved_chat.open).toFixed(0)} / ${med((r) => r.saved_bare.open).toFixed(0)} ms, ${med((r) => r.saved_chat.open / r.saved_bare.open).toFixed(2)}`);
console.log(`  ${messages} messages, scroll         ${med((r) => r.saved_chat.scroll).toFixed(0)} / ${med((r) => r.saved_bare.scroll).toFixed(0)} ms, ${med((r) => r.saved_chat.scroll / r.saved_bare.scroll).toFixed(2)}`);
console.log(`  ${messages} messages, scroll CPU     ${med((r) => r.saved_chat.scrollCpu).toFixed(0)} / ${med((r) => r.saved_bare.scrollCpu).toFixed(0)} ms, ${med((r) => r.saved_chat.scrollCpu / r.saved_bare.scrollCpu).toFixed(2)}`);
console.log(`  ${messages} messages, key to paint p95 ${med((r) => r.saved_chat.keyP95).toFixed(1)} / ${med((r) => r.saved_bare.keyP95).toFixed(1)} ms, ${med((r) => r.saved_chat.keyP95 / r.saved_bare.keyP95).toFixed(2)}`);
