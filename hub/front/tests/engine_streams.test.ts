// The client's streams fed in crafted chunks: the event subscription and
// its stop function, the record reader, chat and dictation.
import { afterEach, describe, expect, it, vi } from "vitest";
import type { EngineEvent } from "@/lib/engine_client";
import { readEventStream } from "@/lib/event_stream";
import { chunked, json, recordingFetch } from "./engine_fetch";

afterEach(() => vi.unstubAllGlobals());

const settle = () => new Promise((done) => setTimeout(done, 10));

function subscribe(chunks: string[] | Response) {
  const { sent, answers, client } = recordingFetch();
  answers.push(Array.isArray(chunks) ? chunked(chunks) : chunks);
  const events: EngineEvent[] = [];
  const ends: unknown[][] = [];
  let resolveEnd: () => void;
  const ended = new Promise<void>((done) => (resolveEnd = done));
  const stop = client.events(
    (event) => events.push(event),
    (...args: unknown[]) => {
      ends.push(args);
      resolveEnd();
    },
  );
  return { sent, events, ends, ended, stop };
}

describe("events", () => {
  it("cuts records across and within chunks, wraps hello, skips what is no JSON", async () => {
    const { sent, events, ends, ended } = subscribe([
      'event: hello\ndata: {"version":"1.4.0","api":1}\n\n',
      'data: {"kind":"gpu","da',
      'ta":{"busy":true},"at":5}\n\ndata: {"kind":"account","data":{},"at":6}\n\n',
      "event: message\ndata: {not json\n\n",
      'data: {"kind":"usage.changed",\ndata:  "data":null,"at":7}\n\n',
      "data:\n\n: a comment\n\n",
      'data: {"kind":"late","data":1,"at":8}',
    ]);
    await ended;
    expect(sent[0]).toMatchObject({ method: "GET", path: "/engine/v1/events" });
    expect(sent[0].headers).toEqual([
      ["x-engine-api", "1"],
      ["authorization", "Bearer s3cret"],
    ]);
    expect(events).toEqual([
      { kind: "hello", data: { version: "1.4.0", api: 1 } },
      { kind: "gpu", data: { busy: true }, at: 5 },
      { kind: "account", data: {}, at: 6 },
      { kind: "usage.changed", data: null, at: 7 },
    ]);
    expect(ends).toEqual([[]]);
  });

  it("reports a stream that cannot be opened, and one that fails", async () => {
    const refused = subscribe(json({ error: { code: "unauthorized" } }, 401));
    await refused.ended;
    expect(refused.ends[0][0]).toMatchObject({ status: 401, code: "events_failed", message: "HTTP 401" });
    const broken = subscribe(chunked(['data: {"kind":"a","data":1}\n\n'], { fail: new TypeError("network error") }));
    await broken.ended;
    expect(broken.events).toEqual([{ kind: "a", data: 1 }]);
    expect(broken.ends).toEqual([[new TypeError("network error")]]);
  });

  it("reports nothing after a stop, before the first byte or mid-stream", async () => {
    const early = subscribe(["data: {}\n\n"]);
    early.stop();
    await settle();
    expect(early.events).toEqual([]);
    expect(early.ends).toEqual([]);

    const { answers, client } = recordingFetch();
    answers.push((request) => chunked(['data: {"kind":"first","data":1}\n\n'], { hold: true, signal: request.signal }));
    const events: EngineEvent[] = [];
    const ends: unknown[] = [];
    const stop = client.events(
      (event) => events.push(event),
      (error) => ends.push(error),
    );
    await settle();
    expect(events).toEqual([{ kind: "first", data: 1 }]);
    stop();
    stop();
    await settle();
    expect(ends).toEqual([]);
  });
});

