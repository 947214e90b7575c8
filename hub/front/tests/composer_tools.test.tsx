// The composer's tools in a small host: improve and undo by Alt+E, Escape
// while improving; dictation over a scripted stream (push-to-talk against a
// tap, Enter sending once the last words are in, the join onto the text,
// the language switch restarting); the report flag's placement and sending.
import { act, cleanup, fireEvent, render, screen } from "@testing-library/react";
import { useState } from "react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import type { DictationResult } from "@/lib/streams";
import { appendSegment, type DictationEvent, type DictationLanguage, useDictation } from "@/lib/use_dictation";
import { type Enhance, useEnhancer } from "@/lib/use_enhancer";
import { AnswerText } from "@/ui/answer_text";
import { DictationButton, DictationStrip } from "@/ui/dictation_controls";
import { EnhanceButton } from "@/ui/enhance_button";
import { placePopover, ReportButton } from "@/ui/report_button";

afterEach(() => {
  cleanup();
  vi.useRealTimers();
  localStorage.clear();
});

// A dictation session the test drives: events in, then the end.
class Session {
  events: (event: DictationEvent) => void = () => {};
  finish: (result: DictationResult) => void = () => {};
  language: DictationLanguage = "en";
  signal!: AbortSignal;
}

function Host({ enhance, sessions, sent }: { enhance?: Enhance; sessions: Session[]; sent: string[] }) {
  const [value, setValue] = useState("");
  const enhancer = useEnhancer({ value, setValue, enhance });
  const dictation = useDictation({
    value,
    setValue,
    dictate: (language, onEvent, signal) =>
      new Promise<DictationResult>((resolve) => {
        const session = new Session();
        Object.assign(session, { events: onEvent, finish: resolve, language, signal });
        signal.addEventListener("abort", () => resolve({ text: "", seconds: 0, cancelled: true }));
        sessions.push(session);
      }),
    stop: async () => sessions[sessions.length - 1]?.finish({ text: "", seconds: 3 }),
    polish: enhance,
    onSend: () => sent.push(value),
  });
  return (
    <div>
      <textarea
        aria-label="Message"
        value={value}
        onChange={(e) => setValue(e.target.value)}
        onKeyDown={(e) => {
          if (dictation.onKeyDown(e) || enhancer.onKeyDown(e)) e.preventDefault();
        }}
        onKeyUp={(e) => dictation.onKeyUp(e)}
      />
      <EnhanceButton enhancer={enhancer} />
      <DictationButton dictation={dictation} />
      <DictationStrip dictation={dictation} />
    </div>
  );
}

const box = () => screen.getByRole("textbox", { name: "Message" }) as HTMLTextAreaElement;
const type = (text: string) => fireEvent.change(box(), { target: { value: text } });
const key = (init: KeyboardEventInit, up = false) => fireEvent[up ? "keyUp" : "keyDown"](box(), init);
const flush = () => act(async () => {});

describe("improving", () => {
  it("Alt+E improves, Alt+E again brings the typed text back; Escape while improving restores it too", async () => {
    let release: (text: string) => void = () => {};
    // As the chat stream does, an abort rejects the run.
    const enhance: Enhance = (_text, onPartial, signal) =>
      new Promise((resolve, reject) => {
        onPartial("Fix the");
        release = resolve;
        signal.addEventListener("abort", () => reject(new DOMException("Cancelled", "AbortError")));
      });
    render(<Host enhance={enhance} sessions={[]} sent={[]} />);
    key({ key: "e", code: "KeyE", altKey: true });
    expect(box().value).toBe("");
    type("fix login");
    key({ key: "e", code: "KeyE", altKey: true });
    expect(box().value).toBe("Fix the");
    expect(screen.getByTitle("Stop improving (Esc)")).toBeTruthy();
    await act(async () => release("Fix the login page."));
    expect(box().value).toBe("Fix the login page.");
    expect(screen.getByTitle("Bring back your text (Alt+E)")).toBeTruthy();
    key({ key: "€", code: "KeyE", altKey: true });
    expect(box().value).toBe("fix login");

    key({ key: "e", code: "KeyE", altKey: true });
    expect(box().value).toBe("Fix the");
    key({ key: "Escape", code: "Escape" });
    await flush();
    expect(box().value).toBe("fix login");
    expect(screen.getByTitle("Improve this prompt (Alt+E)")).toBeTruthy();
  });

  it("shows a failure for 5 seconds and keeps the user's text", async () => {
    vi.useFakeTimers();
    render(<Host enhance={async () => Promise.reject(new Error("Could not improve the prompt."))} sessions={[]} sent={[]} />);
    type("make it better");
    key({ key: "e", code: "KeyE", altKey: true });
    await flush();
    expect(box().value).toBe("make it better");
    expect(screen.getByRole("status").textContent).toBe("Could not improve the prompt.");
    act(() => vi.advanceTimersByTime(5_000));
    expect(screen.queryByRole("status")).toBeNull();
  });
});

