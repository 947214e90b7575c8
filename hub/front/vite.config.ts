// The page's build. The export goes where CMake asks (--outDir in its build
// tree); nothing is written into the source tree, Vite's cache included.
import react from "@vitejs/plugin-react";
import { cpSync, existsSync } from "node:fs";
import { tmpdir } from "node:os";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";
import type { Plugin } from "vite";
import { defineConfig } from "vitest/config";
import { missingMedia } from "./features/setup/media.ts";

const here = dirname(fileURLToPath(import.meta.url));
const pdfjs = join(here, "node_modules", "pdfjs-dist");

// The PDF reader's worker, character maps and standard fonts, under /pdfjs/
// of the export: the chat screen loads them by these fixed paths. The
// framework's second not-found document is the first one's copy.
function exportExtras(): Plugin {
  return {
    name: "tessivar-export-extras",
    apply: "build",
    writeBundle(options) {
      const dir = options.dir ?? join(here, "dist");
      cpSync(join(dir, "404.html"), join(dir, "_not-found.html"));
      const out = join(dir, "pdfjs");
      cpSync(join(pdfjs, "build", "pdf.worker.min.mjs"), join(out, "pdf.worker.min.mjs"));
      cpSync(join(pdfjs, "cmaps"), join(out, "cmaps"), { recursive: true });
      cpSync(join(pdfjs, "standard_fonts"), join(out, "standard_fonts"), { recursive: true });
      const missing = missingMedia((path) => existsSync(join(dir, path)));
      if (missing.length > 0) throw new Error(`the export lacks fixed media: ${missing.join(", ")}`);
    },
  };
}

// Preloads of every family's Latin file, so the first screen's text finds
// its face without waiting for the style sheet to name it.
function latinPreloads(): Plugin {
  return {
    name: "tessivar-latin-preloads",
    apply: "build",
    transformIndexHtml: {
      order: "post",
      handler(_html, context) {
        const files = Object.keys(context.bundle ?? {}).filter((name) => /-latin-wght-normal-[^/]*\.woff2$/.test(name));
        return files.sort().map((file) => ({
          tag: "link",
          attrs: { rel: "preload", href: "/" + file, as: "font", type: "font/woff2", crossorigin: "" },
          injectTo: "head" as const,
        }));
      },
    },
  };
}

// The maker's media address, below which the explainer films live: a
// setting of the build (CMake passes TESSIVAR_MEDIA_URL). The page's unit
// tests point it at loopback, where nothing listens.
const mediaUrl = process.env.VITEST ? "http://127.0.0.1:9" : (process.env.TESSIVAR_MEDIA_URL ?? "https://tessivar.com");
// The site behind Help's links and the portal used when the account names none.
const siteUrl = process.env.VITEST ? "http://127.0.0.1:9/site" : (process.env.TESSIVAR_SITE_URL ?? "https://tessivar.com");
const portalUrl = process.env.VITEST ? "http://127.0.0.1:9/portal" : (process.env.TESSIVAR_PORTAL_URL ?? "https://my.tessivar.com");

export default defineConfig({
  root: here,
  define: {
    __TESSIVAR_MEDIA_URL__: JSON.stringify(mediaUrl),
    __TESSIVAR_SITE_URL__: JSON.stringify(siteUrl),
    __TESSIVAR_PORTAL_URL__: JSON.stringify(portalUrl),
  },
  base: "/",
  cacheDir: join(tmpdir(), "tessivar-hub-front-vite"),
  plugins: [react(), latinPreloads(), exportExtras()],
  // "@/" is the page's own root: imports from another folder of the page
  // name it by its place, not by a climb of "../".
  resolve: { alias: [{ find: /^@\//, replacement: here + "/" }] },
  publicDir: join(here, "public"),
  build: {
    outDir: join(here, "dist"),
    emptyOutDir: true,
    assetsInlineLimit: 0,
    reportCompressedSize: false,
  },
  server: { port: 48485, strictPort: true },
  test: {
    environment: "jsdom",
    include: ["tests/**/*.test.{ts,tsx}"],
    setupFiles: ["tests/vitest_setup.ts"],
    testTimeout: 60_000,
  },
});
