// The Library screen: day labels across midnight, the week and last year;
// a motion item without MP4 pictured, a voice item without peaks; the
// waveform's downsampling; a handoff's labels ("{target}: declined"); the
// backup's status line; the list's 250 ms of quiet and its parameters; the
// viewer following its item and closing when it is gone.
import { act, cleanup, fireEvent, render, screen } from "@testing-library/react";
import { afterEach, describe, expect, it, vi } from "vitest";
import { CardPicture } from "@/features/library/library_media";
import { LibraryPage, searchQuietMs } from "@/features/library/library_page";
import { backupLabel, dayLabel, handoffLabel, waveformBars } from "@/features/library/library_text";
import { EngineClient } from "@/lib/engine_client";
import type { Reply } from "@/lib/engine_http";
import { connection, json, routedFetch } from "./engine_fetch";
import { engineValue, withEngine } from "./engine_value";
import { FakeClock, settle } from "./fake_clock";

afterEach(() => {
  cleanup();
  vi.unstubAllGlobals();
});

const at = (y: number, m: number, d: number, h = 0, min = 0) => new Date(y, m - 1, d, h, min).getTime();

describe("day labels", () => {
  it.each([
    ["yesterday at 23:59, seen at 00:01", at(2026, 10, 18, 23, 59), at(2026, 10, 19, 0, 1), "Yesterday"],
    ["today at 00:00", at(2026, 10, 19), at(2026, 10, 19, 22), "Today"],
    ["a time after now", at(2026, 10, 20), at(2026, 10, 19), "Today"],
    ["six days ago", at(2026, 10, 13, 12), at(2026, 10, 19, 9), "This week"],
    ["seven days ago", at(2026, 10, 12, 12), at(2026, 10, 19, 9), "October"],
    ["last year's March", at(2025, 3, 14), at(2026, 10, 19), "March 2025"],
  ])("%s", (_, made, now, label) => expect(dayLabel(made, now)).toBe(label));
});

const media = (path: unknown) => (typeof path === "string" ? `http://127.0.0.1:4000${path}` : undefined);

describe("card pictures", () => {
  it("shows a motion item that is not MP4 as its picture, an MP4 one as a video that loads nothing", () => {
    const base = { id: "m", kind: "motion", title: "Spin", previewUrl: "/media/p.png", fileUrl: "/media/f.webm" };
    const { container, rerender } = render(<CardPicture item={{ ...base, mime: "video/webm" }} media={media} />);
    expect(container.querySelector("video")).toBeNull();
    expect(container.querySelector("img")?.getAttribute("loading")).toBe("lazy");
    expect(screen.getByText("Motion")).toBeTruthy();
    rerender(<CardPicture item={{ ...base, mime: "video/mp4", meta: { duration: 75 } }} media={media} />);
    const video = container.querySelector("video");
    expect(video?.getAttribute("preload")).toBe("none");
    expect(video?.muted).toBe(true);
    expect(video?.hasAttribute("poster")).toBe(false);
    expect(container.querySelector("img")?.getAttribute("src")).toBe("http://127.0.0.1:4000/media/p.png");
    expect(container.querySelector("img")?.getAttribute("loading")).toBe("lazy");
    expect(screen.getByText("Motion · 1:15")).toBeTruthy();
  });

  it("draws a voice item without peaks as 32 equal low bars", () => {
    const { container } = render(<CardPicture item={{ id: "v", kind: "voice", title: "Intro", meta: { text: "Hello there" } }} media={media} />);
    const bars = [...container.querySelectorAll<HTMLElement>(".library-wave span")];
    expect(bars).toHaveLength(32);
    expect(new Set(bars.map((b) => b.style.height))).toEqual(new Set(["8%"]));
    expect(screen.getByText("Hello there")).toBeTruthy();
    expect(screen.getByText("Voice")).toBeTruthy();
  });

  it("keeps a short peak list, takes each span's largest peak of a long one", () => {
    expect(waveformBars([0.5, 0.2], 32)).toEqual([0.5, 0.2]);
    const long = Array.from({ length: 64 }, (_, i) => (i % 2 === 0 ? 0 : i / 64));
    const bars = waveformBars(long, 32);
    expect(bars).toHaveLength(32);
    expect(bars[0]).toBe(1 / 64);
    expect(bars[31]).toBe(63 / 64);
    expect(waveformBars([0.3, 0.9, 0.1], 2)).toEqual([0.3, 0.9]);
  });
});

describe("handoff labels", () => {
  it.each([
    [{ status: "pending", target: "pallex" }, "Waiting for Pallex", "blue", true],
    [{ status: "accepted", target: "tinduro" }, "Tinduro is asking where to put it", "blue", true],
    [{ status: "done", target: "pallex" }, "Sent to Pallex", "mint", false],
    [{ status: "done", target: "pallex", message: "Opened in Pallex" }, "Opened in Pallex", "mint", false],
    [{ status: "rejected", target: "quodex" }, "Quodex: declined", "amber", false],
    [{ status: "rejected", target: "other-app", message: "No room" }, "other-app: No room", "amber", false],
    [{ status: "expired", target: "darovo" }, "Darovo did not answer in time", "amber", false],
    [{ status: "cancelled", target: "darovo" }, "Cancelled", "amber", false],
  ])("%o", (handoff, text, tone, live) => expect(handoffLabel(handoff)).toMatchObject({ text, tone, live }));
});

