// "The web": how far agents may read web pages, kept by the engine. The
// choice moves at once and returns when the engine refuses it.
import { useEffect, useState } from "react";
import { answerWithin } from "@/lib/connection_line";
import { useEngine } from "@/lib/engine_state";
import { failureMessage, isRecord } from "@/lib/errors";
import { Badge } from "@/ui/badge";
import { SegmentedChoice } from "@/ui/segmented_choice";
import { Group, Note, Section, SettingsRow } from "@/ui/settings_layout";

export type WebAccess = "off" | "ask" | "on";

export const webAccessOptions: ReadonlyArray<{ value: WebAccess; label: string; hint: string }> = [
  { value: "off", label: "Off", hint: "Agents never read web pages. They work only from your files and the model's knowledge." },
  { value: "ask", label: "Ask", hint: "Links you give are read right away. Agents ask before reading any other page." },
  { value: "on", label: "On", hint: "Agents read pages without asking. Every page still shows in the task log." },
];

const isAccess = (value: unknown): value is WebAccess => value === "off" || value === "ask" || value === "on";

export function WebSection() {
  const { client, phase } = useEngine();
  const [access, setAccess] = useState<WebAccess>("ask");
  const [error, setError] = useState<string | null>(null);
  const ready = phase === "ready" && client !== null;

  useEffect(() => {
    if (!ready || !client) return;
    let live = true;
    client.web.settings().then(
      (reply) => live && isRecord(reply) && isAccess(reply.access) && setAccess(reply.access),
      // "ask" stays until the engine answers
      () => {},
    );
    return () => {
      live = false;
    };
  }, [ready, client]);

  const change = async (next: WebAccess) => {
    if (!client) return;
    const before = access;
    setAccess(next);
    setError(null);
    try {
      await answerWithin(client.web.setSettings({ access: next }));
    } catch (failure) {
      setAccess(before);
      setError(failureMessage(failure));
    }
  };

  return (
    <Section label="The web">
      <Group>
        <div className="mcp-card-line">
          <Note>
            Agents do not search the web. When they need something the model may not know, such as a new version or an error message, they
            ask you for a link and read that page. Pages are read from this computer, and addresses on your local network are always
            blocked.
          </Note>
        </div>
        <SettingsRow label="Web access" hint={webAccessOptions.find((option) => option.value === access)?.hint}>
          {ready ? (
            <SegmentedChoice layoutId="web-access" label="Web access" value={access} options={webAccessOptions} onChange={(v) => void change(v)} />
          ) : (
            <Badge>Engine asleep</Badge>
          )}
        </SettingsRow>
        {error && <p className="mcp-error mcp-card-line">{error}</p>}
      </Group>
    </Section>
  );
}
