// The account button at the foot of the sidebar: signed out it starts the
// sign-in; signed in it shows the initials, the first name and the plan, and
// opens a menu above it (the account, usage, settings, the tour, sign out).
import { Compass, Gauge, LogOut, Settings, UserRound } from "lucide-react";
import { useEffect, useId, useRef, useState } from "react";
import { useEngine } from "@/lib/engine_state";
import { Icon, type LucideIcon } from "@/ui/icon";
import { accountEmail, displayName, initials, planName } from "./account";
import { useAccountActions } from "./actions";
import "./account.css";

export interface AccountButtonProps {
  // a hub update is ready to install
  hubUpdate: boolean;
  // shows a screen by id
  show: (screen: string) => void;
  startTour: () => void;
}

interface MenuItemProps {
  icon: LucideIcon;
  label: string;
  mark?: string;
  onChoose: () => void;
}

function MenuItem({ icon, label, mark, onChoose }: MenuItemProps) {
  return (
    <button type="button" role="menuitem" className="account-menu-item" onClick={onChoose}>
      <Icon icon={icon} size={16} />
      <span className="account-menu-label">{label}</span>
      {mark && <span className="account-menu-mark">{mark}</span>}
    </button>
  );
}

export function AccountButton({ hubUpdate, show, startTour }: AccountButtonProps) {
  const engine = useEngine();
  const actions = useAccountActions();
  const [open, setOpen] = useState(false);
  const anchor = useRef<HTMLDivElement>(null);
  const menuId = useId();
  const account = engine.account;

  useEffect(() => {
    if (!open) return;
    const onPress = (event: MouseEvent) => {
      if (!anchor.current?.contains(event.target as Node)) setOpen(false);
    };
    const onKey = (event: KeyboardEvent) => {
      if (event.key !== "Escape") return;
      event.preventDefault();
      setOpen(false);
    };
    document.addEventListener("mousedown", onPress, true);
    window.addEventListener("keydown", onKey, true);
    return () => {
      document.removeEventListener("mousedown", onPress, true);
      window.removeEventListener("keydown", onKey, true);
    };
  }, [open]);

  if (account?.signedIn !== true) {
    return (
      <div className="account-anchor">
        <button
          type="button"
          className="account-button"
          disabled={actions.busy || engine.phase !== "ready"}
          onClick={() => void actions.signIn()}
        >
          <Icon icon={UserRound} size={17} />
          <span className="account-button-text">
            <span className="account-button-title">{actions.busy ? "Opening your browser…" : "Sign in"}</span>
            {actions.error ? (
              <span className="account-button-line error" role="alert">
                {actions.error}
              </span>
            ) : (
              <span className="account-button-line">One account for every app</span>
            )}
          </span>
        </button>
      </div>
    );
  }

  const name = displayName(account, "");
  const firstWord = name.split(/\s+/).find((word) => word !== "") ?? "Your account";
  const active = account.session === "active";
  const plan = planName(account);
  const email = accountEmail(account);
  const choose = (run: () => void) => () => {
    setOpen(false);
    run();
  };

  return (
    <div className="account-anchor" ref={anchor}>
      <button
        type="button"
        className="account-button"
        aria-haspopup="menu"
        aria-expanded={open}
        aria-controls={open ? menuId : undefined}
        onClick={() => setOpen((was) => !was)}
      >
        <span className="account-badge">
          <span aria-hidden="true">{initials(name) || "?"}</span>
          {hubUpdate && <span className="account-update-dot" role="img" aria-label="Hub update" title="Hub update" />}
        </span>
        <span className="account-button-text">
          <span className="account-button-title">{firstWord}</span>
          {actions.error ? (
            <span className="account-button-line error" role="alert">
              {actions.error}
            </span>
          ) : (
            <span className={`account-button-line${active ? "" : " error"}`}>
              {active ? (plan ?? "Reading your plan") : "Sign in again"}
            </span>
          )}
        </span>
      </button>
      {open && (
        <div id={menuId} className="account-menu" role="menu" aria-label="Account">
          {email && <div className="account-menu-email">{email}</div>}
          <MenuItem icon={UserRound} label="Account and plan" onChoose={choose(() => show("settings:account"))} />
          <MenuItem icon={Gauge} label="Usage" onChoose={choose(() => show("usage"))} />
          <MenuItem
            icon={Settings}
            label="Settings"
            mark={hubUpdate ? "Update ready" : undefined}
            onChoose={choose(() => show("settings:general"))}
          />
          <MenuItem icon={Compass} label="Take the tour" onChoose={choose(startTour)} />
          <div className="account-menu-divider" role="separator" />
          <MenuItem icon={LogOut} label="Sign out" onChoose={choose(() => void actions.signOut())} />
        </div>
      )}
    </div>
  );
}
