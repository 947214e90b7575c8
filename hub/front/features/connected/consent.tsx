// The two consent dialogs over every screen: an outside app asking to use
// the model on this computer, and a phone asking to be paired. Each shows
// the first live request the engine lists, and nothing while none is live.
// The first button takes the focus, so Enter answers at once.
import { Smartphone } from "lucide-react";
import { useId, useRef } from "react";
import { useEngine } from "@/lib/engine_state";
import { Badge } from "@/ui/badge";
import { Button } from "@/ui/button";
import type { Clock } from "@/ui/clock";
import { Icon } from "@/ui/icon";
import { Modal } from "@/ui/modal";
import { sivars } from "@/ui/sivars";
import { AppLogo } from "./app_logo";
import { countdown, pendingOf, scopesOf, secondsLeft, typeLabel } from "./gateway";
import { type ConsentSource, useConsent } from "./use_consent";
import "./connected.css";

const appRequests: ConsentSource = {
  read: async (client) => pendingOf(await client.gateway.status()),
  decide: (client, id, allow) => client.gateway.decide(id, allow),
};

const phoneRequests: ConsentSource = {
  read: async (client) => pendingOf(await client.phone.status()),
  decide: (client, id, allow) => client.phone.decide(id, allow),
};

const given = (value: unknown): string | null => (typeof value === "string" && value !== "" ? value : null);

function ErrorLine({ text }: { text: string | null }) {
  if (!text) return null;
  return (
    <p className="consent-error" role="alert">
      {text}
    </p>
  );
}

export function AppConsentDialog({ clock }: { clock?: Clock }) {
  const engine = useEngine();
  const titleId = useId();
  const { request, now, error, decide } = useConsent(appRequests, engine.gatewayVersion, clock);
  const first = useRef<HTMLButtonElement>(null);
  if (!request) return null;
  const name = given(request.name) ?? request.clientId ?? "";
  const type = typeLabel(request.type);
  const purpose = given(request.purpose);
  const publisher = given(request.publisher);
  const origin = given(request.origin);
  return (
    <Modal key={request.requestId} labelledBy={titleId} width={480} backdrop="blur" className="consent-layer" initialFocus={first}>
      <div className="consent-head" style={{ background: sivars.tovin.color }}>
        <AppLogo backendUrl={engine.account?.backendUrl} clientId={request.clientId} logoHash={request.logoHash} name={String(name)} size={56} />
        <div className="consent-head-text">
          <h2 id={titleId} className="consent-title">
            {String(name)}
          </h2>
          <p className="consent-asks">wants to use your AI</p>
        </div>
      </div>
      <div className="consent-body">
        {purpose && <p className="consent-purpose">{purpose}</p>}
        <div className="consent-labels">
          {type && <Badge>{type}</Badge>}
          {scopesOf(request).map((scope) => (
            <Badge key={scope} tone="mint">
              {scope}
            </Badge>
          ))}
          {request.access === "public" && <Badge tone="amber">Made by someone else</Badge>}
        </div>
        {(publisher || origin) && (
          <dl className="consent-facts">
            {publisher && (
              <>
                <dt>Owner</dt>
                <dd>{publisher}</dd>
              </>
            )}
            {origin && (
              <>
                <dt>From</dt>
                <dd className="mono">{origin}</dd>
              </>
            )}
          </dl>
        )}
        <div className="consent-code">
          <p>
            {request.type === "cli"
              ? "Check that this code matches the one in your terminal."
              : "Check that this code matches the one the app shows."}
          </p>
          <p className="consent-code-text mono">{String(request.userCode ?? "")}</p>
        </div>
        <ErrorLine text={error} />
        <div className="consent-buttons">
          <Button ref={first} onClick={() => decide(true)}>
            Allow
          </Button>
          <Button variant="secondary" onClick={() => decide(false)}>
            Deny
          </Button>
          <span className="consent-expires">{`Expires in ${countdown(secondsLeft(request.expiresAt, now))}`}</span>
        </div>
      </div>
    </Modal>
  );
}

export function PhoneConsentDialog({ clock }: { clock?: Clock }) {
  const engine = useEngine();
  const titleId = useId();
  const { request, now, error, decide } = useConsent(phoneRequests, engine.phoneVersion, clock);
  const first = useRef<HTMLButtonElement>(null);
  if (!request) return null;
  return (
    <Modal key={request.requestId} labelledBy={titleId} width={460} backdrop="blur" className="consent-layer" initialFocus={first}>
      <div className="consent-head" style={{ background: sivars.wembo.color }}>
        <span className="consent-phone" aria-hidden="true">
          <Icon icon={Smartphone} size={28} />
        </span>
        <div className="consent-head-text">
          <h2 id={titleId} className="consent-title">
            {String(request.deviceName ?? "")}
          </h2>
          <p className="consent-asks">wants to use the model on this computer</p>
        </div>
      </div>
      <div className="consent-body">
        <p className="consent-purpose">
          This phone is signed in to your Tessivar account. If you allow it, it can chat with the model in use here from
          anywhere, through Tessivar's servers. You can remove it any time in Settings.
        </p>
        <p className="consent-note">
          {`Didn't send a message from a phone just now? Deny it. This request expires in ${secondsLeft(request.expiresAt, now)}s.`}
        </p>
        <ErrorLine text={error} />
        <div className="consent-buttons">
          <Button ref={first} variant="secondary" onClick={() => decide(false)}>
            Deny
          </Button>
          <Button onClick={() => decide(true)}>Allow this phone</Button>
        </div>
      </div>
    </Modal>
  );
}

// Beside the main window, above every screen.
export function ConsentDialogs() {
  return (
    <>
      <AppConsentDialog />
      <PhoneConsentDialog />
    </>
  );
}
