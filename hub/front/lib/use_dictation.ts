// Dictation in a composer: one session at a time through the engine's
// microphone stream, level bars, the words still being recognised, the
// countdown near the end, push-to-talk on Alt+D, Enter sending once the
// last words are in, a language switch that restarts, and the offer to
// polish what was said.
import { useCallback, useEffect, useRef, useState } from "react";
import { failureMessage } from "./errors";
import type { DictationResult } from "./streams";
import type { DictationView } from "@/ui/dictation_controls";
import { readText, storageKeys, writeText } from "@/ui/storage";
import { altKey, type Enhance, type KeyLike, useEnhancer } from "./use_enhancer";

export type DictationPhase = DictationView["phase"];
export type DictationLanguage = DictationView["language"];
export type DictationEvent = Record<string, unknown> & { type: string };

export interface DictationOptions {
  value: string;
  setValue: (value: string) => void;
  dictate?: (language: DictationLanguage, onEvent: (event: DictationEvent) => void, signal: AbortSignal) => Promise<DictationResult>;
  stop?: () => Promise<unknown>;
  polish?: Enhance;
  onSend?: () => void;
}

export interface Dictation extends DictationView {
  stop: () => void;
  onKeyDown: (event: KeyLike) => boolean;
  onKeyUp: (event: KeyLike) => boolean;
}

export const dictationErrorMs = 6_000;
export const polishOfferMs = 10_000;
export const holdMs = 400;
const levelCount = 20;
const countdownFrom = 30;

export function defaultDictationLanguage(): DictationLanguage {
  const stored = readText(storageKeys.dictationLanguage);
  if (stored === "tr" || stored === "en") return stored;
  const browser = typeof navigator === "undefined" ? "" : (navigator.language ?? "");
  return browser.toLowerCase().startsWith("tr") ? "tr" : "en";
}

// A finished segment joined onto the box's text.
export function appendSegment(value: string, text: string): string {
  if (value.trim() === "") return text;
  return /\s$/.test(value) ? value + text : `${value} ${text}`;
}

