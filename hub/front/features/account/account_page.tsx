// The Account page (settings tab "account"): the connection's error line,
// then one of three cards: the linked-account notice, the signed-in view
// with the plan and Credits, or the sign-in card.
import { ArrowRight, ExternalLink, RefreshCw } from "lucide-react";
import type { ReactNode } from "react";
import type { Reply } from "@/lib/engine_client";
import { useEngine } from "@/lib/engine_state";
import { Button } from "@/ui/button";
import { Icon } from "@/ui/icon";
import { PageHeader } from "@/ui/page_header";
import { Group, Note, Section, SettingsPage, SettingsRow } from "@/ui/settings_layout";
import { keyStoreName } from "@/ui/shortcut";
import { StatusLabel } from "@/ui/status_label";
import { accountCard, accountEmail, displayName, initials, linkedHint, planCheckedLabel, planRows } from "./account";
import { type AccountActions, useAccountActions } from "./actions";
import "./account.css";

function ErrorNote({ text }: { text: string | null | undefined }) {
  if (!text) return null;
  return (
    <p className="account-error" role="alert">
      {text}
    </p>
  );
}

export function AccountPicture({ account, size }: { account: Reply | null; size: number }) {
  const picture = account?.user?.picture;
  if (typeof picture === "string" && picture !== "") {
    return <img className="account-picture" src={picture} alt="" width={size} height={size} referrerPolicy="no-referrer" />;
  }
  return (
    <span className="account-initials" style={{ width: size, height: size }} aria-hidden="true">
      {initials(displayName(account))}
    </span>
  );
}

function SignInCard({ account, actions, ready }: { account: Reply | null; actions: AccountActions; ready: boolean }) {
  const expired = account?.session === "expired";
  const signingIn = account?.signingIn === true;
  const store = keyStoreName();
  return (
    <Section label="Sign in">
      <Group>
        <SettingsRow
          label={expired ? "Your session ended." : "One sign-in for every app."}
          hint={
            expired
              ? "Sign in again and every Tessivar app on this computer picks it up."
              : "Sign in once here. Quodex, Pallex, Nimbrel, Tinduro, Darovo and Shellet all use the same account, plan and Credits. Local models work without an account."
          }
        >
          <Button disabled={actions.busy || !ready} onClick={() => void actions.signIn()}>
            {signingIn ? "Open the browser again" : "Sign in"}
            <Icon icon={ArrowRight} size={16} />
          </Button>
        </SettingsRow>
      </Group>
      {signingIn && <Note>Finish signing in in your browser. This screen updates by itself.</Note>}
      <ErrorNote text={actions.error ?? (typeof account?.error === "string" ? account.error : null)} />
      <Note>{`Your sign-in is kept in ${store}.`}</Note>
    </Section>
  );
}

function LinkedNotice({ account, actions }: { account: Reply; actions: AccountActions }) {
  return (
    <Section label="Sign in">
      <Group>
        <SettingsRow
          label={
            <span className="account-linked">
              <span className="account-dot" aria-hidden="true" />
              This email already has a Tessivar account.
            </span>
          }
          hint={linkedHint(account.linkRequired)}
        >
          <Button onClick={() => void actions.open(String(account.portalUrl ?? ""))}>
            Open the portal <Icon icon={ExternalLink} size={15} />
          </Button>
          <Button variant="secondary" disabled={actions.busy} onClick={() => void actions.signOut()}>
            Sign out
          </Button>
        </SettingsRow>
      </Group>
      <ErrorNote text={actions.error} />
    </Section>
  );
}

function SignedIn({ account, actions }: { account: Reply; actions: AccountActions }) {
  const name = displayName(account);
  const email = accountEmail(account);
  const rows = planRows(account);
  return (
    <>
      <Section label="Signed in as">
        <Group>
          <div className="settings-row account-who">
            <div className="account-who-text">
              <AccountPicture account={account} size={40} />
              <div>
                <div className="settings-row-title">{name}</div>
                {email && email !== name && <div className="settings-row-hint">{email}</div>}
                <div className="account-labels">
                  <StatusLabel tone="mint">Signed in on this computer</StatusLabel>
                  {account.sessionOnly === true && <StatusLabel tone="amber">Until the Engine restarts</StatusLabel>}
                </div>
              </div>
            </div>
            <div className="settings-row-controls">
              <Button onClick={() => void actions.open(String(account.portalUrl ?? ""))}>
                Plan and billing <Icon icon={ExternalLink} size={15} />
              </Button>
              <Button variant="secondary" disabled={actions.busy} onClick={() => void actions.signOut()}>
                Sign out
              </Button>
            </div>
          </div>
        </Group>
      </Section>
      <Section label="Plan and Credits">
        {rows === null ? (
          <Note>Reading your plan…</Note>
        ) : (
          <Group>
            {rows.map((row) => (
              <SettingsRow key={row.label} label={row.label} hint={row.line}>
                <span className="account-value">{row.value}</span>
              </SettingsRow>
            ))}
          </Group>
        )}
        <div className="account-checked">
          <Group>
            <SettingsRow label={planCheckedLabel(account)} hint="Your plan keeps working offline.">
              <Button variant="secondary" size="sm" disabled={actions.busy} onClick={() => void actions.checkPlan()}>
                <Icon icon={RefreshCw} size={15} /> Check now
              </Button>
            </SettingsRow>
          </Group>
        </div>
        <ErrorNote text={actions.error} />
      </Section>
    </>
  );
}

export interface AccountPageProps {
  // the screen's intro, drawn by the page header
  intro?: ReactNode;
}

export function AccountPage({ intro }: AccountPageProps) {
  const engine = useEngine();
  const actions = useAccountActions();
  const account = engine.account;
  const card = accountCard(account);
  return (
    <>
      <PageHeader
        title="Account"
        subtitle="One account and one plan for every Tessivar app. Your plan and your Credits work everywhere."
      >
        {intro}
      </PageHeader>
      <SettingsPage>
        {engine.phase === "error" && <ErrorNote text={engine.error} />}
        {account && card === "linked" && <LinkedNotice account={account} actions={actions} />}
        {account && card === "signedIn" && <SignedIn account={account} actions={actions} />}
        {card === "signIn" && <SignInCard account={account} actions={actions} ready={engine.phase === "ready"} />}
      </SettingsPage>
    </>
  );
}
