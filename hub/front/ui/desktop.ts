// The system the hub runs on, as the page's texts name it: Windows keeps
// its own words; a Linux desktop is named by what it does ("when you sign
// in", "your desktop's notification settings"), as it has no one name.
// Every text that names the system or its settings comes from here.

export type Desktop = "windows" | "mac" | "linux";

export const userAgent = (): string => (typeof navigator === "undefined" ? "" : (navigator.userAgent ?? ""));

export function desktopOf(agent: string = userAgent()): Desktop {
  if (agent.includes("Macintosh") || agent.includes("Mac OS X")) return "mac";
  if (/linux|x11|cros/i.test(agent)) return "linux";
  return "windows";
}

// WebKitGTK says AppleWebKit and Safari but, unlike Chromium, no Chrome.
// It draws in software on many Linux desktops, where a backdrop blur
// holds a dialog back for seconds.
export function isWebKitGtk(agent: string = userAgent()): boolean {
  return /linux|x11/i.test(agent) && agent.includes("AppleWebKit") && !/Chrom(e|ium)\//.test(agent);
}

export interface DesktopWords {
  // the platform Help tells its models
  os: "windows" | "macos" | "linux";
  // where keys and the sign-in are kept, as a sentence names it
  keyStore: string;
  // "Follows {system}: light or dark."
  system: string;
  // General's subtitle part and the start-with-the-system row
  startingWith: string;
  startRow: string;
  startHint: string;
  // the settings intro's last point
  startPoint: string;
  // Notifications
  notifications: string;
  notificationsOff: string;
  blocks: string;
  settingsPath: string;
  openSettings: string;
  // the GPU note's "such as {programs} and your browser"
  programs: string;
  // the MCP form's folder placeholders
  workingFolder: string;
  projectFolder: string;
}

const words: Record<Desktop, DesktopWords> = {
  windows: {
    os: "windows",
    keyStore: "Windows Credential Manager",
    system: "Windows",
    startingWith: "starting with Windows",
    startRow: "Start with Windows",
    startHint: "The Hub opens quietly in the tray when you sign in to Windows.",
    startPoint: "Start the Hub with Windows, and see every Tessivar app installed on this computer.",
    notifications: "Windows notifications",
    notificationsOff: "turned off in Windows",
    blocks: "Windows blocks",
    settingsPath: "Windows Settings > System > Notifications",
    openSettings: "Open Windows settings",
    programs: "Windows",
    workingFolder: "C:\\Users\\me\\projects",
    projectFolder: "D:\\Games\\MyGame",
  },
  mac: {
    os: "macos",
    keyStore: "the macOS Keychain",
    system: "macOS",
    startingWith: "opening at login",
    startRow: "Open at login",
    startHint: "The Hub opens quietly in the menu bar when you log in.",
    startPoint: "Open the Hub at login, and see every Tessivar app installed on this computer.",
    notifications: "macOS notifications",
    notificationsOff: "turned off in macOS",
    blocks: "macOS blocks",
    settingsPath: "System Settings > Notifications",
    openSettings: "Open System Settings",
    programs: "macOS",
    workingFolder: "~/projects",
    projectFolder: "~/Games/MyGame",
  },
  linux: {
    os: "linux",
    keyStore: "the system keyring",
    system: "your desktop",
    startingWith: "starting when you sign in",
    startRow: "Start when you sign in",
    startHint: "The Hub opens quietly in the tray when you sign in.",
    startPoint: "Start the Hub when you sign in, and see every Tessivar app installed on this computer.",
    notifications: "Desktop notifications",
    notificationsOff: "turned off on your desktop",
    blocks: "Your desktop blocks",
    settingsPath: "your desktop's notification settings",
    openSettings: "Open notification settings",
    programs: "your desktop",
    workingFolder: "~/projects",
    projectFolder: "~/Games/MyGame",
  },
};

export const desktopWords = (desktop: Desktop = desktopOf()): DesktopWords => words[desktop];