describe("dictation", () => {
  let sessions: Session[];
  let sent: string[];
  beforeEach(() => {
    sessions = [];
    sent = [];
  });

  const altD = (up = false) => key({ key: "d", code: "KeyD", altKey: true }, up);

  it.each([
    ["Fix the", "Fix the login page"],
    ["Fix the ", "Fix the login page"],
    ["   ", "login page"],
  ])("joins a final segment onto %j", (value, joined) => {
    expect(appendSegment(value, "login page")).toBe(joined);
  });

  it("a hold of 400 ms stops on release; a tap keeps listening until Alt+D again", async () => {
    vi.useFakeTimers({ toFake: ["Date", "setTimeout", "clearTimeout", "setInterval", "clearInterval"] });
    render(<Host sessions={sessions} sent={sent} />);
    altD();
    expect(screen.getByTitle("Starting the microphone…")).toBeTruthy();
    act(() => sessions[0].events({ type: "ready", allowedSeconds: 45 }));
    act(() => vi.advanceTimersByTime(100));
    altD(true);
    expect(screen.getByTitle("Stop dictation (Alt+D)")).toBeTruthy();
    act(() => vi.advanceTimersByTime(15_500));
    expect(screen.getByText("0:30 left")).toBeTruthy();
    altD();
    await flush();
    expect(screen.getByTitle("Dictate (hold Alt+D)")).toBeTruthy();

    altD();
    act(() => sessions[1].events({ type: "ready", allowedSeconds: 60 }));
    act(() => vi.advanceTimersByTime(450));
    altD(true);
    await flush();
    expect(screen.getByTitle("Dictate (hold Alt+D)")).toBeTruthy();
  });

  it("Enter while listening sends once the last words are in, and sends nothing when none came", async () => {
    render(<Host sessions={sessions} sent={sent} />);
    type("Fix the");
    altD();
    act(() => sessions[0].events({ type: "ready", allowedSeconds: 60 }));
    key({ key: "Enter", code: "Enter" });
    expect(screen.getByText("Writing the last words…")).toBeTruthy();
    act(() => sessions[0].events({ type: "final", text: " login page " }));
    await flush();
    await act(() => new Promise((done) => setTimeout(done, 0)));
    expect(sent).toEqual(["Fix the login page"]);

    altD();
    act(() => sessions[1].events({ type: "ready", allowedSeconds: 60 }));
    key({ key: "Enter", code: "Enter" });
    await flush();
    await act(() => new Promise((done) => setTimeout(done, 0)));
    expect(sent).toHaveLength(1);
  });

  it("switching the language while listening restarts in the other one and keeps the choice", async () => {
    render(<Host sessions={sessions} sent={sent} />);
    altD();
    act(() => sessions[0].events({ type: "ready", allowedSeconds: 60 }));
    fireEvent.click(screen.getByTitle("Speaking English. Switch to Turkish"));
    await flush();
    await act(() => new Promise((done) => setTimeout(done, 0)));
    expect(sessions.map((s) => s.language)).toEqual(["en", "tr"]);
    expect(localStorage.getItem("tessivar.dictation.language")).toBe("tr");
    key({ key: "Escape", code: "Escape" });
    await flush();
    expect(sessions[1].signal.aborted).toBe(true);
  });

  it("offers polish for 10 seconds or until the box is edited; a polish is undone like an improvement", async () => {
    vi.useFakeTimers({ toFake: ["Date", "setTimeout", "clearTimeout", "setInterval", "clearInterval"] });
    const polished: string[] = [];
    const enhance: Enhance = async (text) => (polished.push(text), "Make it blue.");
    render(<Host enhance={enhance} sessions={sessions} sent={sent} />);
    const session = async (words: string) => {
      altD();
      act(() => sessions[sessions.length - 1].events({ type: "ready", allowedSeconds: 60 }));
      act(() => sessions[sessions.length - 1].events({ type: "final", text: words }));
      await act(async () => sessions[sessions.length - 1].finish({ text: words, seconds: 2 }));
    };
    await session("make it red no wait blue");
    expect(screen.getByTitle("Clean up fillers and self-corrections")).toBeTruthy();
    act(() => vi.advanceTimersByTime(10_000));
    expect(screen.queryByTitle("Clean up fillers and self-corrections")).toBeNull();

    await session("again");
    type("make it red no wait blue again!");
    expect(screen.queryByTitle("Clean up fillers and self-corrections")).toBeNull();

    await session("more");
    await act(async () => fireEvent.click(screen.getByTitle("Clean up fillers and self-corrections")));
    expect(polished).toEqual(["make it red no wait blue again! more"]);
    expect(box().value).toBe("Make it blue.");
    await act(async () => fireEvent.click(screen.getByTitle("Bring back what you said")));
    expect(box().value).toBe("make it red no wait blue again! more");
  });

  it("shows a failure for 6 seconds and keeps the words that came", async () => {
    vi.useFakeTimers({ toFake: ["Date", "setTimeout", "clearTimeout", "setInterval", "clearInterval"] });
    render(<Host sessions={sessions} sent={sent} />);
    altD();
    act(() => sessions[0].events({ type: "final", text: "hello" }));
    await act(async () => sessions[0].finish({ text: "hello", seconds: 1, error: { code: "speech_failed", message: "" } }));
    expect(box().value).toBe("hello");
    expect(screen.getByRole("status").textContent).toBe("Dictation stopped.");
    act(() => vi.advanceTimersByTime(5_999));
    expect(screen.getByRole("status")).toBeTruthy();
    act(() => vi.advanceTimersByTime(1));
    expect(screen.queryByRole("status")).toBeNull();
  });

  it("a limit shows the used-up text", async () => {
    render(<Host sessions={sessions} sent={sent} />);
    altD();
    await act(async () => sessions[0].finish({ text: "", seconds: 0, error: { code: "limit", message: "" } }));
    expect(screen.getByRole("status").textContent).toBe("Cloud dictation is used up for today.");
  });
});

