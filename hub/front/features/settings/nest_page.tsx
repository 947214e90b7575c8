// The Nest page: what is coming, until the rooms move in.
import { PageHeader } from "@/ui/page_header";
import { SettingsPage } from "@/ui/settings_layout";
import "./settings_pages.css";

export function NestPage() {
  return (
    <SettingsPage>
      <PageHeader title="Nest" />
      <div className="settings-pages-panel">
        <p className="settings-pages-small">Coming next</p>
        <p className="settings-pages-lead">Our rooms are being moved in here.</p>
        <p className="settings-pages-text">The Sivar Nest: levels from real work in every app, rooms and the shop.</p>
      </div>
    </SettingsPage>
  );
}
