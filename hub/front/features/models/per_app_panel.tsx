// The "Each app" tab: a default model and effort per app, the expert help
// settings, and the model sessions apps have open, redrawn every 30 s so
// their ages move on.
import { useCallback, useEffect, useState } from "react";
import type { Reply } from "@/lib/engine_http";
import { useEngine } from "@/lib/engine_state";
import { failureMessage } from "@/lib/errors";
import { type Clock, systemClock } from "@/ui/clock";
import { ProviderMark } from "@/ui/provider_mark";
import { Select, type SelectOption } from "@/ui/select";
import { Group, Note, Section, SettingsRow } from "@/ui/settings_layout";
import { Switch } from "@/ui/switch";
import { useLive } from "@/ui/use_live";
import {
  ageText,
  appModelOptions,
  appRowState,
  effortChangeBody,
  effortOptions,
  expertCallLimits,
  expertCreditLimits,
  expertModelOptions,
  limitValues,
  type MenuOption,
  modelChangeBody,
  sessionLabel,
  sessionModelText,
} from "./choices_logic";
import "./models.css";

export interface AppLook {
  id: string;
  short: string;
  color: string;
  // a dark colour, drawn with a thin ring
  dark?: boolean;
}

export const perAppIds = ["quodex", "shellet", "shellet-plus", "pallex", "tinduro", "darovo", "nimbrel", "tavory"] as const;
const tavory: AppLook = { id: "tavory", short: "Tavory", color: "#3ee6a8" };
export const redrawMs = 30_000;

export function listedApps(apps: readonly AppLook[]): AppLook[] {
  return perAppIds.map((id) => apps.find((app) => app.id === id) ?? (id === "tavory" ? tavory : { id, short: id, color: "var(--faint)" }));
}

function AppDot({ app }: { app: AppLook | undefined }) {
  return <span className={`models-app-dot${app?.dark ? " ringed" : ""}`} style={{ background: app?.color ?? "var(--faint)" }} aria-hidden="true" />;
}

export function selectOptions(options: MenuOption[]): SelectOption[] {
  return options.map((o) => ({
    value: o.value,
    text: o.label,
    label:
      o.icon !== undefined ? (
        <span className="models-option">
          <ProviderMark icon={o.icon} label={o.provider || o.label} size={14} /> {o.label}
        </span>
      ) : (
        o.label
      ),
  }));
}

export interface ExpertHelpCardProps {
  choices: Reply | null;
  canCustom: boolean;
  efforts: MenuOption[];
}

export function ExpertHelpCard({ choices, canCustom, efforts }: ExpertHelpCardProps) {
  const { client, phase, sessionsVersion } = useEngine();
  const [expert, setExpert] = useState<Reply | null>(null);
  const [saving, setSaving] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const live = useLive();

  useEffect(() => {
    if (!client || phase !== "ready") return;
    client.llm.expert().then(
      (reply) => live.current && setExpert(reply),
      () => live.current && setExpert(null),
    );
  }, [client, phase, sessionsVersion, live]);

  if (!expert) return null;
  const save = async (patch: Reply) => {
    if (!client || saving) return;
    setSaving(true);
    setError(null);
    try {
      const answer = await client.llm.setExpert({ ...patch, offered: true });
      if (live.current) setExpert(answer);
    } catch (failure) {
      if (live.current) setError(failureMessage(failure));
    } finally {
      if (live.current) setSaving(false);
    }
  };
  const model = expertModelOptions(choices, canCustom, expert.choice);
  const effort = typeof expert.effort === "string" && expert.effort !== "" ? expert.effort : "default";
  const calls = limitValues(expertCallLimits, expert.maxCalls).map((n) => ({ value: String(n), label: `${n} questions` }));
  const credits = limitValues(expertCreditLimits, expert.maxCredits).map((n) => ({ value: String(n), label: `${n} credits` }));
  return (
    <Section label="Expert help">
      <Group>
        <SettingsRow
          label="Let a stronger model help when the local model is stuck"
          hint="It gives the local model advice when a check keeps failing or the agent asks for it. The local model still does the work."
        >
          <Switch label="Expert help" on={expert.enabled === true} disabled={saving} onChange={(on) => void save({ enabled: on })} />
        </SettingsRow>
        <div className="settings-row models-menus">
          <Select
            label="Expert model"
            value={model.value}
            options={selectOptions(model.options)}
            placeholder="Expert model"
            disabled={saving}
            onChange={(value) => void save({ choice: value })}
          />
          <Select
            label="Expert effort"
            value={effort}
            options={selectOptions(efforts)}
            disabled={saving}
            onChange={(value) => void save({ effort: value === "default" ? "" : value })}
          />
        </div>
        <SettingsRow label="Limit per task" hint="When the limit is reached, the task goes on with the local model alone.">
          <Select
            label="Expert questions per task"
            value={String(expert.maxCalls)}
            options={calls}
            disabled={saving}
            onChange={(value) => void save({ maxCalls: Number(value) })}
          />
          <Select
            label="Expert credits per task"
            value={String(expert.maxCredits)}
            options={credits}
            disabled={saving}
            onChange={(value) => void save({ maxCredits: Number(value) })}
          />
        </SettingsRow>
      </Group>
      <Note>
        When the local model gets stuck, parts of the task are sent to the expert model. Tessivar Models run on Amazon Bedrock and use your included
        usage, then credits. Your own endpoint needs no credits. With no usage or credits left, tasks go on with the local model.
      </Note>
      {error && <Note color="var(--dessil-text)">{error}</Note>}
    </Section>
  );
}

