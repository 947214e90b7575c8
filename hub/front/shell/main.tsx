// The page's entry: the first screen over the pre-rendered markup, the
// appearance follower, and the engine connection around the screens.
import "./theme/fonts.css";
import "./theme/tokens.css";
import "./theme/base.css";
import "./theme/motion.css";
import "./theme/first_screen.css";
import { StrictMode } from "react";
import { hydrateRoot } from "react-dom/client";
import { EngineProvider } from "../engine/engine_provider";
import { FirstScreen } from "./first_screen";
import { AppearanceFollower } from "./theme/appearance";

const root = document.getElementById("root");
if (root) {
  hydrateRoot(
    root,
    <StrictMode>
      <AppearanceFollower />
      <EngineProvider>
        <FirstScreen />
      </EngineProvider>
    </StrictMode>,
  );
}
