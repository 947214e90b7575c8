// The General page: the Hub's look, its version row, starting with the
// system, the Getting started list, the tour, setup again and the
// release channel. The version row, the tour and the intro come from app/.
import { type ReactNode, useEffect, useState } from "react";
import { type FontId, setAppearance, textFonts, type Theme, useAppearance, type Weight } from "@/lib/appearance";
import { autostartGet, autostartSet, releaseChannel, requestSetup } from "@/lib/bridge";
import { Badge } from "@/ui/badge";
import { PageHeader } from "@/ui/page_header";
import { SegmentedChoice } from "@/ui/segmented_choice";
import { desktopWords } from "@/ui/desktop";
import { Select } from "@/ui/select";
import { Group, Section, SettingsPage, SettingsRow, SmallButton } from "@/ui/settings_layout";
import { removeKey, storageKeys } from "@/ui/storage";
import { Switch } from "@/ui/switch";
import "./settings_pages.css";

const themes = (system: string): ReadonlyArray<{ value: Theme; label: string; hint: string }> => [
  { value: "system", label: "System", hint: `Follows ${system}: light or dark.` },
  { value: "light", label: "Light", hint: `Light, whatever ${system} uses.` },
  { value: "dark", label: "Dark", hint: `Dark, whatever ${system} uses.` },
];

const weights: ReadonlyArray<{ value: Weight; label: string }> = [
  { value: "regular", label: "Regular" },
  { value: "medium", label: "Medium" },
];

export interface GeneralPageProps {
  versionRow?: ReactNode;
  startTour: () => void;
  intro?: ReactNode;
}

export function GeneralPage({ versionRow, startTour, intro }: GeneralPageProps) {
  const appearance = useAppearance();
  const [autostart, setAutostart] = useState(false);
  const [channel, setChannel] = useState<string | null>(null);
  const [startShown, setStartShown] = useState(false);

  useEffect(() => {
    let live = true;
    autostartGet().then(
      (on) => live && setAutostart(on === true),
      // unread, it shows off, as the hub then cannot say otherwise
      () => {},
    );
    releaseChannel().then(
      (name) => live && setChannel(name),
      // unread, the row is left out
      () => {},
    );
    return () => {
      live = false;
    };
  }, []);

  const changeAutostart = async (on: boolean) => {
    setAutostart(on);
    try {
      await autostartSet(on);
    } catch {
      // the switch going back is the answer this row gives
      setAutostart(!on);
    }
  };

  const dev = channel === "dev";
  const words = desktopWords();
  const themeChoices = themes(words.system);
  return (
    <SettingsPage>
      <PageHeader title="General" subtitle={`The Hub itself: how it looks, updates, ${words.startingWith} and the tour.`}>
        {intro}
      </PageHeader>
      <Section label="Look">
        <Group>
          <SettingsRow label="Appearance" hint={themeChoices.find((t) => t.value === appearance.theme)?.hint}>
            <SegmentedChoice layoutId="general-theme" label="Appearance" value={appearance.theme} options={themeChoices} onChange={(theme) => setAppearance({ theme })} />
          </SettingsRow>
          <SettingsRow label="Text font" hint="The font for all text in the Hub. Titles keep Bricolage Grotesque.">
            <Select
              label="Text font"
              value={appearance.font}
              options={textFonts.map((font) => ({ value: font.id, label: font.label }))}
              onChange={(font) => setAppearance({ font: font as FontId })}
            />
            <SegmentedChoice layoutId="general-weight" label="Text weight" value={appearance.weight} options={weights} onChange={(weight) => setAppearance({ weight })} />
          </SettingsRow>
        </Group>
      </Section>
      <Section label="The Hub">
        <Group>
          {versionRow && <div className="settings-pages-row-box">{versionRow}</div>}
          <SettingsRow label={words.startRow} hint={words.startHint}>
            <Switch on={autostart} label={words.startRow} onChange={(on) => void changeAutostart(on)} />
          </SettingsRow>
          <SettingsRow label="Hub tour" hint="A short walk through every screen and what it is for.">
            <SmallButton
              disabled={startShown}
              onClick={() => {
                removeKey(storageKeys.guideStartHidden);
                setStartShown(true);
              }}
            >
              {startShown ? "Back in All apps" : "Show Getting started"}
            </SmallButton>
            <SmallButton tone="primary" onClick={startTour}>
              Take the tour
            </SmallButton>
          </SettingsRow>
          <SettingsRow label="Setup with Tovin" hint="Set up your AI again: a model on this computer, your own API key or Tessivar Models.">
            <SmallButton onClick={requestSetup}>Run setup again</SmallButton>
          </SettingsRow>
          {channel !== null && (
            <SettingsRow label="Release channel" hint={dev ? "Apps follow development builds before they are released." : "Apps follow what is released."}>
              <Badge tone={dev ? "blue" : "neutral"}>{dev ? "Development" : "Stable"}</Badge>
            </SettingsRow>
          )}
        </Group>
      </Section>
    </SettingsPage>
  );
}
