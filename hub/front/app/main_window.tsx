// The main window: which screen shows, how a screen is reached (sidebar,
// settings tabs, the hub's requests, the palette, the tour, F1 and Escape),
// what fills the frame's slots, and the overlays over it.
import { lazy, type ReactNode, Suspense, useCallback, useEffect, useMemo, useRef, useState } from "react";
import { useEngine } from "@/lib/engine_state";
import { useGuide } from "@/features/setup/guide";
import { tourOrder } from "@/features/setup/intros";
import { onNavigate, onSetupRequest } from "@/lib/bridge";
import { ChatFrame } from "./chat_frame";
import { SidebarStatus } from "./gpu_parts";
import { CompactHeaderProvider } from "@/ui/compact_header";
import { ChatProvider } from "@/features/chat/use_chat";
import { HubChatModelProvider, useHubChatModel } from "./hub_chat";
import { type Navigation, NavigationContext } from "./navigation";
import { buildPlaces } from "./places";
import { defaultScreen, screenForName, screenTitle, settingsTab, storedScreen, storeScreen, tourLabels } from "./screens";
import { SettingsScreen } from "./settings_screen";
import { SetupDialog, type SetupState } from "./setup_parts";
import { SidebarAccount, WelcomeCredits } from "./account_parts";
import { LocalAiScreen, OldPacksNotice } from "./local_parts";
import { appsBadge, HelpButton, localBadge, SidebarList } from "./sidebar";
import { HelpPlace } from "./help_parts";
import { setAppearance } from "@/lib/appearance";
import { AppScreen, BarRight, UpdateToast, useAppsBadgeInput, useHubUpdateAvailable, WhatsNew } from "./window_parts";

// The tour's card and its animations load with the first tour; each screen with its first showing.
const HubTour = lazy(() => import("@/features/setup/hub_tour").then((m) => ({ default: m.HubTour })));
const HomeScreen = lazy(() => import("./home_screen"));
const MemoryScreen = lazy(() => import("./memory_screen"));
const UsageScreen = lazy(() => import("./usage_screen"));
const LibraryScreen = lazy(() => import("./library_screen"));

// The screen of the tour's step, or null while no tour runs.
export function tourScreen(step: number | null): string | null {
  if (step === null) return null;
  const name = tourOrder[step];
  return name === undefined ? null : screenForName(name);
}

function editable(target: EventTarget | null): boolean {
  if (!(target instanceof HTMLElement)) return false;
  return target instanceof HTMLInputElement || target instanceof HTMLTextAreaElement || target.isContentEditable;
}

// Escape leaves settings unless a field has the focus, a dialog is open or
// someone handled the key already.
export function escapeLeavesSettings(event: KeyboardEvent): boolean {
  if (event.key !== "Escape" || event.defaultPrevented) return false;
  if (editable(event.target) || editable(document.activeElement)) return false;
  return document.querySelector('[role="dialog"], dialog[open]') === null;
}

// The bodies of the plain screens that come with their own module.
const screenBodies: Record<string, (() => ReactNode) | undefined> = {
  memory: () => <MemoryScreen />,
  usage: () => <UsageScreen />,
  library: () => <LibraryScreen />,
};

function ScreenContent({ screen, show }: { screen: string; show: (screen: string) => void }): ReactNode {
  const hubUpdate = useHubUpdateAvailable();
  const guide = useGuide();
  if (screen.startsWith("settings:")) {
    const ringedScreen = tourScreen(guide.tourStep);
    return (
      <SettingsScreen
        tab={settingsTab(screen) ?? "general"}
        onTab={(tab) => show(`settings:${tab}`)}
        ringed={ringedScreen ? settingsTab(ringedScreen) : null}
        hubUpdate={hubUpdate}
      />
    );
  }
  if (screen.startsWith("app:")) return <AppScreen id={screen.slice("app:".length)} />;
  // All apps and the library fill the content area, the others sit in a
  // centred column; the pages they embed take the compact header. Each
  // screen comes with its own module.
  const embedded = screen !== "library";
  const body = <CompactHeaderProvider value={embedded}>{screen === "apps" ? (
        <Suspense fallback={null}>
          <HomeScreen />
        </Suspense>
      ) : screen === "local" ? (
        <LocalAiScreen />
      ) : null}{screenBodies[screen] ? <Suspense fallback={null}>{screenBodies[screen]()}</Suspense> : null}</CompactHeaderProvider>;
  if (screen === "apps" || screen === "library") return <div className="hub-screen">{body}</div>;
  return <div className="hub-column">{body}</div>;
}

