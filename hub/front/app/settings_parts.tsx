// Where the Agents, Agent tools and the Hub's own settings pages meet the
// main window: the intros, the hub version row and the tour they cannot
// reach themselves.
import { HubVersionRow } from "@/features/apps/hub_version_row";
import { GeneralPage } from "@/features/settings/general_page";
import { useGuide } from "@/features/setup/guide";
import { ScreenIntro } from "@/features/setup/screen_intro";
import { AgentsPage } from "@/features/teams/agents_page";

export { NestPage } from "@/features/settings/nest_page";
export { NotificationsPage } from "@/features/settings/notifications_page";
export { PhonePage } from "@/features/settings/phone_page";
export { PrivacyPage } from "@/features/settings/privacy_page";
export { ToolsPage } from "@/features/tools/tools_page";

export function AgentsSettings() {
  return <AgentsPage intro={<ScreenIntro id="teams" />} />;
}

export function GeneralSettings() {
  const guide = useGuide();
  return <GeneralPage versionRow={<HubVersionRow />} startTour={guide.startTour} intro={<ScreenIntro id="settings" />} />;
}
