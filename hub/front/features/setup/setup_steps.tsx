// The setup's steps as drawn: each takes the flow's working state and
// actions and shows its title, points, cards, rows and buttons.
import { ArrowRight, Check, ChevronLeft, Cpu, Loader2 } from "lucide-react";
import type { Dispatch, ReactNode, SetStateAction } from "react";
import type { EngineClient, Reply } from "@/lib/engine_client";
import type { Phase } from "@/lib/engine_state";
import { localDate, pendingSince } from "@/lib/endpoints";
import { type CatalogModel, gpuLabel, type Gpu, type Recommendation, sameModelName, downloadMinutes } from "@/lib/setup_model";
import { Button } from "@/ui/button";
import { Field } from "@/ui/field";
import { formatSize } from "@/ui/format";
import { Icon } from "@/ui/icon";
import { ProgressBar } from "@/ui/progress_bar";
import { ProviderMark } from "@/ui/provider_mark";
import { Select } from "@/ui/select";
import { FilmButton, films } from "./films";
import type { SetupApp, ApiForm } from "./setup_flow";
import type { Step } from "./setup_logic";
import { leftText, type ListKey, setupLists, type TextKey } from "./setup_texts";
import type { VoiceLanguage } from "./voice_lines";

export interface StepActions {
  start(): void;
  choose(card: "local" | "api" | "cloud" | "unsure"): void;
  useThisComputer(): void;
  signIn(): void;
  download(): void;
  retryPull(): void;
  retryInstall(): void;
  startEngine(): void;
  runTest(): void;
  changeFolder(): void;
  finish(kind: "chat" | "tour"): void;
  openRequest(): void;
  loadApiModels(): void;
  saveApi(): void;
  pickHosted(model: Reply): void;
  consent(granted: boolean): void;
}

export interface StepContext {
  language: VoiceLanguage;
  t(key: TextKey, values?: Record<string, string | number>): string;
  step: Step;
  go(step: Step): void;
  ready: boolean;
  client: EngineClient | null;
  phase: Phase;
  signedIn: boolean;
  signingIn: boolean;
  account: Reply | null;
  hardware: Reply | null;
  gpu: Gpu | null;
  catalogModels: CatalogModel[];
  recommendation: Recommendation | null;
  setupModel: CatalogModel | null;
  setPicked(model: CatalogModel | null): void;
  pickerOpen: boolean;
  setPickerOpen(open: boolean): void;
  activeLocal: string | null;
  storageReply: Reply | null;
  canChangeFolder: boolean;
  install: Reply | null;
  runtimeInstalled: boolean;
  pull: Reply | null;
  percent: number | null;
  estimate: number | null;
  testAnswer: string | null;
  testRunning: boolean;
  testError: string | null;
  testStarted: boolean;
  hostedOpen: boolean;
  hosted: Reply[];
  hostedBusy: string | null;
  accessState: "unknown" | "ok" | "needs";
  access: Reply | null;
  apiForm: ApiForm;
  setApiForm: Dispatch<SetStateAction<ApiForm>>;
  apiModels: string[];
  apiBusy: boolean;
  askUsage: boolean;
  apps: readonly SetupApp[];
  actions: StepActions;
}

const Spinner = ({ size = 16 }: { size?: number }) => <Icon icon={Loader2} size={size} className="setup-spin" />;

function Points({ context, list }: { context: StepContext; list: ListKey }) {
  return (
    <ul className="setup-points">
      {setupLists[list][context.language].map((point) => (
        <li key={point}>
          <Icon icon={Check} size={16} className="setup-check" />
          <span>{point}</span>
        </li>
      ))}
    </ul>
  );
}

function Title({ children }: { children: ReactNode }) {
  return <h2 className="setup-step-title">{children}</h2>;
}

function Forward({ children, ...rest }: { children: ReactNode; onClick(): void; disabled?: boolean }) {
  return (
    <Button {...rest}>
      {children}
      <Icon icon={ArrowRight} size={16} />
    </Button>
  );
}

function Back({ context, to }: { context: StepContext; to: Step }) {
  return (
    <Button variant="secondary" onClick={() => context.go(to)}>
      <Icon icon={ChevronLeft} size={16} />
      {context.t("back")}
    </Button>
  );
}

function Buttons({ children }: { children: ReactNode }) {
  return <div className="setup-buttons">{children}</div>;
}

function Looking({ context }: { context: StepContext }) {
  return (
    <p className="setup-looking">
      <Spinner />
      {context.t("looking")}
    </p>
  );
}

