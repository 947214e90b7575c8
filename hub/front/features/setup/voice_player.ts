// Tovin's voice: one recorded line at a time, its text in the bubble.
// Every say, show and stop ends the line before; a generation counter keeps
// a line that was cut from clearing `speaking` for the line after it.
import { useCallback, useEffect, useRef, useState } from "react";
import { voiceLineByKey, voicePath, type VoiceLanguage } from "./voice_lines";

export interface Line {
  id?: string;
  text: string;
}

export interface VoicePlayer {
  line: Line | null;
  speaking: boolean;
  say(key: string): Promise<void>;
  show(text: string): void;
  stop(): void;
}

// Muted lines are held no longer than this.
const mutedCap = 6000;

export interface AudioLike {
  play(): Promise<void> | void;
  pause(): void;
  addEventListener(type: "ended" | "error", listener: () => void): void;
}

export type MakeAudio = (src: string) => AudioLike;

const browserAudio: MakeAudio = (src) => new Audio(src);

export function useVoicePlayer(language: VoiceLanguage, muted: boolean, makeAudio: MakeAudio = browserAudio): VoicePlayer {
  const [line, setLine] = useState<Line | null>(null);
  const [speaking, setSpeaking] = useState(false);
  const generation = useRef(0);
  const audio = useRef<AudioLike | null>(null);
  const settings = useRef({ language, muted });
  settings.current = { language, muted };

  const stop = useCallback(() => {
    generation.current += 1;
    audio.current?.pause();
    audio.current = null;
    setSpeaking(false);
  }, []);

  const say = useCallback(
    (key: string) => {
      stop();
      const noted = generation.current;
      const { language, muted } = settings.current;
      const entry = voiceLineByKey.get(key);
      setLine({ id: key, text: entry ? entry[language] : "" });
      return new Promise<void>((complete) => {
        const finish = () => {
          if (generation.current === noted) setSpeaking(false);
          complete();
        };
        if (muted) {
          setTimeout(finish, Math.min(mutedCap, entry ? entry.ms[language] : 0));
          return;
        }
        let done = false;
        const once = () => {
          if (done) return;
          done = true;
          finish();
        };
        try {
          const player = makeAudio(voicePath(language, key));
          audio.current = player;
          setSpeaking(true);
          player.addEventListener("ended", once);
          player.addEventListener("error", once);
          Promise.resolve(player.play()).catch(once);
        } catch {
          once();
        }
      });
    },
    [stop, makeAudio],
  );

  const show = useCallback(
    (text: string) => {
      stop();
      setLine({ text });
    },
    [stop],
  );

  // Muting pauses what plays; the text stays in the bubble.
  useEffect(() => {
    if (!muted || !audio.current) return;
    audio.current.pause();
    audio.current = null;
    setSpeaking(false);
  }, [muted]);

  useEffect(() => stop, [stop]);

  return { line, speaking, say, show, stop };
}
