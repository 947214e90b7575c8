// Where the setup meets the main window: the open decision of each page
// load, the setup download's watcher (running whether the setup shows or
// not) and the dialog itself, loaded with its first opening.
import { lazy, Suspense } from "react";
import { familyApps } from "@/features/apps/family";
import { useGuide } from "@/features/setup/guide";
import { useSetupOpenDecision } from "@/features/setup/setup_logic";
import { useResumeSetupDownload } from "@/lib/setup_model";

const SetupFlow = lazy(() => import("@/features/setup/setup_flow").then((m) => ({ default: m.SetupFlow })));

const setupApps = familyApps.map((app) => ({ name: app.name, tagline: app.tagline }));

export interface SetupState {
  open: boolean;
  closable: boolean;
}

export interface SetupDialogProps {
  setup: SetupState;
  setSetup: (change: (state: SetupState) => SetupState) => void;
  onChat: () => void;
}

export function SetupDialog({ setup, setSetup, onChat }: SetupDialogProps) {
  const guide = useGuide();
  useResumeSetupDownload();
  useSetupOpenDecision(() => setSetup((state) => ({ ...state, open: true })));
  if (!setup.open) return null;
  return (
    <Suspense fallback={null}>
      <SetupFlow
        closable={setup.closable}
        apps={setupApps}
        onDone={() => setSetup((state) => ({ ...state, open: false }))}
        onFinish={onChat}
        startTour={guide.startTour}
      />
    </Suspense>
  );
}
