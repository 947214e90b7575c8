// The Local AI screen (the custom source, models out of the catalog, the
// same-model rule, the download after the runtime, the restart's pause),
// the Engine page's uptime and badges, and the Storage page's values.
import { act, cleanup, fireEvent, render, screen } from "@testing-library/react";
import { afterEach, describe, expect, it, vi } from "vitest";
import { EnginePage, restartPauseMs, uptimeText } from "@/features/engine_page/engine_page";
import { downloadable, graphicsCardHint, phaseWord } from "@/features/local/local_logic";
import { LocalAiPage } from "@/features/local/local_page";
import {
  confirmationHint,
  errorText,
  fixedDrives,
  isChosenDrive,
  itemsHint,
  movingText,
  needsConfirmation,
  pickedFolder,
  targetText,
  driveTarget,
  usedBytes,
} from "@/features/storage/storage_logic";
import { engineValue, withEngine } from "./engine_value";
import { json, recordingFetch, type Sent } from "./engine_fetch";
import { FakeClock } from "./fake_clock";

// A graphics card's memory as its maker counts it; every other size in decimal units.
const gib = 2 ** 30;
const gb = 1e9;
const settle = () => act(() => new Promise((done) => setTimeout(done, 0)));

afterEach(() => {
  cleanup();
  vi.unstubAllGlobals();
});

const catalog = {
  families: [
    {
      id: "qwen",
      name: "Qwen",
      models: [
        { id: "q8", name: "Qwen3 8B", tag: "qwen3:8b", sizeGb: 5.2 },
        { id: "vl", name: "Qwen3 VL", tag: "qwen3-vl", sizeGb: 6.1 },
        { id: "q4", name: "Qwen3 4B", tag: "qwen3:4b", sizeGb: 2.5 },
      ],
    },
  ],
};

// Answers by route; every request is recorded.
function answerRoutes(routes: Record<string, unknown>) {
  const fetch = recordingFetch();
  fetch.fetch.mockImplementation(async (input: string | URL, init: RequestInit = {}) => {
    const path = String(input).replace(/^http:\/\/[^/]+/, "");
    const sent: Sent = { method: init.method ?? "GET", url: String(input), path, headers: [], body: init.body ? String(init.body) : undefined, signal: undefined };
    fetch.sent.push(sent);
    const answer = routes[`${sent.method} ${path}`];
    if (answer instanceof Response) return answer.clone();
    return json(answer ?? {});
  });
  return fetch;
}

describe("Local AI rules", () => {
  it("words the phases and lists what can be downloaded, a ':latest' name counting as its tag", () => {
    expect(["ready", "connecting", "asleep", "stopped", "error"].map((p) => phaseWord(p).word)).toEqual([
      "Running",
      "Starting",
      "Asleep: it wakes when an app needs it",
      "Stopped",
      "Not reachable",
    ]);
    const entries = [
      { tag: "qwen3:8b", name: "a", sizeGb: 1 },
      { tag: "qwen3-vl", name: "b", sizeGb: 1 },
      { tag: "qwen3:4b", name: "c", sizeGb: 1 },
    ];
    expect(downloadable(entries, ["qwen3-vl:latest"], ["qwen3:4b"]).map((e) => e.tag)).toEqual(["qwen3:8b"]);
  });
  it("names the graphics card: the largest discrete one, none, or still checking", () => {
    const hardware = {
      gpus: [
        { name: "Built in", total: 16 * gib, integrated: true },
        { name: "Small", total: 4 * gib, integrated: false },
        { name: "Big", total: 11.6 * gib, integrated: false },
      ],
    };
    expect(graphicsCardHint(hardware)).toBe("Big · 12 GB");
    expect(graphicsCardHint({ gpus: [{ name: "Built in", total: gib, integrated: true }] })).toBe(
      "None found: models run on the processor, slower.",
    );
    expect(graphicsCardHint(null)).toBe("Checking…");
  });
});

