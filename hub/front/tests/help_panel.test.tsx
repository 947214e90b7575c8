// The help panel over a scripted client: a local answer streaming in with
// its buttons (a tag naming no screen draws none), a cloud refusal for the
// day's limit and its mode line, stopping, and asking offline.
import { act, cleanup, fireEvent, render, screen } from "@testing-library/react";
import { afterEach, describe, expect, it, vi } from "vitest";
import { helpScreenButton } from "@/app/help_parts";
import { HelpPanel, type HelpPanelProps } from "@/features/help/help_panel";
import type { EngineClient } from "@/lib/engine_client";
import { EngineError } from "@/lib/errors";
import type { ChatRequest } from "@/lib/streams";
import { engineValue, withEngine } from "./engine_value";

afterEach(() => {
  cleanup();
  localStorage.clear();
});

function stubClient(overrides: Record<string, unknown> = {}) {
  const client = {
    catalog: vi.fn(async () => ({ families: [] })),
    hardware: vi.fn(async () => ({ gpus: [], ramTotal: 16 * 2 ** 30 })),
    models: vi.fn(async () => ({ models: [{ name: "qwen" }] })),
    help: { quota: vi.fn(async () => ({ open: true, remaining: 4, limit: 10 })), ask: vi.fn() },
    chat: vi.fn(),
    report: vi.fn(async () => ({})),
    ...overrides,
  };
  return client;
}

function panel(client: ReturnType<typeof stubClient> | null, patch: Parameters<typeof engineValue>[0], props: Partial<HelpPanelProps> = {}) {
  const show = vi.fn();
  const all: HelpPanelProps = {
    open: true,
    screen: "chat",
    onClose: vi.fn(),
    show,
    screenButton: helpScreenButton,
    film: () => null,
    startTour: vi.fn(),
    mascot: null,
    ...props,
  };
  const value = engineValue({ client: client as unknown as EngineClient, ...patch });
  render(withEngine(value, <HelpPanel {...all} />));
  return { show, props: all };
}

const input = () => screen.getByRole("textbox", { name: "Ask about Tessivar" }) as HTMLInputElement;
const askText = async (text: string) => {
  fireEvent.change(input(), { target: { value: text } });
  await act(async () => fireEvent.keyDown(input(), { key: "Enter" }));
};

