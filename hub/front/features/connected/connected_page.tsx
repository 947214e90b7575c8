// The Connected apps page (settings tab "connected"): the gateway's switch
// and status, how an app connects, the model apps get, and the allowed apps
// with their use and a way to remove access.
import { Check, Copy, ExternalLink, RefreshCw, Trash2 } from "lucide-react";
import { type ReactNode, useCallback, useEffect, useState } from "react";
import { openUrl } from "@/lib/bridge";
import type { EngineClient, Reply } from "@/lib/engine_client";
import { ConnectionLine } from "@/lib/connection_line";
import { useEngine } from "@/lib/engine_state";
import { failureMessage, isRecord } from "@/lib/errors";
import { Badge } from "@/ui/badge";
import { type Clock, systemClock } from "@/ui/clock";
import { Icon } from "@/ui/icon";
import { PageHeader } from "@/ui/page_header";
import { Group, IconButton, Note, Section, SettingsPage, SettingsRow, SmallButton } from "@/ui/settings_layout";
import { isMac } from "@/ui/shortcut";
import { Switch } from "@/ui/switch";
import { AppLogo } from "./app_logo";
import { appsAddress, connectExample, grantView, registryApps, relativeTime, statusLine } from "./gateway";
import "./connected.css";

export const copiedMs = 1_500;

const warn = "var(--wembo-text)";

export function CopyBox({ text, label, clock = systemClock }: { text: string; label: string; clock?: Clock }) {
  const [copied, setCopied] = useState(0);
  useEffect(() => {
    if (copied === 0) return;
    return clock.after(copiedMs, () => setCopied(0));
  }, [copied, clock]);
  const copy = () => {
    navigator.clipboard?.writeText(text).then(
      () => setCopied((n) => n + 1),
      // no copy, no tick: the address stays on screen to select by hand
      () => {},
    );
  };
  return (
    <div className="copy-box">
      <pre className="copy-box-text mono">{text}</pre>
      <IconButton icon={copied ? Check : Copy} label={label} onClick={copy} />
    </div>
  );
}

function LinkButton({ url, children, onFailure }: { url: string; children: ReactNode; onFailure: (text: string) => void }) {
  return (
    <SmallButton onClick={() => void openUrl(url).catch((failure: unknown) => onFailure(failureMessage(failure)))}>
      {children} <Icon icon={ExternalLink} size={14} />
    </SmallButton>
  );
}

const steps: Array<[string, string]> = [
  ["Register your app", "In your Tessivar account, under Your apps. You get a client id (zeph_app_...) once it is approved."],
  ["Point it at this address", "Use it as the base URL of the OpenAI SDK. The @tessivar-dev/connect package signs the app in for you."],
  ["Allow it here", "The first time your app connects, the Hub asks you with a short code. Choose Allow."],
];

function GrantRow({
  grant,
  apps,
  backendUrl,
  armed,
  busy,
  onArm,
  onRemove,
}: {
  grant: Reply;
  apps: Reply[];
  backendUrl: unknown;
  armed: boolean;
  busy: boolean;
  onArm: (armed: boolean) => void;
  onRemove: () => void;
}) {
  const view = grantView(grant, apps, Date.now());
  return (
    <div className="settings-row grant-row">
      <div className="grant-who">
        <AppLogo backendUrl={backendUrl} clientId={view.clientId} logoHash={view.app?.logoHash} name={view.name} size={36} />
        <div className="grant-text">
          <div className="settings-row-title">{view.name}</div>
          <div className="settings-row-hint">{view.line}</div>
          {view.scopes.length > 0 && (
            <div className="grant-scopes">
              {view.scopes.map((scope) => (
                <Badge key={scope}>{scope}</Badge>
              ))}
            </div>
          )}
        </div>
      </div>
      <div className="settings-row-controls">
        {armed ? (
          <>
            <SmallButton tone="danger" disabled={busy} onClick={onRemove}>
              Remove access
            </SmallButton>
            <SmallButton onClick={() => onArm(false)}>Keep</SmallButton>
          </>
        ) : (
          <IconButton icon={Trash2} label={`Remove access for ${view.name}`} danger onClick={() => onArm(true)} />
        )}
      </div>
    </div>
  );
}

export interface ConnectedPageProps {
  // the screen's intro, drawn by the page header
  intro?: ReactNode;
  // opens the Models screen
  showModels: () => void;
  clock?: Clock;
}

