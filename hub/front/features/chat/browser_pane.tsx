// The conversation's browser tab beside it: a bar with the history steps,
// the address line and close, the page's title, a line for a refused
// download, and the place where the hub lays the tab's own view. The view
// follows this place on every resize and hides when the chat is left.
import { ArrowLeft, ArrowRight, Globe, RotateCw, Square, X } from "lucide-react";
import { useEffect, useLayoutEffect, useRef, useState } from "react";
import { failureMessage } from "@/lib/errors";
import { Icon } from "@/ui/icon";
import type { BrowserBounds, BrowserState, ChatActions } from "./chat_api";

type BrowserActions = Pick<ChatActions, "openPage" | "browserNav" | "closeBrowser" | "placeBrowser">;

export function downloadLine(url: string): string {
  return `Downloads are off in the chat's browser: ${url}`;
}

const hidden: BrowserBounds = { x: 0, y: 0, width: 0, height: 0, visible: false };

export function BrowserPane({
  browser,
  actions,
  browserKey,
}: {
  browser: BrowserState;
  actions: BrowserActions;
  browserKey: { action: string; seq: number } | null;
}) {
  const place = useRef<HTMLDivElement>(null);
  const address = useRef<HTMLInputElement>(null);
  const [typed, setTyped] = useState(browser.url);
  const [error, setError] = useState<string | null>(null);

  useEffect(() => setTyped(browser.url), [browser.url]);

  // The hub's view goes where the placeholder is, in the page's pixels.
  useLayoutEffect(() => {
    const box = place.current;
    if (!box) return;
    const send = () => {
      const rect = box.getBoundingClientRect();
      actions.placeBrowser({ x: rect.left, y: rect.top, width: rect.width, height: rect.height, visible: true });
    };
    send();
    const observer = new ResizeObserver(send);
    observer.observe(box);
    window.addEventListener("resize", send);
    return () => {
      observer.disconnect();
      window.removeEventListener("resize", send);
      actions.placeBrowser(hidden);
    };
  }, [actions]);

  useEffect(() => {
    if (browserKey?.action === "address") {
      address.current?.focus();
      address.current?.select();
    }
  }, [browserKey]);

  const run = (work: Promise<unknown>) => {
    setError(null);
    void work.catch((failure: unknown) => setError(failureMessage(failure)));
  };
  const step = (action: "back" | "forward" | "reload" | "stop", title: string, sign: typeof ArrowLeft) => (
    <button type="button" className="tool-button" title={title} aria-label={title} onClick={() => run(actions.browserNav(action))}>
      <Icon icon={sign} size={14} />
    </button>
  );

  return (
    <section className="browser-pane" aria-label="Browser">
      <div className="browser-bar">
        {step("back", "Back", ArrowLeft)}
        {step("forward", "Forward", ArrowRight)}
        {browser.loading ? step("stop", "Stop loading", Square) : step("reload", "Reload", RotateCw)}
        <form
          className="browser-address"
          onSubmit={(event) => {
            event.preventDefault();
            if (typed.trim() !== "") run(actions.openPage(typed));
          }}
        >
          <Icon icon={Globe} size={13} />
          <input ref={address} aria-label="Address" value={typed} spellCheck={false} onChange={(event) => setTyped(event.target.value)} />
        </form>
        <button type="button" className="tool-button" title="Close the browser" aria-label="Close the browser" onClick={() => run(actions.closeBrowser())}>
          <Icon icon={X} size={14} />
        </button>
      </div>
      <div className="browser-title" title={browser.title}>
        {browser.title || browser.url}
      </div>
      {error && <p className="chat-error browser-line">{error}</p>}
      {browser.download && <p className="browser-line">{downloadLine(browser.download)}</p>}
      <div ref={place} className="browser-place" />
    </section>
  );
}
