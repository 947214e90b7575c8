// The page of one family app (screen "app:<id>"): its card with the action
// that applies, what it does, how it stands on this computer, and what is
// new in its newest release.
import { useState } from "react";
import { useEngine } from "@/lib/engine_state";
import { signIn } from "@/lib/account";
import { failureMessage } from "@/lib/errors";
import { Button } from "@/ui/button";
import { ProgressBar } from "@/ui/progress_bar";
import { sivarPicture } from "@/ui/sivars";
import { cardState, notePoints, progressText } from "./card";
import { familyApp, type FamilyApp } from "./family";
import { openFamilyApp } from "./open_app";
import { PointList } from "./points";
import { useAppsState } from "./use_apps";
import "./apps.css";

// The account sign-in (lib/account), by the name the app pages know it.
export const signInToInstall = signIn;

function Mascot({ app }: { app: FamilyApp }) {
  if (app.id === "shellet") return <span className="app-page-prompt" aria-hidden="true">&gt;_</span>;
  if (!app.sivar) return null;
  return <img className="app-page-sivar" src={sivarPicture(app.sivar)} alt="" aria-hidden="true" />;
}

export function AppPage({ id, onSignIn }: { id: string; onSignIn?: () => Promise<void> | void }) {
  const app = familyApp(id);
  if (!app) return <p className="app-page-missing">This app is not in Hub.</p>;
  return <KnownAppPage app={app} onSignIn={onSignIn} />;
}

function KnownAppPage({ app, onSignIn }: { app: FamilyApp; onSignIn?: () => Promise<void> | void }) {
  const engine = useEngine();
  const { rows, latest, installs, startInstall } = useAppsState();
  const [signInError, setSignInError] = useState<string | null>(null);
  const [openError, setOpenError] = useState<string | null>(null);
  const row = rows[app.id];
  const looked = app.id in latest;
  const release = latest[app.id] ?? null;
  const record = installs[app.id];
  const card = cardState(row, release, record);
  const account = engine.account;
  const activeSession = account?.signedIn === true && account?.session === "active";

  const signIn = async () => {
    setSignInError(null);
    try {
      if (onSignIn) await onSignIn();
      else if (engine.client) await signInToInstall(engine.client, engine.setAccount);
    } catch (failure) {
      setSignInError(failureMessage(failure));
    }
  };

  let action;
  if (card.busy && record) {
    action = (
      <div className="app-page-progress">
        <span>{progressText(record)}</span>
        <ProgressBar value={card.share ?? undefined} color={app.dark ? "#ffffff" : "#16171d"} track="rgb(0 0 0 / 14%)" />
      </div>
    );
  } else if (card.installed) {
    const running = row?.running === true;
    action = (
      <div className="app-page-buttons">
        <Button
          variant="ink"
          onClick={() => {
            setOpenError(null);
            openFamilyApp(app.id).catch((failure: unknown) => setOpenError(failureMessage(failure)));
          }}
        >{`Open ${app.short}`}</Button>
        {card.update && (
          <Button variant="secondary" disabled={running} onClick={() => void startInstall(app.id)}>
            {running ? `Close ${app.short} to update` : `Update to ${card.update.version}`}
          </Button>
        )}
      </div>
    );
  } else if (release) {
    action = (
      <div className="app-page-buttons">
        <Button variant="ink" onClick={() => void startInstall(app.id)}>{`Install ${app.short} ${release.version}`}</Button>
      </div>
    );
  } else if (activeSession) {
    action = <span className="app-page-wait">{looked ? "Not released yet" : "Checking for a release"}</span>;
  } else {
    action = (
      <div className="app-page-buttons">
        <Button variant="ink" onClick={() => void signIn()}>Sign in to install</Button>
      </div>
    );
  }

  const installedText = !card.installed ? "No" : row?.version ? `Version ${row.version}` : "Yes";
  const latestText = !looked ? "Checking" : release ? `Version ${release.version}` : "Not released yet";
  const points = release ? notePoints(release.notes) : [];
  const problem = record?.stage === "error" ? record.message : (openError ?? signInError);

  return (
    <div className="app-page">
      <section className={`app-page-card grain${app.dark ? " dark" : ""}`} style={{ background: app.color }}>
        <div className="app-page-card-text">
          <span className="app-page-name">{app.name}</span>
          <h1 className="app-page-short display">{app.short}</h1>
          <p className="app-page-tagline">{app.tagline}</p>
          <div className="app-page-action">{action}</div>
          {problem && <p className="app-page-error">{problem}</p>}
        </div>
        <Mascot app={app} />
      </section>
      <div className="app-page-sections">
        <section className="app-page-section">
          <h2>What it does</h2>
          <p>{app.summary}</p>
          <p className="app-page-note">One account and one plan for every Tessivar app. It uses the models you set up in Hub.</p>
        </section>
        <section className="app-page-section">
          <h2>On this computer</h2>
          <dl className="app-page-facts">
            <dt>Installed</dt>
            <dd>{installedText}</dd>
            <dt>Latest</dt>
            <dd>{latestText}</dd>
            {card.installed && (
              <>
                <dt>Running</dt>
                <dd>{row?.running ? "Yes" : "No"}</dd>
              </>
            )}
          </dl>
        </section>
      </div>
      {release && points.length > 0 && (
        <section className="app-page-section app-page-new">
          <h2>{`New in ${release.version}`}</h2>
          <PointList points={points} color={app.color} />
        </section>
      )}
    </div>
  );
}
