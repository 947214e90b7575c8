// The Memory screen: the search's one list request 200 ms after the last
// key (at once when cleared), Everywhere as scope=user, the review's add
// button and its flags, an import's banner with " 1 were already in
// memory." and its undo at the first press, and the page's small texts.
import { act, cleanup, fireEvent, render, screen, within } from "@testing-library/react";
import { afterEach, describe, expect, it, vi } from "vitest";
import { ImportDialog } from "@/features/memory/import_dialog";
import { MemoryPage, noMemoryText, searchWaitMs } from "@/features/memory/memory_page";
import { addedBanner, exportName, itemLine, projectName, relativeTime } from "@/features/memory/memory_text";
import { EngineClient } from "@/lib/engine_client";
import type { Reply } from "@/lib/engine_http";
import { connection, json, routedFetch, type Sent } from "./engine_fetch";
import { engineValue, withEngine } from "./engine_value";
import { FakeClock, settle } from "./fake_clock";
import { installBridge } from "./test_bridge";

afterEach(() => {
  cleanup();
  vi.unstubAllGlobals();
  delete (window as { __TESSIVAR_HUB__?: unknown }).__TESSIVAR_HUB__;
});

type Route = (sent: Sent) => Response;

const item = (id: string, content: string, extra: Reply = {}): Reply => ({
  id,
  type: "user",
  content,
  project: null,
  tags: [],
  app: "quodex",
  updatedAt: 0,
  uses: 0,
  ...extra,
});

const memoryRoutes = (items: Reply[] = [item("m1", "Answer in Turkish")], extra: Record<string, Route> = {}): Record<string, Route> => ({
  "GET /engine/v1/memory/settings": () => json({ enabled: true }),
  "GET /engine/v1/memory/items": () => json({ items }),
  "GET /engine/v1/memory/projects": () => json({ projects: [{ project: "/home/ada/code/tessivar/" }] }),
  "GET /engine/v1/memory/imports": () => json({ imports: [] }),
  ...extra,
});

const lists = (sent: Sent[]) => sent.filter((s) => s.path.startsWith("/engine/v1/memory/items")).map((s) => s.path);

function renderPage(clock: FakeClock) {
  const value = engineValue({ client: new EngineClient(connection) });
  return render(withEngine(value, <MemoryPage apps={[{ id: "quodex", name: "Tessivar Quodex" }]} clock={clock} />));
}

describe("the memory list", () => {
  it("searches once 200 ms after the last key and lists again at once when cleared", async () => {
    const sent = routedFetch(memoryRoutes());
    const clock = new FakeClock();
    renderPage(clock);
    await act(settle);
    expect(lists(sent)).toEqual(["/engine/v1/memory/items"]);
    const field = screen.getByRole("searchbox", { name: "Search memory" });
    for (const text of ["t", "tu", "tur"]) {
      fireEvent.change(field, { target: { value: text } });
      await act(() => clock.advance(searchWaitMs - 50));
    }
    expect(lists(sent)).toHaveLength(1);
    await act(() => clock.advance(50));
    expect(lists(sent)).toEqual(["/engine/v1/memory/items", "/engine/v1/memory/items?q=tur"]);
    fireEvent.click(screen.getByRole("button", { name: "Clear search" }));
    await act(settle);
    expect(lists(sent)).toHaveLength(3);
    expect(lists(sent)[2]).toBe("/engine/v1/memory/items");
  });

  it("lists Everywhere as scope=user without a project, and a project by its path", async () => {
    const sent = routedFetch(memoryRoutes());
    const clock = new FakeClock();
    renderPage(clock);
    await act(settle);
    const choose = async (label: string) => {
      fireEvent.click(screen.getByRole("combobox", { name: "Project" }));
      fireEvent.click(within(screen.getByRole("listbox")).getByText(label));
      await act(settle);
    };
    await choose("Everywhere (not tied to a project)");
    expect(lists(sent).at(-1)).toBe("/engine/v1/memory/items?scope=user");
    await choose("tessivar");
    expect(lists(sent).at(-1)).toBe(`/engine/v1/memory/items?project=${encodeURIComponent("/home/ada/code/tessivar/")}`);
    fireEvent.click(screen.getByRole("tab", { name: "Recipes" }));
    await act(settle);
    expect(lists(sent).at(-1)).toBe(`/engine/v1/memory/items?project=${encodeURIComponent("/home/ada/code/tessivar/")}&type=skill`);
  });

  it("answers a 404 with the update text and shows neither buttons nor switch", async () => {
    routedFetch({ "GET /engine/v1/memory/settings": () => json({ error: { code: "not_found", message: "No route." } }, 404) });
    renderPage(new FakeClock());
    await act(settle);
    expect(screen.getByText(noMemoryText)).toBeTruthy();
    expect(screen.getByText("Loading…")).toBeTruthy();
    expect(screen.queryByRole("button", { name: "Import" })).toBeNull();
    expect(screen.queryByRole("switch", { name: "Memory" })).toBeNull();
  });
});

