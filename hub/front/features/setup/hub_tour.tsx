// The hub tour's card: a veil over the content, and at its bottom left the
// step's sivar with the screen's intro, dots for every step, Back and Next.
import { ArrowRight, X } from "lucide-react";
import { AnimatePresence, motion } from "motion/react";
import { Button } from "@/ui/button";
import { Icon } from "@/ui/icon";
import { spring } from "@/ui/motion";
import { SivarAvatar } from "./bubbles";
import { useGuide } from "./guide";
import { intros, tourOrder } from "./intros";
import { IntroText } from "./screen_intro";
import { sivarPicture } from "@/ui/sivars";
import "./guide.css";

export interface HubTourProps {
  // The main window's label of each tour screen.
  labels: Record<string, string>;
}

export function HubTour({ labels }: HubTourProps) {
  const guide = useGuide();
  const step = guide.tourStep;
  const count = tourOrder.length;
  return (
    <AnimatePresence>
      {step !== null && (
        <motion.div key="tour" className="hub-tour" initial={{ opacity: 0 }} animate={{ opacity: 1 }} exit={{ opacity: 0 }}>
          <div className="hub-tour-veil" data-testid="tour-veil" onClick={guide.endTour} />
          <motion.div
            className="hub-tour-card"
            role="dialog"
            aria-label="Hub tour"
            initial={{ opacity: 0, y: 24 }}
            animate={{ opacity: 1, y: 0 }}
            exit={{ opacity: 0, y: 24 }}
            transition={spring}
          >
            <TourStep step={step} count={count} labels={labels} />
          </motion.div>
        </motion.div>
      )}
    </AnimatePresence>
  );
}

function TourStep({ step, count, labels }: { step: number; count: number; labels: Record<string, string> }) {
  const guide = useGuide();
  const id = tourOrder[step];
  const entry = intros[id];
  const last = step === count - 1;
  return (
    <>
      <div className="hub-tour-head">
        <span>
          Hub tour · {step + 1} of {count}
        </span>
        <button type="button" className="icon-button" aria-label="Close the tour" title="Close the tour (Esc)" onClick={guide.endTour}>
          <Icon icon={X} size={16} />
        </button>
      </div>
      <AnimatePresence mode="wait" initial={false}>
        <motion.div
          key={id}
          className="hub-tour-body"
          initial={{ opacity: 0, x: 12 }}
          animate={{ opacity: 1, x: 0 }}
          exit={{ opacity: 0, x: -12 }}
          transition={{ duration: 0.16 }}
        >
          <SivarAvatar id={entry.sivar} src={sivarPicture(entry.sivar)} size={72} />
          <div>
            <p className="hub-tour-label" style={{ color: entry.color }}>
              {labels[id] ?? id}
            </p>
            <IntroText entry={entry} compact />
          </div>
        </motion.div>
      </AnimatePresence>
      <div className="hub-tour-foot">
        <div className="hub-tour-dots">
          {tourOrder.map((dot, i) => (
            <button
              key={dot}
              type="button"
              aria-label={`Go to ${labels[dot] ?? dot}`}
              aria-current={i === step ? "step" : undefined}
              className="hub-tour-dot"
              style={i === step ? { width: 20, background: entry.color } : undefined}
              onClick={() => guide.setTourStep(i)}
            />
          ))}
        </div>
        {step > 0 && (
          <Button variant="secondary" size="sm" onClick={() => guide.setTourStep(step - 1)}>
            Back
          </Button>
        )}
        <Button size="sm" onClick={() => (last ? guide.endTour() : guide.setTourStep(step + 1))}>
          {last ? "Start using the Hub" : "Next"}
          <Icon icon={ArrowRight} size={15} />
        </Button>
      </div>
    </>
  );
}
