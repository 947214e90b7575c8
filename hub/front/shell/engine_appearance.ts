// Until the page's engine connection exists: one engine_connection on load,
// then the appearance reconciled with the engine and the sender installed.
import { EngineClient } from "../engine/client";
import { engineConnection } from "./bridge";
import { type Appearance, installEngineSender, loadEngineAppearance, readAppearance } from "./theme/appearance";

function appearanceClient(client: EngineClient) {
  return {
    getAppearance: async () => (await client.appearance.get()) as Appearance & { saved: boolean },
    putAppearance: (appearance: Appearance) => client.appearance.set({ ...appearance }),
  };
}

export async function connectAppearance(): Promise<void> {
  let client: EngineClient;
  try {
    client = new EngineClient(await engineConnection());
  } catch {
    return;
  }
  const appearance = appearanceClient(client);
  const send = (chosen: Appearance) => void appearance.putAppearance(chosen).catch(() => {});
  if ((await loadEngineAppearance(appearance)) === "not saved") send(readAppearance());
  installEngineSender(send);
}
