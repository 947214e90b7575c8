// The model settings card: the model in use on this computer, whether it
// left the catalog, and its context window sized against the GPU, with
// the over-the-limit confirmation, the notes and the small-window
// suggestion. The Local AI screen shows it too, without the model row.
import { useState } from "react";
import type { Reply } from "@/lib/engine_http";
import { useEngine } from "@/lib/engine_state";
import { failureMessage } from "@/lib/errors";
import { catalogName } from "@/lib/setup_model";
import { Badge } from "@/ui/badge";
import { formatSize } from "@/ui/format";
import { Group, Note, Section, SettingsRow, SmallButton } from "@/ui/settings_layout";
import {
  catalogFamilies,
  contextNotes,
  contextOptions,
  currentContext,
  fitOption,
  kLabel,
  smallWindowNote,
  smallWindowSuggestion,
} from "./models_logic";
import "./models.css";

export interface ModelSettingsCardProps {
  catalog: Reply | null;
  // GPU memory in bytes, or null when unknown
  vram: number | null;
  label: string;
  showModel?: boolean;
}

export function AmberDot() {
  return <span className="models-dot" aria-hidden="true" />;
}

export function scrollToCatalogRow(id: string): void {
  document.getElementById(`catalog-${id}`)?.scrollIntoView({ behavior: "smooth", block: "center" });
}

export function ModelSettingsCard({ catalog, vram, label, showModel = true }: ModelSettingsCardProps) {
  const { client, llm, setLlm } = useEngine();
  const [pending, setPending] = useState<number | null>(null);
  const [saving, setSaving] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const local = llm?.local && typeof llm.local === "object" ? (llm.local as Reply) : null;
  if (!local) return null;
  const custom = llm?.source === "custom";
  const model = typeof local.model === "string" ? local.model : "";

  if (model === "") {
    return (
      <Section label={label}>
        <Group>
          <SettingsRow
            label={
              <>
                <AmberDot /> {custom ? "No model picked on this computer" : "No model in use"}
              </>
            }
            hint={
              custom
                ? "Pick one with Use. Apps run it when this computer is the default."
                : "Pick one below with Use. The Quodex, your connected apps and every other Tessivar app use the same model."
            }
          />
        </Group>
      </Section>
    );
  }

  const fit = local.fit && typeof local.fit === "object" ? (local.fit as Reply) : null;
  const current = currentContext(local);
  const options = contextOptions(local);
  const now = fitOption(fit, current);

  const save = async (body: Reply) => {
    if (!client) return;
    setSaving(true);
    setError(null);
    try {
      setLlm(await client.llm.settings(body));
      setPending(null);
    } catch (failure) {
      setError(failureMessage(failure));
    } finally {
      setSaving(false);
    }
  };

  const pick = (length: number) => {
    const option = options.find((o) => o.length === length);
    if (!option || length === current) return;
    if (option.risky) {
      setPending(length);
      return;
    }
    void save({ contextLength: length });
  };

  // A catalog model by its catalog name, its tag in the details.
  const shownName = catalogName(catalog, model);
  const maxSafe = typeof fit?.maxSafe === "number" ? fit.maxSafe : null;
  const suggestion = maxSafe !== null && maxSafe < 16384 ? smallWindowSuggestion(catalogFamilies(catalog), model, vram) : null;
  const pendingOption = pending !== null ? fitOption(fit, pending) : undefined;

  return (
    <Section label={label}>
      <Group>
        {showModel && (
          <SettingsRow
            label={shownName ?? <span className="models-mono">{model}</span>}
            hint={
              <>
                {shownName !== null && (
                  <>
                    <span className="models-mono">{model}</span>
                    {" · "}
                  </>
                )}
                {custom ? "Model on this computer" : "In use everywhere"}
              </>
            }
          >
            {saving && (
              <Badge tone="amber" live>
                Applying
              </Badge>
            )}
          </SettingsRow>
        )}
        {llm?.inCatalog === false && (
          <SettingsRow
            label={
              <>
                <AmberDot /> Removed from the Tessivar catalog
              </>
            }
            hint="Apps can no longer run this model. Pick another one below with Use."
          />
        )}
        <div className="settings-row models-context">
          <div className="models-context-head">
            <div className="settings-row-title">Context window</div>
            {fit && now && (
              <div
                className="settings-row-hint"
                title={`Other programs use ${formatSize(Number(fit.other ?? 0))}. Windows that would fill the GPU past ${String(fit.limitPercent)}% are locked; the next two can be used after a warning.`}
              >
                {`${String(fit.gpu ?? "")} · about ${formatSize(Number(fit.other ?? 0) + Number(now.need ?? 0))} of ${formatSize(Number(fit.total ?? 0))} (${Math.round(Number(now.percent ?? 0))}%)`}
              </div>
            )}
          </div>
          <div className="models-ladder" role="group" aria-label="Context window">
            {options.map((option) => (
              <button
                key={option.length}
                type="button"
                className={`models-ladder-step${option.length === current ? " current" : ""}${option.risky ? " risky" : ""}`}
                aria-pressed={option.length === current}
                disabled={option.disabled || saving}
                title={option.tooltip}
                onClick={() => pick(option.length)}
              >
                {option.label}
              </button>
            ))}
          </div>
        </div>
        {pending !== null && (
          <SettingsRow
            label={
              <>
                <AmberDot /> {`Use ${kLabel(pending)} anyway?`}
              </>
            }
            hint={`${kLabel(pending)} is over the safe limit for your ${String(fit?.gpu ?? "GPU")}. It would fill about ${Math.round(Number(pendingOption?.percent ?? fit?.limitPercent ?? 0))}% of the GPU, so the model can crash or run slowly. If it does not load, Tessivar switches back to ${kLabel(maxSafe ?? current)} by itself.`}
          >
            <SmallButton onClick={() => setPending(null)}>{`Keep ${kLabel(current)}`}</SmallButton>
            <SmallButton tone="primary" disabled={saving} onClick={() => void save({ contextLength: pending, allowOverLimit: true })}>
              {`Use ${kLabel(pending)} anyway`}
            </SmallButton>
          </SettingsRow>
        )}
      </Group>
      {contextNotes(local, pending !== null).map((note) => (
        <Note key={note} color="var(--wembo-text)">
          {note}
        </Note>
      ))}
      {maxSafe !== null && maxSafe < 16384 && (
        <div className="models-suggestion">
          <Note color="var(--wembo-text)">{smallWindowNote(maxSafe, suggestion)}</Note>
          {suggestion && <SmallButton onClick={() => scrollToCatalogRow(suggestion.id)}>{`Show ${suggestion.name}`}</SmallButton>}
        </div>
      )}
      <Note>A bigger window remembers more of a long chat but needs more memory.</Note>
      {error && <Note color="var(--dessil-text)">{error}</Note>}
    </Section>
  );
}