describe("the report flag", () => {
  it.each([
    [{ top: 700, bottom: 720, right: 900 }, { width: 1200, height: 800 }, { left: 588, bottom: 108 }],
    [{ top: 100, bottom: 120, right: 200 }, { width: 1200, height: 800 }, { left: 8, top: 128 }],
    [{ top: 100, bottom: 120, right: 1190 }, { width: 1000, height: 150 }, { left: 680, bottom: 58 }],
  ])("places the popover against %j", (button, window, place) => {
    expect(placePopover(button, window)).toEqual(place);
  });

  it("needs a reason, sends a trimmed note, thanks, and turns into Reported", async () => {
    const send = vi.fn(async () => ({}));
    render(<ReportButton send={send} />);
    fireEvent.click(screen.getByTitle("Report this answer"));
    const sendButton = screen.getByRole("button", { name: "Send report" }) as HTMLButtonElement;
    expect(sendButton.disabled).toBe(true);
    fireEvent.click(screen.getByRole("radio", { name: "Harmful or offensive" }));
    fireEvent.change(screen.getByPlaceholderText("Add a note (optional)"), { target: { value: "   " } });
    await act(async () => fireEvent.click(sendButton));
    expect(send).toHaveBeenCalledWith("harmful", "");
    expect(screen.getByText("Thanks. We'll take a look.")).toBeTruthy();
    expect((screen.getByTitle("Reported. Thanks.") as HTMLButtonElement).disabled).toBe(true);
  });

  it("keeps the popover open with the failure's message", async () => {
    render(<ReportButton send={async () => Promise.reject(new Error("Sign in to Tessivar to send a report."))} />);
    fireEvent.click(screen.getByTitle("Report this answer"));
    fireEvent.click(screen.getByRole("radio", { name: "Wrong or misleading" }));
    await act(async () => fireEvent.click(screen.getByRole("button", { name: "Send report" })));
    expect(screen.getByText("Sign in to Tessivar to send a report.")).toBeTruthy();
    fireEvent.keyDown(window, { key: "Escape" });
    expect(screen.queryByRole("dialog")).toBeNull();
  });
});

describe("an answer's text", () => {
  it("makes paragraphs, lists, code and bold, and nothing else of the text", () => {
    const hostile = '<img src=x onerror="alert(1)"> [link](javascript:alert(1)) **bold**\n\n- one\n- two\n\n```\n<script>x</script>\n```';
    const { container } = render(<AnswerText text={hostile} />);
    expect(container.querySelectorAll("img, script, a, iframe")).toHaveLength(0);
    expect(container.querySelector("strong")?.textContent).toBe("bold");
    expect([...container.querySelectorAll("li")].map((li) => li.textContent)).toEqual(["one", "two"]);
    expect(container.querySelector("pre")?.textContent).toBe("<script>x</script>");
    expect(container.querySelector("p")?.textContent).toContain('<img src=x onerror="alert(1)">');
  });
});
