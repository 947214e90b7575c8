// The improve control's state: one improvement at a time, partial answers
// streaming into the text box, undo with the same key, and the user's own
// text back whenever a run is stopped or fails.
import { type KeyboardEvent as ReactKeyboardEvent, useCallback, useEffect, useRef, useState } from "react";
import type { EnhancerView } from "@/ui/enhance_button";
import { failureMessage } from "./errors";

export type Enhance = (text: string, onPartial: (text: string) => void, signal: AbortSignal) => Promise<string>;

export interface EnhancerOptions {
  value: string;
  setValue: (value: string) => void;
  enhance?: Enhance;
}

export interface Enhancer extends EnhancerView {
  run: (text: string) => void;
  onKeyDown: (event: KeyLike) => boolean;
}

// The parts of a key press the tools read (a DOM or a React event).
export type KeyLike = Pick<KeyboardEvent, "key" | "code" | "altKey" | "ctrlKey" | "metaKey" | "shiftKey" | "repeat"> | ReactKeyboardEvent;

export const enhancerErrorMs = 5_000;

// Alt alone as the modifier, the physical key `code`.
export function altKey(event: KeyLike, code: string): boolean {
  return event.altKey && !event.ctrlKey && !event.metaKey && !event.shiftKey && event.code === code;
}

export function useEnhancer({ value, setValue, enhance }: EnhancerOptions): Enhancer {
  const [busy, setBusy] = useState(false);
  const [result, setResult] = useState<string | null>(null);
  const [error, setErrorState] = useState<string | null>(null);
  const saved = useRef("");
  const current = useRef<AbortController | null>(null);
  const errorTimer = useRef<ReturnType<typeof setTimeout> | undefined>(undefined);
  const now = useRef({ value, setValue, enhance, busy, result });
  now.current = { value, setValue, enhance, busy, result };

  const setError = useCallback((text: string | null) => {
    clearTimeout(errorTimer.current);
    setErrorState(text);
    if (text !== null) errorTimer.current = setTimeout(() => setErrorState(null), enhancerErrorMs);
  }, []);

  useEffect(
    () => () => {
      clearTimeout(errorTimer.current);
      current.current?.abort();
    },
    [],
  );

  const run = useCallback(
    (text: string) => {
      if (text.trim() === "") return;
      const { enhance: improve } = now.current;
      if (!improve) {
        setError("Improving prompts needs the Tessivar desktop app.");
        return;
      }
      current.current?.abort();
      const controller = new AbortController();
      current.current = controller;
      saved.current = text;
      setResult(null);
      setError(null);
      setBusy(true);
      const onPartial = (partial: string) => {
        if (!controller.signal.aborted && partial.trim() !== "") now.current.setValue(partial);
      };
      improve(text, onPartial, controller.signal)
        .then((improved) => {
          if (controller.signal.aborted) return;
          now.current.setValue(improved);
          setResult(improved);
        })
        .catch((failure: unknown) => {
          if (current.current !== controller) return;
          now.current.setValue(saved.current);
          if (!controller.signal.aborted) setError(failureMessage(failure) || "Could not improve the prompt.");
        })
        .finally(() => {
          if (current.current !== controller) return;
          if (controller.signal.aborted) now.current.setValue(saved.current);
          current.current = null;
          setBusy(false);
        });
    },
    [setError],
  );

  const toggle = useCallback(() => {
    const state = now.current;
    if (state.busy) {
      current.current?.abort();
      return;
    }
    if (state.result !== null && state.value === state.result) {
      state.setValue(saved.current);
      setResult(null);
      return;
    }
    run(state.value);
  }, [run]);

  const onKeyDown = useCallback(
    (event: KeyLike) => {
      if (altKey(event, "KeyE")) {
        toggle();
        return true;
      }
      if (event.key === "Escape" && now.current.busy) {
        current.current?.abort();
        return true;
      }
      return false;
    },
    [toggle],
  );

  return { busy, canUndo: result !== null && value === result, error, toggle, run, onKeyDown };
}
