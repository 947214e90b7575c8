// Guards over the page's own code and its served document: no code that
// turns outside text into markup or script, the pre-rendered first screen
// equal to the page's root, and the start-up script's fonts equal to the store's.
import { readdirSync, readFileSync, statSync } from "node:fs";
import { dirname, join, relative } from "node:path";
import { fileURLToPath } from "node:url";
import { renderToStaticMarkup } from "react-dom/server";
import { describe, expect, it } from "vitest";
import { PageRoot } from "@/app/page_root";
import { textFonts } from "@/lib/appearance";

const front = join(dirname(fileURLToPath(import.meta.url)), "..");
const pageFolders = ["ui", "lib", "features", "app"];

function sources(folder: string): string[] {
  let entries: string[];
  try {
    entries = readdirSync(folder);
  } catch {
    return [];
  }
  return entries.flatMap((name) => {
    const path = join(folder, name);
    if (statSync(path).isDirectory()) return sources(path);
    return /\.(ts|tsx|js|jsx|mjs)$/.test(name) ? [path] : [];
  });
}

const forbidden: Array<[string, RegExp]> = [
  ["dangerouslySetInnerHTML", /dangerouslySetInnerHTML/],
  ["innerHTML", /\binnerHTML\b/],
  ["outerHTML", /\bouterHTML\b/],
  ["insertAdjacentHTML", /insertAdjacentHTML/],
  ["document.write", /document\s*\.\s*write(ln)?\b/],
  ["eval", /(^|[^.\w])eval\s*\(/],
  ["new Function", /new\s+Function\s*\(/],
];

describe("page code", () => {
  it("never turns text into markup or code", () => {
    const files = pageFolders.flatMap((f) => sources(join(front, f)));
    expect(files.length).toBeGreaterThan(0);
    const found: string[] = [];
    for (const file of files) {
      const text = readFileSync(file, "utf8");
      for (const [name, pattern] of forbidden) if (pattern.test(text)) found.push(`${relative(front, file)}: ${name}`);
    }
    expect(found).toEqual([]);
  });

  it("the guard catches each form", () => {
    const samples = [
      "<div dangerouslySetInnerHTML={{ __html: x }} />",
      "el.innerHTML = x",
      "el.outerHTML = x",
      "el.insertAdjacentHTML('beforeend', x)",
      "document.write(x)",
      "eval(x)",
      "new Function('return 1')",
    ];
    samples.forEach((sample, i) => expect(forbidden[i][1].test(sample)).toBe(true));
    expect(forbidden[5][1].test("retrieval(x)")).toBe(false);
  });
});

describe("index.html", () => {
  const html = readFileSync(join(front, "index.html"), "utf8");

  it("holds the first screen exactly as the page's root renders it", () => {
    const root = /<div id="root">([\s\S]*)<\/div>\s*<\/body>/.exec(html);
    expect(root?.[1]).toBe(renderToStaticMarkup(<PageRoot />));
  });

  it("starts dark, in English, and its start-up script knows the store's fonts", () => {
    expect(html).toMatch(/<html lang="en" data-theme="dark">/);
    expect(html).toMatch(/<title>Tessivar Hub<\/title>/);
    const fonts = /var fonts = (\{[\s\S]*?\});/.exec(html);
    const map = Object.fromEntries(
      [...(fonts?.[1] ?? "").matchAll(/(\w+): "([^"]+)"/g)].map((m) => [m[1], m[2]]),
    );
    expect(map).toEqual(Object.fromEntries(textFonts.map((f) => [f.id, f.value])));
  });
});
