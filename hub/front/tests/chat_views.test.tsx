// The chat's views on their own: 500 rows render once and a token changes
// nothing outside the answering row; the composer's keys, Stop, the model
// menu's "Use as default", the engine's line while it is not ready; the
// browser tab's bar and place; a folder chip's list; hostile text staying text.
import { act, cleanup, fireEvent, render, screen } from "@testing-library/react";
import { afterEach, beforeAll, describe, expect, it, vi } from "vitest";
import type { EngineClient } from "@/lib/engine_client";
import { ModelChoiceStore } from "@/lib/model_choice";
import type { ChatRow } from "@/features/chat/chat_api";
import { Composer, type ComposerProps } from "@/features/chat/composer";
import { Conversation, emptyChatText, firstRows, reportExcerpt } from "@/features/chat/conversation";
import { BrowserPane, downloadLine } from "@/features/chat/browser_pane";
import { connectionLine } from "@/features/chat/chat_screen";
import { FolderChips } from "@/features/chat/folder_chips";

afterEach(cleanup);

function rows(count: number): ChatRow[] {
  return Array.from({ length: count }, (_, i): ChatRow =>
    i % 2 === 0
      ? { kind: "user", key: `u${i}`, text: `question ${i}`, attachments: [] }
      : { kind: "answer", key: `a${i}`, text: `answer ${i}`, reasoning: "", model: "Qwen 3", streaming: false, error: null },
  );
}

const noReport = async () => ({});

describe("the conversation", () => {
  it("shows the empty chat's line", () => {
    render(<Conversation rows={[]} report={noReport} />);
    expect(screen.getByText(emptyChatText)).toBeTruthy();
  });

  it("a token changes nothing outside the answering row", async () => {
    const before = rows(499);
    const answering: ChatRow = { kind: "answer", key: "a499", text: "Hel", reasoning: "", model: "Qwen 3", streaming: true, error: null };
    const { container, rerender } = render(<Conversation rows={[...before, answering]} report={noReport} />);
    // The last rows first, the rest in the tasks after.
    expect(container.querySelectorAll("[data-row]")).toHaveLength(firstRows);
    expect(container.querySelector("[data-row]")?.getAttribute("data-row")).toBe(`u${500 - firstRows}`);
    await vi.waitFor(() => expect(container.querySelectorAll("[data-row]")).toHaveLength(500), { timeout: 10_000 });
    expect(container.querySelector("[data-row]")?.getAttribute("data-row")).toBe("u0");
    const changed: Node[] = [];
    const observer = new MutationObserver((records) => records.forEach((r) => changed.push(r.target)));
    observer.observe(container, { subtree: true, childList: true, characterData: true, attributes: true });
    rerender(<Conversation rows={[...before, { ...answering, text: "Hello" }]} report={noReport} />);
    const taken = observer.takeRecords();
    taken.forEach((r) => changed.push(r.target));
    observer.disconnect();
    const row = container.querySelector('[data-row="a499"]');
    expect(changed.length).toBeGreaterThan(0);
    expect(changed.filter((node) => !row?.contains(node))).toEqual([]);
  });

  it("an answer keeps its model, its refusal under it, and reports with the model's name", async () => {
    const report = vi.fn(async () => ({}));
    const answer: ChatRow = { kind: "answer", key: "a1", text: "Partial", reasoning: "", model: "Qwen 3", streaming: false, error: "The answer stopped before it was finished." };
    render(<Conversation rows={[answer]} report={report} />);
    expect(screen.getByText("Qwen 3")).toBeTruthy();
    expect(screen.getByRole("alert").textContent).toBe("The answer stopped before it was finished.");
    fireEvent.click(screen.getByTitle("Report this answer"));
    fireEvent.click(screen.getByRole("radio", { name: "Something else" }));
    await act(async () => fireEvent.click(screen.getByRole("button", { name: "Send report" })));
    expect(report).toHaveBeenCalledWith("Model: Qwen 3\n\nPartial", "other", "");
    expect(reportExcerpt("", "text")).toBe("text");
  });

  it("draws tool lines and hostile text as text", () => {
    const hostile = '<img src=x onerror="window.__hit=1"><b>x</b>';
    const { container } = render(
      <Conversation
        rows={[
          { kind: "user", key: "u", text: hostile, attachments: ["<svg onload=1>.txt"] },
          { kind: "tool", key: "t", label: `Failed: ${hostile}`, failed: true, running: false },
          { kind: "answer", key: "a", text: hostile, reasoning: "", model: "<i>m</i>", streaming: false, error: hostile },
        ]}
        report={noReport}
      />,
    );
    expect(container.querySelectorAll("img, b, i, svg:not(.lucide)")).toHaveLength(0);
    expect(screen.getByText(`Failed: ${hostile}`)).toBeTruthy();
    expect(screen.getByText("<svg onload=1>.txt")).toBeTruthy();
  });
});

