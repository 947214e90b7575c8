// The setup dialog: Tovin greets, asks where the AI should run, and carries
// the choice out (a model on this computer, the user's own endpoint, or
// Tessivar Models). Its working state lives as long as one opening; what
// outlives it is the pending setup model and the "done" marks.
import { AnimatePresence, motion } from "motion/react";
import { Volume2, VolumeX, X } from "lucide-react";
import { useCallback, useEffect, useMemo, useRef, useState } from "react";
import { trackEvent } from "@/lib/analytics";
import { insideHub, openUrl, pickFolder } from "@/lib/bridge";
import type { Reply } from "@/lib/engine_client";
import { useEngine } from "@/lib/engine_state";
import { accessGranted, approvedEndpoints } from "@/lib/endpoints";
import { EndpointRequestForm } from "@/lib/endpoint_request";
import { failureMessage } from "@/lib/errors";
import {
  activeLocalModel,
  type CatalogModel,
  catalogModels,
  discreteGpu,
  markSetupDone,
  pullOf,
  recommendModel,
  sameModelName,
  setPendingSetupModel,
} from "@/lib/setup_model";
import { type Clock, systemClock } from "@/ui/clock";
import { dataFolderFor } from "@/ui/data_folder";
import { Icon } from "@/ui/icon";
import { spring } from "@/ui/motion";
import { type KeyValueStorage, storageKeys, writeText } from "@/ui/storage";
import { MascotClip } from "./mascot_clip";
import { SpeechBubble } from "./bubbles";
import { AskPanel } from "./setup_ask";
import {
  addSample,
  downloadPercent,
  finishModel,
  finishPath,
  mascotState,
  minutesLeft,
  type Sample,
  type SetupPath,
  setupLanguage,
  setupMuted,
  signedInOf,
  sortHosted,
  type Step,
} from "./setup_logic";
import { StepView, type StepContext } from "./setup_steps";
import { textsFor } from "./setup_texts";
import { type MakeAudio, useVoicePlayer } from "./voice_player";
import type { VoiceLanguage } from "./voice_lines";
import "./setup_flow.css";

export interface SetupApp {
  name: string;
  tagline: string;
}

export interface SetupFlowProps {
  onDone(): void;
  onFinish(kind: "chat"): void;
  closable: boolean;
  // the family's apps in their order, for the waiting panel
  apps: readonly SetupApp[];
  startTour(): void;
  clock?: Clock;
  makeAudio?: MakeAudio;
  storage?: KeyValueStorage;
}

export const waitAppsMs = 20_000;

export interface ApiForm {
  baseUrl: string;
  key: string;
  model: string;
}

