// Page analytics: the queue before the first client, the one version
// lookup, family ids, and events outside the hub.
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { recordingFetch } from "./engine_fetch";

type Analytics = typeof import("@/lib/analytics");

// A fresh module per test: its queue and version lookup are per page.
async function fresh(): Promise<Analytics> {
  vi.resetModules();
  return import("@/lib/analytics");
}

const settle = () => new Promise((done) => setTimeout(done, 10));
const event = (i: number) => ({ event: "app_opened", props: { target: "quodex", n: i } });

beforeEach(() => delete window.__TESSIVAR_HUB__);
afterEach(() => {
  delete window.__TESSIVAR_HUB__;
  vi.unstubAllGlobals();
});

describe("trackEvent", () => {
  it("holds 20 of 25 early events and sends them in order to the first client", async () => {
    const versions: string[] = [];
    window.__TESSIVAR_HUB__ = {
      invoke: (cmd: string) => {
        versions.push(cmd);
        return Promise.resolve("0.1.45");
      },
    };
    const analytics = await fresh();
    for (let i = 0; i < 25; ++i) analytics.trackEvent(event(i));
    const { sent, client } = recordingFetch();
    await settle();
    expect(sent).toEqual([]);
    analytics.setAnalyticsClient(client);
    analytics.trackEvent(event(99));
    await vi.waitFor(() => expect(sent).toHaveLength(21));
    await settle();
    expect(sent.map((s) => s.path)).toEqual(Array(21).fill("/engine/v1/analytics/events"));
    expect(sent.map((s) => JSON.parse(s.body ?? "").props.n)).toEqual([...Array(20).keys(), 99]);
    expect(JSON.parse(sent[0].body ?? "")).toEqual({ event: "app_opened", props: { target: "quodex", n: 0 }, appVersion: "0.1.45" });
    expect(versions).toEqual(["plugin:app|version"]);
  });

  it("sends no appVersion outside the hub or when the hub refuses it", async () => {
    for (const bridge of [undefined, { invoke: () => Promise.reject("Command plugin:app|version not allowed by ACL") }]) {
      window.__TESSIVAR_HUB__ = bridge;
      const analytics = await fresh();
      const { sent, client } = recordingFetch();
      analytics.setAnalyticsClient(client);
      analytics.trackEvent({ event: "hub_opened", props: { launch: "first" } });
      await vi.waitFor(() => expect(sent).toHaveLength(1));
      expect(JSON.parse(sent[0].body ?? "")).toEqual({ event: "hub_opened", props: { launch: "first" } });
      vi.unstubAllGlobals();
    }
  });

  it("swallows a failed send", async () => {
    const analytics = await fresh();
    vi.stubGlobal("fetch", () => Promise.reject(new TypeError("down")));
    const { EngineClient } = await import("@/lib/engine_client");
    analytics.setAnalyticsClient(new EngineClient({ baseUrl: "http://127.0.0.1:9", secret: "s", app: "hub" }));
    expect(() => analytics.trackEvent(event(1))).not.toThrow();
    await settle();
  });
});

describe("familyAppId", () => {
  it("answers family ids and null for every other", async () => {
    const { familyAppId, familyAppIds } = await fresh();
    expect(familyAppIds).toEqual(["hub", "quodex", "pallex", "nimbrel", "tinduro", "darovo", "shellet", "shellet-plus", "tavory"]);
    for (const id of familyAppIds) expect(familyAppId(id)).toBe(id);
    for (const id of ["Quodex", "other", "", null, undefined, "shellet+"]) expect(familyAppId(id)).toBeNull();
  });
});
