// The Usage screen's lists and cards: groups by app or model, the cloud
// price comparison, the endpoint's spend, the included usage with its
// meters and the run-out choice.
import { type ReactNode, useState } from "react";
import type { Reply } from "@/lib/engine_http";
import { SegmentedChoice } from "@/ui/segmented_choice";
import { Note, Section } from "@/ui/settings_layout";
import {
  costAt,
  formatCount,
  formatMoney,
  formatPerMillion,
  formatTokens,
  type Group,
  longDate,
  meterShare,
  type MeterRecord,
  type Named,
  type Price,
  requestsText,
  type RunOut,
  runOutOf,
  type Total,
  usePurchasedOf,
} from "./usage_data";

export function Legend({ items }: { items: Array<[string, string]> }) {
  return (
    <span className="usage-legend">
      {items.map(([label, color]) => (
        <span key={label} className="usage-legend-item">
          <span className="usage-swatch" style={{ background: color }} aria-hidden="true" />
          {label}
        </span>
      ))}
    </span>
  );
}

export const inputColor = "var(--fg-2)";
export const outputColor = "var(--muted-2)";

function TwoPartBar({ input, output, width }: { input: number; output: number; width: string }) {
  const all = input + output;
  return (
    <div className="usage-bar" style={{ width }}>
      {all > 0 && <div style={{ flex: input, background: inputColor }} />}
      {all > 0 && <div style={{ flex: output, background: outputColor }} />}
    </div>
  );
}

export interface UsageGroupListProps {
  title: string;
  groups: Group[];
  label: (group: Group) => Named;
  costOf?: (group: Group) => string;
  costLabel?: string;
}

export function UsageGroupList({ title, groups, label, costOf, costLabel }: UsageGroupListProps): ReactNode {
  const largest = Math.max(0, ...groups.map((g) => g.input + g.output));
  return (
    <Section label={title} aside={costLabel}>
      <div className="usage-card usage-groups">
        {groups.length === 0 && <p className="usage-empty-line">Nothing in this period.</p>}
        {groups.map((group) => {
          const named = label(group);
          const all = group.input + group.output;
          const share = largest > 0 && all > 0 ? Math.max(1.5, (all / largest) * 100) : 0;
          const full = (n: number) => formatCount(n);
          return (
            <div
              key={group.id}
              className="usage-group"
              title={`${named.name}: ${full(group.input)} input and ${full(group.output)} output tokens in ${requestsText(group.requests)}`}
            >
              <div className="usage-group-head">
                <span className="usage-group-name">
                  {named.name}
                  {named.hint !== undefined && <span className="usage-muted">{` · ${named.hint}`}</span>}
                </span>
                <span className="usage-group-count">{formatTokens(all)}</span>
                {costOf && <span className="usage-group-cost">{costOf(group)}</span>}
              </div>
              <TwoPartBar input={group.input} output={group.output} width={`${share}%`} />
              <div className="usage-muted usage-small">{`${formatTokens(group.input)} in · ${formatTokens(group.output)} out`}</div>
            </div>
          );
        })}
      </div>
    </Section>
  );
}

export interface PriceCompareListProps {
  prices: Price[];
  asOf: string;
  chosen: string;
  onPick: (id: string) => void;
  input: number;
  output: number;
  span: string;
}

export function PriceCompareList({ prices, asOf, chosen, onPick, input, output, span }: PriceCompareListProps): ReactNode {
  const top = Math.max(0, ...prices.map((price) => price.output));
  const width = (price: number) => `max(${top > 0 ? (price / top) * 82 : 0}%, 2px)`;
  return (
    <div className="usage-card usage-prices" role="group" aria-label="Cloud prices">
      <div className="usage-price-row head">
        <span>Model</span>
        <span>Per 1M tokens</span>
        <span className="usage-right">{`Your ${span.replace(/^last /, "")}`}</span>
      </div>
      {prices.map((price) => (
        <button
          key={price.id}
          type="button"
          className="usage-price-row"
          aria-pressed={price.id === chosen}
          onClick={() => onPick(price.id)}
          title={`${price.name}: ${formatPerMillion(price.input)} per 1M input tokens, ${formatPerMillion(price.output)} per 1M output tokens.${
            price.note ? ` ${price.note}` : ""
          }\nSource: ${price.source} (${asOf})`}
        >
          <span className="usage-price-name">
            <span>
              {price.name}
              {price.note && <span className="usage-note-dot" aria-label="Has a price note" role="img" />}
            </span>
            <span className="usage-muted usage-small">{price.provider}</span>
          </span>
          <span className="usage-price-bars">
            <span className="usage-price-bar">
              <span style={{ width: width(price.input), background: inputColor }} />
              <span className="usage-small">{formatPerMillion(price.input)}</span>
            </span>
            <span className="usage-price-bar">
              <span style={{ width: width(price.output), background: outputColor }} />
              <span className="usage-small">{formatPerMillion(price.output)}</span>
            </span>
          </span>
          <span className="usage-right">{formatMoney(costAt(price, input, output))}</span>
        </button>
      ))}
    </div>
  );
}

