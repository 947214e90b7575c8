// Where the user's own API meets the main window: the "Your API" panel on
// the release channel of the updates state, the Models page's "Your API" tab.
import { useUpdates } from "@/features/apps/updates";
import { EndpointsPanel } from "@/features/endpoints/endpoints_panel";

export function YourApiPanel() {
  const { channel } = useUpdates();
  return <EndpointsPanel channel={channel} />;
}