export function useDictation({ value, setValue, dictate, stop: stopCapture, polish: polishText, onSend }: DictationOptions): Dictation {
  const [phase, setPhase] = useState<DictationPhase>("idle");
  const [language, setLanguageState] = useState<DictationLanguage>("en");
  const [interim, setInterim] = useState("");
  const [levels, setLevels] = useState<number[]>([]);
  const [secondsLeft, setSecondsLeft] = useState<number | null>(null);
  const [error, setErrorState] = useState<string | null>(null);
  const [offerUntil, setOfferUntil] = useState<number | null>(null);
  const [spoken, setSpoken] = useState<string | null>(null);
  const session = useRef<AbortController | null>(null);
  const holdStart = useRef<number | null>(null);
  const sendAfter = useRef(false);
  const endTime = useRef<number | null>(null);
  const pending = useRef<DictationLanguage | null>(null);
  const errorTimer = useRef<ReturnType<typeof setTimeout> | undefined>(undefined);
  const offerTimer = useRef<ReturnType<typeof setTimeout> | undefined>(undefined);
  const now = useRef({ value, setValue, dictate, stopCapture, polishText, onSend, phase, language });
  now.current = { value, setValue, dictate, stopCapture, polishText, onSend, phase, language };
  const polisher = useEnhancer({ value, setValue, enhance: polishText });

  // The stored choice is read after the first render, which reads no storage.
  useEffect(() => setLanguageState(defaultDictationLanguage()), []);

  const setError = useCallback((text: string | null) => {
    clearTimeout(errorTimer.current);
    setErrorState(text);
    if (text !== null) errorTimer.current = setTimeout(() => setErrorState(null), dictationErrorMs);
  }, []);

  const endOffer = useCallback(() => {
    clearTimeout(offerTimer.current);
    setOfferUntil(null);
  }, []);

  const start = useCallback(
    (lang: DictationLanguage) => {
      const { dictate: capture } = now.current;
      if (!capture) {
        setError("Dictation needs the Tessivar desktop app.");
        return;
      }
      if (session.current) return;
      const controller = new AbortController();
      session.current = controller;
      sendAfter.current = false;
      endTime.current = null;
      setError(null);
      setInterim("");
      setLevels([]);
      setSecondsLeft(null);
      endOffer();
      setPhase("starting");
      let words = false;
      const onEvent = (event: DictationEvent) => {
        if (controller.signal.aborted) return;
        switch (event.type) {
          case "ready":
            endTime.current = Date.now() + Number(event.allowedSeconds ?? 0) * 1_000;
            setPhase("listening");
            return;
          case "level":
            setLevels((old) => [...old, Number(event.level) || 0].slice(-levelCount));
            return;
          case "partial":
            setInterim(typeof event.text === "string" ? event.text : "");
            return;
          case "final": {
            setInterim("");
            const text = typeof event.text === "string" ? event.text.trim() : "";
            if (text === "") return;
            words = true;
            const next = appendSegment(now.current.value, text);
            now.current.value = next;
            now.current.setValue(next);
            return;
          }
          case "limit":
          case "silence":
            setPhase("finishing");
        }
      };
      const finish = () => {
        if (session.current !== controller) return;
        session.current = null;
        endTime.current = null;
        setPhase("idle");
        setInterim("");
        setLevels([]);
        setSecondsLeft(null);
        const next = pending.current;
        if (next) {
          pending.current = null;
          setTimeout(() => start(next), 0);
        }
      };
      capture(lang, onEvent, controller.signal)
        .then((result) => {
          if (controller.signal.aborted) return;
          const code = result.error?.code;
          const message = typeof result.error?.message === "string" ? result.error.message : "";
          if (code === "limit") setError(message || "Cloud dictation is used up for today.");
          else if (code) setError(message || "Dictation stopped.");
          if (words && now.current.polishText) {
            setSpoken(now.current.value);
            setOfferUntil(Date.now() + polishOfferMs);
            clearTimeout(offerTimer.current);
            offerTimer.current = setTimeout(() => setOfferUntil(null), polishOfferMs);
          }
          if (words && sendAfter.current) setTimeout(() => now.current.onSend?.(), 0);
        })
        .catch((failure: unknown) => {
          if (!controller.signal.aborted) setError(failureMessage(failure) || "Dictation stopped.");
        })
        .finally(finish);
    },
    [setError, endOffer],
  );

  const stop = useCallback(() => {
    if (!session.current) return;
    setPhase("finishing");
    void now.current.stopCapture?.().catch(() => undefined);
  }, []);

  const cancel = useCallback(() => session.current?.abort(), []);

  const setLanguage = useCallback(
    (lang: DictationLanguage) => {
      setLanguageState(lang);
      writeText(storageKeys.dictationLanguage, lang);
      if (!session.current) return;
      pending.current = lang;
      stop();
    },
    [stop],
  );

  const toggle = useCallback(() => {
    const current = now.current.phase;
    if (current === "idle") start(now.current.language);
    else if (current === "starting" || current === "listening") stop();
  }, [start, stop]);

  // The countdown, twice a second while listening.
  useEffect(() => {
    if (phase !== "listening") return;
    const timer = setInterval(() => {
      if (endTime.current === null) return;
      const left = Math.max(0, Math.ceil((endTime.current - Date.now()) / 1_000));
      setSecondsLeft(left <= countdownFrom ? left : null);
    }, 500);
    return () => clearInterval(timer);
  }, [phase]);

  useEffect(
    () => () => {
      clearTimeout(errorTimer.current);
      clearTimeout(offerTimer.current);
      session.current?.abort();
    },
    [],
  );

  const onKeyDown = useCallback(
    (event: KeyLike) => {
      if (altKey(event, "KeyD")) {
        if (event.repeat) return true;
        if (now.current.phase === "idle") {
          holdStart.current = Date.now();
          start(now.current.language);
        } else {
          holdStart.current = null;
          stop();
        }
        return true;
      }
      if (!session.current) return false;
      if (event.key === "Escape") {
        cancel();
        return true;
      }
      if (event.key === "Enter" && !event.shiftKey) {
        sendAfter.current = true;
        stop();
        return true;
      }
      return false;
    },
    [start, stop, cancel],
  );

  const onKeyUp = useCallback(
    (event: KeyLike) => {
      const released = event.code === "KeyD" || event.key === "Alt";
      if (!released) return false;
      const held = holdStart.current;
      if (session.current && held !== null && Date.now() - held >= holdMs) {
        holdStart.current = null;
        stop();
      }
      if (event.code === "KeyD") holdStart.current = null;
      return false;
    },
    [stop],
  );

  const canPolish = offerUntil !== null && phase === "idle" && !polisher.busy && spoken !== null && value === spoken;
  const polish = useCallback(() => {
    if (polisher.canUndo) {
      polisher.toggle();
      return;
    }
    endOffer();
    polisher.run(now.current.value);
  }, [polisher, endOffer]);

  return {
    phase,
    language,
    setLanguage,
    interim,
    levels,
    secondsLeft,
    error,
    canPolish,
    polishing: polisher.busy,
    canUndoPolish: polisher.canUndo,
    toggle,
    stop,
    cancel,
    polish,
    onKeyDown,
    onKeyUp,
  };
}
