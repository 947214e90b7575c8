// The composer's improve button: improve, stop, or bring the text back.
import { Loader2, Sparkles, Undo2 } from "lucide-react";
import { Icon } from "./icon";
import { ToolControl } from "./tool_control";
import "./tools.css";

export interface EnhancerView {
  busy: boolean;
  canUndo: boolean;
  error: string | null;
  toggle: () => void;
}

export function enhanceTitle(enhancer: EnhancerView): string {
  if (enhancer.busy) return "Stop improving (Esc)";
  if (enhancer.canUndo) return "Bring back your text (Alt+E)";
  return "Improve this prompt (Alt+E)";
}

export function EnhanceButton({ enhancer, disabled, size = 15 }: { enhancer: EnhancerView; disabled?: boolean; size?: number }) {
  const title = enhanceTitle(enhancer);
  const sign = enhancer.busy ? Loader2 : enhancer.canUndo ? Undo2 : Sparkles;
  return (
    <ToolControl title={title} error={enhancer.error} errorWidth={260} disabled={disabled && !enhancer.busy && !enhancer.canUndo} onClick={enhancer.toggle}>
      <Icon icon={sign} size={size} className={enhancer.busy ? "tool-spin" : undefined} />
    </ToolControl>
  );
}
