// The Models page's pure rules: the fit verdict of a catalog model, the
// context window's options and notes, the small-window suggestion, the
// catalog search and filters, the check result's binding to a version,
// the tabs and their counts, the old packs' failure text and the
// endpoint-name prefix this page drops.
import type { Reply } from "@/lib/engine_http";
import { catalogName } from "@/lib/setup_model";
import { formatSize } from "@/ui/format";

export type FitTone = "mint" | "amber" | "pink";

export interface FitVerdict {
  tone: FitTone;
  label: string;
}

export const toneColor: Record<FitTone, string> = {
  mint: "var(--muted)",
  amber: "var(--wembo-text)",
  pink: "var(--dessil-text)",
};

// What a model of `sizeGb` needs in memory, in bytes.
export const modelNeed = (sizeGb: number) => 1.15 * sizeGb * 1e9;

const known = (value: number | null | undefined): value is number => typeof value === "number" && Number.isFinite(value);

export function fitLabel(sizeGb: number, vram: number | null | undefined, ram: number | null | undefined): FitVerdict | null {
  const need = modelNeed(sizeGb);
  if (known(vram) && need <= vram) return { tone: "mint", label: "Fits your GPU" };
  if (known(vram) && known(ram) && need <= vram + 0.5 * ram) return { tone: "amber", label: "Partly on CPU, slower" };
  if (!known(vram) && known(ram) && need <= 0.5 * ram) return { tone: "amber", label: "Runs on CPU, slow" };
  if (known(vram) || known(ram)) return { tone: "pink", label: "Too big for this computer" };
  return null;
}

export const contextLadder = [4096, 8192, 16384, 32768, 65536, 131072, 262144] as const;
export const fallbackContext = 32768;

const k = (tokens: number) => `${Math.round(tokens / 1024)}K`;
const num = (value: unknown): number | null => (typeof value === "number" && Number.isFinite(value) ? value : null);
const list = (value: unknown): Reply[] => (Array.isArray(value) ? value.filter((v) => v && typeof v === "object") : []);

export const kLabel = k;

export function currentContext(local: Reply): number {
  return num(local.contextLength) ?? fallbackContext;
}

export function fitOption(fit: Reply | null | undefined, length: number): Reply | undefined {
  return list(fit?.options).find((o) => o.contextLength === length);
}

export interface ContextOption {
  length: number;
  label: string;
  risky: boolean;
  disabled: boolean;
  tooltip?: string;
}

// The ladder up to `maxContext`, each length with its fit verdict.
export function contextOptions(local: Reply): ContextOption[] {
  const max = num(local.maxContext);
  const fit = local.fit && typeof local.fit === "object" ? (local.fit as Reply) : null;
  return contextLadder
    .filter((length) => max === null || length <= max)
    .map((length) => {
      const option = fitOption(fit, length);
      const risky = option?.risky === true;
      const disabled = option !== undefined && option.allowed !== true && !risky && length > 4096;
      let tooltip: string | undefined;
      if (fit && option) {
        const percent = Math.round(Number(option.percent ?? 0));
        if (disabled) {
          const used = formatSize(Number(fit.other ?? 0) + Number(option.need ?? 0));
          tooltip = `Would fill ${percent}% of your GPU (about ${used} of ${formatSize(Number(fit.total ?? 0))}). Over ${String(fit.limitPercent)}% the model can crash.`;
        } else if (risky) tooltip = `Over the safe limit: would fill ${percent}% of your GPU. You can use it after a warning.`;
        else tooltip = `Fills about ${percent}% of your GPU`;
      }
      return { length, label: k(length), risky, disabled, tooltip };
    });
}

// The notes under the context window, in their order.
export function contextNotes(local: Reply, confirming: boolean): string[] {
  const current = currentContext(local);
  const fit = local.fit && typeof local.fit === "object" ? (local.fit as Reply) : null;
  const maxSafe = num(fit?.maxSafe) ?? current;
  const options = list(fit?.options);
  const tooBig = options.length > 0 && options[0].allowed !== true;
  const saved = num(local.savedContextLength);
  const notes: string[] = [];
  if (local.overLimit === true && !confirming)
    notes.push(`Over the safe limit for your GPU. If the model does not load, Tessivar switches back to ${k(maxSafe)} by itself.`);
  const reverted = num(local.revertedFrom);
  if (reverted !== null) notes.push(`The model did not load with ${k(reverted)}, so Tessivar switched back to ${k(current)}.`);
  if (saved !== null && saved > current && local.overLimit !== true && !tooBig)
    notes.push(`Lowered from ${k(saved)} to ${k(current)} so the GPU stays under ${String(num(fit?.limitPercent) ?? 90)}%.`);
  if (tooBig) notes.push("This model is bigger than your GPU. It runs partly on the CPU with the smallest window.");
  return notes;
}

export interface CatalogModel {
  id: string;
  name: string;
  tag: string;
  sizeGb: number;
  vision?: boolean;
  maxContext?: number;
  link?: string;
  description?: string;
}

export interface CatalogFamily {
  id: string;
  name: string;
  models: CatalogModel[];
}

export function catalogFamilies(catalog: Reply | null | undefined): CatalogFamily[] {
  return list(catalog?.families).map((family) => ({
    id: String(family.id),
    name: String(family.name ?? ""),
    models: list(family.models).map((m) => ({
      id: String(m.id),
      name: String(m.name ?? ""),
      tag: String(m.tag ?? ""),
      sizeGb: Number(m.sizeGb ?? 0),
      vision: m.vision === true,
      maxContext: num(m.maxContext) ?? undefined,
      link: typeof m.link === "string" ? m.link : undefined,
      description: typeof m.description === "string" ? m.description : undefined,
    })),
  }));
}