export interface EndpointSpendCardProps {
  total: Total;
  models: Group[];
  span: string;
  asOf: string;
  bedrockRegional: number;
}

// The endpoint's four kinds of tokens: plain input is what the cache did not cover.
const splitOf = (g: { input: number; cacheRead: number; cacheWrite: number; output: number }) => ({
  input: Math.max(0, g.input - g.cacheRead - g.cacheWrite),
  cacheRead: g.cacheRead,
  cacheWrite: g.cacheWrite,
  output: g.output,
});

const endpointCost = (g: { costMicros: number; unpriced: number }): ReactNode => {
  if (g.costMicros > 0) return formatMoney(g.costMicros / 1e6);
  if (g.unpriced > 0) return <span className="usage-warn">no price</span>;
  return "$0";
};

export function EndpointSpendCard({ total, models, span, asOf, bedrockRegional }: EndpointSpendCardProps): ReactNode {
  const split = splitOf(total);
  const kinds: Array<[string, number, string]> = [
    ["input", split.input, "var(--fg-2)"],
    ["cache read", split.cacheRead, "var(--faint-2)"],
    ["cache write", split.cacheWrite, "var(--fg)"],
    ["output", split.output, "var(--muted-2)"],
  ];
  const cached = total.input > 0 ? Math.round((total.cacheRead / total.input) * 100) : 0;
  const unpriced =
    total.unpriced === 1
      ? " 1 request used a model with no price in the table, so it is not in the total."
      : ` ${formatCount(total.unpriced)} requests used models with no price in the table, so they are not in the total.`;
  return (
    <Section label={`Your endpoint, ${span}`}>
      <div className="usage-card">
        <div className="usage-big">{`~${formatMoney(total.costMicros / 1e6)}`}</div>
        <div className="usage-muted">{`${requestsText(total.requests)} · ${cached}% of input read from the cache`}</div>
        <Legend items={kinds.map(([label, n, color]) => [`${formatTokens(n)} ${label}`, color])} />
        <div className="usage-bar">
          {kinds.map(([label, n, color]) => (n > 0 ? <div key={label} style={{ flex: n, background: color }} /> : null))}
        </div>
        {models.map((model) => {
          const s = splitOf(model);
          return (
            <div key={model.id} className="usage-endpoint-model">
              <span className="usage-mono">{model.id.replace(/^custom:/, "")}</span>
              <span className="usage-muted usage-small">
                {`${formatTokens(s.input)} in · ${formatTokens(s.cacheRead)} cache read · ${formatTokens(s.cacheWrite)} cache write · ${formatTokens(s.output)} out`}
              </span>
              <span className="usage-right">{endpointCost(model)}</span>
            </div>
          );
        })}
        <Note>
          {`Estimated from each provider's list prices as of ${longDate(asOf)}, with cache reads and writes at their own rates. Your provider's bill is the real number: taxes, discounts and regional prices can differ. Claude on Amazon Bedrock outside the global route is counted ${Math.round(
            (bedrockRegional - 1) * 100,
          )}% higher.${total.unpriced > 0 ? unpriced : ""}`}
        </Note>
      </div>
    </Section>
  );
}

const shortWeekday = new Intl.DateTimeFormat("en-US", { weekday: "short" });
const shortMonthDay = new Intl.DateTimeFormat("en-US", { month: "short", day: "numeric" });
const clock = new Intl.DateTimeFormat("en-US", { hour: "2-digit", minute: "2-digit", hourCycle: "h23" });

export function resetText(resetsAt: unknown, week: boolean): string {
  const at = resetsAt === null || resetsAt === undefined || resetsAt === "" ? null : new Date(resetsAt as string | number);
  if (!at || Number.isNaN(at.getTime())) return week ? "Starts with your first request" : "Starts with your next request";
  if (!week) return `Resets at ${clock.format(at)}`;
  return `Resets ${shortWeekday.format(at)}, ${shortMonthDay.format(at)}, ${clock.format(at)}`;
}

