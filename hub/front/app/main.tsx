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

// Hydrated once the document's own first frame is on the screen: the
// second animation frame comes only after the first has been drawn, and the
// hydration's script (and the engine start its first ask leads to) would
// otherwise share the machine with that drawing. A hidden window draws no
// frame, so a timer stands in there; a visible one gets its frames however
// long the first takes.
function afterFirstFrame(run: () => void): void {
  let done = false;
  const once = () => {
    if (done) return;
    done = true;
    document.removeEventListener("visibilitychange", whenHidden);
    run();
  };
  const whenHidden = () => {
    if (document.visibilityState === "hidden") setTimeout(once, 100);
  };
  requestAnimationFrame(() => requestAnimationFrame(() => setTimeout(once, 0)));
  document.addEventListener("visibilitychange", whenHidden);
  whenHidden();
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