export interface PerAppModelsPanelProps {
  apps: readonly AppLook[];
  clock?: Clock;
}

export function PerAppModelsPanel({ apps, clock = systemClock }: PerAppModelsPanelProps) {
  const { client, phase, llm, sessionsVersion, modelsVersion } = useEngine();
  const [lists, setLists] = useState<{ choices: Reply; sessions: Reply[] } | null>(null);
  const [saving, setSaving] = useState<string | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [, setTick] = useState(0);
  const live = useLive();

  const load = useCallback(() => {
    if (!client || phase !== "ready") return;
    Promise.all([client.llm.choices(), client.llm.sessions()]).then(
      ([choices, sessions]) =>
        live.current && setLists({ choices, sessions: Array.isArray(sessions.sessions) ? sessions.sessions : [] }),
      () => live.current && setLists(null),
    );
  }, [client, phase, live]);

  useEffect(load, [load, llm, sessionsVersion, modelsVersion]);
  useEffect(() => clock.every(redrawMs, () => setTick((tick) => tick + 1)), [clock]);

  if (!lists) return null;
  const { choices, sessions } = lists;
  const modelOptions = appModelOptions(choices, llm);
  const efforts = effortOptions(choices);
  const shown = listedApps(apps);

  const send = async (app: string, body: Reply | null) => {
    if (!client || !body) return;
    setSaving(app);
    setError(null);
    try {
      await client.llm.setAppDefault(body);
      load();
    } catch (failure) {
      if (live.current) setError(failureMessage(failure));
    } finally {
      if (live.current) setSaving(null);
    }
  };
  const now = clock.now();

  return (
    <>
      <Section label="Each app">
        <Note>
          An app can use another model than the Hub default, and every window or conversation can still pick its own. Models on this computer take
          turns on the GPU; endpoint models run side by side.
        </Note>
        {error && <Note color="var(--dessil-text)">{error}</Note>}
        <div className="models-gap" />
        <Group>
          {shown.map((app) => {
            const row = appRowState(choices, modelOptions, app.id);
            const busy = saving === app.id;
            return (
              <div key={app.id} className="models-app-row">
                <div className="settings-row">
                  <span className="models-app-name">
                    <AppDot app={app} /> {app.short}
                  </span>
                  <div className="settings-row-controls">
                    <Select
                      label={`${app.short} model`}
                      value={row.model}
                      options={selectOptions(modelOptions)}
                      disabled={busy}
                      onChange={(value) => void send(app.id, modelChangeBody(app.id, row, value))}
                    />
                    <Select
                      label={`${app.short} effort`}
                      value={row.effort}
                      options={selectOptions(efforts)}
                      disabled={busy || row.effortDisabled}
                      onChange={(value) => void send(app.id, effortChangeBody(app.id, row, value))}
                    />
                  </div>
                </div>
                {row.gone && <p className="models-gone">The saved model is gone; Hub default is used</p>}
              </div>
            );
          })}
        </Group>
      </Section>
      <ExpertHelpCard choices={choices} canCustom={llm?.customAccess === "approved"} efforts={efforts} />
      <Section label="Open now">
        <Group>
          {sessions.length === 0 ? (
            <Note>No app has asked a model anything in the last two hours.</Note>
          ) : (
            sessions.map((session, i) => {
              const appId = String(session.app ?? "");
              const app = appId === "hub" ? undefined : apps.find((a) => a.id === appId) ?? (appId === "tavory" ? tavory : undefined);
              return (
                <div key={`${appId}-${String(session.run)}-${i}`} className="settings-row models-session">
                  <span className="models-app-name">
                    <AppDot app={appId === "hub" ? { id: "hub", short: "Hub", color: "var(--fg-3)" } : app} /> {appId === "hub" ? "Hub" : app?.short ?? appId}
                  </span>
                  <span className="models-session-label">{sessionLabel(session)}</span>
                  <span className="models-session-model">{sessionModelText(choices, session)}</span>
                  <span className="models-muted">{`${typeof session.choice === "string" && session.choice !== "" ? "own pick" : "default"} · ${ageText(Number(session.lastSeen ?? 0), now)}`}</span>
                </div>
              );
            })
          )}
        </Group>
      </Section>
    </>
  );
}
