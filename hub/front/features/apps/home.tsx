// The All apps screen, the hub's home: an engine notice when there is one,
// the hub's own version row, one coloured card per family app with the
// action that applies, then what goes on right now and the getting-started
// steps, which the window places (they live with the GPU views).
import { ArrowRight, Download } from "lucide-react";
import { MotionConfig, motion } from "motion/react";
import { type ReactNode, useRef, useState } from "react";
import type { Reply } from "@/lib/engine_http";
import { connectionTexts } from "@/lib/connection_line";
import { useEngine } from "@/lib/engine_state";
import { failureMessage } from "@/lib/errors";
import type { AppRow, InstallProgress, ReleaseInfo } from "@/lib/hub_records";
import { Button } from "@/ui/button";
import { Icon } from "@/ui/icon";
import { spring } from "@/ui/motion";
import { PageHeader } from "@/ui/page_header";
import { ProgressBar } from "@/ui/progress_bar";
import { Group } from "@/ui/settings_layout";
import { sivarPicture } from "@/ui/sivars";
import { cardState, notePoints, progressText } from "./card";
import { familyApps, type FamilyApp } from "./family";
import { HubVersionRow } from "./hub_version_row";
import { openFamilyApp } from "./open_app";
import { useUpdates } from "./updates";
import { useAppsState } from "./use_apps";
import "./home.css";

export interface HomeStep {
  key: string;
  title: string;
  hint: string | null;
  done: boolean;
  action: { label: string; run: () => void } | null;
}

export interface AppsHomeProps {
  // go to a screen by name
  go: (name: string) => void;
  intro?: ReactNode;
  // "Right now", and the checklist drawn from the steps
  activity?: ReactNode;
  checklist?: (steps: HomeStep[]) => ReactNode;
}

const signedInOf = (account: Reply | null) => account?.signedIn === true && account?.session === "active";

export interface StepInput {
  account: Reply | null;
  status: Reply | null;
  llm: Reply | null;
  rows: Readonly<Record<string, AppRow>>;
}

// The model step is done by a set custom endpoint when that is the source,
// else by a local model.
export function modelChosen(llm: Reply | null): boolean {
  if (!llm) return false;
  if (llm.source === "custom") return llm.custom !== null && llm.custom !== undefined && llm.custom !== "";
  return typeof llm.local?.model === "string" && llm.local.model !== "";
}

export function homeSteps({ account, status, llm, rows }: StepInput, go: (name: string) => void, seeApps: () => void): HomeStep[] {
  return [
    {
      key: "sign-in",
      title: "Sign in",
      hint: "One account for every Tessivar app.",
      done: signedInOf(account),
      action: { label: "Sign in", run: () => go("account") },
    },
    {
      key: "runtime",
      title: "Set up local models",
      hint: "A one-time download. Models then run on this computer.",
      done: status?.runtime?.installed === true,
      action: { label: "Set up", run: () => go("models") },
    },
    {
      key: "model",
      title: "Pick the model every app uses",
      hint: 'Download one from the catalog and press Use. Pick one marked "Fits your GPU".',
      done: modelChosen(llm),
      action: { label: "Pick a model", run: () => go("models") },
    },
    {
      key: "app",
      title: "Install an app",
      hint: null,
      done: familyApps.some((app) => rows[app.id]?.installed === true),
      action: { label: "See apps", run: seeApps },
    },
  ];
}

// Darovo's bold line, or null without bots.
export function darovoLine(counts: Reply | null | undefined): string | null {
  const n = (value: unknown) => (typeof value === "number" && Number.isFinite(value) ? value : 0);
  if (!counts || n(counts.bots) < 1) return null;
  const launched = n(counts.launched);
  const flying = n(counts.flying);
  const needsYou = n(counts.needsYou);
  const parts = [launched === 0 ? "No bots launched" : `${launched} ${launched === 1 ? "bot launched" : "bots launched"}`];
  if (flying > 0) parts.push(`${flying} flying`);
  if (needsYou > 0) parts.push(`${needsYou} ${needsYou === 1 ? "needs you" : "need you"}`);
  return parts.join(" · ");
}

interface Notice {
  title: string;
  hint: string;
  setUp: boolean;
}

export function engineNotice(phase: string, status: Reply | null): Notice | null {
  if (phase === "error") return { title: connectionTexts.failed, hint: connectionTexts.failedHint, setUp: false };
  if (phase === "stopped") return { title: connectionTexts.stopped, hint: connectionTexts.stoppedHint, setUp: false };
  if (phase === "ready" && status && status.runtime?.installed !== true)
    return { title: "Local models are not set up", hint: "Set up local models once, and every app can use them.", setUp: true };
  return null;
}

interface CardProps {
  app: FamilyApp;
  index: number;
  channel: string;
  row: AppRow | undefined;
  looked: boolean;
  release: ReleaseInfo | null;
  record: InstallProgress | undefined;
  signedIn: boolean;
  darovo: Reply | null;
  startInstall: (id: string) => Promise<void>;
}