// The chat's store for the page's life, on the engine's client while it is
// ready and the hub chat's model choice.
function HubChat({ children }: { children: ReactNode }) {
  const engine = useEngine();
  const model = useHubChatModel();
  return (
    <ChatProvider client={engine.phase === "ready" ? engine.client : null} model={model} reconnect={engine.reconnect}>
      {children}
    </ChatProvider>
  );
}

export function MainWindow() {
  const engine = useEngine();
  const guide = useGuide();
  // The first render is the pre-rendered document's: the chat.
  const [screen, setScreen] = useState(defaultScreen);
  const [newChat, setNewChat] = useState(0);
  const [helpOpen, setHelpOpen] = useState(false);
  const [setup, setSetup] = useState<SetupState>({ open: false, closable: false });
  const guideNow = useRef(guide);
  guideNow.current = guide;

  const show = useCallback((id: string) => {
    setScreen(id);
    storeScreen(id);
  }, []);

  const goTo = useCallback(
    (name: string) => {
      const tour = guideNow.current;
      const step = (tourOrder as readonly string[]).indexOf(name);
      if (tour.tourStep !== null && step >= 0) tour.setTourStep(step);
      const id = screenForName(name);
      if (id) show(id);
    },
    [show],
  );
  const backToChat = useCallback(() => show("chat"), [show]);
  const closeHelp = useCallback(() => setHelpOpen(false), []);
  const navigation = useMemo<Navigation>(
    () => ({
      show,
      goTo,
      backToChat,
      newChat: () => {
        setNewChat((count) => count + 1);
        show("chat");
      },
    }),
    [show, goTo, backToChat],
  );

  useEffect(() => setScreen(storedScreen()), []);

  useEffect(
    () =>
      onNavigate((name) => {
        if (name === "newchat") setNewChat((count) => count + 1);
        const id = screenForName(name);
        if (id) show(id);
      }),
    [show],
  );

  useEffect(() => onSetupRequest(() => setSetup({ open: true, closable: true })), []);

  const [toured, setToured] = useState(false);
  if (guide.tourStep !== null && !toured) setToured(true);
  const displayed = tourScreen(guide.tourStep) ?? screen;
  const inSettings = displayed.startsWith("settings:");

  useEffect(() => {
    const onKey = (event: KeyboardEvent) => {
      if (event.key === "F1") {
        event.preventDefault();
        setHelpOpen((open) => !open);
        return;
      }
      if (inSettings && escapeLeavesSettings(event)) backToChat();
    };
    window.addEventListener("keydown", onKey);
    return () => window.removeEventListener("keydown", onKey);
  }, [inSettings, backToChat]);

  const places = useMemo(() => buildPlaces({ show, setTheme: (theme) => setAppearance({ theme }) }), [show]);
  const badges = useAppsBadgeInput();

  return (
    <HubChatModelProvider>
      <HubChat>
        <NavigationContext.Provider value={navigation}>
          <ChatFrame
            content={displayed === "chat" ? null : <ScreenContent screen={displayed} show={show} />}
            title={screenTitle(displayed)}
            nav={<SidebarList screen={displayed} show={show} apps={appsBadge(badges)} local={localBadge(engine)} />}
            footer={
              <>
                <SidebarStatus onOpen={goTo} />
                <HelpButton open={helpOpen} onToggle={() => setHelpOpen((open) => !open)} />
                <SidebarAccount />
              </>
            }
            barRight={<BarRight />}
            onChat={backToChat}
            newChat={newChat}
            places={places}
          />
          {/* The overlays, in order: the help panel, the update toast, the old
              packs' note, "What's new", the welcome credits, the tour card and
              the setup dialog; those of later modules join in their places. */}
          <HelpPlace open={helpOpen} screen={displayed} onClose={closeHelp} show={show} />
          <UpdateToast goTo={goTo} />
          <OldPacksNotice />
          <WhatsNew setupOpen={setup.open} />
          <WelcomeCredits setupOpen={setup.open} />
          {toured && (
            <Suspense fallback={null}>
              <HubTour labels={tourLabels} />
            </Suspense>
          )}
          <SetupDialog setup={setup} setSetup={setSetup} onChat={backToChat} />
        </NavigationContext.Provider>
      </HubChat>
    </HubChatModelProvider>
  );
}
