// The page's buttons in fixed variants and two heights; they shrink a
// little while pressed.
import type { ButtonHTMLAttributes, Ref } from "react";
import "./controls.css";

export type ButtonVariant = "primary" | "secondary" | "ink" | "danger";

export interface ButtonProps extends ButtonHTMLAttributes<HTMLButtonElement> {
  ref?: Ref<HTMLButtonElement>;
  variant?: ButtonVariant;
  size?: "sm" | "md";
}

export function Button({ variant = "primary", size = "md", className, type = "button", ...rest }: ButtonProps) {
  return (
    <button
      type={type}
      className={`control-button${className ? ` ${className}` : ""}`}
      data-variant={variant}
      data-size={size}
      {...rest}
    />
  );
}
