// The page's entry: the first screen over the pre-rendered markup, the
// appearance follower, and the engine's appearance once connected.
import "./theme/fonts.css";
import "./theme/tokens.css";
import "./theme/base.css";
import "./theme/motion.css";
import "./theme/first_screen.css";
import { StrictMode } from "react";
import { hydrateRoot } from "react-dom/client";
import { connectAppearance } from "./engine_appearance";
import { FirstScreen } from "./first_screen";
import { AppearanceFollower } from "./theme/appearance";

const root = document.getElementById("root");
if (root) {
  hydrateRoot(
    root,
    <StrictMode>
      <AppearanceFollower />
      <FirstScreen />
    </StrictMode>,
  );
}
void connectAppearance();
