// Tovin's clip and voice: the mounted clips and their cut, the rewind and
// the sync to "idle", reduced motion, the voice player's timings and cuts,
// and the tables the setup says and shows.
import { act, cleanup, render, renderHook } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { SivarAvatar, SpeechBubble } from "@/features/setup/bubbles";
import { MascotClip } from "@/features/setup/mascot_clip";
import { fixedMediaPaths, missingMedia } from "@/features/setup/media";
import { clipStates, type ClipState } from "@/ui/sivars";
import { useVoicePlayer, type AudioLike } from "@/features/setup/voice_player";
import { faq, voiceLineByKey, voiceLines } from "@/features/setup/voice_lines";

afterEach(() => {
  cleanup();
  vi.useRealTimers();
  vi.restoreAllMocks();
  vi.unstubAllGlobals();
});

describe("voice-line and FAQ tables", () => {
  it("hold 23 lines, each FAQ answered by its line", () => {
    expect(voiceLines).toHaveLength(23);
    expect(new Set(voiceLines.map((l) => l.key)).size).toBe(23);
    expect(voiceLineByKey.get("hello")?.ms).toEqual({ en: 5607, tr: 5907 });
    expect(voiceLineByKey.get("cloud-intro")?.ms.tr).toBe(10107);
    expect(faq.map((f) => f.id)).toEqual(["faq-slow", "faq-free", "faq-files", "faq-offline", "faq-engine"]);
    for (const f of faq) expect(voiceLineByKey.has(f.id)).toBe(true);
  });

  it("fix 71 media paths, and name the missing ones", () => {
    const paths = fixedMediaPaths();
    expect(paths).toHaveLength(71);
    expect(paths).toContain("/setup/voice/tr/wait-signin.ogg");
    expect(paths).toContain("/setup/tovin/worried.webp");
    expect(paths).toContain("/sivars/zeph.png");
    expect(missingMedia((p) => p !== "/setup/voice/en/hello.ogg" && p !== "/sivars/tovin.png")).toEqual([
      "/setup/voice/en/hello.ogg",
      "/sivars/tovin.png",
    ]);
  });
});

// A recording that plays until the test ends it.
class FakeAudio implements AudioLike {
  static made: FakeAudio[] = [];
  listeners = new Map<string, () => void>();
  paused = false;
  constructor(
    public src: string,
    private refuse = false,
  ) {
    FakeAudio.made.push(this);
  }
  play() {
    return this.refuse ? Promise.reject(new DOMException("denied", "NotAllowedError")) : Promise.resolve();
  }
  pause() {
    this.paused = true;
  }
  addEventListener(type: string, listener: () => void) {
    this.listeners.set(type, listener);
  }
  fire(type: "ended" | "error") {
    this.listeners.get(type)?.();
  }
}

