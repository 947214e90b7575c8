// bench/front: the hub page's weight and first paint, each beside a
// baseline measured in the same run.
//   node bench/front/front_bench.mjs <build tree> [loads]
// 1. The Brotli size (quality 9, as tessivar-asset-pack stores them) of the
//    export's scripts, styles and document, beside a minimal React page
//    built by the same Vite and React plugin.
// 2. The median first contentful paint over cold loads (default 20) in
//    headless Chromium from tessivar-asset-serve, the page with its scripts
//    beside the same document with them blocked, interleaved.
import { spawn } from "node:child_process";
import { mkdtempSync, readdirSync, readFileSync, rmSync, statSync } from "node:fs";
import { createRequire } from "node:module";
import { tmpdir } from "node:os";
import { dirname, join, relative } from "node:path";
import { fileURLToPath } from "node:url";
import { brotliCompressSync, constants } from "node:zlib";

const here = dirname(fileURLToPath(import.meta.url));
const front = join(here, "..", "..", "hub", "front");
const tree = process.argv[2];
const loads = Number(process.argv[3] ?? 20);
if (!tree) {
  console.error("usage: node bench/front/front_bench.mjs <build tree> [loads]");
  process.exit(2);
}
const need = createRequire(join(front, "package.json"));
const { build } = await import(need.resolve("vite"));
const react = (await import(need.resolve("@vitejs/plugin-react"))).default;
const playwright = await import(need.resolve("playwright-core"));
const chromium = playwright.chromium ?? playwright.default.chromium;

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
await build({
  root: join(here, "minimal"),
  configFile: false,
  logLevel: "warn",
  plugins: [react()],
  resolve: { alias: { react: dirname(need.resolve("react/package.json")), "react-dom": dirname(need.resolve("react-dom/package.json")) } },
  build: { outDir: minimalOut, emptyOutDir: true },
});
const page = sizes(join(tree, "hub", "front", "out"));
const minimal = sizes(minimalOut);
rmSync(minimalOut, { recursive: true, force: true });
console.log("Brotli bytes   page    minimal  ratio");
for (const kind of ["scripts", "styles", "document"])
  console.log(`${kind.padEnd(12)} ${String(page[kind]).padStart(7)} ${String(minimal[kind]).padStart(9)}  ${minimal[kind] ? (page[kind] / minimal[kind]).toFixed(2) : "-"}`);

const serve = spawn(join(tree, "hub", "tessivar-asset-serve"), [], { stdio: ["pipe", "pipe", "inherit"] });
let line = "";
for await (const chunk of serve.stdout) {
  line += chunk;
  if (line.includes("\n")) break;
}
const url = `http://127.0.0.1:${Number.parseInt(line, 10)}/`;
const browser = await chromium.launch({
  executablePath: process.env.TESSIVAR_CHROMIUM ?? "/usr/bin/chromium",
  headless: true,
  args: ["--disable-gpu", "--disable-quic", "--no-first-run", "--disable-background-networking", "--disable-component-update", "--disable-sync"],
});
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
await browser.close();
serve.stdin.end();
const median = (v) => [...v].sort((a, b) => a - b)[Math.floor(v.length / 2)];
const a = median(withScripts);
const b = median(without);
console.log(`first contentful paint, median of ${loads} cold loads: page ${a.toFixed(1)} ms, without scripts ${b.toFixed(1)} ms, ratio ${(a / b).toFixed(2)}`);
