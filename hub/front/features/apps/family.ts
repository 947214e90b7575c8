// The family apps: the seven desktop apps the hub installs and opens, in
// the order every list of the page shows them.
import type { SivarId } from "@/ui/sivars";

export interface FamilyApp {
  id: string;
  name: string;
  short: string;
  sivar: SivarId | null;
  color: string;
  // light text on the card's background
  dark: boolean;
  tagline: string;
  summary: string;
}

export const familyApps: readonly FamilyApp[] = [
  {
    id: "quodex",
    name: "Tessivar Quodex",
    short: "Quodex",
    sivar: "wembo",
    color: "#ffb547",
    dark: false,
    tagline: "Your AI dev team, in an editor.",
    summary: "Specialist agents plan, write and review your code on local models. Nothing ships until you approve it.",
  },
  {
    id: "pallex",
    name: "Tessivar Pallex",
    short: "Pallex",
    sivar: "dessil",
    color: "#ff6b81",
    dark: false,
    tagline: "Images, video and campaigns on your GPU.",
    summary: "Make images, clips with sound, marketing designs and 3D models. Read any brand from its website.",
  },
  {
    id: "nimbrel",
    name: "Tessivar Nimbrel",
    short: "Nimbrel",
    sivar: "tovin",
    color: "#3ee6a8",
    dark: false,
    tagline: "Disposable machines for your agents.",
    summary: "Isolated cloud sandboxes where agents install, run and preview without touching your computer.",
  },
  {
    id: "tinduro",
    name: "Tessivar Tinduro",
    short: "Tinduro",
    sivar: "zirra",
    color: "#4d7cff",
    dark: false,
    tagline: "Describe an app. Get one that thinks.",
    summary: "Say in one sentence what you need, and get a small web app that can use your own AI model.",
  },
  {
    id: "darovo",
    name: "Tessivar Darovo",
    short: "Darovo",
    sivar: "zeph",
    color: "#ffe14d",
    dark: false,
    tagline: "Bots that fly while you work.",
    summary:
      "Tell Zeph what to watch. Bots check pages, prices and folders, talk on Telegram and ask you before anything risky.",
  },
  {
    id: "shellet",
    name: "Tessivar Shellet",
    short: "Shellet",
    sivar: null,
    color: "#16171d",
    dark: true,
    tagline: "The crew, in your terminal.",
    summary: "Tessivar for the command line. Details soon.",
  },
  {
    id: "shellet-plus",
    name: "Tessivar Shellet Plus",
    short: "Shellet Plus",
    sivar: "zirra",
    color: "#101116",
    dark: true,
    tagline: "The crew in an 8-bit terminal.",
    summary:
      "The Shellet as a game: monsters for every error, a kaiju when one keeps coming back, chiptune music and a live preview of your app.",
  },
];

export function familyApp(id: string): FamilyApp | undefined {
  return familyApps.find((app) => app.id === id);
}