export function ConnectedPage({ intro, showModels, clock }: ConnectedPageProps) {
  const engine = useEngine();
  const { phase, client, account, llm } = engine;
  const [status, setStatus] = useState<Reply | null>(null);
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const [readError, setReadError] = useState<string | null>(null);
  const [armed, setArmed] = useState<string | null>(null);

  const read = useCallback(() => {
    if (phase !== "ready" || !client) return;
    client.gateway.status().then(
      (reply) => {
        setStatus(reply);
        setReadError(null);
      },
      (failure: unknown) => setReadError(failureMessage(failure)),
    );
  }, [phase, client]);
  useEffect(read, [read, engine.gatewayVersion, engine.gatewayActivity]);

  const act = async (run: (client: EngineClient) => Promise<Reply>) => {
    if (!client) return;
    setBusy(true);
    setError(null);
    try {
      setStatus(await run(client));
    } catch (failure) {
      setError(failureMessage(failure));
      read();
    } finally {
      setBusy(false);
    }
  };
  const switchTo = (enabled: boolean) => {
    setStatus((before) => (before ? { ...before, enabled } : before));
    void act((c) => c.gateway.setEnabled(enabled));
  };

  const signedIn = account?.signedIn === true;
  const apps = appsAddress(account?.portalUrl);
  const on = status?.enabled === true;
  const activity = engine.gatewayActivity;
  const grants = Array.isArray(status?.grants) ? status.grants.filter(isRecord) : [];
  const registry = isRecord(status?.registry) ? status.registry : null;
  const localModel = isRecord(llm?.local) && typeof llm.local.model === "string" && llm.local.model !== "" ? llm.local.model : null;

  const header = (
    <PageHeader
      title="Connected apps"
      subtitle="Your own apps (a script, a web app, a desktop tool) can use the model on this computer, after you allow each one."
    >
      {intro}
    </PageHeader>
  );
  // The last status read is no answer once the engine is away.
  if (phase !== "ready")
    return (
      <>
        {header}
        <SettingsPage>
          <ConnectionLine />
        </SettingsPage>
      </>
    );

  return (
    <>
      {header}
      <SettingsPage>
        <Section label="Access" aside={<LinkButton url={apps} onFailure={setError}>Your apps</LinkButton>}>
          <Note>
            Register an app in your Tessivar account. After it is approved, the app connects with the standard OpenAI SDK and
            Tessivar asks you here first. Apps get text and images, nothing else: no files, no tools.
          </Note>
          <div className="connected-group">
            <Group>
              <SettingsRow
                label="Let your apps use your AI"
                hint={
                  status && (
                    <>
                      <span>{statusLine(status, signedIn)}</span>
                      {activity && (
                        <span className="connected-activity">
                          <span className="connected-activity-dot pulse" aria-hidden="true" />
                          {`${String(activity.name ?? activity.clientId ?? "")} is using your AI`}
                        </span>
                      )}
                    </>
                  )
                }
              >
                {status && <Switch on={on} onChange={switchTo} label="Connected apps" disabled={busy} />}
              </SettingsRow>
            </Group>
          </div>
        </Section>
        {(error ?? readError) && (
          <p className="connected-error" role="alert">
            {error ?? readError}
          </p>
        )}
        {status && (
          <Section label="Connect your app" aside={<LinkButton url={apps} onFailure={setError}>Register an app</LinkButton>}>
            <Note>
              Your app talks to this one address on your computer. It is OpenAI-compatible, so the standard OpenAI SDK works.
              Nothing else is reachable through it.
            </Note>
            <div className="connected-connect">
              <p className="connected-label">Base URL</p>
              <CopyBox text={`http://127.0.0.1:${String(status.port)}/v1`} label="Copy the base URL" clock={clock} />
              <ol className="connected-steps">
                {steps.map(([title, text]) => (
                  <li key={title}>
                    <span className="connected-step-title">{title}</span>
                    <span className="connected-step-text">{text}</span>
                  </li>
                ))}
              </ol>
              <p className="connected-label">In your app (Node or a web app on your registered address)</p>
              <CopyBox text={connectExample} label="Copy the example" clock={clock} />
            </div>
            <Note>Web apps must run on an address they registered. Scripts and desktop apps connect without one.</Note>
          </Section>
        )}
        {on && (
          <Section label="Model">
            <Group>
              {localModel ? (
                <SettingsRow label={<span className="mono">{localModel}</span>} hint="Apps use the model in use on this computer.">
                  <SmallButton onClick={showModels}>Change in Models</SmallButton>
                </SettingsRow>
              ) : (
                <SettingsRow
                  label="No model picked yet."
                  hint={<span style={{ color: warn }}>Until then apps get an error that says so.</span>}
                >
                  <SmallButton onClick={showModels}>Pick a model</SmallButton>
                </SettingsRow>
              )}
            </Group>
            {llm?.source === "custom" && (
              <Note color={warn}>
                Tessivar uses your endpoint right now. Connected apps only use the model on this computer, so they get an error
                until you switch back in Models.
              </Note>
            )}
          </Section>
        )}
        {on && (
          <Section
            label="Allowed apps"
            aside={
              <SmallButton disabled={busy || !signedIn} onClick={() => void act((c) => c.gateway.sync())}>
                <Icon icon={RefreshCw} size={14} className={busy ? "connected-spin" : undefined} />{" "}
                {registry ? `App list from ${relativeTime(registry.issuedAt, Date.now())}` : "Load app list"}
              </SmallButton>
            }
          >
            {typeof status?.registryError === "string" && status.registryError !== "" && (
              <Note color={warn}>{status.registryError}</Note>
            )}
            <Group>
              {grants.length === 0 ? (
                <SettingsRow
                  label="No apps allowed yet."
                  hint="Register your app under Your apps, wait for approval, then connect from the app. Tessivar shows the request here with a short code, and you choose Allow or Deny."
                />
              ) : (
                grants.map((grant) => (
                  <GrantRow
                    key={String(grant.clientId)}
                    grant={grant}
                    apps={registryApps(status)}
                    backendUrl={account?.backendUrl}
                    armed={armed === grant.clientId}
                    busy={busy}
                    onArm={(arm) => setArmed(arm ? String(grant.clientId) : null)}
                    onRemove={() => {
                      setArmed(null);
                      void act((c) => c.gateway.revoke(String(grant.clientId)));
                    }}
                  />
                ))
              )}
            </Group>
            <Note>
              {`While an app is allowed, the Engine stays on as long as the Hub runs, so your apps can reach it. Quit the Hub from the ${isMac() ? "menu bar" : "tray"} to stop it.`}
            </Note>
          </Section>
        )}
      </SettingsPage>
    </>
  );
}