export function SetupFlow({ onDone, onFinish, closable, apps, startTour, clock = systemClock, makeAudio, storage }: SetupFlowProps) {
  const engine = useEngine();
  const { client, phase, status, account, llm, pulls, install, setLlm } = engine;
  const [language, setLanguageState] = useState<VoiceLanguage>(() => setupLanguage(storage));
  const [muted, setMutedState] = useState(() => setupMuted(storage));
  const voice = useVoicePlayer(language, muted, makeAudio);
  const { say: voiceSay, show: voiceShow, stop: voiceStop } = voice;
  const { t } = textsFor(language);

  const [step, setStepState] = useState<Step>("hello");
  const [path, setPath] = useState<SetupPath>("local");
  const [catalog, setCatalog] = useState<Reply | null>(null);
  const [hardware, setHardware] = useState<Reply | null>(null);
  const [storageReply, setStorageReply] = useState<Reply | null>(null);
  const [hostedOpen, setHostedOpen] = useState(false);
  const [hosted, setHosted] = useState<Reply[]>([]);
  const [picked, setPicked] = useState<CatalogModel | null>(null);
  const [pickerOpen, setPickerOpen] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const [testAnswer, setTestAnswer] = useState<string | null>(null);
  const [testRunning, setTestRunning] = useState(false);
  const [testError, setTestError] = useState<string | null>(null);
  const [testStarted, setTestStarted] = useState(false);
  const [asking, setAsking] = useState(false);
  const [question, setQuestion] = useState("");
  const [askUsage, setAskUsage] = useState(false);
  const [accessState, setAccessState] = useState<"unknown" | "ok" | "needs">("unknown");
  const [access, setAccess] = useState<Reply | null>(null);
  const [requestOpen, setRequestOpen] = useState(false);
  const [apiForm, setApiForm] = useState<ApiForm>({ baseUrl: "", key: "", model: "" });
  const [apiModels, setApiModels] = useState<string[]>([]);
  const [apiBusy, setApiBusy] = useState(false);
  const [hostedBusy, setHostedBusy] = useState<string | null>(null);
  const [samples, setSamples] = useState<Sample[]>([]);
  // a line said through `say` and not finished yet (muted lines too)
  const [lineBusy, setLineBusy] = useState(false);
  const said = useRef(new Set<string>());
  const lineCount = useRef(0);

  const ready = phase === "ready";
  const signedIn = signedInOf(account);
  const signingIn = account?.signingIn === true;
  const gpu = discreteGpu(hardware);
  const activeLocal = activeLocalModel(llm);
  const recommendation = useMemo(() => recommendModel(catalog, hardware), [catalog, hardware]);
  const setupModel = picked ?? recommendation?.model ?? null;
  const pull = pullOf(pulls, setupModel?.tag);
  const percent = downloadPercent(pull);
  const runtimeInstalled = (status?.runtime as Reply | undefined)?.installed === true;

  const say = useCallback(
    (key: string): Promise<void> => {
      const mine = ++lineCount.current;
      setLineBusy(true);
      return voiceSay(key).then(() => {
        if (lineCount.current === mine) setLineBusy(false);
      });
    },
    [voiceSay],
  );
  const sayOnce = useCallback(
    (slot: string, key: string) => {
      if (said.current.has(slot)) return Promise.resolve();
      said.current.add(slot);
      return say(key);
    },
    [say],
  );
  const stopVoice = useCallback(() => {
    lineCount.current += 1;
    setLineBusy(false);
    voiceStop();
  }, [voiceStop]);
  const showLine = useCallback(
    (text: string) => {
      lineCount.current += 1;
      setLineBusy(false);
      voiceShow(text);
    },
    [voiceShow],
  );

  const go = useCallback((next: Step) => {
    setStepState(next);
    setError(null);
  }, []);

  // Loading on readiness; failures leave the value missing.
  useEffect(() => {
    if (!client || !ready) return;
    let gone = false;
    const keep = (promise: Promise<Reply>, use: (reply: Reply) => void) =>
      promise.then(
        (reply) => !gone && use(reply),
        // the step reads again on its next change; what it shows stays
        () => {},
      );
    void keep(client.catalog(), setCatalog);
    void keep(client.hardware(), setHardware);
    void keep(client.storage(), setStorageReply);
    void keep(client.llm.choices(), (choices) => {
      const hostedPart = (choices.hosted ?? {}) as Reply;
      setHostedOpen(hostedPart.open === true);
      setHosted(sortHosted(Array.isArray(hostedPart.models) ? (hostedPart.models as Reply[]) : []));
    });
    void keep(client.analytics.state(), (state) => setAskUsage(state.consent === "unset"));
    return () => {
      gone = true;
    };
  }, [client, ready]);

  // The error line says "error" each time it changes while set.
  useEffect(() => {
    if (error !== null || testError !== null) void say("error");
  }, [error, testError]);

  // Slots of the steps, each once per opening.
  useEffect(() => {
    const slots: Partial<Record<Step, string>> = {
      local: "local-intro",
      plan: "plan",
      progress: "progress",
      api: "api-intro",
      "api-sent": "api-sent",
      "api-connect": "own-api",
      "cloud-pick": "cloud-pick",
      done: "done",
    };
    if (step === "cloud" && hostedOpen) void sayOnce("cloud", "cloud-intro");
    const line = slots[step];
    if (line && (step !== "progress" || setupModel)) void sayOnce(step, line);
  }, [step, hostedOpen, sayOnce, setupModel]);

  // "fit" follows "choose" once it has been said and nothing is spoken.
  const chooseSaid = said.current.has("choose");
  useEffect(() => {
    if (step !== "choose" || !chooseSaid || lineBusy || !hardware) return;
    void sayOnce("fit", gpu ? "fit-local" : "fit-weak");
  }, [step, chooseSaid, lineBusy, hardware, gpu, sayOnce]);

  // Signing in on "signin" goes on to "choose" by itself.
  useEffect(() => {
    if (step !== "signin" || !signedIn) return;
    go("choose");
    void sayOnce("choose", "choose");
  }, [step, signedIn, go, sayOnce]);

  useEffect(() => {
    if (step === "progress" && percent !== null && percent >= 90) void sayOnce("almost", "almost");
  }, [step, percent, sayOnce]);

  useEffect(() => {
    if (step !== "progress") return;
    return clock.after(waitAppsMs, () => void sayOnce("wait-apps", "wait-apps"));
  }, [step, clock, sayOnce]);

  // The remaining-time samples of the setup model's pull.
  const completed = typeof pull?.completed === "number" ? pull.completed : null;
  const total = typeof pull?.total === "number" ? pull.total : null;
  useEffect(() => {
    if (completed === null || total === null) return;
    setSamples((list) => addSample(list, clock.now(), completed));
  }, [completed, total, clock]);
  const estimate = completed !== null && total !== null ? minutesLeft(samples, total, completed) : null;

  const runTest = useCallback(async () => {
    if (!client) return;
    setTestStarted(true);
    setTestRunning(true);
    setTestError(null);
    void say("test");
    try {
      const answer = await client.chat({
        messages: [{ role: "user", content: textsFor(language).t("testQuestion") }],
        maxTokens: 80,
        temperature: 0.7,
        thinking: false,
      });
      setTestAnswer(answer.trim() || "…");
      go("done");
    } catch (failure) {
      setTestError(failureMessage(failure));
    } finally {
      setTestRunning(false);
    }
  }, [client, language, say, go]);

  // On "progress": a setup model that is active starts the test once.
  const setupTag = setupModel?.tag ?? null;
  const setupActive = sameModelName(setupTag, activeLocal);
  useEffect(() => {
    if (step === "progress" && setupActive && !testStarted) void runTest();
  }, [step, setupActive, testStarted, runTest]);

  // On "progress" with no pull listed: a setup model already there becomes active.
  const pullListed = pull !== null;
  useEffect(() => {
    if (step !== "progress" || !client || !setupTag || activeLocal !== null || pullListed) return;
    let gone = false;
    client.models().then(
      async (reply) => {
        if (gone) return;
        const models = Array.isArray(reply.models) ? (reply.models as Reply[]) : [];
        if (!models.some((m) => sameModelName(String(m.name ?? ""), setupTag))) return;
        setLlm(await client.llm.setActive(setupTag));
      },
      // the model step stays waiting and offers its own Try again
      () => {},
    ).catch(() => {});
    return () => {
      gone = true;
    };
  }, [step, client, setupTag, activeLocal, pullListed, setLlm]);

  // "api" and "api-connect" read the endpoint access while signed in.
  const apiShown = step === "api" || step === "api-connect";
  useEffect(() => {
    if (!apiShown || !client || !signedIn) return;
    let gone = false;
    client.llm.access().then(
      (reply) => {
        if (gone) return;
        setAccess(reply);
        setAccessState(accessGranted(reply) ? "ok" : "needs");
        const approved = approvedEndpoints(reply)[0];
        if (approved) setApiForm((form) => (form.baseUrl === "" ? { ...form, baseUrl: approved.baseUrl } : form));
      },
      () => !gone && setAccessState("needs"),
    );
    return () => {
      gone = true;
    };
  }, [apiShown, client, signedIn]);

  const close = useCallback(() => {
    stopVoice();
    onDone();
  }, [stopVoice, onDone]);

  useEffect(() => {
    if (!closable || requestOpen) return;
    const onKey = (event: KeyboardEvent) => {
      if (event.key !== "Escape" || event.defaultPrevented) return;
      event.preventDefault();
      close();
    };
    window.addEventListener("keydown", onKey);
    return () => window.removeEventListener("keydown", onKey);
  }, [closable, requestOpen, close]);

  const finish = (kind: "chat" | "tour") => {
    trackEvent({
      event: "onboarding_finished",
      props: { outcome: step === "done" ? "completed" : "skipped", model: finishModel(testStarted, llm), signed_in: signedIn, tour: kind === "tour" },
    });
    stopVoice();
    markSetupDone(storage);
    // the page's own key already says done; the engine learns it at the next setup
    if (client) void client.setup.done(finishPath(llm, path)).catch(() => {});
    onDone();
    if (kind === "tour") startTour();
    else onFinish("chat");
  };

  const signIn = async () => {
    if (!client) return;
    try {
      const reply = await client.signIn();
      if (typeof reply.url === "string") await openUrl(reply.url);
    } catch (failure) {
      setError(failureMessage(failure));
    }
  };

  const download = async () => {
    if (!client || !setupModel) return;
    setError(null);
    setPendingSetupModel(setupModel.tag, storage);
    go("progress");
    try {
      if (runtimeInstalled) await client.pull(setupModel.tag);
      else await client.installRuntime();
    } catch (failure) {
      setError(failureMessage(failure));
    }
  };

  const retryPull = () => {
    // a refused pull leaves its error on the download row, which offers this again
    if (client && setupModel) void client.pull(setupModel.tag).catch(() => {});
  };

  const changeFolder = async () => {
    if (!client || !storageReply) return;
    try {
      const folder = await pickFolder();
      if (!folder) return;
      const home = String(storageReply.defaultDataDir ?? "")
        .replace(/[\\/]+$/, "")
        .replace(/[\\/]\.tessivar$/, "");
      await client.moveStorage(dataFolderFor(folder, home));
      setStorageReply(await client.storage());
    } catch (failure) {
      setError(failureMessage(failure));
    }
  };

  const loadApiModels = async () => {
    if (!client) return;
    setApiBusy(true);
    setError(null);
    try {
      const key = apiForm.key.trim();
      const reply = await client.llm.customModels({ baseUrl: apiForm.baseUrl.trim(), ...(key ? { apiKey: key } : {}) });
      const names = Array.isArray(reply.models) ? reply.models.filter((m): m is string => typeof m === "string") : [];
      setApiModels(names);
      if (names.length > 0) setApiForm((form) => (form.model === "" ? { ...form, model: names[0] } : form));
    } catch (failure) {
      setError(failureMessage(failure));
    } finally {
      setApiBusy(false);
    }
  };

  const saveApi = async () => {
    if (!client) return;
    setApiBusy(true);
    setError(null);
    try {
      const key = apiForm.key.trim();
      const reply = await client.llm.setCustom({ baseUrl: apiForm.baseUrl.trim(), ...(key ? { apiKey: key } : {}), model: apiForm.model.trim(), add: true });
      setLlm(reply);
    } catch (failure) {
      setError(failureMessage(failure));
      setApiBusy(false);
      return;
    }
    setApiBusy(false);
    await runTest();
  };

  const pickHosted = async (model: Reply) => {
    if (!client) return;
    setHostedBusy(String(model.id));
    setError(null);
    try {
      setLlm(await client.llm.setAppDefault({ choice: model.choice }));
    } catch (failure) {
      setError(failureMessage(failure));
      setHostedBusy(null);
      return;
    }
    setHostedBusy(null);
    await runTest();
  };

  const start = () => {
    const now = signedIn;
    go(now ? "choose" : "signin");
    void say("hello").then(() => (now ? sayOnce("choose", "choose") : sayOnce("signin", "sign-in")));
  };

  const choose = (card: "local" | "api" | "cloud" | "unsure") => {
    if (card === "unsure") {
      const cloud = !gpu && hostedOpen;
      setPath(cloud ? "cloud" : "local");
      go(cloud ? "cloud" : "local");
      return;
    }
    setPath(card);
    go(card);
  };

  const useThisComputer = () => {
    setPath("local");
    go("local");
  };

  const setLanguage = (value: VoiceLanguage) => {
    setLanguageState(value);
    writeText(storageKeys.setupLang, value, storage);
  };
  const toggleMuted = () => {
    setMutedState((was) => {
      writeText(storageKeys.setupMuted, was ? "0" : "1", storage);
      return !was;
    });
  };

  const ask = async () => {
    const text = question.trim();
    if (!client || !text || asking) return;
    setQuestion("");
    setAsking(true);
    showLine("…");
    try {
      const reply = await client.help.ask({
        question: text,
        history: [],
        language,
        state: {
          engine: phase,
          runtimeInstalled,
          activeModel: activeLocal,
          download: setupModel && percent !== null ? { model: setupModel.tag, percent } : null,
          gpu: gpu ? `${gpu.name} · ${Math.round(gpu.total / 2 ** 30)} GB` : null,
          signedIn,
          screen: `setup:${step}`,
        },
      });
      showLine(typeof reply.answer === "string" ? reply.answer : "");
    } catch (failure) {
      showLine(failureMessage(failure));
    } finally {
      setAsking(false);
    }
  };

  const consent = async (granted: boolean) => {
    if (!client) return;
    try {
      await client.analytics.setConsent(granted, "onboarding");
      setAskUsage(false);
    } catch {
      // the card stays
    }
  };

  const context: StepContext = {
    language,
    t,
    step,
    go,
    ready,
    client,
    phase,
    signedIn,
    signingIn,
    account,
    hardware,
    gpu,
    catalogModels: catalogModels(catalog),
    recommendation,
    setupModel,
    setPicked,
    pickerOpen,
    setPickerOpen,
    activeLocal,
    storageReply,
    canChangeFolder: insideHub(),
    install,
    runtimeInstalled,
    pull,
    percent,
    estimate,
    testAnswer,
    testRunning,
    testError,
    testStarted,
    hostedOpen,
    hosted,
    hostedBusy,
    accessState,
    access,
    apiForm,
    setApiForm,
    apiModels,
    apiBusy,
    askUsage,
    apps,
    actions: {
      start,
      choose,
      useThisComputer,
      signIn: () => void signIn(),
      download: () => void download(),
      retryPull,
      retryInstall: () => void download(),
      // the first row shows the phase that follows, failed or not
      startEngine: () => void engine.startEngine().catch(() => {}),
      runTest: () => void runTest(),
      changeFolder: () => void changeFolder(),
      finish,
      openRequest: () => setRequestOpen(true),
      loadApiModels: () => void loadApiModels(),
      saveApi: () => void saveApi(),
      pickHosted: (model) => void pickHosted(model),
      consent: (granted) => void consent(granted),
    },
  };

  const mascot = mascotState({
    step,
    speaking: voice.speaking,
    signingIn,
    asking,
    testRunning,
    failing: error !== null || testError !== null,
  });
  const bubble = voice.line?.text ?? (step === "hello" ? t("helloText") : "");
  const accountEmail = typeof account?.user === "object" && account.user ? String((account.user as Reply).email ?? "") : "";

  return (
    <div className="setup-flow" role="dialog" aria-modal="true" aria-label="Set up Tessivar">
      <header className="setup-head">
        <span className="setup-dots" aria-hidden="true">
          <i style={{ background: "#ff6b81" }} />
          <i style={{ background: "#ffb547" }} />
          <i style={{ background: "#4d7cff" }} />
          <i style={{ background: "#3ee6a8" }} />
        </span>
        <span className="setup-title">Tessivar Hub</span>
        <span className="setup-head-gap" />
        <div className="setup-lang" role="group" aria-label="Language">
          {(["en", "tr"] as const).map((value) => (
            <button key={value} type="button" aria-pressed={language === value} onClick={() => setLanguage(value)}>
              {value.toUpperCase()}
            </button>
          ))}
        </div>
        <button type="button" className="setup-icon-button" title={muted ? t("unmute") : t("mute")} aria-label={muted ? t("unmute") : t("mute")} onClick={toggleMuted}>
          <Icon icon={muted ? VolumeX : Volume2} size={18} />
        </button>
        {closable && (
          <button type="button" className="setup-close" title={t("closeTitle")} onClick={close}>
            <Icon icon={X} size={16} />
            {t("close")}
          </button>
        )}
      </header>
      <div className="setup-body">
        <div className="setup-left">
          <SpeechBubble text={bubble} />
          <div className="setup-mascot">
            <MascotClip state={mascot} width={300} height={375} />
          </div>
        </div>
        <div className="setup-right">
          <AnimatePresence mode="wait" initial={false}>
            <motion.div
              key={step}
              className="setup-step"
              initial={{ opacity: 0, x: 24 }}
              animate={{ opacity: 1, x: 0 }}
              exit={{ opacity: 0, x: -24 }}
              transition={spring}
            >
              <StepView context={context} />
            </motion.div>
          </AnimatePresence>
          {error && <p className="setup-error">{error}</p>}
          {step !== "hello" && step !== "done" && (
            <AskPanel
              language={language}
              signedIn={signedIn}
              asking={asking}
              question={question}
              setQuestion={setQuestion}
              onAsk={() => void ask()}
              onFaq={(id) => void say(id)}
            />
          )}
        </div>
      </div>
      {requestOpen && (
        <EndpointRequestForm
          client={client}
          accountEmail={accountEmail}
          onClose={() => setRequestOpen(false)}
          onSent={(reply) => {
            setAccess(reply);
            setRequestOpen(false);
            go("api-sent");
          }}
        />
      )}
    </div>
  );
}
