// The chat screen for bench/front, from the page's sources: the real chat
// store and screen (conversation, Markdown, composer) with a scripted
// engine client and hub bridge, beside bare pages that draw the same text
// as plain DOM. Both sides take the same pieces at the same pace.
import { createElement } from "react";
import { createRoot } from "react-dom/client";
import { ChatScreen } from "@/features/chat/chat_screen";
import { ChatStore } from "@/features/chat/chat_store";
import { ChatStoreProvider } from "@/features/chat/use_chat";
import type { EngineClient } from "@/lib/engine_client";
import { EngineContext, type EngineValue, initialEngineState } from "@/lib/engine_state";
import { ModelChoiceStore } from "@/lib/model_choice";
import type { ChatRequest } from "@/lib/streams";
import "@/ui/theme/tokens.css";
import "@/ui/theme/base.css";
import "@/features/chat/chat.css";

// --- The text ---

// One section of an answer: a heading, a paragraph with inline marks and a
// link, a list, a pipe table and a fenced block.
function section(n: number): string {
  return [
    `## Step ${n}: set up the part ${n}`,
    "",
    `The **part ${n}** needs \`npm ci\` before *anything* else. Keep the ~~old~~ lock file as it is, and read [the notes](https://example.com/notes/${n}) when a step fails.`,
    "",
    `- the first item of step ${n}`,
    "- a second item with `code` in it",
    "- the third item",
    "",
    "| file | size |",
    "|---|---:|",
    `| a${n}.txt | ${n} KB |`,
    `| b${n}.txt | ${2 * n} KB |`,
    "",
    "```ts",
    `const value${n} = compute(${n}, "part");`,
    `if (value${n} > 10) console.log(value${n});`,
    "```",
    "",
    "",
  ].join("\n");
}

// An answer of `count` pieces, each a word or a run of at most four
// characters, as a model's tokens come.
export function answerPieces(count: number): string[] {
  const pieces: string[] = [];
  for (let n = 1; pieces.length < count; ++n) for (const p of section(n).match(/\s+|[^\s]{1,4}/g) ?? []) pieces.push(p);
  return pieces.slice(0, count);
}

// A saved chat of `count` messages: questions and answers with a code block each.
export function savedChat(count: number) {
  const messages = Array.from({ length: count }, (_, i) =>
    i % 2 === 0
      ? { id: `u${i}`, role: "user", content: `Question ${i}: how do I set up part ${i} of the project?` }
      : { id: `a${i}`, role: "assistant", content: section(i).trim(), model: "Qwen 3.5" },
  );
  return { id: "c-bench", title: "Bench", updatedAt: 1, model: { choice: null, effort: null }, folders: [], messages };
}

// --- Pacing ---

const nextFrame = () => new Promise<number>((done) => requestAnimationFrame(done));
// After the frame's rendering: the first task once the frame is drawn.
const afterFrame = () =>
  new Promise<number>((done) =>
    requestAnimationFrame(() => {
      const channel = new MessageChannel();
      channel.port1.onmessage = () => done(performance.now());
      channel.port2.postMessage(null);
    }),
  );

// --- The chat screen ---

function installBridge(saved: unknown) {
  window.__TESSIVAR_HUB__ = {
    invoke: async (cmd: string) => {
      if (cmd === "chat_load") return saved;
      if (cmd === "chat_env_info") return { platform: "linux" };
      if (cmd === "chat_list") return [];
      return null;
    },
    listen: () => 0,
    unlisten: () => {},
  } as unknown as typeof window.__TESSIVAR_HUB__;
}

function engineValue(client: EngineClient): EngineValue {
  const none = async () => {};
  return {
    ...initialEngineState,
    phase: "ready",
    client,
    refreshStatus: none,
    reconnect: () => {},
    stopEngine: none,
    startEngine: none,
    setAccount: () => {},
    setLlm: () => {},
    setLibrarySync: () => {},
    trackHandoff: () => {},
  };
}

// A client whose answer is the given pieces, `perFrame` of them each frame.
function scriptedClient(pieces: readonly string[], perFrame: number, ended: () => void): EngineClient {
  const known: Record<string, unknown> = {
    events: () => () => {},
    report: async () => ({}),
    chat: async (request: ChatRequest) => {
      let text = "";
      for (let i = 0; i < pieces.length; ) {
        await nextFrame();
        for (const end = Math.min(pieces.length, i + perFrame); i < end; ++i) {
          text += pieces[i];
          request.onDelta?.(text);
        }
      }
      ended();
      return text;
    },
  };
  return new Proxy(known, { get: (target, name: string) => target[name] ?? (async () => ({})) }) as unknown as EngineClient;
}

