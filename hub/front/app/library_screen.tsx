// The Library screen with its intro, loaded with its first showing; "Get
// <app>" leads to All apps through the window's navigation.
import { LibraryPage } from "@/features/library/library_page";
import { ScreenIntro } from "@/features/setup/screen_intro";
import { useNavigation } from "./navigation";

export default function LibraryScreen() {
  const { goTo } = useNavigation();
  return <LibraryPage go={goTo} intro={<ScreenIntro id="library" />} />;
}
