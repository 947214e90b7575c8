// @vitest-environment node
// Answer reports against a loopback double of the maker's backend; the
// engine's token route answers from a fake.
import { afterAll, afterEach, beforeAll, beforeEach, describe, expect, it, vi } from "vitest";
import { type BackendDouble, startBackendDouble } from "@/e2e/backend_double.mjs";
import { EngineClient, EngineError } from "@/lib/engine_client";
import { connection, json } from "./engine_fetch";

const realFetch = globalThis.fetch;
let backend: BackendDouble;

beforeAll(async () => {
  backend = await startBackendDouble();
});
afterAll(() => backend.stop());
beforeEach(() => {
  backend.received.length = 0;
  backend.replies.length = 0;
});
afterEach(() => vi.unstubAllGlobals());

// The engine answers its token route with `token`; the rest goes out for real.
function clientWithToken(token: () => Response | Error): EngineClient {
  vi.stubGlobal("fetch", async (input: string, init?: RequestInit) => {
    if (!String(input).startsWith(connection.baseUrl)) return realFetch(input, init);
    const answer = token();
    if (answer instanceof Error) throw answer;
    return answer;
  });
  return new EngineClient(connection);
}

const signedIn = () => json({ accessToken: "tok-1", backendUrl: `${backend.url}//` });
const request = { source: "hub:chat", reason: "wrong", note: "  see here  ", excerpt: "  the answer  " };

describe("report", () => {
  it("posts the trimmed report with the account's token only", async () => {
    const reply = await clientWithToken(signedIn).report(request);
    expect(reply).toEqual({ ok: true });
    expect(backend.received).toHaveLength(1);
    const sent = backend.received[0];
    expect(sent.method).toBe("POST");
    expect(sent.path).toBe("/reports");
    expect(sent.headers.authorization).toBe("Bearer tok-1");
    expect(sent.headers["content-type"]).toBe("application/json");
    expect(sent.headers["x-engine-api"]).toBeUndefined();
    expect(JSON.parse(sent.body)).toEqual({ source: "hub:chat", reason: "wrong", note: "see here", excerpt: "the answer" });
  });

  it("cuts the excerpt to 20,000 and the note to 1,000 characters, and leaves a blank note out", async () => {
    const client = clientWithToken(signedIn);
    await client.report({ ...request, excerpt: "x".repeat(25_000), note: "n".repeat(1_200) });
    await client.report({ ...request, note: "   " });
    const [long, blank] = backend.received.map((r) => JSON.parse(r.body));
    expect(long.excerpt).toHaveLength(20_000);
    expect(long.note).toHaveLength(1_000);
    expect(Object.keys(blank)).toEqual(["source", "reason", "excerpt"]);
  });

  it("fails signed out before the excerpt is looked at", async () => {
    const cases: Array<() => Response | Error> = [
      () => json({ error: { code: "unauthorized", message: "x" } }, 401),
      () => json({ error: { code: "signed_out", message: "x" } }, 409),
    ];
    for (const token of cases) {
      const error = await clientWithToken(token).report({ ...request, excerpt: "" }).catch((e: unknown) => e);
      expect(error).toBeInstanceOf(EngineError);
      expect(error).toMatchObject({ status: 401, code: "signed_out", message: "Sign in to Tessivar to send a report." });
    }
    expect(backend.received).toEqual([]);
  });

  it("fails report_failed when the token cannot be had", async () => {
    const text = "Couldn't send the report. Check that Tessivar Hub is running and try again.";
    await expect(clientWithToken(() => json({}, 500)).report(request)).rejects.toMatchObject({ status: 500, code: "report_failed", message: text });
    await expect(clientWithToken(() => new TypeError("down")).report(request)).rejects.toMatchObject({ status: 0, code: "report_failed", message: text });
  });

  it("fails on an empty excerpt without sending", async () => {
    await expect(clientWithToken(signedIn).report({ ...request, excerpt: " \n " })).rejects.toMatchObject({
      status: 400,
      code: "invalid_report",
      message: "There is nothing to report in this answer.",
    });
    expect(backend.received).toEqual([]);
  });

  it("fails tessivar_unreachable when the backend does not answer", async () => {
    const gone = await startBackendDouble();
    await gone.stop();
    const client = clientWithToken(() => json({ accessToken: "t", backendUrl: gone.url }));
    await expect(client.report(request)).rejects.toMatchObject({
      status: 0,
      code: "tessivar_unreachable",
      message: "Couldn't reach Tessivar. Check your connection and try again.",
    });
  });

  const statuses: Array<[string, { status: number; body: unknown }, { status: number; code: string; message: string }]> = [
    ["too many reports", { status: 429, body: { error: "too_many_reports" } }, { status: 429, code: "too_many_reports", message: "You have sent many reports today. Try again tomorrow." }],
    ["a nested code", { status: 429, body: { message: { error: "too_many_reports" } } }, { status: 429, code: "too_many_reports", message: "You have sent many reports today. Try again tomorrow." }],
    ["401", { status: 401, body: { error: "token_expired" } }, { status: 401, code: "token_expired", message: "Sign in to Tessivar to send a report." }],
    ["403", { status: 403, body: {} }, { status: 403, code: "report_failed", message: "Sign in to Tessivar to send a report." }],
    ["400 with a code", { status: 400, body: { error: "invalid_report" } }, { status: 400, code: "invalid_report", message: "Couldn't send the report. Try again." }],
    ["500 that is no JSON", { status: 500, body: "<html>" }, { status: 500, code: "report_failed", message: "Couldn't send the report. Try again." }],
  ];
  for (const [name, reply, want] of statuses) {
    it(`fails on the backend's ${name}`, async () => {
      backend.replies.push(reply);
      await expect(clientWithToken(signedIn).report(request)).rejects.toMatchObject(want);
    });
  }
});
