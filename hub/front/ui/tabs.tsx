// A row of tabs whose underline slides from the old tab to the new one.
import { LayoutGroup, motion } from "motion/react";
import { useId } from "react";
import { spring } from "./motion";
import "./controls.css";

export interface Tab {
  id: string;
  label: string;
  count?: number | string;
}

export interface TabsProps {
  tabs: Tab[];
  value: string;
  onChange: (id: string) => void;
  label?: string;
}

export function tabText(tab: Tab): string {
  const count = tab.count === undefined || tab.count === "" ? "" : ` · ${tab.count}`;
  return tab.label + count;
}

export function Tabs({ tabs, value, onChange, label }: TabsProps) {
  const group = useId();
  return (
    <LayoutGroup id={group}>
      <div className="control-tabs" role="tablist" aria-label={label}>
        {tabs.map((tab) => {
          const selected = tab.id === value;
          return (
            <button
              key={tab.id}
              type="button"
              role="tab"
              aria-selected={selected}
              className={`control-tab${selected ? " selected" : ""}`}
              onClick={() => onChange(tab.id)}
            >
              {tabText(tab)}
              {selected && <motion.span layoutId="underline" className="control-tab-underline" transition={spring} />}
            </button>
          );
        })}
      </div>
    </LayoutGroup>
  );
}
