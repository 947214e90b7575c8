// The page's standard movement: every spring of the page uses this one.
export const spring = { type: "spring", stiffness: 170, damping: 20 } as const;
