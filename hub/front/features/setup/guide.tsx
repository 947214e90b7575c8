// The guide: which screen intros show, and the hub tour's step. One
// provider around the main window's content; the seen set is kept in page
// storage and only grows.
import { createContext, useCallback, useContext, useEffect, useMemo, useState, type ReactNode } from "react";
import { readTextList, storageKeys, writeJson, writeText } from "@/ui/storage";
import { tourOrder } from "./intros";

export interface Guide {
  tourStep: number | null;
  startTour(): void;
  setTourStep(step: number): void;
  endTour(): void;
  introOpen(id: string): boolean;
  closeIntro(id: string): void;
  toggleIntro(id: string): void;
}

const GuideContext = createContext<Guide | null>(null);

export function useGuide(): Guide {
  const guide = useContext(GuideContext);
  if (!guide) throw new Error("useGuide needs GuideProvider");
  return guide;
}

const lastStep = tourOrder.length - 1;

export function GuideProvider({ children }: { children?: ReactNode }) {
  const [tourStep, setStep] = useState<number | null>(null);
  const [seen, setSeen] = useState<ReadonlySet<string>>(new Set());
  const [opened, setOpened] = useState<ReadonlySet<string>>(new Set());
  const [loaded, setLoaded] = useState(false);

  useEffect(() => {
    setSeen(new Set(readTextList(storageKeys.guideSeen)));
    setLoaded(true);
  }, []);

  const markSeen = useCallback((ids: readonly string[]) => {
    setSeen((before) => {
      const after = new Set(before);
      for (const id of ids) after.add(id);
      writeJson(storageKeys.guideSeen, [...after]);
      return after;
    });
  }, []);

  const endTour = useCallback(() => {
    setStep(null);
    writeText(storageKeys.guideTour, "done");
    markSeen(tourOrder);
  }, [markSeen]);

  const setTourStep = useCallback((step: number) => setStep(Math.min(lastStep, Math.max(0, step))), []);

  // Keys of the window while the tour runs.
  useEffect(() => {
    if (tourStep === null) return;
    const onKey = (event: KeyboardEvent) => {
      if (event.key === "Escape") endTour();
      else if (event.key === "ArrowRight" || event.key === "Enter") {
        if (tourStep >= lastStep) endTour();
        else setStep(tourStep + 1);
      } else if (event.key === "ArrowLeft") setStep(Math.max(0, tourStep - 1));
      else return;
      event.preventDefault();
    };
    window.addEventListener("keydown", onKey);
    return () => window.removeEventListener("keydown", onKey);
  }, [tourStep, endTour]);

  const introOpen = useCallback(
    (id: string) => loaded && tourStep === null && (opened.has(id) || !seen.has(id)),
    [loaded, tourStep, opened, seen],
  );

  const closeIntro = useCallback(
    (id: string) => {
      setOpened((before) => {
        const after = new Set(before);
        after.delete(id);
        return after;
      });
      markSeen([id]);
    },
    [markSeen],
  );

  const toggleIntro = useCallback(
    (id: string) => {
      if (opened.has(id) || !seen.has(id)) closeIntro(id);
      else setOpened((before) => new Set(before).add(id));
    },
    [opened, seen, closeIntro],
  );

  const guide = useMemo<Guide>(
    () => ({
      tourStep,
      startTour: () => setStep(0),
      setTourStep,
      endTour,
      introOpen,
      closeIntro,
      toggleIntro,
    }),
    [tourStep, setTourStep, endTour, introOpen, closeIntro, toggleIntro],
  );
  return <GuideContext.Provider value={guide}>{children}</GuideContext.Provider>;
}