function memoryStorage() {
  const map = new Map<string, string>();
  return { getItem: (k: string) => map.get(k) ?? null, setItem: (k: string, v: string) => void map.set(k, v), removeItem: (k: string) => void map.delete(k) };
}

function composer(props: Partial<ComposerProps> = {}, client: () => unknown = () => null) {
  const model = new ModelChoiceStore(() => client() as EngineClient | null, "hub", { key: "tessivar.hubChat", appName: "Hub", storage: memoryStorage() });
  const calls = { send: [] as string[], stop: 0 };
  const all: ComposerProps = {
    client: null,
    model,
    offline: null,
    busy: false,
    folders: [],
    pending: [],
    onSend: (text) => calls.send.push(text),
    onStop: () => (calls.stop += 1),
    onAttach: () => {},
    onUnattach: () => {},
    onAddFolder: () => {},
    ...props,
  };
  const view = render(<Composer {...all} />);
  return { model, calls, view, all };
}

const box = () => screen.getByRole("textbox", { name: "Message" }) as HTMLTextAreaElement;

describe("the composer", () => {
  it("Enter sends, Shift+Enter does not, blank text sends nothing", () => {
    const { calls } = composer();
    fireEvent.keyDown(box(), { key: "Enter" });
    fireEvent.change(box(), { target: { value: "hello" } });
    fireEvent.keyDown(box(), { key: "Enter", shiftKey: true });
    expect(calls.send).toEqual([]);
    fireEvent.keyDown(box(), { key: "Enter" });
    expect(calls.send).toEqual(["hello"]);
    expect(box().value).toBe("");
  });

  it("shows Stop while answering", () => {
    const { calls } = composer({ busy: true });
    fireEvent.click(screen.getByRole("button", { name: "Stop" }));
    expect(calls.stop).toBe(1);
    expect(screen.queryByRole("button", { name: "Send" })).toBeNull();
  });

  it("takes back a message that never reached the engine, before what was typed since, and keeps it while off", () => {
    const { view, all } = composer();
    fireEvent.change(box(), { target: { value: "typed since" } });
    view.rerender(<Composer {...all} draft={{ text: "Are you there?", seq: 1 }} offline="Waking the Engine" />);
    expect(box().value).toBe("Are you there?\ntyped since");
    expect(box().disabled).toBe(true);
    view.rerender(<Composer {...all} draft={{ text: "Are you there?", seq: 1 }} offline={null} />);
    expect(box().value).toBe("Are you there?\ntyped since");
  });

  it("marks a file that goes by name alone", () => {
    composer({ pending: [{ key: "a", name: "scan.pdf", state: "name" }, { key: "b", name: "notes.txt", state: "text" }] });
    expect([...document.querySelectorAll(".chat-file-note")].map((n) => n.textContent)).toEqual(["Name only: its text could not be read"]);
  });

  it.each([
    ["connecting", "Waking the Engine"],
    ["asleep", "Engine asleep"],
    ["stopped", "Engine stopped"],
    ["error", "Engine unreachable"],
  ] as const)("is off with the connection's line while %s", (phase, line) => {
    composer({ offline: connectionLine(phase) });
    expect(box().disabled).toBe(true);
    expect(screen.getByText(line, { selector: "p" })).toBeTruthy();
    expect((screen.getByRole("button", { name: "Send" }) as HTMLButtonElement).disabled).toBe(true);
  });

  it("offers the picker's models and \"Use as default\" only off the default", async () => {
    const client = {
      llm: {
        choices: async () => ({ local: [{ choice: "local:qwen3", name: "Qwen 3", loaded: true }], appDefaults: {}, efforts: [] }),
        status: async () => ({ model: "qwen3" }),
        setAppDefault: vi.fn(async () => ({})),
      },
      account: async () => ({}),
      catalog: async () => ({ families: [] }),
    };
    const { model } = composer({}, () => client);
    await act(() => model.load());
    fireEvent.click(screen.getByTitle("Model for this chat"));
    expect(screen.getAllByRole("menuitemradio").map((o) => o.textContent)).toEqual(["Hub default · Qwen 3", "Qwen 3loaded"]);
    expect(screen.queryByRole("menuitem", { name: "Use as default" })).toBeNull();
    fireEvent.click(screen.getByRole("menuitemradio", { name: /^Qwen 3/ }));
    expect(model.getState().choice).toBe("local:qwen3");
    fireEvent.click(screen.getByTitle("Model for this chat"));
    fireEvent.click(screen.getByRole("menuitem", { name: "Use as default" }));
    expect(client.llm.setAppDefault).toHaveBeenCalledWith({ choice: "local:qwen3", effort: null });
  });
});

