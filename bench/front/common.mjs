// What the bench/front scripts share: the page's own packages, a bench page
// bundled from the page's sources, the asset server of a build tree and
// Debian's Chromium.
import { spawn } from "node:child_process";
import { createRequire } from "node:module";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";

export const here = dirname(fileURLToPath(import.meta.url));
// FRONT names another checkout's page to bundle the bench pages from (the
// same bench over the code before a change).
export const front = process.env.FRONT ?? join(here, "..", "..", "hub", "front");
export const need = createRequire(join(front, "package.json"));
const { build } = await import(need.resolve("vite"));
const playwright = await import(need.resolve("playwright-core"));
export const chromium = playwright.chromium ?? playwright.default.chromium;

export const median = (v) => [...v].sort((a, b) => a - b)[Math.floor(v.length / 2)];
// The value at fraction `p` of the sorted values (0.95: the 95th percentile).
export const percentile = (v, p) => [...v].sort((a, b) => a - b)[Math.min(v.length - 1, Math.floor(p * v.length))];

// A bench page as one script and its style sheet, from the page's sources.
export async function bundle(entry, name) {
  const built = await build({
    configFile: false,
    root: front,
    logLevel: "warn",
    resolve: {
      alias: [
        { find: /^@\//, replacement: front + "/" },
        { find: /^react-dom\/client$/, replacement: need.resolve("react-dom/client") },
        { find: /^react$/, replacement: need.resolve("react") },
      ],
    },
    define: { "process.env.NODE_ENV": JSON.stringify("production") },
    build: {
      write: false,
      emptyOutDir: false,
      // The icon library's "use client" marks mean nothing in one script.
      rollupOptions: {
        onwarn(warning, warn) {
          if (warning.code !== "MODULE_LEVEL_DIRECTIVE") warn(warning);
        },
      },
      lib: { entry, formats: ["iife"], name, fileName: () => `${name}.js` },
    },
  });
  const outputs = (Array.isArray(built) ? built : [built]).flatMap((r) => r.output);
  return {
    script: outputs.find((o) => o.type === "chunk").code,
    style: outputs.filter((o) => o.type === "asset" && o.fileName.endsWith(".css")).map((o) => String(o.source)).join("\n"),
  };
}

// The tree's tessivar-asset-serve: the page's export over loopback.
export async function serveAssets(tree) {
  const serve = spawn(join(tree, "hub", "tessivar-asset-serve"), [], { stdio: ["pipe", "pipe", "inherit"] });
  let line = "";
  for await (const chunk of serve.stdout) {
    line += chunk;
    if (line.includes("\n")) break;
  }
  return { url: `http://127.0.0.1:${Number.parseInt(line, 10)}/`, stop: () => serve.stdin.end() };
}

export function launchChromium(args = []) {
  return chromium.launch({
    executablePath: process.env.TESSIVAR_CHROMIUM ?? "/usr/bin/chromium",
    headless: true,
    args: ["--disable-gpu", "--disable-quic", "--no-first-run", "--disable-background-networking", "--disable-component-update", "--disable-sync", ...args],
  });
}
