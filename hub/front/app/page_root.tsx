// The page's root, mounted once: the appearance follower and, beside it,
// the engine connection holding the updates, which hold the guide around
// the main window and the consent dialogs for outside apps and phones.
import { EngineProvider } from "@/features/engine/engine_provider";
import { GuideProvider } from "@/features/setup/guide";
import { MainWindow } from "./main_window";
import { AppearanceFollower } from "@/lib/appearance";
import { UpdatesRoot } from "./window_parts";
import { ConsentDialogs } from "./account_parts";

export function PageRoot() {
  return (
    <>
      <AppearanceFollower />
      <EngineProvider>
        <UpdatesRoot>
          <GuideProvider>
            <MainWindow />
          </GuideProvider>
          <ConsentDialogs />
        </UpdatesRoot>
      </EngineProvider>
    </>
  );
}
