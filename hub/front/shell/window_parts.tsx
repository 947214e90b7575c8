// The main window's parts that the app installs and the updates give: the
// provider around the window, the title bar's updates button, an app's page,
// the update toast, the "What's new" card, the settings' hub-update mark and
// the All apps badge's inputs. Each stays empty here until its module fills it.
import type { ReactNode } from "react";

// Around the guide and the main window, inside the engine connection.
export function UpdatesRoot({ children }: { children?: ReactNode }) {
  return <>{children}</>;
}

// The title bar's right side.
export function BarRight(): ReactNode {
  return null;
}

export interface AppScreenProps {
  id: string;
  // The account sign-in the page offers as its action when signed out.
  signIn?: () => void;
}

// The content of screen "app:<id>".
export function AppScreen(_props: AppScreenProps): ReactNode {
  return null;
}

export interface UpdateToastProps {
  // Go by name (the toast's "Show" opens All apps).
  goTo: (name: string) => void;
}

export function UpdateToast(_props: UpdateToastProps): ReactNode {
  return null;
}

export interface WhatsNewProps {
  // Shown only while the setup dialog is closed.
  setupOpen: boolean;
}

export function WhatsNew(_props: WhatsNewProps): ReactNode {
  return null;
}

// Whether a hub update is available: the settings mark "Hub update".
export function useHubUpdateAvailable(): boolean {
  return false;
}

// What the sidebar's All apps badge counts: the first busy install (its
// share from 0 to 1 when known) and the number of apps with an update.
export interface AppsBadgeInput {
  busy: { share: number | null } | null;
  updates: number;
}

export function useAppsBadgeInput(): AppsBadgeInput {
  return { busy: null, updates: 0 };
}
