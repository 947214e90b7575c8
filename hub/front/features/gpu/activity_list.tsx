// "Right now" on the home screen: the runtime's setup, the model downloads
// and the GPU's running and waiting leases, one row each; drawn only when
// something goes on.
import { Download, Hourglass, Play } from "lucide-react";
import { AnimatePresence, motion } from "motion/react";
import type { Reply } from "@/lib/engine_http";
import { useEngine } from "@/lib/engine_state";
import { catalogName, useCatalog } from "@/lib/setup_model";
import { Badge } from "@/ui/badge";
import { formatSize } from "@/ui/format";
import { Icon, type LucideIcon } from "@/ui/icon";
import { ProgressBar } from "@/ui/progress_bar";
import { Section } from "@/ui/settings_layout";
import { activeLeases, type AppLook, appColor, appName, gpuKinds, waitingLeases } from "./gpu_text";
import "./gpu.css";

export interface ActivityItem {
  key: string;
  color: string;
  icon: LucideIcon;
  title: string;
  detail: string | null;
  // a share of 0 … 1, "unknown" for a bar without one, null for no bar
  progress: number | "unknown" | null;
}

const mint = "#3ee6a8";
const num = (value: unknown): number | null => (typeof value === "number" && Number.isFinite(value) ? value : null);

// A download under way names a catalog model by its catalog name.
export function activityItems(
  engine: { install: Reply | null; pulls: Record<string, Reply>; gpu: Reply | null },
  apps: readonly AppLook[],
  catalog: Reply | null = null,
): ActivityItem[] {
  const items: ActivityItem[] = [];
  const install = engine.install;
  if (install && install.stage !== "error") {
    const total = num(install.total);
    const downloading = install.stage === "downloading";
    const received = num(install.received) ?? 0;
    items.push({
      key: "runtime",
      color: mint,
      icon: Download,
      title: "Setting up the local runtime",
      detail: downloading ? `${formatSize(received)}${total !== null ? ` of ${formatSize(total)}` : ""}` : String(install.stage ?? ""),
      progress: downloading && total !== null && total > 0 ? Math.min(1, received / total) : "unknown",
    });
  }
  for (const [key, pull] of Object.entries(engine.pulls)) {
    const total = num(pull.total);
    const completed = num(pull.completed) ?? 0;
    const withTotal = total !== null && total > 0;
    items.push({
      key: `pull:${key}`,
      color: mint,
      icon: Download,
      title: `Downloading ${catalogName(catalog, String(pull.name ?? key)) ?? String(pull.name ?? key)}`,
      detail: withTotal ? `${formatSize(completed)} of ${formatSize(total)}` : pull.status ? String(pull.status) : null,
      progress: withTotal ? Math.min(1, completed / total) : "unknown",
    });
  }
  for (const lease of activeLeases(engine.gpu)) {
    items.push({
      key: `lease:${String(lease.id)}`,
      color: appColor(apps, lease.app),
      icon: Play,
      title: `${appName(apps, lease.app)} is running ${gpuKinds[String(lease.kind)]?.noun ?? "a job"} on the GPU`,
      detail: lease.label ? String(lease.label) : null,
      progress: null,
    });
  }
  for (const lease of waitingLeases(engine.gpu)) {
    items.push({
      key: `lease:${String(lease.id)}`,
      color: appColor(apps, lease.app),
      icon: Hourglass,
      title: `${appName(apps, lease.app)} waits for the GPU`,
      detail: `Number ${String(lease.position ?? "")} in line${lease.label ? ` · ${String(lease.label)}` : ""}`,
      progress: null,
    });
  }
  return items;
}

export function ActivityList({ apps }: { apps: readonly AppLook[] }) {
  const engine = useEngine();
  const catalog = useCatalog();
  const items = activityItems(engine, apps, catalog);
  if (items.length === 0) return null;
  return (
    <Section
      label="Right now"
      aside={
        <Badge tone="amber" live>
          {`${items.length} going on`}
        </Badge>
      }
    >
      <div className="activity-list">
        <AnimatePresence initial={false}>
          {items.map((item) => (
            <motion.div
              key={item.key}
              layout
              className="activity-row"
              initial={{ opacity: 0 }}
              animate={{ opacity: 1 }}
              exit={{ opacity: 0 }}
              transition={{ duration: 0.2 }}
            >
              <span className="activity-icon" style={{ color: item.color, background: `color-mix(in srgb, ${item.color} 16%, transparent)` }}>
                <Icon icon={item.icon} size={16} />
              </span>
              <div className="activity-text">
                <p className="activity-title">{item.title}</p>
                {item.detail && <p className="activity-detail">{item.detail}</p>}
                {item.progress !== null && (
                  <ProgressBar value={item.progress === "unknown" ? undefined : item.progress} color={item.color} />
                )}
              </div>
            </motion.div>
          ))}
        </AnimatePresence>
      </div>
    </Section>
  );
}
