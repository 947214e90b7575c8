// The storage helpers: values round trip, and storage that throws (on each
// call, or already when the page reaches for it) reads absent and ignores writes.
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import {
  type KeyValueStorage,
  readJson,
  readText,
  readTextList,
  removeKey,
  storageKeys,
  welcomeCreditsSeenKey,
  writeJson,
  writeText,
} from "@/ui/storage";

const throwing: KeyValueStorage = {
  getItem() {
    throw new DOMException("denied", "SecurityError");
  },
  setItem() {
    throw new DOMException("full", "QuotaExceededError");
  },
  removeItem() {
    throw new DOMException("denied", "SecurityError");
  },
};

beforeEach(() => localStorage.clear());
afterEach(() => vi.restoreAllMocks());

describe("storage keys", () => {
  it("hold the hub's keys under hub. and the shared ones under tessivar.", () => {
    const keys = Object.values(storageKeys);
    expect(new Set(keys).size).toBe(keys.length);
    for (const key of keys) expect(key).toMatch(/^(hub|tessivar)\./);
    expect(storageKeys.guideTour).toBe("hub.guide.tour.v1");
    expect(storageKeys.onboarding).toBe("hub.onboarding.v1");
    expect(welcomeCreditsSeenKey("auth0|7")).toBe("hub.welcomeCreditsSeen.auth0|7");
  });
});

describe("storage helpers", () => {
  it("round trip texts, JSON and lists in the page's storage", () => {
    writeText(storageKeys.view, "memory");
    writeJson(storageKeys.helpKnowledge, { at: 5, knowledge: "k" });
    writeJson(storageKeys.guideSeen, ["models", 3, "usage"]);
    expect(readText(storageKeys.view)).toBe("memory");
    expect(readJson(storageKeys.helpKnowledge)).toEqual({ at: 5, knowledge: "k" });
    expect(readTextList(storageKeys.guideSeen)).toEqual(["models", "usage"]);
    removeKey(storageKeys.view);
    expect(readText(storageKeys.view)).toBeNull();
  });

  it("read absent for missing keys and values that are not JSON or no list", () => {
    localStorage.setItem(storageKeys.updatesSeen, "[not json");
    localStorage.setItem(storageKeys.guideSeen, '{"a":1}');
    expect(readJson(storageKeys.updatesSeen)).toBeNull();
    expect(readJson("hub.nothing")).toBeNull();
    expect(readTextList(storageKeys.updatesSeen)).toEqual([]);
    expect(readTextList(storageKeys.guideSeen)).toEqual([]);
  });

  it("use a storage given to them", () => {
    const map = new Map<string, string>();
    const own: KeyValueStorage = {
      getItem: (k) => map.get(k) ?? null,
      setItem: (k, v) => void map.set(k, v),
      removeItem: (k) => void map.delete(k),
    };
    writeJson("tessivar.hubChat.model", { choice: null }, own);
    expect(map.get("tessivar.hubChat.model")).toBe('{"choice":null}');
    expect(readJson("tessivar.hubChat.model", own)).toEqual({ choice: null });
    expect(localStorage.length).toBe(0);
  });

  it("never throw when a given storage throws", () => {
    expect(readText("k", throwing)).toBeNull();
    expect(readJson("k", throwing)).toBeNull();
    expect(readTextList("k", throwing)).toEqual([]);
    expect(() => writeText("k", "v", throwing)).not.toThrow();
    expect(() => writeJson("k", [1], throwing)).not.toThrow();
    expect(() => removeKey("k", throwing)).not.toThrow();
  });

  it("never throw when the page's storage cannot even be reached", () => {
    vi.spyOn(window, "localStorage", "get").mockImplementation(() => {
      throw new DOMException("denied", "SecurityError");
    });
    expect(readText(storageKeys.onboarding)).toBeNull();
    expect(() => writeText(storageKeys.onboarding, "done")).not.toThrow();
    expect(() => removeKey(storageKeys.onboarding)).not.toThrow();
  });
});