function Hello({ context }: { context: StepContext }) {
  const { t } = context;
  return (
    <>
      <Title>{t("helloTitle")}</Title>
      <Buttons>
        <Forward disabled={context.phase === "connecting" && !context.client} onClick={context.actions.start}>
          {t("start")}
        </Forward>
      </Buttons>
    </>
  );
}

function SignIn({ context }: { context: StepContext }) {
  const { t } = context;
  return (
    <>
      <Title>{t("signInTitle")}</Title>
      <Points context={context} list="signInPoints" />
      {context.signingIn && (
        <p className="setup-looking">
          <Spinner />
          {t("signInWaiting")}
        </p>
      )}
      <Buttons>
        <Button disabled={!context.client || !context.ready} onClick={context.actions.signIn}>
          {context.signingIn ? t("signInAgain") : t("signIn")}
        </Button>
      </Buttons>
    </>
  );
}

function Choose({ context }: { context: StepContext }) {
  const { t } = context;
  const cards: Array<{ id: "local" | "api" | "cloud" | "unsure"; title: TextKey; text: TextKey }> = [
    { id: "local", title: "local", text: "localText" },
    { id: "api", title: "api", text: "apiText" },
    { id: "cloud", title: "cloud", text: "cloudText" },
    { id: "unsure", title: "unsure", text: "unsureText" },
  ];
  return (
    <>
      <Title>{t("chooseTitle")}</Title>
      <div className="setup-cards">
        {cards.map((card) => (
          <button key={card.id} type="button" className="setup-card" onClick={() => context.actions.choose(card.id)}>
            <span className="setup-card-title">{t(card.title)}</span>
            <span className="setup-card-text">{t(card.text)}</span>
            {card.id === "local" && context.hardware && context.gpu && (
              <span className="setup-fits">
                <i aria-hidden="true" />
                {t("fits")}
              </span>
            )}
          </button>
        ))}
      </div>
      {!context.hardware && context.ready && <Looking context={context} />}
    </>
  );
}

function Local({ context }: { context: StepContext }) {
  const { t } = context;
  const first = !context.hardware ? t("looking") : context.gpu ? t("needsGpu", { gpu: gpuLabel(context.gpu) }) : t("needsNoGpu");
  return (
    <>
      <Title>{t("localIntroTitle")}</Title>
      <Points context={context} list="localPoints" />
      <div className="setup-box">
        <h3>{t("needs")}</h3>
        <p>{first}</p>
        <p>{t("needsDownload")}</p>
      </div>
      <Buttons>
        <Forward onClick={() => context.go("plan")}>{t("continue")}</Forward>
        <Back context={context} to="choose" />
      </Buttons>
    </>
  );
}

function Plan({ context }: { context: StepContext }) {
  const { t, setupModel, storageReply } = context;
  if (context.activeLocal) {
    return (
      <>
        <Title>{t("planTitle")}</Title>
        <p className="setup-text">{t("already", { model: context.activeLocal })}</p>
        <Buttons>
          <Forward onClick={() => context.actions.finish("chat")}>{t("continue")}</Forward>
        </Buttons>
      </>
    );
  }
  if (!setupModel) {
    return (
      <>
        <Title>{t("planTitle")}</Title>
        <Looking context={context} />
      </>
    );
  }
  const size = Number(setupModel.sizeGb) || 0;
  const free = storageReply && typeof storageReply.free === "number" ? storageReply.free : null;
  const dataDir = storageReply ? String(storageReply.dataDir ?? "") : "";
  return (
    <>
      <Title>{t("planTitle")}</Title>
      <div className="setup-model-card">
        <p className="setup-basis">
          <Icon icon={Cpu} size={16} />
          {t("planBasis", { basis: context.recommendation?.basis ?? "" })}
        </p>
        <p className="setup-model-name">{setupModel.name ?? setupModel.tag}</p>
        {setupModel.description && <p className="setup-text">{setupModel.description}</p>}
        <p className="setup-muted">
          {size.toFixed(1)} GB · {t("minutes", { minutes: downloadMinutes(size) })}
        </p>
        {storageReply && (
          <p className="setup-folder">
            <span className="mono" title={dataDir}>
              {t("folder", { dataDir })}
            </span>
            {free !== null && <span> · {t("free", { free: formatSize(free) })}</span>}
            {context.canChangeFolder && (
              <button type="button" className="setup-link" onClick={context.actions.changeFolder}>
                {t("change")}
              </button>
            )}
          </p>
        )}
        {context.pickerOpen && (
          <Select
            label={t("another")}
            value={setupModel.tag}
            options={context.catalogModels.map((model) => ({
              value: model.tag,
              text: model.name ?? model.tag,
              label: (
                <span className="setup-option">
                  <b>{model.name ?? model.tag}</b>
                  <span>{(Number(model.sizeGb) || 0).toFixed(1)} GB</span>
                </span>
              ),
            }))}
            onChange={(tag) => context.setPicked(context.catalogModels.find((model) => model.tag === tag) ?? null)}
          />
        )}
      </div>
      <Buttons>
        <Forward disabled={!context.client || !context.ready} onClick={context.actions.download}>
          {t("download")} · {size.toFixed(1)} GB
        </Forward>
        {!context.pickerOpen && (
          <Button variant="secondary" onClick={() => context.setPickerOpen(true)}>
            {t("another")}
          </Button>
        )}
        <Back context={context} to="local" />
      </Buttons>
    </>
  );
}

