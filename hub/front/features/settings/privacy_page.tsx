// The Privacy page: usage-data consent as the engine keeps it, the events
// exactly as they leave this computer, and the policy and licence links.
import { useEffect, useState } from "react";
import { openNotices, openUrl } from "@/lib/bridge";
import type { Reply } from "@/lib/engine_client";
import { answerWithin } from "@/lib/connection_line";
import { useEngine } from "@/lib/engine_state";
import { failureMessage, isRecord } from "@/lib/errors";
import { Badge } from "@/ui/badge";
import { PageHeader } from "@/ui/page_header";
import { Group, Note, Section, SettingsPage, SettingsRow, SmallButton } from "@/ui/settings_layout";
import { Switch } from "@/ui/switch";
import { previewEntries, type PreviewEvent } from "./settings_model";
import "./settings_pages.css";

// The maker's site, in front of the policy paths.
export const makerSite = "https://tessivar.com";

function PreviewList({ entries, sharing }: { entries: PreviewEvent[]; sharing: boolean }) {
  if (entries.length === 0)
    return <p className="settings-pages-line settings-pages-small">{sharing ? "Nothing yet." : "Nothing is collected while sharing is off."}</p>;
  return (
    <ol className="settings-pages-preview" aria-label="What is sent">
      {entries.map((entry, i) => {
        const time = entry.properties.time;
        return (
          <li key={i}>
            <div>
              <span className="settings-pages-event">{entry.event}</span>
              {typeof time === "number" && <span className="settings-pages-small"> {new Date(time).toLocaleString("en-US")}</span>}
            </div>
            <code className="mono">{JSON.stringify(entry.properties)}</code>
          </li>
        );
      })}
    </ol>
  );
}

export function PrivacyPage() {
  const { client, phase } = useEngine();
  const [state, setState] = useState<Reply | null>(null);
  const [saving, setSaving] = useState(false);
  const [preview, setPreview] = useState<PreviewEvent[] | null>(null);
  const [error, setError] = useState<string | null>(null);
  // A refused link or the notices: its text under the row that was pressed.
  const [policyError, setPolicyError] = useState<{ row: string; text: string } | null>(null);
  const ready = phase === "ready" && client !== null;

  useEffect(() => {
    if (!ready || !client) return;
    let live = true;
    client.analytics.state().then(
      (reply) => live && isRecord(reply) && setState(reply),
      // the state stays unknown: the row shows its badge, not a switch
      () => {},
    );
    return () => {
      live = false;
    };
  }, [ready, client]);

  const readPreview = async () => {
    if (!client) return;
    try {
      setPreview(previewEntries(await client.analytics.preview()));
    } catch (failure) {
      setError(failureMessage(failure));
    }
  };

  const changeConsent = async (granted: boolean) => {
    if (!client || saving) return;
    setSaving(true);
    setError(null);
    try {
      const reply = await answerWithin(client.analytics.setConsent(granted, "settings"));
      if (isRecord(reply)) setState(reply);
      if (preview !== null) await readPreview();
    } catch (failure) {
      setError(failureMessage(failure));
    } finally {
      setSaving(false);
    }
  };

  const sharing = state?.consent === "granted";
  const known = state !== null;
  const hint =
    known && state.available === false
      ? "This build has no analytics key, so nothing leaves this computer even when this is on."
      : "Anonymous events, such as which apps you open and whether a model download finished. Never your prompts, files, file names or what you make.";
  const opened = (row: string, opening: Promise<void>) => {
    setPolicyError(null);
    opening.catch((failure: unknown) => setPolicyError({ row, text: failureMessage(failure) }));
  };
  const rowError = (row: string) => policyError?.row === row && <p className="settings-pages-error">{policyError.text}</p>;

  return (
    <SettingsPage>
      <PageHeader title="Privacy" />
      <Section label="Usage data">
        <Group>
          <div className="settings-pages-line">
            <Note>
              Usage data helps us see which apps and steps work and where people get stuck. It is off unless you turn it on, and the setting
              applies to every Tessivar app on this computer.
            </Note>
          </div>
          <SettingsRow label="Share usage data" hint={hint}>
            {ready && known ? (
              <span className={saving ? "settings-pages-dim" : undefined}>
                <Switch on={sharing} label="Share usage data" disabled={saving} onChange={(on) => void changeConsent(on)} />
              </span>
            ) : (
              <Badge>Engine asleep</Badge>
            )}
          </SettingsRow>
          <SettingsRow label="What is sent" hint="The last events, exactly as they leave this computer. Turning sharing off deletes the ones not sent yet.">
            <SmallButton disabled={!ready} onClick={() => (preview === null ? void readPreview() : setPreview(null))}>
              {preview === null ? "Show" : "Hide"}
            </SmallButton>
          </SettingsRow>
          {preview !== null && <PreviewList entries={preview} sharing={sharing} />}
          {error && <p className="settings-pages-error">{error}</p>}
        </Group>
      </Section>
      <Section label="Policy">
        <Group>
          <SettingsRow label="Privacy policy" hint="How Tessivar handles your data, including usage data.">
            <SmallButton aria-label="Open the privacy policy" onClick={() => opened("privacy", openUrl(makerSite + "/privacy"))}>
              Open
            </SmallButton>
          </SettingsRow>
          {rowError("privacy")}
          <SettingsRow label="Terms of use" hint="Includes the usage rules of the AI models you use through Tessivar.">
            <SmallButton aria-label="Open the terms of use" onClick={() => opened("terms", openUrl(makerSite + "/terms"))}>
              Open
            </SmallButton>
          </SettingsRow>
          {rowError("terms")}
          <SettingsRow label="Open source licenses" hint="The licenses of the open source software inside the Hub and the Engine.">
            <SmallButton aria-label="Open the open source licenses" onClick={() => opened("licenses", openNotices())}>
              Open
            </SmallButton>
          </SettingsRow>
          {rowError("licenses")}
        </Group>
      </Section>
    </SettingsPage>
  );
}
