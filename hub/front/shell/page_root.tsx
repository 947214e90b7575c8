// The page's root, mounted once: the appearance follower and, beside it,
// the engine connection holding the updates, which hold the guide around
// the main window and the consent dialogs for outside apps and phones.
import { EngineProvider } from "../engine/engine_provider";
import { GuideProvider } from "../setup/guide";
import { MainWindow } from "./main_window";
import { AppearanceFollower } from "./theme/appearance";
import { UpdatesRoot } from "./window_parts";

export function PageRoot() {
  return (
    <>
      <AppearanceFollower />
      <EngineProvider>
        <UpdatesRoot>
          <GuideProvider>
            <MainWindow />
          </GuideProvider>
          {/* the consent dialogs for outside apps and phones */}
        </UpdatesRoot>
      </EngineProvider>
    </>
  );
}