export function UsageMeter({ label, meter, week }: { label: string; meter: MeterRecord; week: boolean }): ReactNode {
  const r = meterShare(meter);
  const used = typeof meter.used === "number" ? meter.used : 0;
  const width = Math.max(100 * r, used > 0 ? 2 : 0);
  const color = r >= 1 ? "var(--dessil-text)" : r >= 0.8 ? "var(--wembo-text)" : "var(--fg-2)";
  const limit = typeof meter.limit === "number" ? meter.limit : 0;
  return (
    <div className="usage-meter">
      <div className="usage-meter-head">
        <span>{label}</span>
        <span className="usage-muted">{`${Math.round(100 * r)}% used`}</span>
      </div>
      <div className="usage-meter-track" role="meter" aria-label={label} aria-valuemin={0} aria-valuemax={limit} aria-valuenow={Math.min(used, limit)}>
        <div className="usage-meter-fill" style={{ width: `${width}%`, background: color }} />
      </div>
      <div className="usage-muted usage-small">{resetText(meter.resetsAt, week)}</div>
    </div>
  );
}

const runOutHints: Record<RunOut, string> = {
  credits: "Your apps go on with your credits until the limit resets.",
  wait: "Your apps wait until the limit resets.",
  ask: "Your apps ask you the first time.",
};

const runOutOptions = [
  { value: "ask" as const, label: "Ask me" },
  { value: "credits" as const, label: "Use credits" },
  { value: "wait" as const, label: "Wait" },
];

export interface IncludedUsageCardProps {
  hosted: Reply | null;
  signedIn: boolean;
  open: boolean;
  save: (usePurchased: boolean | null) => Promise<void>;
}

const isMeter = (value: unknown): value is MeterRecord => value !== null && typeof value === "object";

export function IncludedUsageCard({ hosted, signedIn, open, save }: IncludedUsageCardProps): ReactNode {
  const [saving, setSaving] = useState<RunOut | null>(null);
  const [failed, setFailed] = useState(false);
  const included = hosted && isMeter(hosted.included) ? (hosted.included as Reply) : null;
  const choice = saving ?? runOutOf(hosted?.usePurchased);
  const pick = (next: RunOut) => {
    if (saving !== null) return;
    setSaving(next);
    setFailed(false);
    save(usePurchasedOf(next)).then(
      () => setSaving(null),
      () => {
        setSaving(null);
        setFailed(true);
      },
    );
  };
  const veltra = included?.veltra === true && isMeter(included.month);
  const body = (() => {
    if (!signedIn || !hosted)
      return <p>{signedIn ? "Your usage shows up here after the next account refresh." : "Sign in to see the usage your plan includes."}</p>;
    return (
      <>
        <p>
          {included
            ? "Your plan includes Tessivar Models usage every 3 hours and every week, shared by all your apps. It is used before your credits."
            : "Your Free plan has no included usage, so Tessivar Models use your credits. The Starter, Plus, Pro and Max plans include usage every 3 hours and every week."}
        </p>
        {included && (
          <>
            <div className="usage-meters">
              {isMeter(included.window) && <UsageMeter label="This 3-hour window" meter={included.window} week={false} />}
              {veltra ? (
                <div>
                  <UsageMeter label="This month (Veltra fair use)" meter={included.month as MeterRecord} week />
                  <div className="usage-muted usage-small">Veltra is on: no weekly limit.</div>
                </div>
              ) : (
                isMeter(included.week) && <UsageMeter label="This week" meter={included.week} week />
              )}
            </div>
            <div className="usage-runout">
              <div>
                <div className="usage-runout-title">When included usage runs out</div>
                <div className="usage-muted usage-small">{runOutHints[choice]}</div>
              </div>
              <SegmentedChoice
                value={choice}
                options={runOutOptions}
                onChange={pick}
                layoutId="usage-runout"
                label="When included usage runs out"
              />
            </div>
            {failed && <p className="usage-error">Could not save. Try again.</p>}
          </>
        )}
      </>
    );
  })();
  return (
    <Section label="Included usage">
      <div className="usage-card usage-included">
        {body}
        {!open && <Note>Tessivar Models opens soon. Until then your apps use the model on this computer or your own endpoint.</Note>}
      </div>
    </Section>
  );
}