// The biggest catalog model that leaves room for 32K in 70% of the GPU,
// other than the one in use; the first on a tie.
export function smallWindowSuggestion(families: CatalogFamily[], current: string, vram: number | null): CatalogModel | null {
  if (vram === null) return null;
  let best: CatalogModel | null = null;
  for (const model of families.flatMap((f) => f.models)) {
    if (model.tag === current || current.startsWith(`${model.tag}:`)) continue;
    if (!((model.maxContext ?? 0) >= 32768)) continue;
    if (!(modelNeed(model.sizeGb) <= 0.7 * vram)) continue;
    if (!best || model.sizeGb > best.sizeGb) best = model;
  }
  return best;
}

export function smallWindowNote(maxSafe: number, suggestion: CatalogModel | null): string {
  const lead = `Agents need at least 16K to work well, and this model leaves room for ${k(maxSafe)} on your GPU.`;
  return suggestion
    ? `${lead} ${suggestion.name} (${suggestion.sizeGb} GB) fits with room for 32K.`
    : `${lead} A smaller model gives them more room.`;
}

// A downloaded name stands for the catalog's tag when equal or the tag with ":latest".
export function hasTag(names: ReadonlySet<string>, tag: string): boolean {
  return names.has(tag) || names.has(`${tag}:latest`);
}

export interface CatalogFilter {
  query: string;
  fitsGpu: boolean;
  vision: boolean;
}

export function filterCatalog(
  families: CatalogFamily[],
  filter: CatalogFilter,
  fit: (model: CatalogModel) => FitVerdict | null,
): CatalogFamily[] {
  const q = filter.query.trim().toLowerCase();
  return families
    .map((family) => ({
      ...family,
      models: family.models.filter((model) => {
        if (filter.fitsGpu && fit(model)?.tone !== "mint") return false;
        if (filter.vision && !model.vision) return false;
        if (q === "") return true;
        return [model.name, model.description ?? "", model.tag, family.name].join(" ").toLowerCase().includes(q);
      }),
    }))
    .filter((family) => family.models.length > 0);
}

export const countText = (n: number) => `${n} model${n === 1 ? "" : "s"}`;

// A catalog check's text, shown only while the catalog is at `version`.
export interface CheckResult {
  version: unknown;
  text: string;
}

export function checkResult(before: Reply | null | undefined, answer: Reply): CheckResult {
  const old = Number(before?.version ?? 0);
  const next = answer.status && typeof answer.status === "object" ? (answer.status as Reply).version : undefined;
  if (typeof next === "number" && next > old) return { version: next, text: `Updated to version ${next}.` };
  return { version: next ?? before?.version, text: "You have the latest catalog." };
}

export function checkFailure(before: Reply | null | undefined, message: string | null): CheckResult {
  return { version: before?.version, text: message ?? "Could not check for catalog updates." };
}

export function shownCheck(result: CheckResult | null, status: Reply | null | undefined): string | null {
  return result && status && result.version === status.version ? result.text : null;
}

export function oldPacksFailure(failed: unknown): string | null {
  const ids = list(failed).map((f) => String(f.id));
  return ids.length > 0 ? `Some files are in use and stayed: ${ids.join(", ")}. Close Pallex and try again.` : null;
}

// Endpoint model names drop a cloud's routing prefix and vendor word.
const endpointPrefix = /^(?:(?:global|us|eu|apac|jp|au)\.)?(?:anthropic|openai|amazon|meta|mistral|deepseek|qwen)\./;

export function endpointModel(model: unknown): string {
  return String(model ?? "").replace(endpointPrefix, "");
}

export const sectionIds = ["local", "custom", "tessivar", "apps"] as const;
export type SectionId = (typeof sectionIds)[number];

export function isSection(value: unknown): value is SectionId {
  return typeof value === "string" && (sectionIds as readonly string[]).includes(value);
}

export function openingSection(llm: Reply | null | undefined, stored: string | null): SectionId {
  if (isSection(stored)) return stored;
  return llm?.source === "custom" ? "custom" : "local";
}

export interface TabEntry {
  id: SectionId;
  label: string;
  count?: number;
}

export function modelTabs(downloaded: number, llm: Reply | null | undefined): TabEntry[] {
  const customs = Array.isArray(llm?.customs) ? llm.customs.length : llm?.custom ? 1 : 0;
  return [
    { id: "local", label: "This computer", count: downloaded > 0 ? downloaded : undefined },
    { id: "custom", label: "Your API", count: customs > 0 ? customs : undefined },
    { id: "tessivar", label: "Tessivar Models" },
    { id: "apps", label: "Each app" },
  ];
}

// "Apps use by default": the model and where it runs; a catalog model by
// its catalog name.
export function defaultModelLabel(llm: Reply | null | undefined, catalog: Reply | null = null): string {
  if (llm?.source === "custom") {
    const model = llm.custom && typeof llm.custom === "object" ? (llm.custom as Reply).model : undefined;
    if (model) return `${endpointModel(model)} through your API`;
    return "No model yet";
  }
  const model = llm?.local && typeof llm.local === "object" ? (llm.local as Reply).model : undefined;
  return model ? `${catalogName(catalog, String(model)) ?? String(model)} on this computer` : "No model yet";
}

// The card GPU of this page: the first discrete one, else the first.
export function pageVram(hardware: Reply | null, gpu: Reply | null): number | null {
  const gpus = list(hardware?.gpus);
  const card = gpus.find((g) => g.integrated !== true) ?? gpus[0];
  const total = num(card?.total);
  if (total !== null) return total;
  return num(list(gpu?.vram)[0]?.total);
}
