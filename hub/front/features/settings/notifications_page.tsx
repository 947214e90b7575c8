// The Notifications page: the preferences the engine keeps for every app
// (each change sent whole, and page and gate put back when refused), and
// the check of what the system lets through, with a test notification.
import { useCallback, useEffect, useState } from "react";
import { insideHub, notificationSettingsKnown, openNotificationSettings, windowsNotifications } from "@/lib/bridge";
import { answerWithin } from "@/lib/connection_line";
import { useEngine } from "@/lib/engine_state";
import { failureMessage } from "@/lib/errors";
import { defaultNotificationPrefs, type NotificationPrefs, notifyOutcome, setNotificationPrefs } from "@/lib/notifications";
import { desktopWords } from "@/ui/desktop";
import { PageHeader } from "@/ui/page_header";
import { Group, Note, Section, SettingsPage, SettingsRow, SmallButton } from "@/ui/settings_layout";
import { Switch } from "@/ui/switch";
import { blocked, blockedText, notificationKinds, readPrefs, readSwitches, sentText, type Switches } from "./settings_model";
import "./settings_pages.css";

export function NotificationsPage() {
  const { client, phase } = useEngine();
  const [prefs, setPrefs] = useState<NotificationPrefs>({ ...defaultNotificationPrefs });
  const [error, setError] = useState<string | null>(null);
  const [switches, setSwitches] = useState<Switches>({ system: true, appsOff: [] });
  // The last test: shown, or not shown with the shell's refusal (null: none given).
  const [test, setTest] = useState<{ shown: boolean; refusal: string | null } | null>(null);
  const [settingsError, setSettingsError] = useState<string | null>(null);
  const [settingsKnown, setSettingsKnown] = useState(false);
  const ready = phase === "ready";
  const words = desktopWords();

  useEffect(() => {
    let live = true;
    notificationSettingsKnown().then(
      (known) => live && setSettingsKnown(known === true),
      // unknown: the button stays hidden rather than open nothing
      () => {},
    );
    return () => {
      live = false;
    };
  }, []);

  useEffect(() => {
    if (!ready || !client) return;
    let live = true;
    client.notifications.get().then(
      (reply) => live && setPrefs((before) => readPrefs(reply, before)),
      // the defaults stay until the engine answers
      () => {},
    );
    return () => {
      live = false;
    };
  }, [ready, client]);

  const check = useCallback(async () => {
    try {
      const next = readSwitches(await windowsNotifications());
      setSwitches(next);
      return next;
    } catch {
      // the last switches read stay: the hub keeps no state to lose here
      return null;
    }
  }, []);

  useEffect(() => {
    void check();
    const onFocus = () => void check();
    window.addEventListener("focus", onFocus);
    return () => window.removeEventListener("focus", onFocus);
  }, [check]);

  const change = async (key: keyof NotificationPrefs, on: boolean) => {
    const before = prefs;
    const next = { ...prefs, [key]: on };
    setPrefs(next);
    setNotificationPrefs(next);
    setError(null);
    if (!client) return;
    try {
      await answerWithin(client.notifications.set({ ...next }));
    } catch (failure) {
      setPrefs(before);
      setNotificationPrefs(before);
      setError(failureMessage(failure));
    }
  };

  // "Sent." only for a notification the shell showed, judged on switches
  // read for this test: a blocked or refused one is never claimed.
  const sendTest = async () => {
    setTest(null);
    const checked = check();
    setNotificationPrefs({ ...prefs, enabled: true, updates: true, whenFocused: true });
    try {
      const outcome = await notifyOutcome(
        "updates",
        "Tessivar Hub",
        "Notifications work. You will see these when an app needs you.",
        `test:${Date.now()}`,
      );
      await checked;
      setTest(outcome.shown ? { shown: true, refusal: null } : { shown: false, refusal: outcome.refusal });
    } finally {
      setNotificationPrefs(prefs);
    }
  };

  const warning = blockedText(switches);
  const sentHint = test?.shown === true && !blocked(switches);

  return (
    <SettingsPage>
      <PageHeader title="Notifications" subtitle={`${words.notifications} from every Tessivar app. Clicking one brings that app to the front.`} />
      <Section label={words.notifications}>
        <Group>
          <SettingsRow label="Show notifications" hint="Turn them all on or off.">
            <Switch on={prefs.enabled} label="Show notifications" onChange={(on) => void change("enabled", on)} />
          </SettingsRow>
          {prefs.enabled && (
            <>
              {notificationKinds.map((kind) => (
                <SettingsRow key={kind.key} label={kind.label} hint={kind.hint}>
                  <Switch on={prefs[kind.key]} label={kind.label} onChange={(on) => void change(kind.key, on)} />
                </SettingsRow>
              ))}
              <SettingsRow label="Also when the app is in front" hint="Off: only when the app is in the background or minimized.">
                <Switch on={prefs.whenFocused} label="Also when the app is in front" onChange={(on) => void change("whenFocused", on)} />
              </SettingsRow>
            </>
          )}
          {!ready && (
            <div className="settings-pages-line">
              <Note>The Engine keeps these settings. Start or wake it to change them.</Note>
            </div>
          )}
          {error && <p className="settings-pages-error">{error}</p>}
        </Group>
      </Section>
      <Section label="Check">
        <Group>
          {warning && (
            <div className="settings-pages-line settings-pages-warning">
              <p>{warning}</p>
              {settingsKnown && (
                <SmallButton
                  onClick={() => {
                    setSettingsError(null);
                    openNotificationSettings().catch((failure: unknown) => setSettingsError(failureMessage(failure)));
                  }}
                >
                  {words.openSettings}
                </SmallButton>
              )}
            </div>
          )}
          {settingsError && <p className="settings-pages-error">{settingsError}</p>}
          <SettingsRow
            label="Send a test"
            hint={sentHint ? sentText(words) : "Shows one notification now, even with the Hub in front."}
          >
            <SmallButton disabled={!ready || !insideHub()} onClick={() => void sendTest()}>
              Send test
            </SmallButton>
          </SettingsRow>
          {test?.refusal && <p className="settings-pages-error">{test.refusal}</p>}
        </Group>
      </Section>
    </SettingsPage>
  );
}