type RowState = "waiting" | "active" | "done" | "error";

function Row({ state, label, children }: { state: RowState; label: string; children?: ReactNode }) {
  return (
    <li className="setup-row" data-state={state}>
      <span className="setup-row-mark" aria-hidden="true">
        {state === "done" ? <Icon icon={Check} size={14} /> : state === "active" ? <Spinner size={14} /> : state === "error" ? "!" : null}
      </span>
      <div className="setup-row-body">
        <span className="setup-row-label">{label}</span>
        {children}
      </div>
    </li>
  );
}

function RetryLine({ context, text, onRetry }: { context: StepContext; text: string; onRetry(): void }) {
  return (
    <div className="setup-row-error">
      <span>{text}</span>
      <Button variant="secondary" size="sm" onClick={onRetry}>
        {context.t("retry")}
      </Button>
    </div>
  );
}

function Progress({ context }: { context: StepContext }) {
  const { t, setupModel, install, pull, phase } = context;
  if (!setupModel) return null;
  const engineState: RowState = phase === "ready" ? "done" : phase === "connecting" ? "active" : "error";
  const runtimeState: RowState = context.runtimeInstalled ? "done" : install?.stage === "error" ? "error" : install ? "active" : "waiting";
  const downloadState: RowState =
    sameModelName(context.activeLocal, setupModel.tag) || (!pull && runtimeState === "done" && context.testStarted)
      ? "done"
      : pull?.error
        ? "error"
        : pull
          ? "active"
          : "waiting";
  const loadState: RowState = context.testAnswer !== null ? "done" : context.testError !== null ? "error" : context.testRunning || sameModelName(context.activeLocal, setupModel.tag) ? "active" : "waiting";
  const installShare = install?.stage === "downloading" && typeof install.total === "number" && install.total > 0 ? Number(install.received ?? 0) / install.total : undefined;
  const total = typeof pull?.total === "number" ? pull.total : null;
  const completed = typeof pull?.completed === "number" ? pull.completed : 0;
  const estimate = context.estimate !== null ? ` · ${leftText(context.language, context.estimate)}` : "";
  return (
    <>
      <Title>{t("progressTitle")}</Title>
      <ol className="setup-checklist">
        <Row state={engineState} label={t("stepEngine")}>
          {(phase === "stopped" || phase === "error") && (
            <div className="setup-row-error">
              <Button variant="secondary" size="sm" onClick={context.actions.startEngine}>
                {t("retry")}
              </Button>
            </div>
          )}
        </Row>
        <Row state={runtimeState} label={t("stepRuntime")}>
          {install?.stage === "downloading" && <ProgressBar value={installShare} color="var(--tovin-text)" />}
          {install?.stage === "error" && <RetryLine context={context} text={t("errorRuntime")} onRetry={context.actions.retryInstall} />}
        </Row>
        <Row state={downloadState} label={`${t("stepDownload")} · ${setupModel.name ?? setupModel.tag}`}>
          {pull?.error ? (
            <RetryLine context={context} text={t("errorDownload")} onRetry={context.actions.retryPull} />
          ) : (
            pull && (
              <>
                <ProgressBar value={total !== null && total > 0 ? completed / total : undefined} color="var(--tovin-text)" />
                <span className="setup-muted setup-bytes">
                  {total !== null ? `${formatSize(completed)} / ${formatSize(total)} · ${context.percent ?? 0}%` : String(pull.status ?? "")}
                  {estimate}
                </span>
              </>
            )
          )}
        </Row>
        <Row state={loadState} label={t("stepLoad")}>
          {context.testError !== null && <RetryLine context={context} text={t("errorTest")} onRetry={context.actions.runTest} />}
        </Row>
      </ol>
      <div className="setup-wait">
        <h3>{t("waitTitle")}</h3>
        {context.askUsage && (
          <div className="setup-box">
            <h3>{t("usageTitle")}</h3>
            <p>{t("usageText")}</p>
            <Buttons>
              <Button variant="secondary" size="sm" onClick={() => context.actions.consent(false)}>
                {t("usageNo")}
              </Button>
              <Button variant="secondary" size="sm" onClick={() => context.actions.consent(true)}>
                {t("usageYes")}
              </Button>
            </Buttons>
          </div>
        )}
        <div className="setup-films">
          <span className="setup-muted">{t("videos")}</span>
          <FilmButton film={films.whatIsHub} label="Tessivar Hub" />
          <FilmButton film={films.firstMinutes} label="Setup" />
        </div>
        <div className="setup-box">
          <h3>{t("apps")}</h3>
          <ul className="setup-apps">
            {context.apps.map((app) => (
              <li key={app.name}>
                <b>{app.name.replace(/^Tessivar /, "")}</b> · {app.tagline}
              </li>
            ))}
          </ul>
        </div>
      </div>
    </>
  );
}

