// The speech bubble over Tovin, and the small mascot avatar and bubble
// that other pages use.
import type { ReactNode } from "react";
import { sivarPicture, sivars, type SivarId } from "@/ui/sivars";
import "./setup.css";

export function SpeechBubble({ text }: { text: string }) {
  if (!text) return null;
  return <div className="speech-bubble">{text}</div>;
}

export interface SivarAvatarProps {
  id: SivarId;
  src?: string;
  size?: number;
}

export function SivarAvatar({ id, src = sivarPicture(id), size = 48 }: SivarAvatarProps) {
  const sivar = sivars[id];
  return (
    <div className="sivar-avatar" style={{ width: size, height: size, borderRadius: "30%", background: sivar.color }}>
      <img src={src} alt={sivar.name} draggable={false} style={{ height: "92%" }} />
    </div>
  );
}

export function SivarBubble({ children }: { children?: ReactNode }) {
  return <div className="sivar-bubble">{children}</div>;
}
