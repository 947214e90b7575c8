// Reading an attached file for the model, from the chat's files folder: a
// PDF through the PDF reader, page by page; any other file as text; a file
// that is no text (or too large) goes with its name alone.
import { ChatFsError, chatCommands } from "@/lib/bridge";
import { isRecord } from "@/lib/errors";
import { installStreamIteration } from "@/lib/stream_iteration";
import type { Attachment } from "./record";

// The most a PDF may be: what the hub imports at most.
export const pdfLimit = 52_428_800;

// The reader's files in the page's export.
export const pdfAssets = {
  worker: "/pdfjs/pdf.worker.min.mjs",
  cmaps: "/pdfjs/cmaps/",
  standardFonts: "/pdfjs/standard_fonts/",
} as const;

// On the chip of a file that goes with its name alone.
export const nameOnlyText = "Name only: its text could not be read";

export const isPdf = (name: string) => /\.pdf$/i.test(name);

// "--- Page <n> of <total> ---" before each page's text.
export function joinPages(pages: readonly string[]): string {
  return pages.map((text, i) => `--- Page ${i + 1} of ${pages.length} ---\n${text.trim()}`).join("\n\n");
}

function bytesOf(base64: string): Uint8Array {
  const binary = atob(base64);
  const bytes = new Uint8Array(binary.length);
  for (let i = 0; i < binary.length; ++i) bytes[i] = binary.charCodeAt(i);
  return bytes;
}

// The reader loads with the first PDF, not with the page; its text
// extraction iterates a stream, which the hub's web view cannot by itself.
export async function pdfText(data: Uint8Array): Promise<string> {
  installStreamIteration();
  const pdfjs = await import("pdfjs-dist");
  pdfjs.GlobalWorkerOptions.workerSrc = pdfAssets.worker;
  const document = await pdfjs.getDocument({
    data,
    cMapUrl: pdfAssets.cmaps,
    cMapPacked: true,
    standardFontDataUrl: pdfAssets.standardFonts,
  }).promise;
  try {
    const pages: string[] = [];
    for (let n = 1; n <= document.numPages; ++n) {
      const page = await document.getPage(n);
      const content = await page.getTextContent();
      pages.push(content.items.map((item) => ("str" in item ? item.str + (item.hasEOL ? "\n" : "") : "")).join(""));
      page.cleanup();
    }
    return joinPages(pages);
  } finally {
    await document.destroy();
  }
}

const contentOf = (answer: unknown) => (isRecord(answer) && typeof answer.content === "string" ? answer.content : "");

// The file `name` of the folder `root` as it goes with a message. A file
// the hub will not read as text, or a PDF the reader cannot read, keeps
// only its name; other failures (the folder gone) are the caller's.
export async function readAttachment(root: string, name: string, readPdf: (data: Uint8Array) => Promise<string> = pdfText): Promise<Attachment> {
  try {
    if (isPdf(name)) {
      const answer = await chatCommands.fs(root, "read", { path: name, encoding: "base64", maxBytes: pdfLimit });
      try {
        return { name, text: await readPdf(bytesOf(contentOf(answer))) };
      } catch {
        return { name };
      }
    }
    return { name, text: contentOf(await chatCommands.fs(root, "read", { path: name })) };
  } catch (failure) {
    if (failure instanceof ChatFsError && (failure.code === "E_NOT_UTF8" || failure.code === "E_TOO_LARGE")) return { name };
    throw failure;
  }
}
