// Until the page's engine connection exists: one engine_connection on load,
// then the appearance reconciled with the engine and the sender installed.
import { invoke } from "./invoke";
import {
  type Appearance,
  type AppearanceClient,
  installEngineSender,
  loadEngineAppearance,
  readAppearance,
} from "./theme/appearance";

interface EngineConnection {
  baseUrl: string;
  secret: string;
  app: string;
}

function appearanceClient(connection: EngineConnection) {
  const headers = { "x-engine-api": "1", authorization: `Bearer ${connection.secret}` };
  const url = `${connection.baseUrl}/engine/v1/appearance`;
  return {
    async getAppearance() {
      const reply = await fetch(url, { headers });
      if (!reply.ok) throw new Error(`status ${reply.status}`);
      return (await reply.json()) as Appearance & { saved: boolean };
    },
    async putAppearance(appearance: Appearance) {
      await fetch(url, {
        method: "PUT",
        headers: { ...headers, "content-type": "application/json" },
        body: JSON.stringify(appearance),
      });
    },
  } satisfies AppearanceClient & { putAppearance(a: Appearance): Promise<void> };
}

export async function connectAppearance(): Promise<void> {
  let connection: EngineConnection;
  try {
    connection = await invoke<EngineConnection>("engine_connection");
  } catch {
    return;
  }
  const client = appearanceClient(connection);
  const send = (appearance: Appearance) => void client.putAppearance(appearance).catch(() => {});
  if ((await loadEngineAppearance(client)) === "not saved") send(readAppearance());
  installEngineSender(send);
}
