// The page's entry: the root over the pre-rendered markup, which is the
// main window's first render (the chat, before the engine answers).
import "./theme/fonts.css";
import "./theme/tokens.css";
import "./theme/base.css";
import "./theme/motion.css";
import "./theme/main_window.css";
import { StrictMode } from "react";
import { hydrateRoot } from "react-dom/client";
import { PageRoot } from "./page_root";

const root = document.getElementById("root");
if (root) {
  hydrateRoot(
    root,
    <StrictMode>
      <PageRoot />
    </StrictMode>,
  );
}
