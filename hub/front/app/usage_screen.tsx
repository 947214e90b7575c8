// The Usage screen with its intro, loaded with its first showing.
import { familyApps } from "@/features/apps/family";
import { ScreenIntro } from "@/features/setup/screen_intro";
import { UsagePage } from "@/features/usage/usage_page";

export default function UsageScreen() {
  return <UsagePage apps={familyApps} intro={<ScreenIntro id="usage" />} />;
}
