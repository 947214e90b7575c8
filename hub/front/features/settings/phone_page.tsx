// The Phone page: the phone link's switch and state, and the paired
// phones with their last use. Pairing itself is answered on the consent
// screen.
import { useCallback, useEffect, useState } from "react";
import type { Reply } from "@/lib/engine_client";
import { ConnectionLine } from "@/lib/connection_line";
import { useEngine } from "@/lib/engine_state";
import { failureMessage, isRecord } from "@/lib/errors";
import { Badge } from "@/ui/badge";
import { PageHeader } from "@/ui/page_header";
import { Group, Note, Section, SettingsPage, SettingsRow, SmallButton } from "@/ui/settings_layout";
import { Switch } from "@/ui/switch";
import { lastUseText } from "./settings_model";
import "./settings_pages.css";

const text = (value: unknown): string => (typeof value === "string" ? value : "");

export function PhonePage({ now = Date.now }: { now?: () => number }) {
  const { client, phase, account, phoneVersion } = useEngine();
  const [state, setState] = useState<Reply | null>(null);
  const [saving, setSaving] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const signedIn = account?.signedIn === true;

  const read = useCallback(async () => {
    if (!client) return;
    try {
      const reply = await client.phone.status();
      setState(isRecord(reply) ? reply : null);
    } catch {
      setState(null);
    }
  }, [client]);

  useEffect(() => {
    if (phase === "ready" && client) void read();
  }, [phase, client, phoneVersion, read]);

  const change = async (on: boolean) => {
    if (saving || !signedIn || !client) return;
    setSaving(true);
    setError(null);
    try {
      const reply = await client.phone.setEnabled(on);
      if (isRecord(reply)) setState(reply);
    } catch (failure) {
      setError(failureMessage(failure));
    } finally {
      setSaving(false);
    }
  };

  const forget = async (id: string) => {
    if (!client) return;
    try {
      const reply = await client.phone.forget(id);
      if (isRecord(reply)) setState(reply);
    } catch {
      // the old state stays
    }
  };

  const on = state?.enabled === true;
  const linkError = text(state?.error);
  const hint = !signedIn
    ? "Sign in to the Hub first."
    : on
      ? linkError || "Your phone sees this computer while it is awake."
      : "Off. Your phone can't reach this computer.";
  const phones = (Array.isArray(state?.phones) ? state.phones : []).filter(isRecord);

  return (
    <SettingsPage>
      <PageHeader title="Phone" />
      <ConnectionLine>
        <Section label="Connection">
          <Group>
            <div className="settings-pages-line">
              <Note>
                Chat with the model on this computer from Tessivar Tavory, from anywhere, and answer or ground your Darovo bots. Messages go
                through Tessivar's servers to this computer and are not stored. While this is on and the Hub is running, the Engine stays awake.
              </Note>
            </div>
            <SettingsRow label={text(state?.name) || "This computer"} hint={hint}>
              {on &&
                (state?.connected === true ? (
                  <Badge tone="mint" live>
                    Connected
                  </Badge>
                ) : linkError ? (
                  <Badge tone="pink">Not connected</Badge>
                ) : (
                  <Badge tone="amber">Connecting</Badge>
                ))}
              <Switch on={on} label="Use from your phone" onChange={(next) => void change(next)} />
            </SettingsRow>
            {error && <p className="settings-pages-error">{error}</p>}
          </Group>
        </Section>
        {on && (
          <Section label="Phones">
            <Group>
              {phones.length === 0 && (
                <div className="settings-pages-line">
                  <Note>No phones yet. Open Tessivar Tavory and send a message or answer a bot; this computer asks you to approve the phone.</Note>
                </div>
              )}
              {phones.map((phone) => (
                <SettingsRow key={text(phone.id)} label={text(phone.name)} hint={lastUseText(phone.lastUsedAt, now())}>
                  <SmallButton tone="danger" aria-label={`Remove ${text(phone.name)}`} onClick={() => void forget(text(phone.id))}>
                    Remove
                  </SmallButton>
                </SettingsRow>
              ))}
            </Group>
          </Section>
        )}
      </ConnectionLine>
    </SettingsPage>
  );
}
