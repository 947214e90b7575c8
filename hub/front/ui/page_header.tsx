// A page's header row: title and subtitle at the left, the page's own
// content and then the screen intro's button at the right, and the intro's
// panel under the row. The intro comes as the child (features/setup's
// ScreenIntro, placed by app/), drawn once in each place with the part it
// draws there. Pages embedded in another screen use the compact form.
import { createContext, type ReactNode, useContext } from "react";
import { useCompactHeader } from "./compact_header";
import "./controls.css";

export { CompactHeaderProvider, useCompactHeader } from "./compact_header";

export type IntroPart = "button" | "panel";

const IntroPartContext = createContext<IntroPart>("panel");

// The part of the screen intro that the header draws where this is read.
export const useIntroPart = (): IntroPart => useContext(IntroPartContext);

export interface PageHeaderProps {
  title: ReactNode;
  subtitle?: ReactNode;
  right?: ReactNode;
  // the screen's intro
  children?: ReactNode;
}

export function PageHeader({ title, subtitle, right, children }: PageHeaderProps) {
  const compact = useCompactHeader();
  const intro = children !== undefined && children !== null && children !== false;
  return (
    <header className={`page-header${compact ? " compact" : ""}`}>
      <div className="page-header-row">
        <div className="page-header-text">
          <h1 className="page-header-title display">{title}</h1>
          {subtitle !== undefined && <p className="page-header-subtitle">{subtitle}</p>}
        </div>
        {(right !== undefined || intro) && (
          <div className="page-header-right">
            {right}
            {intro && <IntroPartContext.Provider value="button">{children}</IntroPartContext.Provider>}
          </div>
        )}
      </div>
      {intro && <IntroPartContext.Provider value="panel">{children}</IntroPartContext.Provider>}
    </header>
  );
}