describe("readEventStream", () => {
  it("reads CRLF records split anywhere, kind defaulting to message", async () => {
    const records: Array<[string, unknown]> = [];
    const body = chunked(["event: final\r", '\ndata: {"text":"a"}\r\n\r', "\n", 'data: {"x":1}\r\n\r\nevent: done\r\ndata: 7\r\n\r\n']);
    await readEventStream(body.body!, (kind, data) => records.push([kind, data]));
    expect(records).toEqual([
      ["final", { text: "a" }],
      ["message", { x: 1 }],
      ["done", 7],
    ]);
  });

  it("throws what the stream throws", async () => {
    const body = chunked([], { fail: new Error("cut") });
    await expect(readEventStream(body.body!, () => {})).rejects.toThrow("cut");
  });
});

const delta = (content: unknown) => `data: ${JSON.stringify({ choices: [{ delta: { content } }] })}\n`;

describe("chat", () => {
  it("sends the request and hands on the whole text so far", async () => {
    const { sent, answers, client } = recordingFetch();
    answers.push(chunked([delta("Hel"), delta("lo") + "data: [DO", "NE]\n", ": keep\n" + delta("") + delta(" you") + "data: {bad\n"]));
    const seen: string[] = [];
    const text = await client.chat({
      messages: [{ role: "user", content: "hi" }],
      headers: { "x-engine-run": "hub-abc", "content-type": "text/plain" },
      maxTokens: 50,
      json: true,
      thinking: false,
      onDelta: (t) => seen.push(t),
    });
    expect(text).toBe("Hello you");
    expect(seen).toEqual(["Hel", "Hello", "Hello you"]);
    expect(sent[0].url).toBe("http://127.0.0.1:4000/v1/chat/completions");
    expect(sent[0].headers).toEqual([
      ["x-engine-api", "1"],
      ["authorization", "Bearer s3cret"],
      ["x-engine-run", "hub-abc"],
      ["content-type", "application/json"],
      ["accept", "text/event-stream"],
    ]);
    expect(JSON.parse(sent[0].body ?? "")).toEqual({
      model: "tessivar/active",
      messages: [{ role: "user", content: "hi" }],
      stream: true,
      temperature: 0.7,
      max_tokens: 50,
      response_format: { type: "json_object" },
      chat_template_kwargs: { enable_thinking: false },
    });
  });

  it("leaves the optional members out", async () => {
    const { sent, client } = recordingFetch();
    await client.chat({ messages: [], temperature: 0, thinking: true });
    expect(JSON.parse(sent[0].body ?? "")).toEqual({ model: "tessivar/active", messages: [], stream: true, temperature: 0 });
  });

  it("reads one non-streamed reply", async () => {
    const { answers, client } = recordingFetch();
    answers.push(json({ choices: [{ message: { content: "whole" } }] }), json({ choices: [] }), new Response("", { status: 200 }));
    expect(await client.chat({ messages: [] })).toBe("whole");
    expect(await client.chat({ messages: [] })).toBe("");
    expect(await client.chat({ messages: [] })).toBe("");
  });

  it("tells a whole answer from one that ended without its end", async () => {
    const finish = (reason: unknown) => `data: ${JSON.stringify({ choices: [{ delta: {}, finish_reason: reason }] })}\n`;
    const cases: Array<[string, string[], string | null]> = [
      ["[DONE]", [delta("a"), "data: [DONE]\n"], "a"],
      ["a finish_reason alone", [delta("a"), finish("stop")], "a"],
      ["a finish_reason over two reads", [delta("a"), finish("length").slice(0, 20), finish("length").slice(20)], "a"],
      ["neither: cut after line 10", [delta("line 10 "), delta("of 59")], null],
      ["a null finish_reason is none", [delta("a"), finish(null)], null],
      ["no event at all: an empty answer", [": keep-alive\n"], ""],
    ];
    for (const [what, chunks, whole] of cases) {
      const { answers, client } = recordingFetch();
      answers.push(chunked(chunks));
      const answer = client.chat({ messages: [] });
      if (whole === null) await expect(answer, what).rejects.toMatchObject({ name: "BrokenAnswer", message: "The answer stopped before it was finished." });
      else await expect(answer, what).resolves.toBe(whole);
    }
  });

  it("says a request that never reached the engine in the connection's words", async () => {
    for (const failure of [new TypeError("Load failed"), new TypeError("Failed to fetch")]) {
      const { answers, client } = recordingFetch();
      answers.push(failure);
      await expect(client.chat({ messages: [] })).rejects.toMatchObject({ status: 0, code: "engine_unreachable", message: "The Engine is not reachable." });
    }
  });

  it("fails on an error reply, no reply, and an abort with Cancelled", async () => {
    const { answers, client } = recordingFetch();
    answers.push(
      json({ error: { code: "usage_limit", message: "Used up." } }, 429),
      new Response("<html>", { status: 502 }),
      new TypeError("Failed to fetch"),
    );
    await expect(client.chat({ messages: [] })).rejects.toMatchObject({ status: 429, code: "usage_limit", message: "Used up.", detail: {} });
    await expect(client.chat({ messages: [] })).rejects.toMatchObject({
      status: 502,
      code: "error",
      message: "The AI model returned an error (HTTP 502).",
    });
    await expect(client.chat({ messages: [] })).rejects.toMatchObject({ status: 0, code: "engine_unreachable" });

    const before = new AbortController();
    before.abort();
    await expect(client.chat({ messages: [], signal: before.signal })).rejects.toMatchObject({ name: "AbortError", message: "Cancelled" });

    const during = new AbortController();
    answers.push((request) => chunked([delta("part")], { hold: true, signal: request.signal }));
    const seen: string[] = [];
    const pending = client.chat({ messages: [], signal: during.signal, onDelta: (t) => seen.push(t) });
    await settle();
    during.abort();
    await expect(pending).rejects.toMatchObject({ name: "AbortError", message: "Cancelled" });
    expect(seen).toEqual(["part"]);
  });
});

