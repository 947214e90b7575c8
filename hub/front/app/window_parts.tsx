// The main window's parts that the app installs and the updates give: the
// provider around the window, the title bar's updates button, an app's page,
// the update toast, the "What's new" card, the settings' hub-update mark and
// the All apps badge's inputs.
import type { ReactNode } from "react";
import { AppPage } from "@/features/apps/app_page";
import { installBusy, installShare } from "@/features/apps/card";
import { familyApps } from "@/features/apps/family";
import { UpdateToast as Toast } from "@/features/apps/update_toast";
import { UpdatesButton } from "@/features/apps/updates_button";
import { UpdatesProvider, useInstalls, useUpdates } from "@/features/apps/updates";
import { WhatsNewCard } from "@/features/apps/whats_new";

// Around the guide and the main window, inside the engine connection.
export function UpdatesRoot({ children }: { children?: ReactNode }) {
  return <UpdatesProvider>{children}</UpdatesProvider>;
}

// The title bar's right side.
export function BarRight(): ReactNode {
  return <UpdatesButton />;
}

export interface AppScreenProps {
  id: string;
  // The account sign-in the page offers as its action when signed out.
  signIn?: () => void;
}

// The content of screen "app:<id>".
export function AppScreen({ id, signIn }: AppScreenProps): ReactNode {
  return <AppPage id={id} onSignIn={signIn} />;
}

export interface UpdateToastProps {
  // Go by name (the toast's "Show" opens All apps).
  goTo: (name: string) => void;
}

export function UpdateToast({ goTo }: UpdateToastProps): ReactNode {
  return <Toast onShowApps={() => goTo("home")} />;
}

export interface WhatsNewProps {
  // Shown only while the setup dialog is closed.
  setupOpen: boolean;
}

export function WhatsNew({ setupOpen }: WhatsNewProps): ReactNode {
  return setupOpen ? null : <WhatsNewCard />;
}

// Whether a hub update is available: the settings mark "Hub update".
export function useHubUpdateAvailable(): boolean {
  return useUpdates().hubUpdate !== null;
}

// What the sidebar's All apps badge counts: the first busy install (its
// share from 0 to 1 when known) and the number of apps with an update.
export interface AppsBadgeInput {
  busy: { share: number | null } | null;
  updates: number;
}

export function useAppsBadgeInput(): AppsBadgeInput {
  const { appUpdates } = useUpdates();
  const installs = useInstalls();
  const first = familyApps.map((app) => installs[app.id]).find((record) => installBusy(record));
  return { busy: first ? { share: installShare(first) } : null, updates: appUpdates.length };
}