describe("the Local AI screen", () => {
  const models = {
    models: [
      { name: "qwen3-vl:latest", size: 6 * gb, loaded: true, vram: 5 * gb, inCatalog: true },
      { name: "old:1b", size: gb, loaded: false, inCatalog: false },
    ],
  };
  const routes = {
    "GET /engine/v1/models": models,
    "GET /engine/v1/catalog": catalog,
    "GET /engine/v1/hardware": { gpus: [], ramTotal: 16 * gb },
    "GET /engine/v1/storage": { dataDir: "/home/u/.tessivar", free: 100 * gb },
  };

  it("with the source custom: no model settings card, the API row, even with a saved local model", async () => {
    const { client } = answerRoutes(routes);
    const card = vi.fn(() => <p>settings card</p>);
    render(
      withEngine(
        engineValue({ client, llm: { source: "custom", local: { model: "qwen3-vl:latest" } } }),
        <LocalAiPage go={() => {}} modelSettings={card} />,
      ),
    );
    await settle();
    expect(screen.getByText("Your apps use your own API right now")).toBeTruthy();
    expect(card).not.toHaveBeenCalled();
    expect(screen.queryByText("settings card")).toBeNull();
  });

  it("shows ':latest' under its catalog name; a model out of the catalog has Delete but no Use", async () => {
    const { client, sent } = answerRoutes(routes);
    render(
      withEngine(
        engineValue({ client, llm: { source: "local", local: { model: "qwen3-vl" } }, status: { version: "1.2.3", runtime: { installed: true } } }),
        <LocalAiPage go={() => {}} modelSettings={() => <p>settings card</p>} />,
      ),
    );
    await settle();
    expect(screen.getByText("settings card")).toBeTruthy();
    expect(screen.getAllByText("Qwen3 VL").length).toBeGreaterThan(0);
    expect(screen.getByText("6.0 GB · in memory, 5.0 GB on the graphics card")).toBeTruthy();
    expect(screen.getByText("6.0 GB · in use")).toBeTruthy();
    expect(screen.getByText("1.0 GB · no longer in the catalog")).toBeTruthy();
    expect(screen.queryByRole("button", { name: "Use" })).toBeNull();
    expect(screen.getByText("None found: models run on the processor, slower.")).toBeTruthy();
    // The download list leaves out the one downloaded as ":latest".
    fireEvent.click(screen.getByRole("combobox", { name: "Model to download" }));
    const offered = screen.getAllByRole("option").map((o) => o.textContent);
    expect(offered).toEqual(["Qwen3 8B · 5.2 GB", "Qwen3 4B · 2.5 GB"]);
    fireEvent.click(screen.getAllByRole("option")[1]);
    // The first press arms the delete, the second sends it.
    const before = sent.length;
    fireEvent.click(screen.getAllByRole("button", { name: "Delete" })[1]);
    expect(screen.getByRole("button", { name: "Click again to delete" })).toBeTruthy();
    expect(sent.length).toBe(before);
    fireEvent.click(screen.getByRole("button", { name: "Click again to delete" }));
    await settle();
    expect(sent.at(-1)?.method).toBe("DELETE");
    expect(sent.at(-1)?.path).toBe("/engine/v1/models/old%3A1b");
    expect(screen.queryByText("1.0 GB · no longer in the catalog")).toBeNull();
  });

  it("installs the runtime before a download when it is missing", async () => {
    const { client, sent } = answerRoutes({ ...routes, "GET /engine/v1/models": { models: [] } });
    render(withEngine(engineValue({ client, llm: { source: "local", local: { model: "" } }, status: { runtime: { installed: false } } }), <LocalAiPage go={() => {}} />));
    await settle();
    expect(screen.getByText("No models on this computer yet.")).toBeTruthy();
    expect(screen.getByText("Set one up to chat on this computer.")).toBeTruthy();
    fireEvent.click(screen.getByRole("combobox", { name: "Model to download" }));
    fireEvent.click(screen.getAllByRole("option")[0]);
    fireEvent.click(screen.getByRole("button", { name: "Download" }));
    await settle();
    await settle();
    expect(sent.filter((s) => s.method === "POST").map((s) => [s.path, s.body])).toEqual([
      ["/engine/v1/runtime/install", undefined],
      ["/engine/v1/models/pull", JSON.stringify({ name: "qwen3:8b" })],
    ]);
  });

  it("restarts by a shutdown, a 1,500 ms pause and a reconnect", async () => {
    const { client, sent } = answerRoutes(routes);
    const clock = new FakeClock();
    const reconnect = vi.fn();
    render(withEngine(engineValue({ client, reconnect, llm: { source: "local", local: { model: "" } } }), <LocalAiPage go={() => {}} clock={clock} />));
    await settle();
    fireEvent.click(screen.getByRole("button", { name: "Restart" }));
    await settle();
    expect(sent.some((s) => s.method === "POST" && s.path === "/engine/v1/shutdown")).toBe(true);
    expect(screen.getByRole("button", { name: "Restarting" })).toBeTruthy();
    await act(() => clock.advance(restartPauseMs - 1));
    expect(reconnect).not.toHaveBeenCalled();
    await act(() => clock.advance(1));
    expect(reconnect).toHaveBeenCalledTimes(1);
  });
});