const callPiece = (pieces: unknown[]) => `data: ${JSON.stringify({ choices: [{ delta: { tool_calls: pieces } }] })}\n`;

describe("chat with tools", () => {
  const tools = [{ type: "function", function: { name: "fs_read", parameters: { type: "object" } } }];

  it("sends the tools only when given and merges call pieces by index", async () => {
    const { sent, answers, client } = recordingFetch();
    answers.push(
      chunked([
        callPiece([{ index: 0, id: "call_a", type: "function", function: { name: "fs_read", arguments: '{"fol' } }]),
        callPiece([{ index: 1, id: "call_b", type: "function", function: { name: "fs_list", arguments: "" } }]) +
          callPiece([{ index: 0, function: { arguments: 'der":"/w",' } }]),
        callPiece([{ index: 1, function: { arguments: '{"path":"."}' } }, { index: 0, function: { arguments: '"path":"a.txt"}' } }]),
        'data: {"choices":[{"delta":{},"finish_reason":"tool_calls"}]}\n',
      ]),
    );
    const made: unknown[] = [];
    const text = await client.chat({ messages: [], tools, onToolCalls: (calls) => made.push(calls) });
    expect(text).toBe("");
    expect(JSON.parse(sent[0].body ?? "").tools).toEqual(tools);
    expect(made).toEqual([
      [
        { id: "call_a", type: "function", function: { name: "fs_read", arguments: '{"folder":"/w","path":"a.txt"}' } },
        { id: "call_b", type: "function", function: { name: "fs_list", arguments: '{"path":"."}' } },
      ],
    ]);
    await client.chat({ messages: [], onToolCalls: (calls) => made.push(calls) });
    expect(JSON.parse(sent[1].body ?? "")).not.toHaveProperty("tools");
    expect(made).toHaveLength(1);
  });

  it("reads the calls of a whole reply, and names a call that came without an id", async () => {
    const { answers, client } = recordingFetch();
    answers.push(
      json({
        choices: [
          {
            message: {
              content: "Looking.",
              tool_calls: [
                { id: "c1", type: "function", function: { name: "fs_stat", arguments: '{"path":"x"}' } },
                { type: "function", function: { name: "fs_list", arguments: { path: "." } } },
              ],
            },
          },
        ],
      }),
    );
    let made: unknown;
    expect(await client.chat({ messages: [], tools, onToolCalls: (calls) => (made = calls) })).toBe("Looking.");
    expect(made).toEqual([
      { id: "c1", type: "function", function: { name: "fs_stat", arguments: '{"path":"x"}' } },
      { id: "call_1", type: "function", function: { name: "fs_list", arguments: '{"path":"."}' } },
    ]);
  });
});