describe("VoicePlayer", () => {
  beforeEach(() => {
    FakeAudio.made = [];
    vi.useFakeTimers();
  });

  const player = (language: "en" | "tr", muted: boolean, refuse = false) =>
    renderHook(({ language, muted }) => useVoicePlayer(language, muted, (src) => new FakeAudio(src, refuse)), {
      initialProps: { language, muted },
    });

  it("muted: hello shows for 5607 ms, never speaking and playing nothing", async () => {
    const { result } = player("en", true);
    let done = false;
    act(() => {
      void result.current.say("hello").then(() => (done = true));
    });
    expect(result.current.line).toEqual({ id: "hello", text: voiceLineByKey.get("hello")!.en });
    expect(result.current.speaking).toBe(false);
    await act(() => vi.advanceTimersByTimeAsync(5606));
    expect(done).toBe(false);
    await act(() => vi.advanceTimersByTimeAsync(1));
    expect(done).toBe(true);
    expect(FakeAudio.made).toEqual([]);
  });

  it("muted: a Turkish line longer than 6 s is held for 6000 ms", async () => {
    const { result } = player("tr", true);
    let done = false;
    act(() => {
      void result.current.say("cloud-intro").then(() => (done = true));
    });
    expect(result.current.line?.text).toBe(voiceLineByKey.get("cloud-intro")!.tr);
    await act(() => vi.advanceTimersByTimeAsync(5999));
    expect(done).toBe(false);
    await act(() => vi.advanceTimersByTimeAsync(1));
    expect(done).toBe(true);
  });

  it("plays the recording of the current language and finishes on its end", async () => {
    const { result, rerender } = player("en", false);
    rerender({ language: "tr", muted: false });
    let done = false;
    act(() => {
      void result.current.say("done").then(() => (done = true));
    });
    expect(FakeAudio.made.map((a) => a.src)).toEqual(["/setup/voice/tr/done.ogg"]);
    expect(result.current.speaking).toBe(true);
    await act(async () => FakeAudio.made[0].fire("ended"));
    expect(done).toBe(true);
    expect(result.current.speaking).toBe(false);
    expect(result.current.line?.text).toBe(voiceLineByKey.get("done")!.tr);
  });

  it("a line cuts the one before: it stops, never completes, and leaves speaking to the new line", async () => {
    const { result } = player("en", false);
    const finished: string[] = [];
    act(() => {
      void result.current.say("plan").then(() => finished.push("plan"));
    });
    act(() => {
      void result.current.say("progress").then(() => finished.push("progress"));
    });
    const [first, second] = FakeAudio.made;
    expect(first.paused).toBe(true);
    expect(result.current.line).toEqual({ id: "progress", text: voiceLineByKey.get("progress")!.en });
    expect(result.current.speaking).toBe(true);
    await act(async () => second.fire("error"));
    expect(finished).toEqual(["progress"]);
    expect(result.current.speaking).toBe(false);
  });

  it("muted, a cut line still completes when its time runs out", async () => {
    const { result } = player("en", true);
    const finished: string[] = [];
    act(() => {
      void result.current.say("test").then(() => finished.push("test"));
      result.current.show("…");
    });
    expect(result.current.line).toEqual({ text: "…" });
    await act(() => vi.advanceTimersByTimeAsync(2316));
    expect(finished).toEqual(["test"]);
    expect(result.current.line).toEqual({ text: "…" });
  });

  it("a refused play finishes the line at once", async () => {
    const { result } = player("en", false, true);
    let done = false;
    await act(async () => {
      await result.current.say("error").then(() => (done = true));
    });
    expect(done).toBe(true);
    expect(result.current.speaking).toBe(false);
  });

  it("muting pauses the recording and keeps the text; going away stops", async () => {
    const { result, rerender, unmount } = player("en", false);
    act(() => {
      void result.current.say("choose");
    });
    rerender({ language: "en", muted: true });
    expect(FakeAudio.made[0].paused).toBe(true);
    expect(result.current.speaking).toBe(false);
    expect(result.current.line?.id).toBe("choose");
    rerender({ language: "en", muted: false });
    act(() => {
      void result.current.say("hello");
    });
    unmount();
    expect(FakeAudio.made[1].paused).toBe(true);
  });
});