describe("the browser tab", () => {
  // jsdom lays nothing out; the pane's place is sent once and on window resizes.
  beforeAll(() => {
    globalThis.ResizeObserver ??= class {
      observe() {}
      disconnect() {}
      unobserve() {}
    } as unknown as typeof ResizeObserver;
  });
  const state = { tab: "c-1", open: true, url: "https://example.org/", title: "Example <b>Domain</b>", loading: false, download: "" };

  function pane(extra: Partial<typeof state> = {}, key: { action: string; seq: number } | null = null) {
    const actions = {
      openPage: vi.fn(async () => {}),
      browserNav: vi.fn(async () => {}),
      closeBrowser: vi.fn(async () => {}),
      placeBrowser: vi.fn(),
    };
    const view = render(<BrowserPane browser={{ ...state, ...extra }} actions={actions} browserKey={key} />);
    return { actions, view };
  }

  it("is placed when shown and hidden when the chat goes; its bar acts", async () => {
    const { actions, view } = pane();
    expect(actions.placeBrowser).toHaveBeenLastCalledWith(expect.objectContaining({ visible: true }));
    expect(screen.getByText("Example <b>Domain</b>")).toBeTruthy();
    for (const [title, action] of [["Back", "back"], ["Forward", "forward"], ["Reload", "reload"]] as const) {
      fireEvent.click(screen.getByTitle(title));
      expect(actions.browserNav).toHaveBeenLastCalledWith(action);
    }
    fireEvent.change(screen.getByRole("textbox", { name: "Address" }), { target: { value: "example.com" } });
    fireEvent.submit(screen.getByRole("textbox", { name: "Address" }));
    expect(actions.openPage).toHaveBeenCalledWith("example.com");
    fireEvent.click(screen.getByTitle("Close the browser"));
    expect(actions.closeBrowser).toHaveBeenCalled();
    view.unmount();
    expect(actions.placeBrowser).toHaveBeenLastCalledWith({ x: 0, y: 0, width: 0, height: 0, visible: false });
  });

  it("stops while loading, shows a refused download in one line, and takes the address key", () => {
    const { actions, view } = pane({ loading: true, download: "https://example.org/file.zip" });
    fireEvent.click(screen.getByTitle("Stop loading"));
    expect(actions.browserNav).toHaveBeenLastCalledWith("stop");
    expect(screen.getByText(downloadLine("https://example.org/file.zip"))).toBeTruthy();
    view.rerender(<BrowserPane browser={{ ...state }} actions={actions} browserKey={{ action: "address", seq: 1 }} />);
    expect(document.activeElement).toBe(screen.getByRole("textbox", { name: "Address" }));
  });
});

describe("a folder chip", () => {
  it("lists the folder's entries, peeks into a file and opens or shows it", async () => {
    const actions = {
      desk: vi.fn(async () => [
        { kind: "dir" as const, modified: 2, name: "src", size: 0 },
        { kind: "file" as const, modified: 1, name: "<plan>.md", size: 2048 },
      ]),
      peek: vi.fn(async () => "# Plan <script>"),
      openFile: vi.fn(async () => {}),
    };
    render(<FolderChips folders={["/home/me/work"]} actions={actions} />);
    fireEvent.click(screen.getByRole("button", { name: "work" }));
    await screen.findByText("<plan>.md");
    expect(screen.getByText("2 KB")).toBeTruthy();
    await act(async () => fireEvent.click(screen.getByText("<plan>.md")));
    expect(actions.peek).toHaveBeenCalledWith("/home/me/work", "<plan>.md");
    expect(screen.getByText("# Plan <script>").tagName).toBe("PRE");
    await act(async () => fireEvent.click(screen.getByRole("button", { name: "Show in folder" })));
    expect(actions.openFile).toHaveBeenLastCalledWith("/home/me/work", "<plan>.md", true);
    fireEvent.keyDown(window, { key: "Escape" });
    expect(screen.queryByRole("dialog")).toBeNull();
  });
});
