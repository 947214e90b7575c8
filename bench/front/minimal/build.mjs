// The minimal React page's build, by the same Vite and React plugin as the
// hub's page: the baseline of bench/front and bench/hub_start.
//   node bench/front/minimal/build.mjs <out folder>   (or import buildMinimal)
import { createRequire } from "node:module";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";

const here = dirname(fileURLToPath(import.meta.url));
const need = createRequire(join(here, "..", "..", "..", "hub", "front", "package.json"));

export async function buildMinimal(outDir) {
  const { build } = await import(need.resolve("vite"));
  const react = (await import(need.resolve("@vitejs/plugin-react"))).default;
  await build({
    root: here,
    configFile: false,
    logLevel: "warn",
    plugins: [react()],
    resolve: { alias: { react: dirname(need.resolve("react/package.json")), "react-dom": dirname(need.resolve("react-dom/package.json")) } },
    build: { outDir, emptyOutDir: true },
  });
}

if (process.argv[1] === fileURLToPath(import.meta.url)) {
  if (!process.argv[2]) {
    console.error("usage: node bench/front/minimal/build.mjs <out folder>");
    process.exit(2);
  }
  await buildMinimal(process.argv[2]);
}
