// The five mascots, the sivars: id (also their picture's name and colour
// token), display name and colour.
export type SivarId = "wembo" | "dessil" | "zirra" | "tovin" | "zeph";

export interface Sivar {
  id: SivarId;
  name: string;
  color: string;
}

export const sivarList: Sivar[] = [
  { id: "wembo", name: "Wembo", color: "#ffb547" },
  { id: "dessil", name: "Dessil", color: "#ff6b81" },
  { id: "zirra", name: "Zirra", color: "#4d7cff" },
  { id: "tovin", name: "Tovin", color: "#3ee6a8" },
  { id: "zeph", name: "Zeph", color: "#ffe14d" },
];

export const sivars = Object.fromEntries(sivarList.map((s) => [s.id, s])) as Record<SivarId, Sivar>;

export const sivarPicture = (id: SivarId) => `/sivars/${id}.png`;

// Tovin's recorded states; "wave" and "celebrate" play once, the rest loop.
export const clipStates = ["idle", "talk", "wave", "celebrate", "point", "think", "work", "worried"] as const;
export type ClipState = (typeof clipStates)[number];
export const oneShotStates: ReadonlySet<ClipState> = new Set(["wave", "celebrate"]);

export const clipPath = (state: ClipState) => `/setup/tovin/${state}.webm`;
export const stillPath = (state: ClipState) => `/setup/tovin/${state}.webp`;
