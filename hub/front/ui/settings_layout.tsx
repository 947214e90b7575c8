// The pieces every settings page is laid out with: page, section, group,
// row and note, and the two small buttons of a row.
import type { ButtonHTMLAttributes, CSSProperties, ReactNode } from "react";
import type { LucideIcon } from "./icon";
import { Icon } from "./icon";
import "./controls.css";

export function SettingsPage({ children }: { children?: ReactNode }) {
  return <div className="settings-page">{children}</div>;
}

export function Section({ label, aside, children }: { label?: ReactNode; aside?: ReactNode; children?: ReactNode }) {
  return (
    <section className="settings-section">
      {(label !== undefined || aside !== undefined) && (
        <div className="settings-section-head">
          {label !== undefined && <h3 className="settings-section-label">{label}</h3>}
          {aside !== undefined && <div className="settings-section-aside">{aside}</div>}
        </div>
      )}
      {children}
    </section>
  );
}

export function Group({ children }: { children?: ReactNode }) {
  return <div className="settings-group">{children}</div>;
}

export interface SettingsRowProps {
  icon?: LucideIcon;
  label: ReactNode;
  hint?: ReactNode;
  children?: ReactNode;
}

export function SettingsRow({ icon, label, hint, children }: SettingsRowProps) {
  return (
    <div className="settings-row">
      <div className="settings-row-label">
        {icon && <Icon icon={icon} size={18} className="settings-row-icon" />}
        <div>
          <div className="settings-row-title">{label}</div>
          {hint !== undefined && <div className="settings-row-hint">{hint}</div>}
        </div>
      </div>
      {children !== undefined && <div className="settings-row-controls">{children}</div>}
    </div>
  );
}

export function Note({ children, color }: { children?: ReactNode; color?: string }) {
  const style: CSSProperties | undefined = color ? { color } : undefined;
  return (
    <p className="settings-note" style={style}>
      {children}
    </p>
  );
}

export interface SmallButtonProps extends ButtonHTMLAttributes<HTMLButtonElement> {
  tone?: "plain" | "primary" | "danger";
}

export function SmallButton({ tone = "plain", className, type = "button", ...rest }: SmallButtonProps) {
  return <button type={type} className={`small-button${className ? ` ${className}` : ""}`} data-tone={tone} {...rest} />;
}

export interface IconButtonProps extends Omit<ButtonHTMLAttributes<HTMLButtonElement>, "title" | "aria-label"> {
  icon: LucideIcon;
  label: string;
  danger?: boolean;
}

export function IconButton({ icon, label, danger = false, className, type = "button", ...rest }: IconButtonProps) {
  return (
    <button
      type={type}
      title={label}
      aria-label={label}
      className={`icon-button${danger ? " danger" : ""}${className ? ` ${className}` : ""}`}
      {...rest}
    >
      <Icon icon={icon} size={16} />
    </button>
  );
}
