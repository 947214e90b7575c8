// A screen's intro, given to its PageHeader as the child: the intro panel
// under the title, and the round "?" button that brings it back.
import { CircleQuestionMark } from "lucide-react";
import { AnimatePresence, motion } from "motion/react";
import type { CSSProperties } from "react";
import { Icon } from "@/ui/icon";
import { spring } from "@/ui/motion";
import { useIntroPart } from "@/ui/page_header";
import { useGuide } from "./guide";
import { introPoints, intros, type IntroEntry } from "./intros";
import "./guide.css";

const question = "What is this screen for?";

function ScreenIntroButton({ id }: { id: string }) {
  const guide = useGuide();
  const open = guide.introOpen(id);
  return (
    <button
      type="button"
      className={`intro-button${open ? " open" : ""}`}
      title={open ? "Hide what this screen is for" : question}
      aria-label={question}
      aria-expanded={open}
      onClick={() => guide.toggleIntro(id)}
    >
      <Icon icon={CircleQuestionMark} size={17} />
    </button>
  );
}

// The entry's title, points and tip; the tour card shows the compact form.
export function IntroText({ entry, compact = false }: { entry: IntroEntry; compact?: boolean }) {
  return (
    <div className={`intro-text${compact ? " compact" : ""}`}>
      <p className="intro-title">{entry.title}</p>
      <ul className="intro-points">
        {introPoints(entry).map((point) => (
          <li key={point}>{point}</li>
        ))}
      </ul>
      {entry.tip && <p className="intro-tip">{entry.tip}</p>}
    </div>
  );
}

function ScreenIntroPanel({ id }: { id: string }) {
  const guide = useGuide();
  const entry = intros[id];
  const open = entry !== undefined && guide.introOpen(id);
  return (
    <AnimatePresence initial={false}>
      {open && (
        <motion.section
          key={id}
          className="screen-intro"
          initial={{ height: 0, opacity: 0 }}
          animate={{ height: "auto", opacity: 1 }}
          exit={{ height: 0, opacity: 0 }}
          transition={spring}
          style={{ "--intro-color": entry.color } as CSSProperties}
        >
          <div className="screen-intro-body">
            <IntroText entry={entry} />
            <button type="button" className="small-button" data-tone="plain" onClick={() => guide.closeIntro(id)}>
              Got it
            </button>
          </div>
        </motion.section>
      )}
    </AnimatePresence>
  );
}

// The part the PageHeader asks for where this is drawn.
export function ScreenIntro({ id }: { id: string }) {
  return useIntroPart() === "button" ? <ScreenIntroButton id={id} /> : <ScreenIntroPanel id={id} />;
}
