// bench/front: the hub page's weight, first paint, chat view and task time, each beside a
// baseline measured in the same run.
//   node bench/front/front_bench.mjs <build tree> [loads]
// 1. The Brotli size (quality 9, as tessivar-asset-pack stores them) of the
//    export's scripts, styles and document, beside a minimal React page
//    built by the same Vite and React plugin.
// 2. The median first contentful paint over cold loads (default 20) in
//    headless Chromium from tessivar-asset-serve, the page with its scripts
//    beside the same document with them blocked, interleaved.
// 3. The chat's conversation view with 500 messages beside one message,
//    interleaved: DOM mutations outside the answering row per token, the
//    time from a token to its frame, and the task time of scrolling through.
// 4. The page's task time (CDP Performance.getMetrics TaskDuration) over
//    20 s against the real engine with another app's GPU lease running: on
//    the GPU screen, the same screen with the window hidden (the hub's
//    hub:visible false and a tab in front of it), and the chat screen,
//    interleaved over the rounds (default 3).
// 5. The Usage screen's grouping (aggregateUsage) over a full usage book
//    (731 days, 8 apps, 5 models) beside a plain summing loop over the same
//    rows, and the Library's first render of 400 items beside 40, counting
//    the pictures and videos asked for before any is needed; interleaved.
//   node bench/front/front_bench.mjs <build tree> [loads] [rounds]
import { mkdtempSync, readdirSync, readFileSync, rmSync, statSync } from "node:fs";
import { tmpdir } from "node:os";
import { join, relative } from "node:path";
import { brotliCompressSync, constants } from "node:zlib";
import { bundle, front, here, launchChromium, median, serveAssets } from "./common.mjs";
import { buildMinimal } from "./minimal/build.mjs";

const tree = process.argv[2];
const loads = Number(process.argv[3] ?? 20);
if (!tree) {
  console.error("usage: node bench/front/front_bench.mjs <build tree> [loads] [rounds]");
  process.exit(2);
}

function files(dir) {
  return readdirSync(dir).flatMap((name) => {
    const path = join(dir, name);
    return statSync(path).isDirectory() ? files(path) : [path];
  });
}

function sizes(dir) {
  const out = { scripts: 0, styles: 0, document: 0 };
  for (const file of files(dir)) {
    const rel = relative(dir, file);
    const kind = rel === "index.html" ? "document" : /^assets\/.*\.js$/.test(rel) ? "scripts" : /\.css$/.test(rel) ? "styles" : null;
    if (!kind) continue;
    out[kind] += brotliCompressSync(readFileSync(file), { params: { [constants.BROTLI_PARAM_QUALITY]: 9 } }).length;
  }
  return out;
}

const minimalOut = mkdtempSync(join(tmpdir(), "tessivar-bench-front-"));
await buildMinimal(minimalOut);
const page = sizes(join(tree, "hub", "front", "out"));
const minimal = sizes(minimalOut);
rmSync(minimalOut, { recursive: true, force: true });
console.log("Brotli bytes   page    minimal  ratio");
for (const kind of ["scripts", "styles", "document"])
  console.log(`${kind.padEnd(12)} ${String(page[kind]).padStart(7)} ${String(minimal[kind]).padStart(9)}  ${minimal[kind] ? (page[kind] / minimal[kind]).toFixed(2) : "-"}`);

const serve = await serveAssets(tree);
const url = serve.url;
const browser = await launchChromium();
async function fcp(scripts) {
  const context = await browser.newContext({ viewport: { width: 1180, height: 800 } });
  if (!scripts) await context.route(/\.(js|mjs)(\?.*)?$/, (route) => route.abort());
  const tab = await context.newPage();
  await tab.goto(url, { waitUntil: "load" });
  const ms = await tab.evaluate(
    () =>
      new Promise((done) => {
        const seen = performance.getEntriesByName("first-contentful-paint")[0];
        if (seen) return done(seen.startTime);
        new PerformanceObserver((list) => done(list.getEntries()[0].startTime)).observe({ type: "paint", buffered: true });
      }),
  );
  await context.close();
  return ms;
}
const withScripts = [];
const without = [];
for (let i = 0; i < loads; ++i) {
  withScripts.push(await fcp(true));
  without.push(await fcp(false));
}
const a = median(withScripts);
const b = median(without);
console.log(`first contentful paint, median of ${loads} cold loads: page ${a.toFixed(1)} ms, without scripts ${b.toFixed(1)} ms, ratio ${(a / b).toFixed(2)}`);

// The conversation view.
const { script: chatScript, style: chatStyle } = await bundle(join(here, "chat", "conversation_page.tsx"), "ChatBench");

