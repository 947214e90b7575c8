// The appearance exchange of each ready connection: from then on the user's
// changes go to the engine; an engine without a saved choice takes the
// page's, else the engine's replaces the page's.
import type { EngineClient } from "./engine_client";
import { type Appearance, installEngineSender, loadEngineAppearance, readAppearance } from "./appearance";

export async function exchangeAppearance(client: EngineClient): Promise<void> {
  // refused, the choice stays applied here and goes again with the next change
  const send = (chosen: Appearance) => void client.appearance.set({ ...chosen }).catch(() => {});
  installEngineSender(send);
  const answer = await loadEngineAppearance({
    getAppearance: async () => (await client.appearance.get()) as Appearance & { saved: boolean },
  });
  if (answer === "not saved") send(readAppearance());
}
