// The small status bubble above a composer tool that shows its last error.
import "./tools.css";

export function ToolBubble({ text, width }: { text: string | null; width: number }) {
  if (!text) return null;
  return (
    <span className="tool-bubble" role="status" style={{ maxWidth: width }}>
      {text}
    </span>
  );
}
