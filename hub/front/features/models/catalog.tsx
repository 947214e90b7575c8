// "Get more models": the signed catalog with its version and update check,
// the search and filters, and one row per model with its fit, licence
// link and download (live bar, pause) or its downloaded mark.
import { Check, Search, X } from "lucide-react";
import { useState } from "react";
import { openUrl } from "@/lib/bridge";
import type { Reply } from "@/lib/engine_http";
import { useEngine } from "@/lib/engine_state";
import { failureMessage } from "@/lib/errors";
import { formatSize } from "@/ui/format";
import { Icon } from "@/ui/icon";
import { ProgressBar } from "@/ui/progress_bar";
import { Group, Note, Section, SettingsRow, SmallButton } from "@/ui/settings_layout";
import {
  type CatalogModel,
  catalogFamilies,
  checkFailure,
  type CheckResult,
  checkResult,
  countText,
  filterCatalog,
  fitLabel,
  type FitVerdict,
  hasTag,
  shownCheck,
  toneColor,
} from "./models_logic";
import "./models.css";

const publishedDate = (at: unknown) =>
  new Date(at as string | number).toLocaleDateString("en-US", { year: "numeric", month: "short", day: "numeric" });

export function CatalogStatusRow({ catalog, onChecked }: { catalog: Reply | null; onChecked: () => void }) {
  const { client } = useEngine();
  const [checking, setChecking] = useState(false);
  const [result, setResult] = useState<CheckResult | null>(null);
  const status = catalog?.status && typeof catalog.status === "object" ? (catalog.status as Reply) : null;
  if (!status) return null;
  let hint = `Version ${String(status.version)}`;
  if (status.source === "embedded") hint += " · came with this Engine";
  else if (status.publishedAt) hint += ` · published ${publishedDate(status.publishedAt)}`;

  const check = async () => {
    if (!client) return;
    setChecking(true);
    try {
      setResult(checkResult(status, await client.refreshCatalog()));
    } catch (failure) {
      setResult(checkFailure(status, failure instanceof Error && failure.message ? failure.message : null));
    } finally {
      setChecking(false);
      onChecked();
    }
  };
  const shown = shownCheck(result, status);
  return (
    <SettingsRow
      label="Tessivar catalog"
      hint={
        <>
          {hint}
          {shown && <span className="models-block">{shown}</span>}
        </>
      }
    >
      {status.updatable === true && (
        <SmallButton disabled={checking} onClick={() => void check()}>
          {checking ? "Checking" : "Check for updates"}
        </SmallButton>
      )}
    </SettingsRow>
  );
}

export function FitText({ fit }: { fit: FitVerdict | null }) {
  if (!fit) return null;
  return (
    <span className="models-fit" style={{ color: toneColor[fit.tone] }}>
      {fit.label}
    </span>
  );
}

export interface CatalogRowProps {
  entry: CatalogModel;
  downloaded: boolean;
  fit: FitVerdict | null;
}

