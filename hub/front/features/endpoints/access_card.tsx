// The account's access to its own endpoints, as a card: pending, approved
// before per-address approval, or not approved (by status), with the
// requested endpoints under it.
import { Clock } from "lucide-react";
import type { Reply } from "@/lib/engine_client";
import { accessStatusOf, localDate, type RequestedEndpoint, requestedEndpoints } from "@/lib/endpoints";
import { Button } from "@/ui/button";
import { Icon } from "@/ui/icon";
import { Group, Section } from "@/ui/settings_layout";
import { StatusLabel } from "@/ui/status_label";

export const accessTexts = {
  general:
    "Connect an OpenAI-compatible API on the internet, such as OpenAI, OpenRouter or your company's own https gateway. Access needs a short request and our approval.",
  legacyTitle: "Access now works per endpoint",
  legacyHint: "Your account was approved before. Tell us which address you use, and we approve that one. Each address needs its own approval.",
} as const;

export interface CardText {
  title: string;
  hint: string;
  button: string | null;
  pending: boolean;
}

// What the card says for an access answer (null: unread or failed).
export function accessCardText(access: Reply | null): CardText {
  const status = access?.status;
  if (status === "pending") {
    const sent = typeof access?.submittedAt === "number" ? `. Sent ${localDate(access.submittedAt)}` : "";
    return { title: "Your request is being reviewed", hint: `We email you when it is decided${sent}.`, button: "Request another endpoint", pending: true };
  }
  if (access?.legacyApproved === true) return { title: accessTexts.legacyTitle, hint: accessTexts.legacyHint, button: "Request an endpoint", pending: false };
  const note = typeof access?.decisionNote === "string" && access.decisionNote !== "" ? access.decisionNote : null;
  switch (status) {
    case "rejected":
      return { title: "Your request was not approved", hint: note ?? accessTexts.general, button: "Send a new request", pending: false };
    case "revoked":
      return { title: "Your access was revoked", hint: note ?? "Contact support to appeal.", button: null, pending: false };
    case "email_unverified":
      return { title: "Verify your email first", hint: note ?? "Verify your account email, then send the request.", button: "Request an endpoint", pending: false };
    default:
      return { title: "Use your own endpoint", hint: note ?? accessTexts.general, button: "Request an endpoint", pending: false };
  }
}

export function RequestedList({ endpoints }: { endpoints: RequestedEndpoint[] }) {
  if (endpoints.length === 0) return null;
  return (
    <div className="endpoint-requested">
      {endpoints.map((endpoint) => {
        const status = accessStatusOf(endpoint.status);
        return (
          <div key={endpoint.id || endpoint.baseUrl} className="endpoint-requested-row">
            <div className="endpoint-requested-line">
              <span className="mono endpoint-address">{endpoint.baseUrl}</span>
              <StatusLabel tone={status.tone}>{status.label}</StatusLabel>
            </div>
            {endpoint.status !== "approved" && endpoint.decisionNote && <div className="endpoint-requested-note">{endpoint.decisionNote}</div>}
          </div>
        );
      })}
    </div>
  );
}

export function AccessCard({ access, onRequest }: { access: Reply | null; onRequest: () => void }) {
  const text = accessCardText(access);
  return (
    <Section label="Your API">
      <Group>
        <div className="endpoint-access-card">
          <div className="endpoint-access-text">
            <div className="endpoint-access-title">
              {text.pending && <Icon icon={Clock} size={16} />}
              {text.title}
            </div>
            <div className="endpoint-access-hint">{text.hint}</div>
          </div>
          {text.button && (
            <Button size="sm" variant={text.pending ? "secondary" : "primary"} onClick={onRequest}>
              {text.button}
            </Button>
          )}
        </div>
        {access?.legacyApproved !== true && <RequestedList endpoints={requestedEndpoints(access)} />}
      </Group>
    </Section>
  );
}
