// The account's three actions as the engine runs them: sign in (the engine
// answers the address the browser opens), sign out (the identity service's
// logout address opens after the account is read again) and check the plan.
// Each stores the account it ends with through `setAccount`; failures pass
// to the caller, which keeps its own busy flag and error.
import { openUrl } from "./bridge";
import type { EngineClient, Reply } from "./engine_client";
import { isRecord } from "./errors";

// The maker's portal when the account names none.
export const defaultPortal = "https://my.tessivar.com";

export type SetAccount = (account: Reply | null) => void;

const accountOf = (reply: unknown): Reply | null => (isRecord(reply) ? reply : null);

export async function signIn(client: EngineClient, setAccount: SetAccount): Promise<void> {
  const started = await client.signIn();
  if (isRecord(started) && typeof started.url === "string") await openUrl(started.url);
  setAccount(accountOf(await client.account()));
}

export async function signOut(client: EngineClient, setAccount: SetAccount): Promise<void> {
  const ended = await client.signOut();
  setAccount(accountOf(await client.account()));
  if (isRecord(ended) && typeof ended.logoutUrl === "string") await openUrl(ended.logoutUrl);
}

export async function checkPlan(client: EngineClient, setAccount: SetAccount): Promise<void> {
  setAccount(accountOf(await client.refreshAccount()));
}
