// Model providers' marks from Simple Icons, in the current text colour;
// a provider it has no mark for gets a letter tile.
import {
  siAnthropic,
  siDeepseek,
  siGoogle,
  siMeta,
  siMinimax,
  siMistralai,
  siMoonshotai,
  siNvidia,
  siQwen,
  siZdotai,
  type SimpleIcon,
} from "simple-icons";
import "./controls.css";

// OpenAI, xAI and Amazon have no mark there: they get the tile.
const marks: Record<string, SimpleIcon> = {
  anthropic: siAnthropic,
  qwen: siQwen,
  moonshot: siMoonshotai,
  zai: siZdotai,
  deepseek: siDeepseek,
  minimax: siMinimax,
  mistral: siMistralai,
  google: siGoogle,
  meta: siMeta,
  nvidia: siNvidia,
};

export interface ProviderMarkProps {
  icon: string;
  label: string;
  size?: number;
  // a mark of the caller's own table, drawn in place of the icon's
  mark?: SimpleIcon;
  // the tile's letter, when not the label's first
  letter?: string;
}

export function ProviderMark({ icon, label, size = 16, mark: given, letter }: ProviderMarkProps) {
  const mark = given ?? (Object.prototype.hasOwnProperty.call(marks, icon) ? marks[icon] : undefined);
  if (mark) {
    return (
      <svg className="provider-mark" width={size} height={size} viewBox="0 0 24 24" fill="currentColor" role="img" aria-label={label}>
        <path d={mark.path} />
      </svg>
    );
  }
  return (
    <span className="provider-tile" style={{ width: size, height: size }} role="img" aria-label={label}>
      {letter ?? label.charAt(0).toUpperCase()}
    </span>
  );
}