function Api({ context }: { context: StepContext }) {
  const { t, accessState } = context;
  const since = pendingSince(context.access, Date.now());
  return (
    <>
      <Title>{t("apiIntroTitle")}</Title>
      <Points context={context} list="apiPoints" />
      {accessState === "ok" ? (
        <p className="setup-ok">{t("apiApproved")}</p>
      ) : (
        <>
          <div className="setup-box">
            <h3>{t("apiWhyTitle")}</h3>
            <p>{t("apiWhy")}</p>
          </div>
          <div className="setup-box">
            <h3>{t("apiHowTitle")}</h3>
            <ol className="setup-numbered">
              {setupLists.apiHow[context.language].map((line) => (
                <li key={line}>{line}</li>
              ))}
            </ol>
          </div>
          {since !== null && <p className="setup-pending">{t("apiPending", { date: localDate(since) })}</p>}
          <p className="setup-text">{t("apiMeanwhile")}</p>
        </>
      )}
      <Buttons>
        {accessState === "ok" ? (
          <Forward onClick={() => context.go("api-connect")}>{t("apiConnect")}</Forward>
        ) : context.signedIn ? (
          <Button disabled={accessState === "unknown"} onClick={context.actions.openRequest}>
            {t("apiRequest")}
          </Button>
        ) : (
          <Button disabled={!context.client || !context.ready} onClick={context.actions.signIn}>
            {context.signingIn && <Spinner />}
            {t("apiSignInFirst")}
          </Button>
        )}
        {accessState !== "ok" && (
          <Button variant="secondary" onClick={context.actions.useThisComputer}>
            {t("useLocalNow")}
          </Button>
        )}
        <Back context={context} to="choose" />
      </Buttons>
    </>
  );
}

function ApiSent({ context }: { context: StepContext }) {
  const { t } = context;
  const user = context.account?.user as Reply | undefined;
  const email = typeof context.access?.email === "string" ? context.access.email : typeof user?.email === "string" ? user.email : "";
  return (
    <>
      <Title>{t("apiSentTitle")}</Title>
      <p className="setup-text">{t("apiSentText", { email })}</p>
      <Buttons>
        <Button onClick={context.actions.useThisComputer}>{t("useLocalNow")}</Button>
        <Button variant="secondary" onClick={() => context.actions.finish("chat")}>
          {t("finishNow")}
        </Button>
      </Buttons>
    </>
  );
}

function ApiConnect({ context }: { context: StepContext }) {
  const { t, apiForm, setApiForm, apiBusy } = context;
  const set = (change: Partial<ApiForm>) => setApiForm((form) => ({ ...form, ...change }));
  return (
    <>
      <Title>{t("apiTitle")}</Title>
      <div className="setup-form">
        <Field label={t("apiUrl")}>
          <input className="field-input mono" value={apiForm.baseUrl} placeholder="https://api.example.com/v1" spellCheck={false} onChange={(e) => set({ baseUrl: e.target.value })} />
        </Field>
        <Field label={t("apiKey")}>
          <input className="field-input" type="password" autoComplete="off" value={apiForm.key} onChange={(e) => set({ key: e.target.value })} />
        </Field>
        <div className="setup-model-line">
          <Field label={t("apiModel")}>
            {context.apiModels.length > 0 ? (
              <Select label={t("apiModel")} value={apiForm.model} options={context.apiModels.map((m) => ({ value: m, label: m }))} onChange={(model) => set({ model })} />
            ) : (
              <input className="field-input mono" value={apiForm.model} spellCheck={false} onChange={(e) => set({ model: e.target.value })} />
            )}
          </Field>
          <Button variant="secondary" disabled={apiBusy || apiForm.baseUrl.trim() === ""} onClick={context.actions.loadApiModels}>
            {t("apiLoad")}
          </Button>
        </div>
      </div>
      <Buttons>
        <Button disabled={apiBusy || context.testRunning || apiForm.baseUrl.trim() === "" || apiForm.model.trim() === ""} onClick={context.actions.saveApi}>
          {(apiBusy || context.testRunning) && <Spinner />}
          {t("apiTest")}
        </Button>
        <Back context={context} to="api" />
      </Buttons>
      {context.testError !== null && <p className="setup-error">{`${t("errorTest")} ${context.testError}`}</p>}
    </>
  );
}

