// The settings screen: a 176 px column of the tabs in their groups beside
// the active tab's page. Each tab's page comes with its own module; until
// then the tab shows nothing.
import type { ComponentType } from "react";
import { CompactHeaderProvider } from "@/ui/compact_header";
import { GpuSettingsPage } from "./gpu_parts";
import { AccountSettings, ConnectedSettings } from "./account_parts";
import { EngineSettings, ModelsSettings, StorageSettings } from "./local_parts";
import { settingsGroups, settingsTabs } from "./screens";
import * as hubSettings from "./settings_parts";

export interface SettingsScreenProps {
  tab: string;
  onTab: (tab: string) => void;
  // the tab of the tour's step, ringed
  ringed: string | null;
  hubUpdate: boolean;
}

// The page of each tab that has one.
export const settingsPages: Record<string, ComponentType> = {
  general: hubSettings.GeneralSettings,
  notifications: hubSettings.NotificationsPage,
  nest: hubSettings.NestPage,
  teams: hubSettings.AgentsSettings,
  tools: hubSettings.ToolsPage,
  privacy: hubSettings.PrivacyPage,
  phone: hubSettings.PhonePage,
  gpu: GpuSettingsPage,
  account: AccountSettings,
  connected: ConnectedSettings,
  models: ModelsSettings,
  engine: EngineSettings,
  storage: StorageSettings,
};

export function SettingsScreen({ tab, onTab, ringed, hubUpdate }: SettingsScreenProps) {
  const active = settingsTabs.some((t) => t.id === tab) ? tab : "general";
  const Page = settingsPages[active];
  return (
    <div className="hub-settings">
      <nav className="hub-settings-nav" aria-label="Settings">
        {settingsGroups.map((group) => (
          <div key={group.label} className="hub-settings-group">
            <p className="hub-settings-group-label">{group.label}</p>
            {group.tabs.map((t) => (
              <button
                key={t.id}
                type="button"
                className={`hub-settings-tab${t.id === active ? " active" : ""}${t.id === ringed ? " ringed" : ""}`}
                aria-current={t.id === active ? "page" : undefined}
                onClick={() => onTab(t.id)}
              >
                <span>{t.label}</span>
                {t.soon && <span className="hub-settings-mark">soon</span>}
                {t.id === "general" && hubUpdate && <span className="hub-settings-dot" role="img" aria-label="Hub update" title="Hub update" />}
              </button>
            ))}
          </div>
        ))}
      </nav>
      <section className="hub-settings-page" aria-label={settingsTabs.find((t) => t.id === active)?.label}>
        <CompactHeaderProvider value={true}>{Page && <Page />}</CompactHeaderProvider>
      </section>
    </div>
  );
}
