// The GPU views in the main window: the sidebar's engine block and the GPU
// settings tab, given the family table, the apps' install progress and
// the screen intro they cannot reach themselves.
import type { ReactNode } from "react";
import { installBusy } from "@/features/apps/card";
import { familyApps } from "@/features/apps/family";
import { useInstalls } from "@/features/apps/updates";
import { EngineSidebarStatus } from "@/features/gpu/engine_sidebar_status";
import { GpuPage } from "@/features/gpu/gpu_page";
import type { AppInstall } from "@/features/gpu/gpu_text";
import { ScreenIntro } from "@/features/setup/screen_intro";

// The first family app, in table order, whose install is under way.
export function useFirstAppInstall(): AppInstall | null {
  const installs = useInstalls();
  const app = familyApps.find((candidate) => installBusy(installs[candidate.id]));
  return app ? { name: app.short, record: installs[app.id] } : null;
}

export function SidebarStatus({ onOpen }: { onOpen: (name: string) => void }): ReactNode {
  return <EngineSidebarStatus onOpen={onOpen} apps={familyApps} appInstall={useFirstAppInstall()} />;
}

export function GpuSettingsPage(): ReactNode {
  return <GpuPage apps={familyApps} intro={<ScreenIntro id="gpu" />} />;
}