function mountScreen(client: EngineClient, saved: unknown) {
  installBridge(saved);
  const model = new ModelChoiceStore(() => null, "hub", { key: "tessivar.hubChat", appName: "Hub" });
  const store = new ChatStore({
    model: { getState: () => model.getState(), headers: () => ({}), resolved: () => ({ label: "Qwen 3.5" }) as never, restore: () => {}, onEvent: () => {} },
  });
  store.start();
  store.setClient(client);
  const host = document.getElementById("root")!;
  host.style.cssText = "height:100vh;display:flex;flex-direction:column";
  createRoot(host).render(
    createElement(
      EngineContext.Provider,
      { value: engineValue(client) },
      createElement(ChatStoreProvider, { store }, createElement(ChatScreen, { model })),
    ),
  );
  return store;
}

// Streams the answer through the store into the screen; answers when its
// last piece is drawn.
export async function streamChat(count: number, perFrame: number): Promise<number> {
  const pieces = answerPieces(count);
  let done!: () => void;
  const ended = new Promise<void>((resolve) => (done = resolve));
  const store = mountScreen(scriptedClient(pieces, perFrame, () => done()), null);
  await afterFrame();
  store.send("Write the setup guide.");
  await ended;
  await afterFrame();
  return document.querySelectorAll(".chat-answer .answer-part > *").length;
}

// The screen ready to open the saved chat of `count` messages (empty until then).
let opening: ChatStore | null = null;
export async function prepareOpen(count: number): Promise<void> {
  opening = mountScreen(scriptedClient([], 1, () => {}), savedChat(count));
  await afterFrame();
}

// Opens it; answers the time from the ask to the drawn frame.
export async function loadSaved(): Promise<number> {
  const start = performance.now();
  await opening!.load("c-bench");
  await afterFrame();
  return performance.now() - start;
}

export async function openChat(count: number): Promise<number> {
  await prepareOpen(count);
  return loadSaved();
}

// --- The bare pages ---

function bareHost(): HTMLElement {
  const host = document.getElementById("root")!;
  host.style.cssText = "height:100vh;overflow-y:auto;padding:24px;box-sizing:border-box;font-size:14.5px;line-height:1.6";
  return host;
}

// The same pieces as plain text, each paragraph a text of its own that
// the pieces are appended to, once a frame, the view kept at the bottom:
// the least a page can do to show the text as it comes.
export async function streamBare(count: number, perFrame: number): Promise<number> {
  const pieces = answerPieces(count);
  const host = bareHost();
  const paragraph = () => {
    const p = host.appendChild(document.createElement("p"));
    p.style.cssText = "white-space:pre-wrap;margin:0 0 .7em";
    return p.appendChild(document.createTextNode(""));
  };
  let node = paragraph();
  for (let i = 0; i < pieces.length; ) {
    await nextFrame();
    for (const end = Math.min(pieces.length, i + perFrame); i < end; ++i) {
      if (pieces[i].includes("\n\n")) node = paragraph();
      else node.appendData(pieces[i]);
    }
    host.scrollTop = host.scrollHeight;
  }
  await afterFrame();
  return host.children.length;
}

// The saved chat's texts, one block each, with a text box under them.
export async function openBare(count: number): Promise<number> {
  const host = bareHost();
  const texts = savedChat(count).messages.map((m) => m.content);
  await afterFrame();
  const start = performance.now();
  for (const text of texts) {
    const block = host.appendChild(document.createElement("div"));
    block.style.cssText = "white-space:pre-wrap;margin:0 0 14px";
    block.textContent = text;
  }
  const box = document.body.appendChild(document.createElement("textarea"));
  box.setAttribute("aria-label", "Message");
  box.style.cssText = "position:fixed;bottom:16px;left:24px;width:600px;height:60px";
  host.scrollTop = host.scrollHeight;
  await afterFrame();
  return performance.now() - start;
}

// The scroller of either page.
export const scroller = (): HTMLElement => document.querySelector<HTMLElement>(".chat-scroll") ?? document.getElementById("root")!;

// Scrolls from top to bottom in `steps` frames.
export async function scrollThrough(steps: number): Promise<void> {
  const box = scroller();
  box.scrollTop = 0;
  await afterFrame();
  for (let i = 1; i <= steps; ++i) {
    box.scrollTop = ((box.scrollHeight - box.clientHeight) * i) / steps;
    await nextFrame();
  }
  await afterFrame();
}

// Key presses to the frame that shows them: each key-down's time to the
// first task after the next drawn frame.
export function watchKeys(): () => number[] {
  const times: number[] = [];
  document.addEventListener(
    "keydown",
    (event) => {
      const start = event.timeStamp;
      void afterFrame().then((end) => times.push(end - start));
    },
    true,
  );
  return () => times;
}
