// The account actions of one screen: sign in, sign out and check the plan,
// with the screen's own busy flag and error. Results reach every screen
// through the connection's account.
import { useCallback, useState } from "react";
import { checkPlan, type SetAccount, signIn, signOut } from "@/lib/account";
import { openUrl } from "@/lib/bridge";
import type { EngineClient } from "@/lib/engine_client";
import { useEngine } from "@/lib/engine_state";
import { failureMessage } from "@/lib/errors";

export interface AccountActions {
  busy: boolean;
  error: string | null;
  signIn(): Promise<void>;
  signOut(): Promise<void>;
  checkPlan(): Promise<void>;
  // A link of the account (the portal), opened by the hub.
  open(url: string): Promise<void>;
}

type Action = (client: EngineClient, setAccount: SetAccount) => Promise<void>;

export function useAccountActions(): AccountActions {
  const { client, setAccount } = useEngine();
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const run = useCallback(
    async (action: Action) => {
      if (!client) return;
      setBusy(true);
      setError(null);
      try {
        await action(client, setAccount);
      } catch (failure) {
        setError(failureMessage(failure));
      } finally {
        setBusy(false);
      }
    },
    [client, setAccount],
  );
  return {
    busy,
    error,
    signIn: useCallback(() => run(signIn), [run]),
    signOut: useCallback(() => run(signOut), [run]),
    checkPlan: useCallback(() => run(checkPlan), [run]),
    open: useCallback((url: string) => run(() => openUrl(url)), [run]),
  };
}
