// The page's modules that the browser suites drive directly, bundled by
// page_bundle.mjs into one script that sets window.TessivarPage.
import { createElement } from "react";
import { createRoot } from "react-dom/client";
import { EngineProvider } from "@/features/engine/engine_provider";
import { type EngineValue, useEngine } from "@/lib/engine_state";
import { type Guide, GuideProvider, useGuide } from "@/features/setup/guide";
import { MainWindow } from "@/app/main_window";
import { UpdatesRoot } from "@/app/window_parts";

export { EngineClient, EngineError } from "@/lib/engine_client";
export * as bridge from "@/lib/bridge";

declare global {
  interface Window {
    __ENGINE__?: EngineValue;
    __ENGINE_PHASES__?: string[];
    __GUIDE__?: Guide;
  }
}

// The engine connection mounted alone, its value kept in window.__ENGINE__
// and each phase it passed through in window.__ENGINE_PHASES__.
export function mountEngine(): void {
  const phases: string[] = [];
  window.__ENGINE_PHASES__ = phases;
  const Probe = () => {
    const engine = useEngine();
    window.__ENGINE__ = engine;
    if (phases[phases.length - 1] !== engine.phase) phases.push(engine.phase);
    return null;
  };
  const host = document.createElement("div");
  document.body.append(host);
  createRoot(host).render(createElement(EngineProvider, null, createElement(Probe)));
}

// The main window in place of the page's own root, the guide kept in
// window.__GUIDE__, so a suite can start the tour as the setup would.
export function mountMainWindow(): void {
  const Probe = () => {
    window.__GUIDE__ = useGuide();
    return null;
  };
  const host = document.getElementById("root") ?? document.body.appendChild(document.createElement("div"));
  host.replaceChildren();
  createRoot(host).render(
    createElement(
      EngineProvider,
      null,
      createElement(UpdatesRoot, null, createElement(GuideProvider, null, createElement(Probe), createElement(MainWindow))),
    ),
  );
}