describe("the backup's status line", () => {
  it.each([
    [{ state: "syncing", current: "Logo", waiting: 3 }, 'Backing up "Logo" · 3 left', false],
    [{ state: "syncing", waiting: 0, failed: 2 }, "Backing up · 0 left", false],
    [{ state: "signed_out", message: "Sign in to back up your library." }, "Sign in to back up your library.", false],
    [{ state: "full" }, "Cloud backup stopped.", true],
    [{ state: "idle", lastSyncAt: 1, backedUp: 5, failed: 2 }, "5 backed up · 2 could not be backed up. Open an item with the amber cloud to see why.", true],
    [{ state: "idle", lastSyncAt: 1, backedUp: 1 }, "All backed up · 1 item", false],
    [{ state: "idle", lastSyncAt: 1, backedUp: 1200 }, "All backed up · 1,200 items", false],
    [{ state: "idle" }, "Checking your library", false],
  ])("%o", (sync, text, warning) => expect(backupLabel(sync)).toEqual({ text, warning }));
});

describe("LibraryPage", () => {
  const routed = (items: () => Reply[]) =>
    routedFetch({
      "GET /engine/v1/library": () => json({ items: items(), total: items().length }),
      "GET /engine/v1/handoffs/targets": () => json({ targets: [] }),
      "GET /engine/v1/library/sync": () => json({ enabled: false, state: "idle" }),
    });

  it("reads once after 250 ms of quiet, with kind, q and limit in order", async () => {
    const sent = routed(() => []);
    const clock = new FakeClock();
    render(withEngine(engineValue({ client: new EngineClient(connection) }), <LibraryPage go={() => {}} clock={clock} />));
    await act(settle);
    const reads = () => sent.filter((s) => s.path.startsWith("/engine/v1/library?")).map((s) => s.path);
    expect(reads()).toEqual(["/engine/v1/library?limit=400"]);
    expect(screen.getByText("Nothing here yet.")).toBeTruthy();
    fireEvent.click(screen.getByRole("tab", { name: "Voice" }));
    await act(settle);
    const field = screen.getByRole("searchbox", { name: "Search prompts and names" });
    fireEvent.change(field, { target: { value: "he" } });
    await act(() => clock.advance(100));
    fireEvent.change(field, { target: { value: " hello " } });
    await act(() => clock.advance(searchQuietMs - 1));
    expect(reads()).toHaveLength(2);
    await act(() => clock.advance(1));
    expect(reads()).toEqual(["/engine/v1/library?limit=400", "/engine/v1/library?kind=voice&limit=400", "/engine/v1/library?kind=voice&q=hello&limit=400"]);
    expect(screen.getByText("Nothing matches.")).toBeTruthy();
  });

  it("stores a backup route's answer, unless a newer status came as an event while it ran", async () => {
    let answer: (reply: Response) => void = () => {};
    vi.stubGlobal(
      "fetch",
      vi.fn(async (input: string) => {
        const path = String(input).replace(/^http:\/\/[^/]+/, "");
        if (path === "/engine/v1/library/sync") return new Promise<Response>((done) => (answer = done));
        return json({ items: [], total: 0 });
      }),
    );
    const setLibrarySync = vi.fn();
    const off = { enabled: false, state: "idle" };
    const value = engineValue({ client: new EngineClient(connection), librarySync: off, setLibrarySync });
    const view = render(withEngine(value, <LibraryPage go={() => {}} clock={new FakeClock()} />));
    await act(settle);
    fireEvent.click(screen.getByRole("switch", { name: "Cloud backup" }));
    const stopped = { enabled: true, state: "signed_out", message: "Sign in to back up your library." };
    view.rerender(withEngine({ ...value, librarySync: stopped }, <LibraryPage go={() => {}} clock={new FakeClock()} />));
    await act(async () => {
      answer(json({ enabled: true, state: "idle" }));
      await settle();
    });
    expect(setLibrarySync).not.toHaveBeenCalled();
    expect(screen.getByText("Sign in to back up your library.")).toBeTruthy();
    fireEvent.click(screen.getByRole("switch", { name: "Cloud backup" }));
    await act(async () => {
      answer(json(off));
      await settle();
    });
    expect(setLibrarySync).toHaveBeenCalledWith(off);
  });

  it("keeps the viewer on its item's fresh record and closes it when the item is gone", async () => {
    let list: Reply[] = [{ id: "a", kind: "file", title: "Notes", sourceApp: "hub", createdAt: Date.now() }];
    routed(() => list);
    const clock = new FakeClock();
    const value = engineValue({ client: new EngineClient(connection) });
    const view = render(withEngine(value, <LibraryPage go={() => {}} clock={clock} />));
    await act(settle);
    // The caption is part of the card's press target, not only the picture.
    fireEvent.click(screen.getByText("Notes"));
    expect(screen.getByRole("dialog")).toBeTruthy();
    expect(screen.getByRole("button", { name: "Remove from library" })).toBeTruthy();
    list = [{ ...list[0], title: "Notes, revised" }];
    view.rerender(withEngine({ ...value, libraryVersion: 1 }, <LibraryPage go={() => {}} clock={clock} />));
    await act(settle);
    expect(screen.getByRole("heading", { name: "Notes, revised" })).toBeTruthy();
    list = [];
    view.rerender(withEngine({ ...value, libraryVersion: 2 }, <LibraryPage go={() => {}} clock={clock} />));
    await act(settle);
    expect(screen.queryByRole("dialog")).toBeNull();
  });
});
