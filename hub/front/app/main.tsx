// The page's entry: the root over the pre-rendered markup, which is the
// main window's first render (the chat, before the engine answers).
import "@/ui/theme/fonts.css";
import "@/ui/theme/tokens.css";
import "@/ui/theme/base.css";
import "@/ui/theme/motion.css";
import "./main_window.css";
import { StrictMode } from "react";
import { hydrateRoot } from "react-dom/client";
import { PageRoot } from "./page_root";

// Hydrated once the document's own first frame is drawn; a hidden window
// draws no frame, so a timer stands in there.
function afterFirstFrame(run: () => void): void {
  let done = false;
  const once = () => {
    if (done) return;
    done = true;
    run();
  };
  requestAnimationFrame(() => setTimeout(once, 0));
  setTimeout(once, 100);
}

const root = document.getElementById("root");
if (root) {
  afterFirstFrame(() =>
    hydrateRoot(
      root,
      <StrictMode>
        <PageRoot />
      </StrictMode>,
    ),
  );
}
