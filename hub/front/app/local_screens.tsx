// The Models, Engine and Storage settings pages and the Local AI screen as
// the window places them, loaded with their first showing: each page given
// the family table, its intro and the pieces of other features it shows
// (the endpoints panel, the model settings card, the old packs' card).
import { familyApps } from "@/features/apps/family";
import { EnginePage } from "@/features/engine_page/engine_page";
import { LocalAiPage } from "@/features/local/local_page";
import { ModelSettingsCard } from "@/features/models/model_settings";
import { ModelsPage } from "@/features/models/models_page";
import { OldPacksCard } from "@/features/models/old_packs";
import { ScreenIntro } from "@/features/setup/screen_intro";
import { StoragePage } from "@/features/storage/storage_page";
import { YourApiPanel } from "./endpoints_parts";
import { useNavigation } from "./navigation";

export function ModelsScreen() {
  return <ModelsPage intro={<ScreenIntro id="models" />} customPanel={<YourApiPanel />} apps={familyApps} />;
}

export function EngineScreen() {
  return <EnginePage apps={familyApps} />;
}

export function StorageScreen() {
  return <StoragePage oldPacks={<OldPacksCard />} />;
}

export function LocalScreen() {
  const navigation = useNavigation();
  return (
    <LocalAiPage
      go={navigation.show}
      modelSettings={({ catalog, vram }) => <ModelSettingsCard catalog={catalog} vram={vram} label="Model settings" showModel={false} />}
    />
  );
}
