// Where the Models, Engine, Storage and Local AI screens meet the main
// window: each loads with its first showing, and the old packs' notice
// stands among the overlays.
import { lazy, type ReactNode, Suspense } from "react";

export { OldPacksNotice } from "@/features/models/old_packs";

const screens = () => import("./local_screens");
const ModelsScreen = lazy(() => screens().then((m) => ({ default: m.ModelsScreen })));
const EngineScreen = lazy(() => screens().then((m) => ({ default: m.EngineScreen })));
const StorageScreen = lazy(() => screens().then((m) => ({ default: m.StorageScreen })));
const LocalScreen = lazy(() => screens().then((m) => ({ default: m.LocalScreen })));

const later = (page: ReactNode) => <Suspense fallback={null}>{page}</Suspense>;

export const ModelsSettings = () => later(<ModelsScreen />);
export const EngineSettings = () => later(<EngineScreen />);
export const StorageSettings = () => later(<StorageScreen />);
export const LocalAiScreen = () => later(<LocalScreen />);
