// The chat's store over a recording engine and a test bridge: a turn with
// the surface's headers, streamed pieces applied once per frame with rows
// kept by identity, the save after a turn and its refusal, saved chats
// loaded with their model, attachments and drops, the browser's keys.
import { afterEach, describe, expect, it, vi } from "vitest";
import type { ChatState } from "@/features/chat/chat_api";
import { ChatStore } from "@/features/chat/chat_store";
import { ModelChoiceStore } from "@/lib/model_choice";
import type { KeyValueStorage } from "@/ui/storage";
import { chunked, recordingFetch } from "./engine_fetch";
import { installBridge } from "./test_bridge";

afterEach(() => {
  vi.unstubAllGlobals();
  delete window.__TESSIVAR_HUB__;
});

function memoryStorage(initial: Record<string, string>): KeyValueStorage {
  const map = new Map(Object.entries(initial));
  return { getItem: (k) => map.get(k) ?? null, setItem: (k, v) => void map.set(k, v), removeItem: (k) => void map.delete(k) };
}

const text = (content: string) => `data: ${JSON.stringify({ choices: [{ delta: { content } }] })}\n`;
const done = "data: [DONE]\n";
const tooLong = "This chat is too long to save. Start a new one.";

function rig(answers: Record<string, unknown> = {}, reconnect?: () => void) {
  const engine = recordingFetch();
  // The chat's own event stream, first: held open until the test ends.
  engine.answers.push((request) => chunked([], { hold: true, signal: request.signal }));
  const hub = installBridge({ chat_list: [], chat_env_info: { platform: "linux" }, ...answers });
  const storage = memoryStorage({
    "tessivar.hubChat.model": JSON.stringify({ choice: "local:qwen3:8b", effort: "high" }),
    "tessivar.hubChat.run": JSON.stringify("hub-run12345"),
  });
  const model = new ModelChoiceStore(() => engine.client, "hub", { storage, key: "tessivar.hubChat", appName: "Hub" });
  const frames: Array<() => void> = [];
  const store = new ChatStore({ model, reconnect, frame: (work) => frames.push(work), now: () => 1_765_000_000_000 });
  const stop = store.start();
  store.setClient(engine.client);
  const flush = () => frames.splice(0).forEach((work) => work());
  const until = (check: (s: ChatState) => boolean) => vi.waitFor(() => expect(check(store.getState())).toBe(true));
  return { engine, hub, model, store, stop, frames, flush, until };
}

