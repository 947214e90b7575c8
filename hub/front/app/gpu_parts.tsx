// The GPU views in the main window: the sidebar's engine block and the GPU
// settings tab, given the family table, the apps' install progress and
// the screen intro they cannot reach themselves.
import { lazy, type ReactNode, Suspense } from "react";
import { installBusy } from "@/features/apps/card";
import { familyApps } from "@/features/apps/family";
import { useInstalls } from "@/features/apps/updates";
import { EngineSidebarStatus } from "@/features/gpu/engine_sidebar_status";
import type { AppInstall } from "@/features/gpu/gpu_text";

// The first family app, in table order, whose install is under way.
export function useFirstAppInstall(): AppInstall | null {
  const installs = useInstalls();
  const app = familyApps.find((candidate) => installBusy(installs[candidate.id]));
  return app ? { name: app.short, record: installs[app.id] } : null;
}

export function SidebarStatus({ onOpen }: { onOpen: (name: string) => void }): ReactNode {
  return <EngineSidebarStatus onOpen={onOpen} apps={familyApps} appInstall={useFirstAppInstall()} />;
}

// The tab's page comes with the tab.
const GpuScreen = lazy(() => import("./gpu_screen"));

export function GpuSettingsPage(): ReactNode {
  return (
    <Suspense fallback={null}>
      <GpuScreen />
    </Suspense>
  );
}
