// Where the account and the connected apps meet the main window: their
// settings pages with their intros, the sidebar's account button, the
// welcome credits overlay (its "Try" sets the hub chat's model, then
// shows the chat) and the consent dialogs beside the window.
import { AccountButton } from "@/features/account/account_button";
import { AccountPage } from "@/features/account/account_page";
import { CreditsWelcome } from "@/features/account/welcome";
import { ConnectedPage } from "@/features/connected/connected_page";
import { ScreenIntro } from "@/features/setup/screen_intro";
import { useGuide } from "@/features/setup/guide";
import { useHubChatModel } from "./hub_chat";
import { useNavigation } from "./navigation";
import { useHubUpdateAvailable } from "./window_parts";

export { ConsentDialogs } from "@/features/connected/consent";

export function AccountSettings() {
  return <AccountPage intro={<ScreenIntro id="account" />} />;
}

export function ConnectedSettings() {
  const navigation = useNavigation();
  return <ConnectedPage intro={<ScreenIntro id="connected" />} showModels={() => navigation.show("settings:models")} />;
}

export function SidebarAccount() {
  const navigation = useNavigation();
  const guide = useGuide();
  return <AccountButton hubUpdate={useHubUpdateAvailable()} show={navigation.show} startTour={guide.startTour} />;
}

export function WelcomeCredits({ setupOpen }: { setupOpen: boolean }) {
  const chatModel = useHubChatModel();
  const navigation = useNavigation();
  return (
    <CreditsWelcome setupOpen={setupOpen} chooseModel={(choice) => chatModel.setChoice(choice)} openChat={navigation.backToChat} />
  );
}
