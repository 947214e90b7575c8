// A page's header row: title and subtitle at the left, the page's own
// content and then the guide's intro button at the right, and the intro
// panel under the row. Pages embedded in another screen use the compact form.
import type { ReactNode } from "react";
import { ScreenIntro, ScreenIntroButton } from "@/features/setup/screen_intro";
import { useCompactHeader } from "./compact_header";
import "./controls.css";

export { CompactHeaderProvider, useCompactHeader } from "./compact_header";

export interface PageHeaderProps {
  title: ReactNode;
  subtitle?: ReactNode;
  right?: ReactNode;
  // a screen intro's id
  guide?: string;
}

export function PageHeader({ title, subtitle, right, guide }: PageHeaderProps) {
  const compact = useCompactHeader();
  return (
    <header className={`page-header${compact ? " compact" : ""}`}>
      <div className="page-header-row">
        <div className="page-header-text">
          <h1 className="page-header-title display">{title}</h1>
          {subtitle !== undefined && <p className="page-header-subtitle">{subtitle}</p>}
        </div>
        {(right !== undefined || guide !== undefined) && (
          <div className="page-header-right">
            {right}
            {guide !== undefined && <ScreenIntroButton id={guide} />}
          </div>
        )}
      </div>
      {guide !== undefined && <ScreenIntro id={guide} />}
    </header>
  );
}