describe("chat store", () => {
  it("sends with the surface's headers, applies pieces once per frame and re-makes only the answering row", async () => {
    const { engine, hub, store, frames, flush, until } = rig();
    let release!: () => void;
    const gate = new Promise<void>((done) => (release = done));
    engine.answers.push(() => {
      const encoder = new TextEncoder();
      const parts = [text("One"), text(" two"), text(" three")];
      const end = done;
      return new Response(
        new ReadableStream({
          async start(controller) {
            for (const part of parts) controller.enqueue(encoder.encode(part));
            await gate;
            controller.enqueue(encoder.encode(end));
            controller.close();
          },
        }),
      );
    });
    store.send("  Hello there  ");
    expect(store.getState().busy).toBe(true);
    await until(() => frames.length > 0);
    const before = store.getState().rows;
    expect(before.map((r) => r.kind)).toEqual(["user", "answer"]);
    // Three pieces arrived, one frame applies the last of them.
    await vi.waitFor(() => expect(engine.sent).toHaveLength(2));
    await new Promise((done) => setTimeout(done, 20));
    expect(frames).toHaveLength(1);
    flush();
    const after = store.getState().rows;
    expect(after[0]).toBe(before[0]);
    expect(after[1]).toMatchObject({ kind: "answer", text: "One two three", streaming: true, model: "qwen3:8b" });
    release();
    await until((s) => !s.busy);

    const chat = engine.sent[1];
    expect(chat.path).toBe("/v1/chat/completions");
    expect(chat.headers).toEqual(
      expect.arrayContaining([
        ["x-engine-run", "hub-run12345"],
        ["x-engine-model", "local:qwen3:8b"],
        ["x-engine-effort", "high"],
      ]),
    );
    expect(JSON.parse(chat.body ?? "").messages[0].content).toContain("platform: linux");
    const save = await vi.waitFor(() => {
      const found = hub.calls.find((c) => c.cmd === "chat_save");
      expect(found).toBeDefined();
      return found!;
    });
    expect(save.args).toMatchObject({
      id: store.getState().id,
      conversation: { id: store.getState().id, title: "Hello there", updatedAt: 1_765_000_000_000, model: { choice: "local:qwen3:8b", effort: "high" }, folders: [] },
    });
    expect((save.args.conversation as { messages: unknown[] }).messages).toHaveLength(2);
    // The list at start and again after the save.
    await vi.waitFor(() => expect(hub.calls.filter((c) => c.cmd === "chat_list")).toHaveLength(2));
    expect(store.getState().rows[1]).toMatchObject({ kind: "answer", text: "One two three", streaming: false });
  });

  it("shows a refused save as given and keeps the conversation", async () => {
    const { engine, store, until } = rig({ chat_save: { reject: tooLong } });
    engine.answers.push(chunked([text("Fine."), done]));
    store.send("Hi");
    await until((s) => s.notice === tooLong);
    expect(store.getState().messages.map((m) => m.content)).toEqual(["Hi", "Fine."]);
    expect(store.getState().busy).toBe(false);
  });

  it("ignores a send while the engine is not ready or the text is blank", async () => {
    const { engine, store } = rig();
    // The actions keep their store when taken off it, as views take them.
    const { send } = store;
    send("   ");
    store.setClient(null);
    send("Hello");
    expect(store.getState()).toMatchObject({ busy: false, ready: false, messages: [] });
    expect(engine.sent.filter((s) => s.path === "/v1/chat/completions")).toEqual([]);
  });

  it("loads a saved chat with its model choice, and deleting it starts a new one", async () => {
    const saved = {
      id: "c-old",
      title: "Old",
      updatedAt: 5,
      model: { choice: "tessivar:sonnet", effort: null },
      folders: ["/home/me/Work"],
      messages: [{ id: "u1", role: "user", content: "Old question" }],
    };
    const { hub, model, store, until } = rig({ chat_load: saved, chat_delete: null });
    await store.load("c-old");
    expect(store.getState()).toMatchObject({ id: "c-old", title: "Old", folders: ["/home/me/Work"] });
    expect(store.getState().rows).toMatchObject([{ kind: "user", text: "Old question" }]);
    expect(model.getState()).toMatchObject({ choice: "tessivar:sonnet", effort: null });
    await store.remove("c-old");
    expect(hub.calls).toContainEqual({ cmd: "chat_delete", args: { id: "c-old" } });
    await until((s) => s.id !== "c-old" && s.messages.length === 0);
  });

  it("imports dropped files, reads them, and sends their text; dropped folders join the conversation", async () => {
    const { engine, hub, store, until } = rig({
      chat_workspace: "/data/hub-chat/files/c",
      chat_import: ({ path }: { path: string }) => (path.endsWith("big.bin") ? Promise.reject("Files up to 50 MB can be added to a chat.") : path.split("/").pop()),
      chat_fs: ({ args }: { args: { path: string } }) =>
        args.path === "photo.png" ? Promise.reject({ code: "E_NOT_UTF8", message: "binary" }) : { content: "alpha", size: 5 },
    });
    hub.emit("chat:drop", { files: ["/home/me/a.txt", "/home/me/photo.png", "/home/me/big.bin"], folders: ["/home/me/Work"] });
    await until((s) => s.pending.length === 2 && s.pending.every((p) => p.state !== "reading"));
    expect(store.getState()).toMatchObject({
      folders: ["/home/me/Work"],
      notice: "Files up to 50 MB can be added to a chat.",
      pending: [
        { name: "a.txt", state: "text" },
        { name: "photo.png", state: "name" },
      ],
    });
    engine.answers.push(chunked([text("Got it."), done]));
    store.send("Look");
    await until((s) => !s.busy && s.messages.length === 2);
    const sent = JSON.parse(engine.sent[1].body ?? "");
    expect(sent.messages[1].content).toBe("Look\n\nAttached file: a.txt\n\nalpha\n\nAttached file: photo.png");
    expect(store.getState().pending).toEqual([]);
    expect(sent.messages[0].content).toContain("/home/me/Work");
  });

  it("follows its own browser tab and acts on its keys", async () => {
    const { hub, store, until } = rig({ chat_browser_open: "https://example.org/", chat_browser_close: null });
    await store.openPage("example.org");
    const tab = store.getState().browser.tab;
    hub.emit("chat:browser-title", { tab, title: "Example" });
    hub.emit("chat:browser-title", { tab: "another", title: "Not ours" });
    hub.emit("chat:browser-key", { tab, action: "address" });
    expect(store.getState().browser).toMatchObject({ open: true, url: "https://example.org/", title: "Example" });
    expect(store.getState().browserKey).toEqual({ action: "address", seq: 1 });
    hub.emit("chat:browser-key", { tab, action: "close-tab" });
    await until((s) => !s.browser.open);
    expect(hub.calls).toContainEqual({ cmd: "chat_browser_close", args: { tab } });
  });

  it("takes a message that never reached the engine back, with its files, and reconnects at once", async () => {
    const reconnect = vi.fn();
    const { engine, hub, store, until } = rig({ chat_workspace: "/ws", chat_import: "a.txt", chat_fs: { content: "alpha", size: 5 } }, reconnect);
    await store.attachPaths(["/home/me/a.txt"]);
    await until((s) => s.pending[0]?.state === "text");
    engine.answers.push(new TypeError("Load failed"));
    store.send("Are you there?");
    await until((s) => !s.busy);
    expect(reconnect).toHaveBeenCalledTimes(1);
    expect(store.getState()).toMatchObject({
      messages: [],
      rows: [],
      notice: "The Engine is not reachable.",
      draft: { text: "Are you there?" },
      pending: [{ name: "a.txt", state: "text" }],
    });
    expect(hub.calls.filter((c) => c.cmd === "chat_save")).toHaveLength(0);
    // The connection's next client: the notice goes, the message stays.
    store.setClient(null);
    expect(store.getState().notice).toBe("The Engine is not reachable.");
    store.setClient(engine.client);
    expect(store.getState()).toMatchObject({ notice: null, ready: true, draft: { text: "Are you there?" } });

    // Sent again once the engine is back: the file goes with it.
    engine.answers.push(chunked([text("Here."), done]));
    store.send("Are you there?");
    await until((s) => !s.busy && s.messages.length === 2);
    expect(JSON.parse(engine.sent.at(-1)!.body ?? "").messages.at(-1).content).toBe("Are you there?\n\nAttached file: a.txt\n\nalpha");
    expect(store.getState().pending).toEqual([]);
  });

  it("marks a stopped answer and a cut one, saves both, and marks a file that went by name", async () => {
    const { engine, hub, store, until } = rig({
      chat_workspace: "/ws",
      chat_import: "photo.png",
      chat_fs: () => Promise.reject({ code: "E_NOT_UTF8", message: "binary" }),
    });
    engine.answers.push((request) => chunked([text("Part")], { hold: true, signal: request.signal }));
    store.send("Talk");
    await vi.waitFor(() => expect(engine.sent).toHaveLength(2));
    await new Promise((done) => setTimeout(done, 10));
    store.stop();
    await until((s) => !s.busy);
    expect(store.getState().rows[1]).toMatchObject({ kind: "answer", stopped: true, error: null });

    await store.attachPaths(["/home/me/photo.png"]);
    await until((s) => s.pending[0]?.state === "name");
    engine.answers.push(chunked([text("Half of"), text(" it")]));
    store.send("More");
    await until((s) => !s.busy && s.messages.length === 4);
    const rows = store.getState().rows;
    expect(rows[2]).toMatchObject({ kind: "user", attachments: ["photo.png"], nameOnly: ["photo.png"] });
    expect(rows[3]).toMatchObject({ kind: "answer", text: "Half of it", stopped: false, error: "The answer stopped before it was finished." });
    const saves = await vi.waitFor(() => {
      const found = hub.calls.filter((c) => c.cmd === "chat_save");
      expect(found).toHaveLength(2);
      return found;
    });
    const saved = (saves[1].args.conversation as { messages: Array<Record<string, unknown>> }).messages;
    expect(saved[1]).toMatchObject({ role: "assistant", stopped: true });
    expect(saved[3]).toMatchObject({ role: "assistant", content: "Half of it", error: "The answer stopped before it was finished." });
  });

  it("keeps the rows of 500 unchanged messages through a new turn", async () => {
    const messages = Array.from({ length: 500 }, (_, i) =>
      i % 2 === 0 ? { id: `u${i}`, role: "user", content: `q${i}` } : { id: `m${i}`, role: "assistant", content: `a${i}`, model: "M" },
    );
    const { engine, store, until, flush } = rig({ chat_load: { messages } });
    await store.load("c-big");
    const before = store.getState().rows;
    expect(before).toHaveLength(500);
    engine.answers.push(chunked([text("x"), text("y"), done]));
    store.send("next");
    await until((s) => !s.busy);
    flush();
    const after = store.getState().rows;
    expect(after).toHaveLength(502);
    expect(after.slice(0, 500).every((row, i) => row === before[i])).toBe(true);
  });
});