describe("the Engine page", () => {
  it.each([
    [3725, "1h 2m"],
    [59, "59s"],
    [61, "1m"],
    [-4, "0s"],
  ])("uptime of %i s reads %s", (seconds, text) => {
    expect(uptimeText(seconds)).toBe(text);
  });

  it("lists the keys: the hub as this app, another app's key removed and the list read again", async () => {
    const { client, sent, answers } = recordingFetch();
    answers.push(
      json({ clients: [{ app: "hub", createdAt: 0 }, { app: "quodex", createdAt: 0 }, { app: "stranger", createdAt: 0 }] }),
      json({ removed: true }),
      json({ clients: [{ app: "hub", createdAt: 0 }] }),
    );
    const clock = new FakeClock();
    await clock.advance(3_725_000);
    render(
      withEngine(
        engineValue({ client, status: { version: "2.0.0", startedAt: 0, pid: 42, runtime: { installed: true, running: false } } }),
        <EnginePage apps={[{ id: "quodex", name: "Tessivar Quodex" }]} clock={clock} />,
      ),
    );
    await settle();
    expect(screen.getByText("Version 2.0.0 · up 1h 2m · process 42")).toBeTruthy();
    expect(screen.getByText("Awake")).toBeTruthy();
    expect(screen.getByText("Tessivar Hub")).toBeTruthy();
    expect(screen.getByText("This app")).toBeTruthy();
    expect(screen.getByText("Tessivar Quodex")).toBeTruthy();
    expect(screen.getByText("stranger")).toBeTruthy();
    expect(screen.getAllByRole("button", { name: "Remove key" })).toHaveLength(2);
    fireEvent.click(screen.getAllByRole("button", { name: "Remove key" })[0]);
    await settle();
    await settle();
    expect(sent.map((s) => `${s.method} ${s.path}`)).toEqual(["GET /engine/v1/clients", "DELETE /engine/v1/clients/quodex", "GET /engine/v1/clients"]);
    expect(screen.queryByText("Tessivar Quodex")).toBeNull();
  });

  it("says who stopped it and offers Start", async () => {
    const startEngine = vi.fn(async () => {});
    render(withEngine(engineValue({ phase: "stopped", startEngine }), <EnginePage apps={[]} />));
    expect(screen.getByText("Stopped by you. The Hub will not start it; opening a Tessivar app starts it again.")).toBeTruthy();
    fireEvent.click(screen.getByRole("button", { name: "Start" }));
    await settle();
    expect(startEngine).toHaveBeenCalledTimes(1);
    expect(screen.getByRole("button", { name: "Restart" }).hasAttribute("disabled")).toBe(true);
  });
});