const record = (kind: string, data: unknown) => `event: ${kind}\r\ndata: ${JSON.stringify(data)}\r\n\r\n`;

describe("dictate", () => {
  it("sends the language and terms, passes every event on, joins the finals", async () => {
    const { sent, answers, client } = recordingFetch();
    answers.push(
      chunked([
        record("ready", { allowedSeconds: 120 }),
        record("final", { text: "  hello " }) + record("partial", { text: "wor" }),
        record("final", { text: "   " }),
        record("final", { text: "world" }) + record("done", { seconds: 4, meter: { used: 4 } }),
      ]),
    );
    const types: string[] = [];
    const result = await client.dictate({ language: "en", keyterms: ["Tessivar"], onEvent: (e) => types.push(e.type) });
    expect(result).toEqual({ text: "hello world", seconds: 4, meter: { used: 4 } });
    expect(types).toEqual(["ready", "final", "partial", "final", "final", "done"]);
    expect(sent[0]).toMatchObject({ method: "POST", path: "/engine/v1/dictation" });
    expect(JSON.parse(sent[0].body ?? "")).toEqual({ language: "en", keyterms: ["Tessivar"] });

    answers.push(chunked([record("done", { seconds: 2, error: "limit", meter: 1 })]));
    expect(await client.dictate({ language: "tr" })).toEqual({ text: "", seconds: 2, meter: 1, error: { code: "limit", message: "" } });
    expect(JSON.parse(sent[1].body ?? "")).toEqual({ language: "tr", keyterms: [] });

    answers.push(chunked([record("final", { text: "a" }), record("error", { error: "stt_down", message: "Speech is down.", meter: 2 })]));
    expect(await client.dictate({ language: "en" })).toEqual({
      text: "a",
      seconds: 0,
      meter: 2,
      error: { code: "stt_down", message: "Speech is down." },
    });
  });

  it("answers cancelled when aborted before the reply and mid-stream", async () => {
    const { answers, client } = recordingFetch();
    const before = new AbortController();
    before.abort();
    expect(await client.dictate({ language: "en", signal: before.signal })).toEqual({ text: "", seconds: 0, cancelled: true });

    const during = new AbortController();
    answers.push((request) =>
      chunked([record("final", { text: "one" }), record("final", { text: "two" })], { hold: true, signal: request.signal }),
    );
    const pending = client.dictate({ language: "en", signal: during.signal });
    await settle();
    during.abort();
    expect(await pending).toEqual({ text: "one two", seconds: 0, cancelled: true });
  });

  it("fails on an error reply, no reply and a broken stream", async () => {
    const { answers, client } = recordingFetch();
    answers.push(
      json({ error: { code: "no_microphone", message: "No microphone." } }, 409),
      new Response(null, { status: 500 }),
      new TypeError("Failed to fetch"),
      chunked([], { fail: new TypeError("cut") }),
    );
    await expect(client.dictate({ language: "en" })).rejects.toMatchObject({ status: 409, code: "no_microphone", message: "No microphone." });
    await expect(client.dictate({ language: "en" })).rejects.toMatchObject({ status: 500, code: "error", message: "HTTP 500" });
    await expect(client.dictate({ language: "en" })).rejects.toMatchObject({ status: 0, code: "engine_unreachable" });
    await expect(client.dictate({ language: "en" })).rejects.toThrow("cut");
  });
});
