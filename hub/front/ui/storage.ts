// The page's local storage: every key the page keeps, and the only read and
// write helpers. Storage may be missing, denied or full: a failed read is
// absent, a failed write is ignored, so no screen ever fails over it.

export const storageKeys = {
  view: "hub.view",
  onboarding: "hub.onboarding.v1",
  onboardingAuto: "hub.onboarding.auto.v1",
  updatesSeen: "hub.updates.seen",
  whatsNewSeen: "hub.whatsNew.seen",
  guideSeen: "hub.guide.seen.v1",
  guideStartHidden: "hub.guide.start.hidden.v1",
  guideTour: "hub.guide.tour.v1",
  helpKnowledge: "hub.help.knowledge.v1",
  helpPreferLocal: "hub.help.preferLocal",
  helpCloudNote: "hub.help.cloudNote",
  setupLang: "hub.setup.lang",
  setupMuted: "hub.setup.muted",
  modelsSection: "hub.models.section",
  legacyPacksSeen: "hub.legacyPacksSeen",
  usageRange: "hub.usage.range",
  usageTab: "hub.usage.tab",
  usagePrice: "hub.usage.price",
  theme: "tessivar.theme",
  textFont: "tessivar.textFont",
  fontTrial: "tessivar.fontTrial",
  dictationLanguage: "tessivar.dictation.language",
  hubChat: "tessivar.hubChat",
} as const;

export type StorageKey = (typeof storageKeys)[keyof typeof storageKeys];

// One entry per signed-in account.
export function welcomeCreditsSeenKey(userId: string): string {
  return `hub.welcomeCreditsSeen.${userId}`;
}

// The part of the platform's storage the page uses; tests and stores pass
// their own.
export interface KeyValueStorage {
  getItem(key: string): string | null;
  setItem(key: string, value: string): void;
  removeItem(key: string): void;
}

// Reaching window.localStorage can itself throw (storage denied to the page).
function pageStorage(): KeyValueStorage {
  return window.localStorage;
}

export function readText(key: string, storage?: KeyValueStorage): string | null {
  try {
    return (storage ?? pageStorage()).getItem(key);
  } catch {
    return null;
  }
}

export function writeText(key: string, value: string, storage?: KeyValueStorage): void {
  try {
    (storage ?? pageStorage()).setItem(key, value);
  } catch {
    // full or denied: the value holds for this session only
  }
}

export function removeKey(key: string, storage?: KeyValueStorage): void {
  try {
    (storage ?? pageStorage()).removeItem(key);
  } catch {
    // denied: nothing to undo
  }
}

// A stored JSON value, or null when absent, unreadable or not JSON.
export function readJson(key: string, storage?: KeyValueStorage): unknown {
  const text = readText(key, storage);
  if (text === null) return null;
  try {
    return JSON.parse(text) as unknown;
  } catch {
    return null;
  }
}

export function writeJson(key: string, value: unknown, storage?: KeyValueStorage): void {
  writeText(key, JSON.stringify(value), storage);
}

// A stored list of texts; anything else reads as an empty list.
export function readTextList(key: string, storage?: KeyValueStorage): string[] {
  const value = readJson(key, storage);
  return Array.isArray(value) ? value.filter((item): item is string => typeof item === "string") : [];
}
