// The agent turn over scripted engine streams and a test bridge: a call,
// its answer and the reply; the 20-step stop; Stop during a call; the
// line under a failed answer.
import { afterEach, describe, expect, it, vi } from "vitest";
import { brokenText, runTurn, stepsText, type TurnOptions } from "@/features/chat/agent";
import type { ChatMessage } from "@/features/chat/record";
import { chunked, json, recordingFetch } from "./engine_fetch";
import { installBridge } from "./test_bridge";

afterEach(() => {
  vi.unstubAllGlobals();
  delete window.__TESSIVAR_HUB__;
});

const work = "/home/me/Work";
const text = (content: string) => `data: ${JSON.stringify({ choices: [{ delta: { content } }] })}\n`;
const done = "data: [DONE]\n";
const finish = `data: ${JSON.stringify({ choices: [{ delta: {}, finish_reason: "stop" }] })}\n`;
const calls = (...made: Array<[string, string, unknown]>) =>
  `data: ${JSON.stringify({
    choices: [
      {
        delta: {
          tool_calls: made.map(([id, name, args], index) => ({ index, id, type: "function", function: { name, arguments: JSON.stringify(args) } })),
        },
      },
    ],
  })}\ndata: [DONE]\n`;

function turn(client: TurnOptions["client"], overrides: Partial<TurnOptions> = {}) {
  const log: ChatMessage[] = [];
  const deltas: string[] = [];
  let n = 0;
  const options: TurnOptions = {
    client,
    messages: [{ id: "u1", role: "user", content: "What does notes.txt say?" }],
    system: "system text",
    headers: { "x-engine-run": "hub-run1", "x-engine-model": "local:qwen3:8b" },
    model: "Qwen 3 8B",
    tools: { folders: [work], tab: "c-tab" },
    signal: new AbortController().signal,
    newId: () => `m${++n}`,
    put: (m) => {
      const at = log.findIndex((x) => x.id === m.id);
      if (at >= 0) log[at] = m;
      else log.push(m);
    },
    delta: (_id, t) => deltas.push(t),
    ...overrides,
  };
  return { options, log, deltas };
}

const bodyOf = (sent: { body: string | undefined }) => JSON.parse(sent.body ?? "{}");

