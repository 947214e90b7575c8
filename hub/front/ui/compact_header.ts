// The page-wide compact header flag: false unless a screen sets it for the
// pages it embeds. Apart from the header, so a screen that only sets it
// loads nothing of the header's intro panel.
import { createContext, useContext } from "react";

const CompactHeader = createContext(false);

export const CompactHeaderProvider = CompactHeader.Provider;

export function useCompactHeader(): boolean {
  return useContext(CompactHeader);
}
