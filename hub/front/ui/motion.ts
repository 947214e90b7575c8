// The page's standard movement: every spring of the page uses this one.
export const spring = { type: "spring", stiffness: 170, damping: 20 } as const;

// Whether the user asks for reduced motion; a page without the media query counts as no.
export function prefersReducedMotion(): boolean {
  try {
    return window.matchMedia("(prefers-reduced-motion: reduce)").matches;
  } catch {
    return false;
  }
}
