// Opening an app from the page: the bridge only opens, and "app_opened" is
// recorded here once the app really opened, for family apps only.
import { familyAppId, trackEvent } from "@/lib/analytics";
import { openApp } from "@/lib/bridge";

export async function openFamilyApp(id: string): Promise<void> {
  await openApp(id);
  const target = familyAppId(id);
  if (target) trackEvent({ event: "app_opened", props: { target } });
}
