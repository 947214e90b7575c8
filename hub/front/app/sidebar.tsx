// The sidebar's list (All apps, Library, Memory, Usage, Local AI) with its
// badges, and the footer's Help button.
import { CircleQuestionMark, Gauge, HardDrive, KeyRound, Library } from "lucide-react";
import type { ReactNode } from "react";
import type { EngineState } from "@/lib/engine_state";
import { familyApps } from "@/features/apps/family";
import { Icon, type LucideIcon } from "@/ui/icon";
import type { AppsBadgeInput } from "./window_parts";

export function appsBadge({ busy, updates }: AppsBadgeInput): string | null {
  if (busy) return busy.share === null ? "Installing" : `Installing ${Math.round(busy.share * 100)}%`;
  if (updates === 1) return "1 update";
  if (updates > 1) return `${updates} updates`;
  return null;
}

const inProgress = (install: EngineState["install"]) =>
  install !== null && install.stage !== "done" && install.stage !== "error";

export function localBadge(engine: Pick<EngineState, "phase" | "install" | "pulls">): string | null {
  if (engine.phase === "stopped") return "Off";
  if (inProgress(engine.install)) return "Setting up";
  for (const pull of Object.values(engine.pulls)) {
    const total = pull.total;
    const completed = typeof pull.completed === "number" ? pull.completed : 0;
    if (typeof total !== "number" || total <= 0 || pull.error) continue;
    return `${Math.round((completed / total) * 100)}%`;
  }
  return null;
}

interface EntryProps {
  label: string;
  icon?: LucideIcon;
  lead?: ReactNode;
  badge?: string | null;
  active: boolean;
  onClick: () => void;
}

function SidebarEntry({ label, icon, lead, badge, active, onClick }: EntryProps) {
  return (
    <button
      type="button"
      className={`hub-nav-entry${active ? " active" : ""}`}
      aria-current={active ? "page" : undefined}
      onClick={onClick}
    >
      {lead ?? (icon && <Icon icon={icon} size={17} />)}
      <span className="hub-nav-label">{label}</span>
      {badge && <span className="hub-nav-badge">{badge}</span>}
    </button>
  );
}

function AppColours() {
  return (
    <span className="hub-nav-apps" aria-hidden="true">
      {familyApps.slice(0, 4).map((app) => (
        <span key={app.id} style={{ background: app.color }} />
      ))}
    </span>
  );
}

export interface SidebarListProps {
  screen: string;
  show: (screen: string) => void;
  apps: string | null;
  local: string | null;
}

const plain: Array<[string, string, LucideIcon]> = [
  ["library", "Library", Library],
  ["memory", "Memory", KeyRound],
  ["usage", "Usage", Gauge],
];

export function SidebarList({ screen, show, apps, local }: SidebarListProps) {
  return (
    <nav className="hub-nav" aria-label="Hub">
      <SidebarEntry
        label="All apps"
        lead={<AppColours />}
        badge={apps}
        active={screen === "apps" || screen.startsWith("app:")}
        onClick={() => show("apps")}
      />
      {plain.map(([id, label, icon]) => (
        <SidebarEntry key={id} label={label} icon={icon} active={screen === id} onClick={() => show(id)} />
      ))}
      <SidebarEntry label="Local AI" icon={HardDrive} badge={local} active={screen === "local"} onClick={() => show("local")} />
    </nav>
  );
}

export function HelpButton({ open, onToggle }: { open: boolean; onToggle: () => void }) {
  return (
    <button
      type="button"
      className={`hub-nav-entry hub-help${open ? " active" : ""}`}
      title="Help (F1)"
      aria-pressed={open}
      onClick={onToggle}
    >
      <Icon icon={CircleQuestionMark} size={17} />
      <span className="hub-nav-label">Help</span>
      <kbd className="hub-key">F1</kbd>
    </button>
  );
}
