// Where Help meets the main window: the screens its buttons name, the
// films and the tour of the guide, and Tovin on its status card. The
// panel is mounted on its first opening and kept, so the conversation
// lasts the page's life.
import { useState } from "react";
import { HelpPanel } from "@/features/help/help_panel";
import { FilmButton, films } from "@/features/setup/films";
import { useGuide } from "@/features/setup/guide";
import { MascotClip } from "@/features/setup/mascot_clip";
import { isScreenId, screenTitle, settingsTab, settingsTabs } from "./screens";

// The button's text for a screen a help answer names, or null when it names none.
export function helpScreenButton(screen: string): string | null {
  if (!isScreenId(screen)) return null;
  if (screen === "chat") return "Back to chat";
  const tab = settingsTab(screen);
  if (tab !== null) return `Open ${settingsTabs.find((t) => t.id === tab)?.label ?? "Settings"}`;
  return `Open ${screenTitle(screen) ?? "Settings"}`;
}

function film(name: string) {
  const known = (films as Record<string, (typeof films)[keyof typeof films] | undefined>)[name];
  return known ? <FilmButton film={known} label="Watch" /> : null;
}

export function HelpPlace({ open, screen, onClose, show }: { open: boolean; screen: string; onClose: () => void; show: (screen: string) => void }) {
  const guide = useGuide();
  const [mounted, setMounted] = useState(open);
  if (open && !mounted) setMounted(true);
  if (!mounted) return null;
  return (
    <HelpPanel
      open={open}
      screen={screen}
      onClose={onClose}
      show={show}
      screenButton={helpScreenButton}
      film={film}
      startTour={guide.startTour}
      mascot={<MascotClip state="idle" width={56} height={56} />}
    />
  );
}
