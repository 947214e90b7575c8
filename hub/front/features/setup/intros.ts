// What each screen is for, said by one sivar: the screen intros, and the
// tour's nine steps through them.
import { desktopWords } from "@/ui/desktop";
import { isMac } from "@/ui/shortcut";
import { sivars, type SivarId } from "@/ui/sivars";

export interface IntroEntry {
  sivar: SivarId;
  color: string;
  title: string;
  points: string[];
  macPoints?: string[];
  tip?: string;
}

const entry = (sivar: SivarId, title: string, points: string[], extra: Partial<IntroEntry> = {}): IntroEntry => ({
  sivar,
  color: sivars[sivar].color,
  title,
  points,
  ...extra,
});

const settingsPoints = [
  "The Engine is the background helper that keeps models and the GPU in order. Restart it or read its logs here.",
  "Notifications, web access for agents, MCP servers and using Tessivar from your phone.",
];

export const intros: Record<string, IntroEntry> = {
  home: entry(
    "wembo",
    "Every Tessivar app, in one place.",
    [
      "Install and open Tessivar apps.",
      "All apps in the sidebar shows when an app is installing or has updates.",
      "Below the apps: what is running right now, and the Getting started list.",
    ],
    { tip: "Open All apps from the top of the sidebar." },
  ),
  library: entry("dessil", "Everything you make, in one place.", [
    "Images from Pallex, apps from Tinduro and the work of every other app show up here.",
    "Send anything to another app in one step, for example an image into a Nimbrel sandbox.",
    "Turn on cloud backup to keep your library on every computer you use.",
  ]),
  models: entry(
    "zirra",
    "Where your apps' AI runs.",
    [
      "This computer: download a model from the Tessivar catalog and press Use. It is free and private, and one model runs at a time.",
      "Your API: add your own endpoint and key. Tessivar Models: cloud models that use your plan's included usage, then credits.",
      "Each app: give an app its own model. Every conversation can still pick another one in its model menu.",
    ],
    { tip: 'Not sure which model? On this computer, pick one marked "Fits your GPU".' },
  ),
  usage: entry(
    "tovin",
    "What your AI work would cost in the cloud.",
    [
      "See how many input and output tokens each app used with the model on this computer, by day, week or month.",
      "Pick a cloud model to see what the same work would have cost there, in total and per app.",
      "Only counts are kept, never what you wrote or what the model answered. They stay on this computer.",
    ],
    { tip: "Prices come with the Hub and are dated. Images and video are not counted." },
  ),
  teams: entry("wembo", "Who does the work.", [
    "Each app works with an agent team: a lead who plans, and members who build, design and check.",
    "Pick a team for every app, or build your own and change what each agent is told to do.",
    "Changes reach the apps right away.",
  ]),
  gpu: entry("zirra", "Who is using your GPU.", [
    "Apps ask before they use the GPU, so two apps never fight over it.",
    "Chat goes first, then images, then video. See what runs now and what waits in line.",
    "Recent jobs show what ran and how long it took.",
  ]),
  connected: entry("tovin", "Use your model from your own apps.", [
    "Your scripts, web apps and desktop tools can use the model on this computer through a local, OpenAI-compatible address.",
    "Each app asks once. You allow it or block it here, and you can take it back any time.",
    "Text and images only, and only while you allow it.",
  ]),
  nest: entry("wembo", "The Sivars' home. Coming soon.", [
    "Levels from real work in every app, rooms to decorate and a shop.",
  ]),
  account: entry("dessil", "One account for every app.", [
    "Sign in once here, and every Tessivar app on this computer uses the same account.",
    "See your plan, Nimbrel hours and Credits. Plan changes and payments open the portal in your browser.",
  ]),
  settings: entry(
    "tovin",
    "How Tessivar runs on this computer.",
    [...settingsPoints, desktopWords().startPoint],
    { macPoints: [...settingsPoints, "Open the Hub at login, and see every Tessivar app installed on this computer."] },
  ),
};

// The points shown on this platform.
export function introPoints(entry: IntroEntry, onMac: boolean = isMac()): string[] {
  return onMac && entry.macPoints ? entry.macPoints : entry.points;
}

export const tourOrder = ["home", "models", "usage", "teams", "library", "gpu", "connected", "account", "settings"] as const;