export function CatalogRow({ entry, downloaded, fit }: CatalogRowProps) {
  const { client, pulls } = useEngine();
  const [error, setError] = useState<string | null>(null);
  const pull = pulls[entry.tag] as Reply | undefined;
  const running = pull !== undefined && pull.status !== "error";
  const failure = error ?? (pull?.status === "error" && pull.error ? String(pull.error) : null);

  const download = async () => {
    if (!client) return;
    setError(null);
    try {
      await client.pull(entry.tag);
    } catch (failure) {
      setError(failureMessage(failure));
    }
  };
  const pause = () => {
    // a download that goes on keeps its bar and Pause, which says enough
    if (client) client.pausePull(entry.tag).catch(() => {});
  };

  let action;
  if (downloaded)
    action = (
      <span className="models-done">
        <Icon icon={Check} size={14} /> Downloaded
      </span>
    );
  else if (running) {
    const total = typeof pull.total === "number" && pull.total > 0 ? pull.total : null;
    const completed = typeof pull.completed === "number" ? pull.completed : 0;
    action = (
      <>
        <div className="models-pull">
          <ProgressBar value={total !== null ? completed / total : undefined} color="#3ee6a8" />
          <span className="models-pull-text">{total !== null ? `${formatSize(completed)} of ${formatSize(total)}` : String(pull.status ?? "")}</span>
        </div>
        <SmallButton onClick={pause}>Pause</SmallButton>
      </>
    );
  } else
    action = (
      <SmallButton tone="primary" onClick={() => void download()}>
        Download
      </SmallButton>
    );

  return (
    <div id={`catalog-${entry.id}`} className="settings-row models-catalog-row">
      <div className="models-catalog-text">
        <div className="settings-row-title">
          {entry.name} <span className="models-muted">{`${entry.sizeGb} GB`}</span>
        </div>
        {entry.description && (
          <div className="settings-row-hint models-one-line" title={entry.description}>
            {entry.description}
          </div>
        )}
        {failure && <div className="models-error">{failure}</div>}
      </div>
      <div className="settings-row-controls">
        {entry.vision && <span className="models-muted">Reads images</span>}
        {entry.link?.startsWith("https://") && (
          <button type="button" className="models-link" onClick={() => void openUrl(entry.link as string)}>
            License
          </button>
        )}
        <FitText fit={fit} />
        {action}
      </div>
    </div>
  );
}

export interface CatalogBrowserProps {
  catalog: Reply | null;
  names: ReadonlySet<string>;
  vram: number | null;
  ram: number | null;
  onChecked: () => void;
}

export function CatalogBrowser({ catalog, names, vram, ram, onChecked }: CatalogBrowserProps) {
  const [query, setQuery] = useState("");
  const [fitsGpu, setFitsGpu] = useState(false);
  const [vision, setVision] = useState(false);
  const fit = (model: CatalogModel) => fitLabel(model.sizeGb, vram, ram);
  const families = catalogFamilies(catalog);
  const shown = filterCatalog(families, { query, fitsGpu: fitsGpu && vram !== null, vision }, fit);
  const count = shown.reduce((sum, family) => sum + family.models.length, 0);
  return (
    <Section label="Get more models">
      <Note>From the Tessivar catalog. Each one downloads once and every app can use it.</Note>
      <Note>
        Models download from Ollama's library and are made by other companies. Each is under its maker's license: open License on a model to
        read it. Some licenses limit use by larger companies.
      </Note>
      <div className="models-gap" />
      <Group>
        <CatalogStatusRow catalog={catalog} onChecked={onChecked} />
        <div className="settings-row models-search-row">
          <label className="models-search">
            <Icon icon={Search} size={15} />
            <input
              type="text"
              value={query}
              placeholder="Search models: qwen, coder, vision…"
              aria-label="Search models"
              onChange={(event) => setQuery(event.target.value)}
            />
            {query !== "" && (
              <button type="button" className="models-clear" aria-label="Clear search" title="Clear search" onClick={() => setQuery("")}>
                <Icon icon={X} size={14} />
              </button>
            )}
          </label>
          <div className="settings-row-controls">
            {vram !== null && (
              <button type="button" className="models-filter" aria-pressed={fitsGpu} onClick={() => setFitsGpu((on) => !on)}>
                Fits my GPU
              </button>
            )}
            <button type="button" className="models-filter" aria-pressed={vision} onClick={() => setVision((on) => !on)}>
              Reads images
            </button>
            <span className="models-muted models-count">{countText(count)}</span>
          </div>
        </div>
      </Group>
      {catalog && count === 0 && <Note>No models match. Try another word or turn a filter off.</Note>}
      {shown.map((family) => (
        <div key={family.id} className="models-family">
          <h4 className="models-family-name">{family.name}</h4>
          <Group>
            {family.models.map((model) => (
              <CatalogRow key={model.id} entry={model} downloaded={hasTag(names, model.tag)} fit={fit(model)} />
            ))}
          </Group>
        </div>
      ))}
    </Section>
  );
}
