// The All apps screen in the main window: the apps' home with the GPU
// views' "Right now" and "Getting started" under it, the tour and the
// screen intro, which the apps feature cannot reach itself.
import type { ReactNode } from "react";
import { familyApps } from "@/features/apps/family";
import { AppsHome } from "@/features/apps/home";
import { ActivityList } from "@/features/gpu/activity_list";
import { StartChecklist } from "@/features/gpu/start_checklist";
import { useGuide } from "@/features/setup/guide";
import { ScreenIntro } from "@/features/setup/screen_intro";
import { useNavigation } from "./navigation";

// Loaded with the screen (main_window), as every screen but the chat.
export default function HomeScreen(): ReactNode {
  const { goTo } = useNavigation();
  const guide = useGuide();
  return (
    <AppsHome
      go={goTo}
      intro={<ScreenIntro id="home" />}
      activity={<ActivityList apps={familyApps} />}
      checklist={(steps) => <StartChecklist steps={steps} onTour={guide.startTour} />}
    />
  );
}
