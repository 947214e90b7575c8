// The frameless window's title bar: 40 px, its empty areas drag the window
// (the hub's drag-region script), the screen's title, the right slot and
// the window's Minimize, Maximize or Restore, and Close buttons. The label
// follows the window: asked at start and after each window-state event.
import { Copy, Minus, Square, X } from "lucide-react";
import { type ReactNode, useEffect, useState } from "react";
import { closeWindow, minimizeWindow, onWindowState, toggleMaximizeWindow, windowMaximized } from "@/lib/bridge";
import { Icon } from "@/ui/icon";

function useMaximized(): boolean {
  const [maximized, setMaximized] = useState(false);
  useEffect(() => {
    let live = true;
    const ask = () =>
      void windowMaximized().then(
        (value) => live && setMaximized(value === true),
        // the button keeps its last form
        () => {},
      );
    ask();
    const stop = onWindowState(ask);
    return () => {
      live = false;
      stop();
    };
  }, []);
  return maximized;
}

const ignore = () => {};

export function TitleBar({ title, right }: { title: string | null; right?: ReactNode }) {
  const maximized = useMaximized();
  return (
    <header className="hub-titlebar" data-drag-region="">
      <span className="hub-titlebar-title" data-drag-region="">
        {title}
      </span>
      <div className="hub-titlebar-space" data-drag-region="" />
      {right}
      <div className="hub-window-buttons">
        <button type="button" className="hub-window-button" aria-label="Minimize" title="Minimize" onClick={() => void minimizeWindow().catch(ignore)}>
          <Icon icon={Minus} size={15} />
        </button>
        <button
          type="button"
          className="hub-window-button"
          aria-label={maximized ? "Restore" : "Maximize"}
          title={maximized ? "Restore" : "Maximize"}
          onClick={() => void toggleMaximizeWindow().catch(ignore)}
        >
          <Icon icon={maximized ? Copy : Square} size={13} />
        </button>
        <button type="button" className="hub-window-button close" aria-label="Close" title="Close" onClick={() => void closeWindow().catch(ignore)}>
          <Icon icon={X} size={15} />
        </button>
      </div>
    </header>
  );
}
