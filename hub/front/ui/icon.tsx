// Every line icon of the page goes through here, so all share the 1.5
// stroke. Icons are passed as components, which keeps the bundle to the
// icons the page uses.
import type { LucideIcon, LucideProps } from "lucide-react";

export type { LucideIcon } from "lucide-react";

export interface IconProps extends Omit<LucideProps, "ref" | "strokeWidth"> {
  icon: LucideIcon;
}

export function Icon({ icon: Drawn, size = 16, ...rest }: IconProps) {
  return <Drawn size={size} strokeWidth={1.5} absoluteStrokeWidth={false} aria-hidden="true" focusable="false" {...rest} />;
}
