// The main window's ways to a screen, for the screens and overlays inside
// it: show a screen by id (stored), go by name (the tour follows), back to
// the chat, and a new chat.
import { createContext, useContext } from "react";

export interface Navigation {
  show(screen: string): void;
  goTo(name: string): void;
  backToChat(): void;
  newChat(): void;
}

export const NavigationContext = createContext<Navigation | null>(null);

export function useNavigation(): Navigation {
  const navigation = useContext(NavigationContext);
  if (!navigation) throw new Error("useNavigation outside the main window");
  return navigation;
}