function Cloud({ context }: { context: StepContext }) {
  const { t } = context;
  if (!context.hostedOpen) {
    return (
      <>
        <Title>{t("cloudTitle")}</Title>
        <p className="setup-text">{t("cloudUnavailable")}</p>
        <Buttons>
          <Button onClick={context.actions.useThisComputer}>{t("useLocal")}</Button>
          <Back context={context} to="choose" />
        </Buttons>
      </>
    );
  }
  return (
    <>
      <Title>{t("cloudTitle")}</Title>
      <Points context={context} list="cloudPoints" />
      <div className="setup-box setup-hosted-few">
        {context.hosted.slice(0, 6).map((model) => (
          <span key={String(model.id)} className="setup-hosted-chip">
            <ProviderMark icon={String(model.icon ?? "")} label={String(model.provider ?? model.name ?? "")} size={15} />
            {String(model.name ?? "")}
          </span>
        ))}
      </div>
      {!context.signedIn && <p className="setup-muted">{t("cloudNeedsAccount")}</p>}
      <Buttons>
        {context.signedIn ? (
          <Forward onClick={() => context.go("cloud-pick")}>{t("cloudPickCta")}</Forward>
        ) : (
          <Button disabled={!context.client || !context.ready} onClick={context.actions.signIn}>
            {context.signingIn && <Spinner />}
            {t("signIn")}
          </Button>
        )}
        <Back context={context} to="choose" />
      </Buttons>
    </>
  );
}

function CloudPick({ context }: { context: StepContext }) {
  const { t } = context;
  const locked = context.hostedBusy !== null || context.testRunning;
  return (
    <>
      <Title>{t("cloudPickTitle")}</Title>
      <ul className="setup-hosted-list">
        {context.hosted.map((model) => {
          const id = String(model.id);
          const description = typeof model.description === "string" && model.description !== "" ? model.description : String(model.provider ?? "");
          return (
            <li key={id}>
              <button type="button" className="setup-hosted-row" disabled={locked} onClick={() => context.actions.pickHosted(model)}>
                <ProviderMark icon={String(model.icon ?? "")} label={String(model.provider ?? model.name ?? "")} size={22} />
                <span className="setup-hosted-text">
                  <b>{String(model.name ?? "")}</b>
                  <span>{description}</span>
                </span>
                <span className="setup-hosted-use">{context.hostedBusy === id ? <Spinner /> : t("cloudUse")}</span>
              </button>
            </li>
          );
        })}
      </ul>
      {context.testError !== null && <p className="setup-error">{`${t("errorTest")} ${context.testError}`}</p>}
      <p className="setup-muted">{t("cloudLater")}</p>
      <Buttons>
        <Back context={context} to="cloud" />
      </Buttons>
    </>
  );
}

function Done({ context }: { context: StepContext }) {
  const { t } = context;
  return (
    <>
      <Title>{t("doneTitle")}</Title>
      {context.testAnswer !== null && (
        <div className="setup-box setup-answer">
          <h3>{t("doneText")}</h3>
          <p>{context.testAnswer}</p>
        </div>
      )}
      <Buttons>
        <Forward onClick={() => context.actions.finish("chat")}>{t("startChat")}</Forward>
        <Button variant="secondary" onClick={() => context.actions.finish("tour")}>
          {t("tour")}
        </Button>
      </Buttons>
    </>
  );
}

const views: Record<Step, (props: { context: StepContext }) => ReactNode> = {
  hello: Hello,
  signin: SignIn,
  choose: Choose,
  local: Local,
  plan: Plan,
  progress: Progress,
  api: Api,
  "api-sent": ApiSent,
  "api-connect": ApiConnect,
  cloud: Cloud,
  "cloud-pick": CloudPick,
  done: Done,
};

export function StepView({ context }: { context: StepContext }) {
  const View = views[context.step];
  return <View context={context} />;
}