describe("MascotClip", () => {
  const times = new WeakMap<HTMLMediaElement, number>();
  let plays: string[];
  beforeEach(() => {
    vi.useFakeTimers();
    plays = [];
    Object.defineProperty(HTMLMediaElement.prototype, "currentTime", {
      configurable: true,
      get(this: HTMLMediaElement) {
        return times.get(this) ?? 0;
      },
      set(this: HTMLMediaElement, value: number) {
        times.set(this, value);
      },
    });
    vi.spyOn(HTMLMediaElement.prototype, "play").mockImplementation(function (this: HTMLMediaElement) {
      plays.push(this.dataset.state!);
      return Promise.reject(new DOMException("refused", "NotAllowedError"));
    });
    vi.spyOn(HTMLMediaElement.prototype, "pause").mockImplementation(() => {});
  });

  const motion = (reduced: boolean) =>
    vi.stubGlobal("matchMedia", (query: string) => ({ matches: reduced && query === "(prefers-reduced-motion: reduce)" }));
  const videos = (container: HTMLElement) => [...container.querySelectorAll("video")];
  const mounted = (container: HTMLElement) => videos(container).map((v) => v.dataset.state);
  const video = (container: HTMLElement, state: ClipState) => container.querySelector(`video[data-state="${state}"]`) as HTMLVideoElement;

  it("keeps idle and talk mounted and cuts the others 600 ms after a change", () => {
    motion(false);
    const { container, rerender } = render(<MascotClip state="idle" width={224} height={280} />);
    expect(mounted(container)).toEqual(["idle", "talk"]);
    rerender(<MascotClip state="wave" width={224} height={280} />);
    act(() => vi.advanceTimersByTime(300));
    rerender(<MascotClip state="think" width={224} height={280} />);
    expect(mounted(container)).toEqual(["idle", "talk", "wave", "think"]);
    act(() => vi.advanceTimersByTime(299));
    expect(mounted(container)).toEqual(["idle", "talk", "wave", "think"]);
    // 600 ms after the change to wave: cut to the state current then
    act(() => vi.advanceTimersByTime(1));
    expect(mounted(container)).toEqual(["idle", "talk", "think"]);
    act(() => vi.advanceTimersByTime(300));
    expect(mounted(container)).toEqual(["idle", "talk", "think"]);
    rerender(<MascotClip state="talk" width={224} height={280} />);
    act(() => vi.advanceTimersByTime(600));
    expect(mounted(container)).toEqual(["idle", "talk"]);
    const opacities = videos(container).map((v) => v.style.opacity);
    expect(opacities).toEqual(["0", "1"]);
  });

  it("mounts muted inline clips with their stills as posters; only the one-shots do not loop", () => {
    motion(false);
    const { container, rerender } = render(<MascotClip state="celebrate" width={224} height={280} />);
    rerender(<MascotClip state="wave" width={224} height={280} />);
    for (const v of videos(container)) {
      const state = v.dataset.state as ClipState;
      expect(v.muted).toBe(true);
      expect(v.autoplay).toBe(true);
      expect(v.hasAttribute("playsinline")).toBe(true);
      expect(v.getAttribute("src")).toBe(`/setup/tovin/${state}.webm`);
      expect(v.getAttribute("poster")).toBe(`/setup/tovin/${state}.webp`);
      expect(v.loop).toBe(state !== "wave" && state !== "celebrate");
    }
    expect((container.firstChild as HTMLElement).style.pointerEvents).toBe("none");
  });

  it("rewinds a one-shot, moves a loop to idle's position past 0.08 s, and ignores a refused play", () => {
    motion(false);
    const { container, rerender } = render(<MascotClip state="idle" width={224} height={280} />);
    video(container, "idle").currentTime = 2.5;
    video(container, "talk").currentTime = 2.45;
    rerender(<MascotClip state="talk" width={224} height={280} />);
    expect(video(container, "talk").currentTime).toBe(2.45); // within 0.08 s: left alone
    video(container, "talk").currentTime = 1.0;
    rerender(<MascotClip state="wave" width={224} height={280} />);
    video(container, "wave").currentTime = 4.9;
    rerender(<MascotClip state="idle" width={224} height={280} />);
    rerender(<MascotClip state="talk" width={224} height={280} />);
    expect(video(container, "talk").currentTime).toBe(2.5);
    rerender(<MascotClip state="wave" width={224} height={280} />);
    expect(video(container, "wave").currentTime).toBe(0);
    expect(plays).toContain("wave");
    expect(plays.at(-1)).toBe("wave");
  });

  it("under reduced motion shows stills only, and talk shows the idle still", () => {
    motion(true);
    const cases: Array<[ClipState, string]> = [
      ["talk", "/setup/tovin/idle.webp"],
      ["idle", "/setup/tovin/idle.webp"],
      ["worried", "/setup/tovin/worried.webp"],
    ];
    for (const [state, still] of cases) {
      const { container } = render(<MascotClip state={state} width={224} height={280} />);
      expect(videos(container)).toHaveLength(0);
      expect(container.querySelector("img")?.getAttribute("src")).toBe(still);
      cleanup();
    }
    expect(plays).toEqual([]);
  });

  it("knows eight states", () => {
    expect(clipStates).toEqual(["idle", "talk", "wave", "celebrate", "point", "think", "work", "worried"]);
  });
});

describe("bubbles and the avatar", () => {
  it("shows no bubble for an empty text, and the sivar on its colour", () => {
    const empty = render(<SpeechBubble text="" />);
    expect(empty.container.innerHTML).toBe("");
    cleanup();
    const { getByAltText } = render(<SivarAvatar id="zirra" size={72} />);
    const picture = getByAltText("Zirra");
    expect(picture.getAttribute("src")).toBe("/sivars/zirra.png");
    const box = picture.parentElement!;
    expect(box.style.width).toBe("72px");
    expect(box.style.background).toBe("rgb(77, 124, 255)");
  });
});
