// The "Tessivar Models" tab: the account's included usage and credits, and
// the hosted catalog as the engine lists it, with credit estimates.
import { useEffect, useState } from "react";
import type { Reply } from "@/lib/engine_http";
import { useEngine } from "@/lib/engine_state";
import { formatCount } from "@/ui/format";
import { ProviderMark } from "@/ui/provider_mark";
import { Group, Note, Section, SettingsRow } from "@/ui/settings_layout";
import { useLive } from "@/ui/use_live";
import { hostedFacts, hostedModels, meterPercent } from "./choices_logic";
import { AmberDot } from "./model_settings";
import "./models.css";

const record = (value: unknown): Reply | null => (value && typeof value === "object" && !Array.isArray(value) ? (value as Reply) : null);

export function HostedModelsPanel() {
  const { client, phase, llm, modelsVersion, account } = useEngine();
  const [choices, setChoices] = useState<Reply | null>(null);
  const live = useLive();

  useEffect(() => {
    if (!client || phase !== "ready") return;
    client.llm.choices().then(
      (reply) => live.current && setChoices(reply),
      () => live.current && setChoices(null),
    );
  }, [client, phase, llm, modelsVersion, live]);

  const entitlements = record(account?.entitlements);
  const included = record(record(entitlements?.hosted)?.included);
  const balance = record(entitlements?.credits)?.balance;
  const usage = (
    <Section label="Usage">
      <Group>
        {included ? (
          <>
            <SettingsRow label="This 3-hour window">{`${meterPercent(record(included.window))}% used`}</SettingsRow>
            {record(included.month) ? (
              <SettingsRow label="This month">{`${meterPercent(record(included.month))}% used`}</SettingsRow>
            ) : (
              <SettingsRow label="This week">{`${meterPercent(record(included.week))}% used`}</SettingsRow>
            )}
          </>
        ) : (
          <Note>{account?.signedIn === true ? "Your plan has no included usage: Tessivar Models use your credits." : "Sign in to use Tessivar Models."}</Note>
        )}
        {typeof balance === "number" && <SettingsRow label="Credits">{formatCount(balance)}</SettingsRow>}
      </Group>
      <Note>Included usage is used first, then credits. Pick a model in any app's model menu, or under Each app.</Note>
    </Section>
  );

  const hosted = record(choices?.hosted);
  if (!choices || !hosted)
    return (
      <>
        {usage}
        <Note>{choices ? "This Engine does not list Tessivar Models yet. Update the Hub to see them." : "Reading the catalog…"}</Note>
      </>
    );
  const open = hosted.open === true;
  return (
    <>
      {usage}
      <Section label="Catalog">
        {!open && (
          <Note color="var(--wembo-text)">
            <AmberDot /> Tessivar Models opens soon. Until then your apps use this computer or your API.
          </Note>
        )}
        <div className={open ? undefined : "models-dimmed"}>
          <Group>
            {hostedModels(choices).map((model) => {
              const facts = hostedFacts(model);
              const provider = String(model.provider ?? "");
              return (
                <div key={String(model.id)} className="settings-row models-hosted-row">
                  <ProviderMark icon={String(model.icon ?? "")} label={provider || String(model.name ?? "")} size={22} />
                  <div className="models-catalog-text">
                    <div className="settings-row-title">
                      {String(model.name ?? "")} <span className="models-muted">{provider}</span>
                      {model.featured === true && <span className="models-tag">Recommended</span>}
                      {model.defaultFor && (
                        <span className="models-tag">{model.defaultFor === "chat" ? "Default for chat" : "Default for agents"}</span>
                      )}
                    </div>
                    {model.description && (
                      <div className="settings-row-hint models-two-lines" title={String(model.description)}>
                        {String(model.description)}
                      </div>
                    )}
                    <div className="models-facts">
                      <span title="A chat message is about 5K tokens in and 500 out; a big agent task about 1M in (mostly repeated context) and 20K out.">
                        {facts.estimate}
                      </span>
                      <span>{facts.context}</span>
                      {model.vision === true && <span>Reads images</span>}
                      <span>{model.agents === true ? "Agents" : "Chat only"}</span>
                    </div>
                  </div>
                </div>
              );
            })}
          </Group>
        </div>
      </Section>
    </>
  );
}