const tokens = 30;
async function chatRun(count) {
  const context = await browser.newContext({ viewport: { width: 1180, height: 800 } });
  const tab = await context.newPage();
  await tab.setContent(`<!doctype html><html data-theme="dark"><head><style>${chatStyle}</style></head><body><div id="root"></div></body></html>`);
  await tab.addScriptTag({ content: chatScript });
  const cdp = await context.newCDPSession(tab);
  await cdp.send("Performance.enable");
  const figures = await tab.evaluate(async ({ count, tokens }) => {
    const frame = () => new Promise((done) => requestAnimationFrame(() => done(performance.now())));
    const chat = ChatBench.mountConversation(count);
    await frame();
    await frame();
    const live = () => document.querySelector('[data-row="live"]');
    let outside = 0;
    const observer = new MutationObserver((records) => {
      for (const r of records) if (!live()?.contains(r.target)) outside += 1;
    });
    observer.observe(document.body, { subtree: true, childList: true, characterData: true, attributes: true });
    const toScreen = [];
    for (let i = 0; i < tokens; ++i) {
      const start = performance.now();
      chat.token(` word${i}`);
      toScreen.push((await frame()) - start);
    }
    outside += observer.takeRecords().filter((r) => !live()?.contains(r.target)).length;
    observer.disconnect();
    toScreen.sort((x, y) => x - y);
    return { outsidePerToken: outside / tokens, toScreen: toScreen[Math.floor(toScreen.length / 2)], rows: document.querySelectorAll("[data-row]").length };
  }, { count, tokens });
  const taskTime = async () => (await cdp.send("Performance.getMetrics")).metrics.find((m) => m.name === "TaskDuration").value;
  const before = await taskTime();
  await tab.evaluate(async () => {
    const box = document.querySelector(".chat-scroll");
    const frame = () => new Promise((done) => requestAnimationFrame(done));
    box.scrollTop = 0;
    await frame();
    const steps = 40;
    for (let i = 1; i <= steps; ++i) {
      box.scrollTop = ((box.scrollHeight - box.clientHeight) * i) / steps;
      await frame();
    }
  });
  figures.scrollTaskMs = ((await taskTime()) - before) * 1000;
  await context.close();
  return figures;
}
const chatRuns = { 1: [], 500: [] };
const chatLoads = Math.max(5, Math.min(loads, 10));
for (let i = 0; i < chatLoads; ++i) {
  chatRuns[1].push(await chatRun(1));
  chatRuns[500].push(await chatRun(500));
}
const of = (count, key) => median(chatRuns[count].map((r) => r[key]));
console.log(`chat view, median of ${chatLoads} runs each (${tokens} tokens): 500 messages beside one`);
console.log(`  rows drawn                          ${of(500, "rows")} / ${of(1, "rows")}`);
console.log(`  mutations outside the answering row per token  ${of(500, "outsidePerToken")} / ${of(1, "outsidePerToken")}`);
console.log(`  token to frame, median              ${of(500, "toScreen").toFixed(1)} ms / ${of(1, "toScreen").toFixed(1)} ms, ratio ${(of(500, "toScreen") / of(1, "toScreen")).toFixed(2)}`);
console.log(`  task time scrolling through         ${of(500, "scrollTaskMs").toFixed(1)} ms / ${of(1, "scrollTaskMs").toFixed(1)} ms, ratio ${(of(500, "scrollTaskMs") / of(1, "scrollTaskMs")).toFixed(2)}`);

// 5. The usage book's grouping and the Library's first render (see above).
const screens = await bundle(join(here, "screens", "screens_page.tsx"), "ScreensBench");
async function screensRun(count) {
  const context = await browser.newContext({ viewport: { width: 1280, height: 860 } });
  const asked = { pictures: 0, videos: 0 };
  await context.route("https://media.test/**", (route) => {
    const path = new URL(route.request().url()).pathname;
    if (path.endsWith(".mp4")) asked.videos += 1;
    else asked.pictures += 1;
    return route.fulfill({ status: 200, contentType: "image/png", body: Buffer.alloc(0) });
  });
  const tab = await context.newPage();
  await tab.setContent(`<!doctype html><html data-theme="dark"><head><style>${screens.style}</style></head><body><div id="root"></div></body></html>`);
  await tab.addScriptTag({ content: screens.script });
  const usage = await tab.evaluate(() => ScreensBench.aggregateRun(10));
  const renderMs = await tab.evaluate((n) => ScreensBench.mountLibrary(n), count);
  // Two frames more for the pictures the first frame asked for.
  await tab.evaluate(() => new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(done))));
  const onScreen = await tab.evaluate(() =>
    [...document.querySelectorAll(".library-card-picture")].filter((card) => card.getBoundingClientRect().top < innerHeight).length,
  );
  await context.close();
  return { ...usage, renderMs, onScreen, ...asked };
}
const screenRuns = { 40: [], 400: [] };
const screenLoads = Math.max(5, Math.min(loads, 10));
for (let i = 0; i < screenLoads; ++i) {
  screenRuns[40].push(await screensRun(40));
  screenRuns[400].push(await screensRun(400));
}
const usageAll = [...screenRuns[40], ...screenRuns[400]];
const aggregateMs = median(usageAll.map((r) => r.aggregate));
const loopMs = median(usageAll.map((r) => r.loop));
console.log(`usage book of 731 days x 8 apps x 5 models, median of ${usageAll.length} runs of 10 calls`);
console.log(`  aggregateUsage ${aggregateMs.toFixed(2)} ms, plain summing loop ${loopMs.toFixed(2)} ms, ratio ${(aggregateMs / loopMs).toFixed(2)}`);
const lib = (count, key) => median(screenRuns[count].map((r) => r[key]));
console.log(`library first render, median of ${screenLoads} runs each: 400 items beside 40`);
console.log(`  mount to drawn frame   ${lib(400, "renderMs").toFixed(1)} ms / ${lib(40, "renderMs").toFixed(1)} ms, ratio ${(lib(400, "renderMs") / lib(40, "renderMs")).toFixed(2)}`);
console.log(`  pictures asked for     ${lib(400, "pictures")} / ${lib(40, "pictures")} (cards on screen ${lib(400, "onScreen")} / ${lib(40, "onScreen")})`);
console.log(`  videos asked for       ${lib(400, "videos")} / ${lib(40, "videos")}`);