describe("the help panel", () => {
  it("streams a local answer and draws buttons only for real screens", async () => {
    let finish: (text: string) => void = () => {};
    const client = stubClient({
      chat: vi.fn(
        (request: ChatRequest) =>
          new Promise<string>((resolve) => {
            request.onDelta?.("Open **Models** [[open:set");
            finish = resolve;
          }),
      ),
    });
    const { show } = panel(client, { llm: { source: "local", local: { model: "qwen" } } });
    expect(screen.getByRole("dialog", { name: "Help" })).toBeTruthy();
    expect(screen.getByText("Answering with your local model")).toBeTruthy();
    await act(async () => fireEvent.click(screen.getByText("How do I set up an AI model?")));
    expect(screen.getByText("Models").tagName).toBe("STRONG");
    expect(screen.getByTitle("Stop")).toBeTruthy();
    await act(async () => finish("Open **Models**. [[open:settings:packs]] [[open:settings:models]] [[open:chat]] [[open:usage]]"));
    expect(screen.queryByText(/packs/)).toBeNull();
    expect([...document.querySelectorAll(".help-answer .help-actions button")].map((b) => b.textContent)).toEqual(["Open Models", "Back to chat"]);
    fireEvent.click(screen.getByText("Open Models"));
    expect(show).toHaveBeenCalledWith("settings:models");
    const request = client.chat.mock.calls[0][0] as ChatRequest;
    expect([request.maxTokens, request.temperature, request.thinking]).toEqual([700, 0.3, false]);
    expect(screen.getByTitle("Report this answer")).toBeTruthy();
  });

  it("after help_limit shows the card and no questions left", async () => {
    const client = stubClient();
    client.help.ask.mockRejectedValue(new EngineError(429, "help_limit", "Limit.", { limit: 10 }));
    panel(client, { account: { signedIn: true }, llm: { source: "local", local: { model: null } } });
    await act(async () => {});
    expect(screen.getByText("Answering with Tessivar in the cloud · 4 of 10 left today")).toBeTruthy();
    expect(screen.getByText(/Cloud questions are answered by a small model on Microsoft Azure/)).toBeTruthy();
    await askText("What is the Engine?");
    expect(screen.getByText("That was today's free questions")).toBeTruthy();
    expect(screen.getByText("Answering with Tessivar in the cloud · 0 of 10 left today")).toBeTruthy();
    expect(localStorage.getItem("hub.help.cloudNote")).toBe("1");
    const body = client.help.ask.mock.calls[0][0] as Record<string, unknown>;
    expect(body).toMatchObject({ question: "What is the Engine?", history: [], language: "en" });
    expect((body.state as Record<string, unknown>).os).toBe("linux");
  });

  it("sets up the recommended model from a cloud answer's action", async () => {
    const tag = "gemma4:12b-it-q4_K_M";
    const pull = vi.fn(async () => ({}));
    const client = stubClient({
      catalog: vi.fn(async () => ({ families: [{ models: [{ tag, name: "Gemma 4 12B", sizeGb: 8.14 }] }] })),
      hardware: vi.fn(async () => ({ gpus: [{ name: "RTX 4070", integrated: false, total: 12 * 2 ** 30 }], ramTotal: 32 * 2 ** 30 })),
      pull,
      installRuntime: vi.fn(async () => ({})),
    });
    client.help.ask.mockResolvedValue({ answer: "Set one up here.", actions: ["setup-model", "link:plans"], quota: { open: true, remaining: 3, limit: 10 } });
    panel(client, { account: { signedIn: true, portalUrl: "https://portal.test/" }, status: { runtime: { installed: true } }, llm: { source: "local", local: {} } });
    await act(async () => {});
    expect(screen.getByText(/Recommended here: Gemma 4 12B \(8\.1 GB, based on RTX 4070 · 12 GB\)\./)).toBeTruthy();
    await askText("How do I set up an AI model?");
    expect(screen.getByText("Answering with Tessivar in the cloud · 3 of 10 left today")).toBeTruthy();
    await act(async () => fireEvent.click(screen.getByText("Set up Gemma 4 12B · 8.1 GB")));
    expect(pull).toHaveBeenCalledWith(tag);
    expect(localStorage.getItem("hub.onboarding.auto.v1")).toBe(tag);
    expect(screen.getByText("See plans")).toBeTruthy();
  });

  it("stops a pending answer", async () => {
    const client = stubClient({
      chat: vi.fn(
        (request: ChatRequest) =>
          new Promise<string>((_resolve, reject) => request.signal?.addEventListener("abort", () => reject(new EngineError(0, "engine_unreachable", "aborted")))),
      ),
    });
    panel(client, { llm: { source: "local", local: { model: "qwen" } } });
    await askText("Why is the download taking so long?");
    expect(screen.getByText("Looking…")).toBeTruthy();
    await act(async () => fireEvent.click(screen.getByTitle("Stop")));
    expect(screen.getByText("Stopped.")).toBeTruthy();
  });

  it("asks nothing offline and signed out", async () => {
    const client = stubClient();
    const { props } = panel(client, { llm: { source: "local", local: { model: null } } });
    expect(screen.getByText("Offline: guides only")).toBeTruthy();
    expect(screen.getByText("No AI model yet")).toBeTruthy();
    await askText("  hello  ");
    expect(screen.getByText("Sign in to ask questions")).toBeTruthy();
    expect(client.chat).not.toHaveBeenCalled();
    expect(client.help.ask).not.toHaveBeenCalled();
    expect(input().value).toBe("");
    fireEvent.keyDown(input(), { key: "Escape" });
    expect(props.onClose).toHaveBeenCalled();
  });
});

describe("screen buttons", () => {
  it.each([
    ["chat", "Back to chat"],
    ["settings:models", "Open Models"],
    ["settings:teams", "Open Agents"],
    ["app:pallex", "Open Tessivar Pallex"],
    ["library", "Open Library"],
    ["settings:packs", null],
    ["packs", null],
  ])("%s", (id, label) => {
    expect(helpScreenButton(id)).toBe(label);
  });
});
