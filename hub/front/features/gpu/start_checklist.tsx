// "Getting started" on the home screen: the steps the home screen builds
// as a numbered list, the current one stronger, with the tour's button and
// "Hide", which hides the list for good.
import { Check } from "lucide-react";
import { useEffect, useState } from "react";
import { Button } from "@/ui/button";
import { Icon } from "@/ui/icon";
import { readText, storageKeys, writeText } from "@/ui/storage";
import { SmallButton } from "@/ui/settings_layout";
import "./gpu.css";

export interface StartStep {
  key: string;
  title: string;
  hint: string | null;
  done: boolean;
  action: { label: string; run: () => void } | null;
}

export interface StartChecklistProps {
  steps: readonly StartStep[];
  // the hub tour, started by "Take the tour"
  onTour: () => void;
}

export function StartChecklist({ steps, onTour }: StartChecklistProps) {
  // Unknown until read after the first frame, as the pre-rendered page has it.
  const [hidden, setHidden] = useState<boolean | null>(null);
  useEffect(() => setHidden(readText(storageKeys.guideStartHidden) === "1"), []);
  if (hidden !== false) return null;

  const done = steps.filter((step) => step.done).length;
  const all = done === steps.length;
  const current = steps.findIndex((step) => !step.done);
  const hide = () => {
    writeText(storageKeys.guideStartHidden, "1");
    setHidden(true);
  };
  return (
    <section className="start-list" aria-label="Getting started">
      <div className="start-head">
        <h3 className="start-title">
          {all ? "All set" : "Getting started"}
          <span className="start-count">{`${done} of ${steps.length} done`}</span>
        </h3>
        <div className="start-buttons">
          <SmallButton onClick={onTour}>Take the tour</SmallButton>
          <SmallButton title="Hide this list. The tour stays in Settings." onClick={hide}>
            Hide
          </SmallButton>
        </div>
      </div>
      <ol className="start-steps">
        {steps.map((step, i) => (
          <li key={step.key} className={`start-step${step.done ? " done" : ""}${i === current ? " current" : ""}`}>
            <span className="start-mark" aria-hidden="true">
              {step.done ? <Icon icon={Check} size={14} /> : i + 1}
            </span>
            <div className="start-step-text">
              <p className="start-step-title">{step.title}</p>
              {!step.done && step.hint && <p className="start-step-hint">{step.hint}</p>}
              {!step.done && step.action && (
                <Button size="sm" variant={i === current ? "primary" : "secondary"} onClick={step.action.run}>
                  {step.action.label}
                </Button>
              )}
            </div>
          </li>
        ))}
      </ol>
      {all && <p className="start-all">Every app now uses your model. The ? next to each screen title explains that screen again.</p>}
    </section>
  );
}