describe("storage values", () => {
  const windows = {
    root: null,
    dataDir: "C:\\Users\\u\\.tessivar",
    defaultDataDir: "C:\\Users\\u\\.tessivar",
    free: 50 * gb,
    items: [
      { key: "models", bytes: 4 * gb },
      { key: "packs", bytes: gb },
      { key: "runtime", bytes: 512e6 },
      { key: "extra", bytes: 1e6 },
    ],
    drives: [
      { name: "C:", mount: "C:\\", free: 50 * gb, removable: false },
      { name: "D:", mount: "D:\\", free: 800 * gb, removable: false },
      { name: "E:", mount: "E:\\", free: 30 * gb, removable: true },
      { name: "net", mount: "\\\\server\\share", free: gb, removable: false },
    ],
  };
  it("sums the items and lists only fixed drive letters", () => {
    expect(usedBytes(windows)).toBe(5.513 * gb);
    expect(itemsHint(windows)).toBe("Models 4.0 GB · Packs 1.0 GB · Local runtime 512 MB · extra 1 MB");
    expect(fixedDrives(windows).map((d) => d.name)).toEqual(["C:", "D:"]);
  });
  it("proposes D:\\Tessivar on D: and the default (no confirmation) on C:", () => {
    const [c, d] = fixedDrives(windows);
    const onD = driveTarget(windows, d);
    expect(onD).toEqual({ folder: "D:\\Tessivar" });
    expect(needsConfirmation(windows, onD)).toBe(true);
    expect(isChosenDrive(windows, onD, d)).toBe(true);
    expect(isChosenDrive(windows, onD, c)).toBe(false);
    expect(confirmationHint(windows, onD!)).toBe(
      "It is copied to D: (800.0 GB free), then removed here; large models can take a few minutes. Local models and Pallex stop until it is done. Apps you install from now on go there too; installed apps stay where they are.",
    );
    const onC = driveTarget(windows, c);
    expect(onC).toEqual({ folder: null });
    expect(needsConfirmation(windows, onC)).toBe(false);
  });
  it("normalises picked folders and words the way back", () => {
    expect(pickedFolder(windows, "E:\\")).toBe("E:\\Tessivar");
    expect(pickedFolder(windows, "E:\\Data\\")).toBe("E:\\Data");
    const moved = { ...windows, root: "D:\\Tessivar", dataDir: "D:\\Tessivar" };
    expect(needsConfirmation(moved, { folder: null })).toBe(true);
    expect(targetText(moved, { folder: null })).toBe("C:\\Users\\u\\.tessivar (default)");
    expect(confirmationHint(moved, { folder: "D:\\Other" }).startsWith("Same drive: it takes a moment.")).toBe(true);
  });
  it("on Linux lists no drive, and a picked folder is on the same drive", () => {
    const linux = {
      root: null,
      dataDir: "/home/u/.tessivar",
      defaultDataDir: "/home/u/.tessivar",
      items: [],
      drives: [{ name: "sda1", mount: "/", free: gb, removable: false }],
    };
    expect(fixedDrives(linux)).toEqual([]);
    expect(pickedFolder(linux, "/mnt/big/")).toBe("/mnt/big");
    expect(confirmationHint(linux, { folder: "/mnt/big" }).startsWith("Same drive")).toBe(true);
  });
  it("words the move's progress and its failure", () => {
    expect(movingText({ stage: "moving", copied: 0, total: 0, item: null })).toBe("Moving files…");
    expect(movingText({ stage: "moving", copied: gb, total: 4 * gb, item: "runtime" })).toBe("Moving local runtime · 1.0 GB of 4.0 GB");
    expect(errorText(null, { stage: "error", message: "Disk full." })).toBe("Disk full. Nothing was changed.");
    expect(errorText("Tessivar already uses this folder.", { stage: "error", message: "x" })).toBe("Tessivar already uses this folder.");
    expect(errorText(null, { stage: "done" })).toBeNull();
  });
});