describe("agent turn", () => {
  it("runs a call, sends its answer back with the call's id, and ends at the reply", async () => {
    const { sent, answers, client } = recordingFetch();
    answers.push(chunked([calls(["call_7", "fs_read", { folder: work, path: "notes.txt" }])]), chunked([text("It says "), text("hello."), done]));
    const { calls: hub } = installBridge({ chat_fs: { content: "hello", size: 5 } });
    const { options, log, deltas } = turn(client);

    expect(await runTurn(options)).toBe("answered");
    expect(hub).toEqual([{ cmd: "chat_fs", args: { root: work, op: "read", args: { path: "notes.txt" } } }]);
    const call = { id: "call_7", type: "function", function: { name: "fs_read", arguments: JSON.stringify({ folder: work, path: "notes.txt" }) } };
    expect(log).toEqual([
      { id: "m1", role: "assistant", content: "", model: "Qwen 3 8B", tool_calls: [call] },
      { id: "m2", role: "tool", tool_call_id: "call_7", content: '{"content":"hello","size":5}', label: "Read notes.txt" },
      { id: "m3", role: "assistant", content: "It says hello.", model: "Qwen 3 8B" },
    ]);
    expect(deltas).toEqual(["It says ", "It says hello."]);
    expect(sent).toHaveLength(2);
    expect(sent[1].headers).toContainEqual(["x-engine-model", "local:qwen3:8b"]);
    const second = bodyOf(sent[1]);
    expect(second.messages).toEqual([
      { role: "system", content: "system text" },
      { role: "user", content: "What does notes.txt say?" },
      { role: "assistant", content: "", tool_calls: [call] },
      { role: "tool", tool_call_id: "call_7", content: '{"content":"hello","size":5}' },
    ]);
    expect(second.tools.map((t: { function: { name: string } }) => t.function.name)).toContain("fs_read");
  });

  it("stops after 20 calls, keeping only the calls it ran", async () => {
    const { sent, answers, client } = recordingFetch();
    for (let reply = 0; reply < 8; ++reply) {
      const three = [0, 1, 2].map((i): [string, string, unknown] => [`c${reply}-${i}`, "fs_stat", { folder: work, path: `f${reply}-${i}` }]);
      answers.push(chunked([calls(...three)]));
    }
    const { calls: hub } = installBridge({ chat_fs: { exists: false } });
    const { options, log } = turn(client);

    expect(await runTurn(options)).toBe("steps");
    expect(sent).toHaveLength(7);
    expect(hub).toHaveLength(20);
    const answers7 = log.filter((m) => m.role === "assistant");
    expect(answers7).toHaveLength(7);
    const last = answers7[6];
    expect(last.role === "assistant" && last.tool_calls?.map((c) => c.id)).toEqual(["c6-0", "c6-1"]);
    expect(last).toMatchObject({ note: stepsText });
    expect(log.filter((m) => m.role === "tool")).toHaveLength(20);
  });

  it("on Stop lets the call in flight finish, keeps its answer and sends nothing more", async () => {
    const { sent, answers, client } = recordingFetch();
    answers.push(
      chunked([calls(["a", "fs_write", { folder: work, path: "x.txt", content: "1" }], ["b", "fs_remove", { folder: work, path: "y" }])]),
    );
    const controller = new AbortController();
    let finish!: (value: unknown) => void;
    const { calls: hub } = installBridge({
      chat_fs: () => {
        controller.abort();
        return new Promise((done) => (finish = done));
      },
    });
    const { options, log } = turn(client, { signal: controller.signal });
    const ended = runTurn(options);
    await vi.waitFor(() => expect(finish).toBeDefined());
    finish({ bytes: 1 });

    expect(await ended).toBe("stopped");
    expect(hub).toHaveLength(1);
    expect(sent).toHaveLength(1);
    expect(log).toEqual([
      { id: "m1", role: "assistant", content: "", model: "Qwen 3 8B", tool_calls: [expect.objectContaining({ id: "a" })], stopped: true },
      { id: "m2", role: "tool", tool_call_id: "a", content: '{"bytes":1}', label: "Wrote x.txt" },
    ]);
  });

  it("on Stop mid-answer keeps the text so far", async () => {
    const { answers, client } = recordingFetch();
    const controller = new AbortController();
    answers.push((request) => chunked([text("Part")], { hold: true, signal: request.signal }));
    const { options, log, deltas } = turn(client, { signal: controller.signal });
    const ended = runTurn(options);
    await vi.waitFor(() => expect(deltas).toEqual(["Part"]));
    controller.abort();
    expect(await ended).toBe("stopped");
    // Marked, so its foot says so and the saved chat keeps it.
    expect(log).toEqual([{ id: "m1", role: "assistant", content: "Part", model: "Qwen 3 8B", stopped: true }]);
  });

  it("shows an engine refusal's message, a broken stream's fallback, and nothing for usage refusals", async () => {
    const cases: Array<[Response, string, string | undefined]> = [
      [json({ error: { code: "no_active_model", message: "Pick a model in Tessivar Hub > Settings > Models first." } }, 409), "", "Pick a model in Tessivar Hub > Settings > Models first."],
      [chunked([text("Half an ans")], { fail: new TypeError("network error") }), "Half an ans", brokenText],
      // Ended cleanly, but with neither "[DONE]" nor a finish_reason: the runtime died mid-answer.
      [chunked([text("Line 10 "), text("of 59")]), "Line 10 of 59", brokenText],
      [json({ error: { code: "usage_limit", message: "Used up." } }, 429), "", undefined],
    ];
    for (const [reply, content, error] of cases) {
      const { answers, client } = recordingFetch();
      answers.push(reply);
      const { options, log } = turn(client);
      expect(await runTurn(options)).toBe("failed");
      const expected: ChatMessage = { id: "m1", role: "assistant", content, model: "Qwen 3 8B" };
      expect(log).toEqual([error === undefined ? expected : { ...expected, error }]);
    }
  });

  it("takes an answer as whole at [DONE] or at a finish_reason alone", async () => {
    for (const end of [[done], [finish], [finish, done]]) {
      const { answers, client } = recordingFetch();
      answers.push(chunked([text("All "), text("of it."), ...end]));
      const { options, log } = turn(client);
      expect(await runTurn(options)).toBe("answered");
      expect(log).toEqual([{ id: "m1", role: "assistant", content: "All of it.", model: "Qwen 3 8B" }]);
    }
  });

  it("a first request that never reached the engine is unsent; a later one fails with the connection's sentence", async () => {
    const first = recordingFetch();
    first.answers.push(new TypeError("Load failed"));
    const unreachable = vi.fn();
    const sent = turn(first.client, { unreachable });
    expect(await runTurn(sent.options)).toBe("unsent");
    expect(unreachable).toHaveBeenCalledTimes(1);
    expect(sent.log).toEqual([{ id: "m1", role: "assistant", content: "", model: "Qwen 3 8B" }]);

    const later = recordingFetch();
    later.answers.push(chunked([calls(["c", "fs_stat", { folder: work, path: "a" }])]), new TypeError("Failed to fetch"));
    installBridge({ chat_fs: { exists: true } });
    const step = turn(later.client, { unreachable });
    expect(await runTurn(step.options)).toBe("failed");
    expect(unreachable).toHaveBeenCalledTimes(2);
    expect(step.log.at(-1)).toMatchObject({ role: "assistant", content: "", error: "The Engine is not reachable." });
  });
});