const preview = (items: Reply[]): Reply => ({ source: "paste", label: "ChatGPT", items, leftOut: 0 });
const proposed = (content: string, extra: Reply = {}): Reply => ({ type: "user", content, project: null, tags: [], status: [], checked: true, ...extra });

async function openReview(rows: Reply[], routes: Record<string, Route> = {}) {
  const sent = routedFetch({ "POST /engine/v1/memory/import/preview": () => json(preview(rows)), ...routes });
  const onImported = vi.fn();
  render(<ImportDialog client={new EngineClient(connection)} projects={[]} clock={new FakeClock()} onClose={() => {}} onImported={onImported} />);
  fireEvent.click(screen.getByRole("button", { name: /From another assistant/ }));
  fireEvent.change(screen.getByLabelText("2. Paste the answer"), { target: { value: "preference: tea" } });
  await act(async () => {
    fireEvent.click(screen.getByRole("button", { name: "Review" }));
    await settle();
  });
  return { sent, onImported };
}

describe("the import review", () => {
  it("keeps the add button disabled while every row is unticked or every ticked row is blank", async () => {
    await openReview([proposed("Tea, not coffee"), proposed("   ")]);
    const add = () => screen.getByRole("button", { name: /^Add / }) as HTMLButtonElement;
    expect(add().textContent).toBe("Add 1 item");
    fireEvent.click(screen.getByRole("button", { name: "Select none" }));
    expect(add().disabled).toBe(true);
    expect(add().textContent).toBe("Add 0 items");
    const boxes = screen.getAllByRole("checkbox");
    fireEvent.click(boxes[1]);
    expect(add().disabled).toBe(true);
    fireEvent.click(boxes[0]);
    expect(add().disabled).toBe(false);
  });

  it("closes an open type menu on Escape and keeps the dialog", async () => {
    const onClose = vi.fn();
    routedFetch({ "POST /engine/v1/memory/import/preview": () => json(preview([proposed("Tea")])) });
    render(<ImportDialog client={new EngineClient(connection)} projects={[]} clock={new FakeClock()} onClose={onClose} onImported={() => {}} />);
    fireEvent.click(screen.getByRole("button", { name: /From another assistant/ }));
    fireEvent.change(screen.getByLabelText("2. Paste the answer"), { target: { value: "preference: tea" } });
    await act(async () => {
      fireEvent.click(screen.getByRole("button", { name: "Review" }));
      await settle();
    });
    const type = screen.getByRole("combobox", { name: "Type" });
    fireEvent.click(type);
    expect(screen.getByRole("listbox")).toBeTruthy();
    fireEvent.keyDown(type, { key: "Escape" });
    expect(screen.queryByRole("listbox")).toBeNull();
    expect(onClose).not.toHaveBeenCalled();
    fireEvent.keyDown(screen.getByRole("dialog"), { key: "Escape" });
    expect(onClose).toHaveBeenCalledTimes(1);
  });

  it("shows both texts of a line flagged secretRemoved and instruction, each as a warning", async () => {
    await openReview([proposed("Use key [removed] always", { status: ["secretRemoved", "instruction", "shortened"] })]);
    const secret = screen.getByText("A secret was removed from this line.");
    const instruction = screen.getByText("Looks like an instruction to an AI. Add it only if you wrote it.");
    expect(secret.className).toContain("warning");
    expect(instruction.className).toContain("warning");
    expect(screen.getByText("Shortened to 500 characters.").className).not.toContain("warning");
  });

  it("sends the ticked rows as edited, without the row key, a preference's project as null", async () => {
    const { sent, onImported } = await openReview(
      [proposed("Tea", { project: "/p" }), proposed("Use pnpm", { type: "project", project: "/p" }), proposed("skip me", { checked: false })],
      { "POST /engine/v1/memory/import": () => json({ added: 2, skipped: 0, importId: "imp1" }) },
    );
    await act(async () => {
      fireEvent.click(screen.getByRole("button", { name: "Add 2 items" }));
      await settle();
    });
    const body = JSON.parse(String(sent.find((s) => s.path === "/engine/v1/memory/import")?.body));
    expect(body.source).toBe("paste");
    expect(body.label).toBe("ChatGPT");
    expect(body.items.map((i: Reply) => [i.content, i.project, "key" in i])).toEqual([
      ["Tea", null, false],
      ["Use pnpm", "/p", false],
    ]);
    expect(onImported).toHaveBeenCalledWith({ added: 2, skipped: 0, importId: "imp1", label: "ChatGPT" });
  });
});

