// The page's modules that the browser suites drive directly, bundled by
// page_bundle.mjs into one script that sets window.TessivarPage.
export { EngineClient, EngineError } from "../engine/client";
export * as bridge from "../shell/bridge";