function CardAction({ app, row, looked, release, record, signedIn, startInstall }: CardProps) {
  const card = cardState(row, release, record);
  const [openError, setOpenError] = useState<string | null>(null);
  if (card.busy && record) {
    return (
      <div className="home-card-progress">
        <span>{progressText(record)}</span>
        <ProgressBar
          value={card.share ?? undefined}
          color={app.dark ? "#f6f1e8" : "#101116"}
          track={app.dark ? "rgba(255,255,255,0.15)" : "rgba(16,17,22,0.15)"}
        />
      </div>
    );
  }
  if (card.installed) {
    const running = row?.running === true;
    const update = card.update;
    const notes = update ? notePoints(update.notes) : [];
    const tip = running ? `Close ${app.short} to update it` : notes.length > 0 ? notes.map((note) => `• ${note}`).join("\n") : undefined;
    return (
      <div className="home-card-buttons">
        <button
          type="button"
          className="home-card-main"
          onClick={() => {
            setOpenError(null);
            openFamilyApp(app.id).catch((failure: unknown) => setOpenError(failureMessage(failure)));
          }}
        >
          Open <Icon icon={ArrowRight} size={15} />
        </button>
        {update && (
          <button type="button" className="home-card-second" disabled={running} title={tip} onClick={() => void startInstall(app.id)}>
            <Icon icon={Download} size={15} />
            {running ? `Close to update to ${update.version}` : `Update to ${update.version}`}
          </button>
        )}
        {openError && <span className="home-card-wait">{openError}</span>}
      </div>
    );
  }
  if (release) {
    return (
      <div className="home-card-buttons">
        <button type="button" className="home-card-main" onClick={() => void startInstall(app.id)}>
          <Icon icon={Download} size={15} /> {`Install ${release.version}`}
        </button>
      </div>
    );
  }
  if (signedIn) return <span className="home-card-wait">{looked ? "Not released yet" : "Checking for a release"}</span>;
  return <span className="home-card-wait">Sign in to install</span>;
}

function AppCard(props: CardProps) {
  const { app, index, channel, row, record, darovo } = props;
  const installedVersion = row?.installed === true && typeof row.version === "string" && row.version !== "" ? row.version : null;
  const botLine = app.id === "darovo" && row?.installed === true ? darovoLine(darovo) : null;
  return (
    <motion.article
      className={`home-card grain${app.dark ? " dark" : ""}`}
      style={{ background: app.color }}
      aria-label={app.name}
      initial={{ opacity: 0, y: 12 }}
      animate={{ opacity: 1, y: 0 }}
      whileHover={{ y: -2 }}
      transition={{ ...spring, delay: index * 0.03 }}
    >
      <div className="home-card-top">
        <span className="home-card-label">{channel === "dev" ? "In development" : "Available"}</span>
        {installedVersion && <span className="home-card-label">{`v${installedVersion}`}</span>}
      </div>
      <h2 className="home-card-short display">{app.short}</h2>
      <p className="home-card-tagline">{app.tagline}</p>
      {botLine && <p className="home-card-bots">{botLine}</p>}
      <div className="home-card-action">
        <CardAction {...props} />
        {record?.stage === "error" && <p className="home-card-error">{record.message}</p>}
      </div>
      {app.id === "shellet" ? (
        <span className="home-card-prompt" aria-hidden="true">
          &gt;_
        </span>
      ) : (
        app.sivar && <img className="home-card-sivar" src={sivarPicture(app.sivar)} alt="" aria-hidden="true" />
      )}
    </motion.article>
  );
}

export function AppsHome({ go, intro, activity, checklist }: AppsHomeProps) {
  const engine = useEngine();
  const { channel } = useUpdates();
  const { rows, latest, installs, startInstall } = useAppsState();
  const grid = useRef<HTMLDivElement>(null);
  const signedIn = signedInOf(engine.account);
  const notice = engineNotice(engine.phase, engine.status);
  const seeApps = () => grid.current?.scrollIntoView({ behavior: "smooth", block: "start" });
  const steps = homeSteps({ account: engine.account, status: engine.status, llm: engine.llm, rows }, go, seeApps);

  return (
    <div className="home">
      <PageHeader title="All apps" subtitle="One account and one plan for all of them. Install an app once and Hub keeps it up to date.">
        {intro}
      </PageHeader>
      {notice && (
        <div className="home-notice" role="status">
          <span className="home-notice-dot" aria-hidden="true" />
          <div className="home-notice-text">
            <p className="home-notice-title">{notice.title}</p>
            <p className="home-notice-hint">{notice.hint}</p>
          </div>
          {notice.setUp && (
            <Button onClick={() => go("models")}>
              Set up local models <Icon icon={ArrowRight} size={15} />
            </Button>
          )}
        </div>
      )}
      <Group>
        <HubVersionRow />
      </Group>
      <MotionConfig reducedMotion="user">
        <div className="home-grid" ref={grid}>
          {familyApps.map((app, index) => (
            <AppCard
              key={app.id}
              app={app}
              index={index}
              channel={channel}
              row={rows[app.id]}
              looked={app.id in latest}
              release={latest[app.id] ?? null}
              record={installs[app.id]}
              signedIn={signedIn}
              darovo={engine.darovo}
              startInstall={startInstall}
            />
          ))}
        </div>
      </MotionConfig>
      {activity}
      {checklist?.(steps)}
    </div>
  );
}