describe("an import from the page", () => {
  it("of 3 items with 1 already there: the banner, then Undo removes it at the first press", async () => {
    installBridge();
    const sent = routedFetch(
      memoryRoutes([], {
        "POST /engine/v1/memory/import/preview": () => json(preview([proposed("a"), proposed("b"), proposed("c", { status: ["duplicate"] })])),
        "POST /engine/v1/memory/import": () => json({ added: 2, skipped: 1, importId: "imp-7" }),
        "DELETE /engine/v1/memory/imports/imp-7": () => json({ removed: 2 }),
      }),
    );
    const clock = new FakeClock();
    renderPage(clock);
    await act(settle);
    fireEvent.click(screen.getByRole("button", { name: "Import" }));
    fireEvent.click(screen.getByRole("button", { name: /From another assistant/ }));
    fireEvent.change(screen.getByLabelText("2. Paste the answer"), { target: { value: "preference: a" } });
    await act(async () => {
      fireEvent.click(screen.getByRole("button", { name: "Review" }));
      await settle();
    });
    expect(screen.getByRole("heading", { name: "Review 3 items from ChatGPT" })).toBeTruthy();
    expect(screen.getByText("Already in memory.")).toBeTruthy();
    await act(async () => {
      fireEvent.click(screen.getByRole("button", { name: "Add 3 items" }));
      await settle();
    });
    expect(screen.getByRole("status").textContent).toContain("Added 2 items from ChatGPT. 1 were already in memory.");
    await act(async () => {
      fireEvent.click(within(screen.getByRole("status")).getByRole("button", { name: "Undo" }));
      await settle();
    });
    expect(sent.filter((s) => s.method === "DELETE").map((s) => s.path)).toEqual(["/engine/v1/memory/imports/imp-7"]);
    expect(screen.getByRole("status").textContent).toContain("Removed 2 imported items.");
  });

  it("deletes an item only at the second press, and arming another row disarms the first", async () => {
    const sent = routedFetch(memoryRoutes([item("a", "one"), item("b", "two")], { "DELETE /engine/v1/memory/items/b": () => json({ deleted: true }) }));
    renderPage(new FakeClock());
    await act(settle);
    const [first, second] = screen.getAllByRole("button", { name: "Delete" });
    fireEvent.click(first);
    expect(first.getAttribute("data-armed")).toBe("true");
    fireEvent.click(second);
    expect(first.getAttribute("data-armed")).toBe("false");
    await act(async () => {
      fireEvent.click(second);
      await settle();
    });
    expect(sent.filter((s) => s.method === "DELETE").map((s) => s.path)).toEqual(["/engine/v1/memory/items/b"]);
  });
});

describe("memory texts", () => {
  it.each([
    [3 * 1000, "just now"],
    [59 * 60_000, "59 min ago"],
    [23 * 3_600_000, "23 h ago"],
    [1 * 86_400_000, "1 day ago"],
    [29 * 86_400_000 + 3_600_000, "29 days ago"],
  ])("%s ms ago reads %s", (ago, text) => expect(relativeTime(1_000_000_000_000 - ago, 1_000_000_000_000)).toBe(text));

  it("names the export by the local date, a project by its last segment, and the banner's counts", () => {
    expect(exportName(new Date(2026, 0, 5, 23, 59))).toBe("tessivar-memory-2026-01-05.json");
    expect(projectName("/home/ada/code/tessivar/")).toBe("tessivar");
    expect(projectName("/")).toBe("/");
    expect(addedBanner(1, 0, "Claude")).toBe("Added 1 item from Claude.");
    expect(addedBanner(0, 3, "Claude")).toBe("Nothing new was added from Claude: everything was already in memory.");
  });

  it("writes an item's line with its type, place, origin, time and uses", () => {
    const apps = [{ id: "quodex", name: "Tessivar Quodex" }];
    const now = 10 * 86_400_000;
    expect(itemLine(item("x", "c", { type: "project", project: "/a/web", uses: 3, updatedAt: now }), apps, now)).toBe(
      "Rule or decision · web · from Tessivar Quodex · just now · used 3×",
    );
    expect(itemLine(item("x", "c", { app: "import", tags: ["x", "claude-code"], updatedAt: now }), apps, now)).toBe(
      "Your preference · Everywhere · imported from Claude Code rules · just now",
    );
    expect(itemLine(item("x", "c", { app: "file", updatedAt: now }), apps, now)).toContain("added in memory.md");
    expect(itemLine(item("x", "c", { app: "darovo", updatedAt: now }), apps, now)).toContain("from darovo");
  });
});
