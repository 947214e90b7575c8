// The page's own modules as one script for a browser suite, built by Vite
// in memory (nothing is written into the source tree, its cache included)
// from the same sources the page is built from.
import { tmpdir } from "node:os";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";
import { build } from "vite";

const here = dirname(fileURLToPath(import.meta.url));

export async function bundlePageModules() {
  const result = await build({
    configFile: false,
    root: join(here, ".."),
    logLevel: "warn",
    cacheDir: join(tmpdir(), "tessivar-hub-front-e2e-vite"),
    // The page's "@/" (vite.config.ts), which this build does not read.
    resolve: { alias: [{ find: /^@\//, replacement: join(here, "..") + "/" }] },
    // A library build leaves this to its user; React reads it. The maker's
    // addresses, settings of the page's build, point where nothing listens.
    define: {
      "process.env.NODE_ENV": JSON.stringify("production"),
      __TESSIVAR_MEDIA_URL__: JSON.stringify("http://127.0.0.1:9"),
      __TESSIVAR_SITE_URL__: JSON.stringify("http://127.0.0.1:9/site"),
      __TESSIVAR_PORTAL_URL__: JSON.stringify("http://127.0.0.1:9/portal"),
    },
    build: {
      write: false,
      minify: false,
      emptyOutDir: false,
      // The animation library's "use client" marks mean nothing in one
      // script, nor does the PDF reader's import.meta, which only its Node
      // paths read.
      rollupOptions: {
        onwarn(warning, warn) {
          if (warning.code === "MODULE_LEVEL_DIRECTIVE") return;
          if (warning.code === "EMPTY_IMPORT_META" && /pdfjs-dist/.test(warning.id ?? warning.message ?? "")) return;
          warn(warning);
        },
      },
      lib: { entry: join(here, "page_modules.ts"), formats: ["iife"], name: "TessivarPage", fileName: () => "page.js" },
    },
  });
  const outputs = (Array.isArray(result) ? result : [result]).flatMap((r) => r.output);
  const chunk = outputs.find((o) => o.type === "chunk");
  if (!chunk) throw new Error("Vite built no script of the page's modules");
  return chunk.code;
}