// 4. Task time with a running lease: the real engine on a temp home, the
// test harness's bridge in the page.
process.env.TESSIVAR_ENGINE_BIN = join(tree, "engine", "tessivar-engine");
const { installTestBridge, startEngine, storeKeysBeforeFirstLoad } = await import(join(front, "e2e", "harness.mjs"));
const rounds = Number(process.argv[4] ?? 3);
const windowMs = 20_000;
const engine = await startEngine();
const quodex = engine.registerClient("quodex");
const leaseHeaders = { "x-engine-api": "1", authorization: `Bearer ${quodex}`, "content-type": "application/json" };
const lease = await (
  await fetch(engine.baseUrl + "/engine/v1/gpu/lease", { method: "POST", headers: leaseHeaders, body: JSON.stringify({ kind: "image", label: "bench" }) })
).json();
const beat = setInterval(() => void fetch(`${engine.baseUrl}/engine/v1/gpu/lease/${lease.id}/beat`, { method: "POST", headers: leaseHeaders }).catch(() => {}), 10_000);
async function taskTime(screen, hidden) {
  const context = await browser.newContext({ viewport: { width: 1180, height: 800 } });
  await storeKeysBeforeFirstLoad(context, { "hub.view": screen, "hub.onboarding.v1": "done", "hub.whatsNew.seen": "0.1.45", "hub.guide.seen.v1": '["gpu"]' });
  await installTestBridge(context, { engine, fixtures: { installs_active: [], release_channel: "stable", apps_state: [] } });
  const tab = await context.newPage();
  await tab.goto(url, { waitUntil: "load" });
  await tab.waitForFunction(() => document.querySelector(".engine-status-line")?.textContent === "Quodex is using the GPU");
  let front = null;
  if (hidden) {
    await tab.evaluate(() => window.__TESSIVAR_TEST__.emit("hub:visible", false));
    front = await context.newPage();
    await front.bringToFront();
  }
  const cdp = await context.newCDPSession(tab);
  await cdp.send("Performance.enable");
  const metric = async () => (await cdp.send("Performance.getMetrics")).metrics.find((m) => m.name === "TaskDuration").value;
  const start = await metric();
  await new Promise((done) => setTimeout(done, windowMs));
  const spent = (await metric()) - start;
  await context.close();
  return spent * 1000;
}
const cases = [
  ["GPU screen", "settings:gpu", false],
  ["GPU screen hidden", "settings:gpu", true],
  ["chat screen", "chat", false],
];
const spent = Object.fromEntries(cases.map(([name]) => [name, []]));
for (let i = 0; i < rounds; ++i) for (const [name, screen, hidden] of cases) spent[name].push(await taskTime(screen, hidden));
clearInterval(beat);
await fetch(`${engine.baseUrl}/engine/v1/gpu/lease/${lease.id}`, { method: "DELETE", headers: leaseHeaders }).catch(() => {});
await engine.stop();
const chat = median(spent["chat screen"]);
console.log(`task time over ${windowMs / 1000} s with a running lease, median of ${rounds} interleaved rounds`);
for (const [name] of cases) {
  const ms = median(spent[name]);
  console.log(`${name.padEnd(18)} ${ms.toFixed(0).padStart(6)} ms  ratio to the chat screen ${(ms / chat).toFixed(2)}`);
}
await browser.close();
serve.stop();
