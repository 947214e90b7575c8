// UsagePage: the tokens of the family's apps per period for the three
// sources of models, from the engine's usage book. Reads the book when the
// engine is ready and again (800 ms after the last change once data shows)
// when the usage counter moves; never polls. The run-out choice goes
// through the engine, which forwards it and tells every screen.
import { type ReactNode, useCallback, useEffect, useMemo, useRef, useState } from "react";
import type { Reply } from "@/lib/engine_http";
import { ConnectionLine } from "@/lib/connection_line";
import { useEngine } from "@/lib/engine_state";
import { EngineError } from "@/lib/errors";
import { openUrl } from "@/lib/bridge";
import { Button } from "@/ui/button";
import { type Clock, systemClock } from "@/ui/clock";
import { PageHeader } from "@/ui/page_header";
import { SegmentedChoice } from "@/ui/segmented_choice";
import { Select } from "@/ui/select";
import { Section, SettingsPage } from "@/ui/settings_layout";
import { type KeyValueStorage, readText, storageKeys, writeText } from "@/ui/storage";
import { Tabs } from "@/ui/tabs";
import { UsageChart } from "./usage_chart";
import {
  aggregateUsage,
  type AppName,
  appLabel,
  builtInPrices,
  costAt,
  formatCount,
  formatGroupCredits,
  formatMoney,
  formatPerMillion,
  formatTokens,
  hostedModelLabel,
  isPeriod,
  isTab,
  localModelLabel,
  longDate,
  type PeriodId,
  periods,
  pickPrice,
  priceTableOf,
  type PriceTable,
  requestsText,
  type Scope,
  spanOf,
  type TabId,
  tabs,
} from "./usage_data";
import { EndpointSpendCard, IncludedUsageCard, inputColor, Legend, outputColor, PriceCompareList, UsageGroupList } from "./usage_parts";
import "./usage.css";

export const usageDebounceMs = 800;
export const refreshGapMs = 15_000;
export const clearArmMs = 4_000;

export interface UsagePageProps {
  apps: readonly AppName[];
  intro?: ReactNode;
  clock?: Clock;
  storage?: KeyValueStorage;
}

const scopeOfTab: Record<TabId, Scope> = { local: "local", endpoint: "endpoint", cloud: "hosted" };

const oldEngineText =
  "This Engine is older than the Hub and does not count tokens yet. Update Tessivar, then restart the Engine in Settings.";

function usageError(failure: unknown): string {
  if (failure instanceof EngineError && failure.status === 404) return oldEngineText;
  return `Could not read usage: ${failure instanceof Error ? failure.message : String(failure)}`;
}

function stoppedNote(estimated: number): string {
  if (!(estimated > 0)) return "";
  return estimated === 1
    ? " 1 request was stopped before the answer ended; its counts are estimated."
    : ` ${formatCount(estimated)} requests were stopped before the answer ended; their counts are estimated.`;
}

export function UsagePage({ apps, intro, clock = systemClock, storage }: UsagePageProps): ReactNode {
  const engine = useEngine();
  const { client, phase, usageVersion, account } = engine;
  const ready = phase === "ready" && client !== null;
  const [period, setPeriod] = useState<PeriodId>(() => {
    const stored = readText(storageKeys.usageRange, storage);
    return isPeriod(stored) ? stored : "day";
  });
  const [tab, setTab] = useState<TabId>(() => {
    const stored = readText(storageKeys.usageTab, storage);
    return isTab(stored) ? stored : "local";
  });
  const [priceId, setPriceId] = useState<string | null>(() => readText(storageKeys.usagePrice, storage));
  const [usage, setUsage] = useState<Reply | null>(null);
  const [loading, setLoading] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const [table, setTable] = useState<PriceTable>(builtInPrices);
  const [catalog, setCatalog] = useState<Reply | null>(null);
  const [choices, setChoices] = useState<Reply | null>(null);
  // undefined until this screen refreshed the account; then its record or null
  const [hosted, setHosted] = useState<Reply | null | undefined>(undefined);
  const [armed, setArmed] = useState(false);
  const shown = useRef(false);
  shown.current = usage !== null;
  const lastRefresh = useRef<number | null>(null);

  const choosePeriod = (id: PeriodId) => {
    setPeriod(id);
    writeText(storageKeys.usageRange, id, storage);
  };
  const chooseTab = (id: string) => {
    if (!isTab(id)) return;
    setTab(id);
    writeText(storageKeys.usageTab, id, storage);
  };
  const choosePrice = (id: string) => {
    setPriceId(id);
    writeText(storageKeys.usagePrice, id, storage);
  };

  // One pending load: a newer change cancels the scheduled one.
  useEffect(() => {
    if (!ready) return;
    let live = true;
    const load = () => {
      setLoading(true);
      client.usage.get().then(
        (reply) => {
          if (!live) return;
          setUsage(reply);
          setError(null);
          setLoading(false);
        },
        (failure: unknown) => {
          if (!live) return;
          setError(usageError(failure));
          setLoading(false);
        },
      );
    };
    const cancel = shown.current ? clock.after(usageDebounceMs, load) : (load(), () => {});
    return () => {
      live = false;
      cancel();
    };
  }, [ready, client, usageVersion, clock]);

  useEffect(() => {
    if (!ready) return;
    let live = true;
    client.usage.prices().then(
      (reply) => {
        const read = priceTableOf(reply);
        if (live && read) setTable(read);
      },
      // the built-in price table stays
      () => {},
    );
    client.catalog().then(
      (reply) => live && setCatalog(reply),
      // models are then named by their tags
      () => {},
    );
    return () => {
      live = false;
    };
  }, [ready, client]);

  const signedIn = account?.signedIn === true;
  useEffect(() => {
    if (!ready || tab !== "cloud") return;
    let live = true;
    client.llm.choices().then(
      (reply) => live && setChoices(reply),
      // hosted models are then named by their ids
      () => {},
    );
    if (signedIn && (lastRefresh.current === null || clock.now() - lastRefresh.current >= refreshGapMs)) {
      lastRefresh.current = clock.now();
      client.refreshAccount().then(
        (reply) => live && setHosted((reply?.entitlements?.hosted as Reply | undefined) ?? null),
        // the connection's account record stays in use
        () => {},
      );
    }
    return () => {
      live = false;
    };
  }, [ready, client, tab, signedIn, clock]);

  useEffect(() => {
    if (!armed) return;
    return clock.after(clearArmMs, () => setArmed(false));
  }, [armed, clock]);

  const saveRunOut = useCallback(
    async (usePurchased: boolean | null) => {
      if (!client) throw new Error("not connected");
      await client.hosted.setUsePurchased(usePurchased);
      const reply = await client.refreshAccount();
      lastRefresh.current = clock.now();
      setHosted((reply?.entitlements?.hosted as Reply | undefined) ?? null);
    },
    [client, clock],
  );

  const clearHistory = () => {
    if (!armed) {
      setArmed(true);
      return;
    }
    setArmed(false);
    client?.usage.clear().then(
      (reply) => setUsage(reply),
      // a refused clear changes nothing: the history stays as shown
      () => {},
    );
  };

  const scope = scopeOfTab[tab];
  const span = spanOf(period);
  const data = useMemo(() => aggregateUsage(usage, period, scope), [usage, period, scope]);
  const endpoint = useMemo(() => aggregateUsage(usage, period, "endpoint"), [usage, period]);
  const price = pickPrice(table, priceId);
  const chosenId = price?.id ?? "";
  const names = usage?.names;
  const appOf = (group: { id: string }) => appLabel(group.id, names, apps);
  const hasRequests = data.total.requests > 0;
  const showCharts = hasRequests || loading;
  const dim = loading && usage === null;
  const rows = Array.isArray(usage?.rows) ? usage.rows.length : 0;

  const tabList = tabs.map((t) =>
    t.id === "endpoint" && endpoint.total.requests > 0 ? { ...t, count: `~${formatMoney(endpoint.total.costMicros / 1e6)}` } : { ...t },
  );

  const overTime = (tip: (b: (typeof data.buckets)[number]) => string) => (
    <Section
      label="Over time"
      aside={
        <Legend
          items={[
            ["Input", inputColor],
            ["Output", outputColor],
          ]}
        />
      }
    >
      <div className="usage-card">
        <UsageChart buckets={data.buckets} tip={tip} dim={dim} />
      </div>
    </Section>
  );

  const localTab = () => {
    const total = data.total;
    const all = total.input + total.output;
    return (
      <>
        <Section label={`Tokens on this computer, ${span}`}>
          <div className="usage-card">
            <div className="usage-big">{formatTokens(all)}</div>
            <div className="usage-bar">
              {all > 0 && <div style={{ flex: total.input, background: inputColor }} />}
              {all > 0 && <div style={{ flex: total.output, background: outputColor }} />}
            </div>
            <Legend
              items={[
                [`${formatTokens(total.input)} input`, inputColor],
                [`${formatTokens(total.output)} output`, outputColor],
                [requestsText(total.requests), "transparent"],
              ]}
            />
          </div>
        </Section>
        {price && (
          <Section label="The same work in the cloud">
            <div className="usage-card usage-cloud-same">
              <div className="usage-big">{`≈${formatMoney(costAt(price, total.input, total.output))}`}</div>
              <Select
                label="Cloud model"
                value={chosenId}
                options={table.prices.map((each) => ({ value: each.id, label: `${each.name} · ${each.provider}` }))}
                onChange={choosePrice}
              />
              <p className="usage-muted">
                {`Estimated at ${price.name} list prices: ${formatPerMillion(price.input)} per 1M input and ${formatPerMillion(
                  price.output,
                )} per 1M output tokens. The model on this computer has no per-token bill.`}
              </p>
            </div>
          </Section>
        )}
        {showCharts ? (
          <>
            {overTime((b) => `${formatMoney(price ? costAt(price, b.input, b.output) : 0)} on ${price?.name ?? ""}`)}
            <div className="usage-columns">
              <UsageGroupList
                title="By app"
                groups={data.apps}
                label={appOf}
                costOf={price ? (g) => formatMoney(costAt(price, g.input, g.output)) : undefined}
                costLabel={price ? `on ${price.name}` : undefined}
              />
              <UsageGroupList title="By model" groups={data.models} label={(g) => localModelLabel(g.id, catalog)} />
            </div>
          </>
        ) : (
          <div className="usage-card usage-empty">
            No tokens yet. Use any Tessivar app with the model on this computer, and its usage shows up here as soon as the answer ends.
          </div>
        )}
        {price && (
          <Section
            label="Cloud prices"
            aside={
              <span className="usage-legend">
                <Legend
                  items={[
                    ["Input", inputColor],
                    ["Output", outputColor],
                  ]}
                />
                <span>per 1M tokens</span>
              </span>
            }
          >
            <p className="usage-muted">{`Pick a model to compare. The right column is what your ${formatTokens(all)} tokens from the ${span} would cost on it.`}</p>
            <PriceCompareList
              prices={table.prices}
              asOf={table.asOf}
              chosen={chosenId}
              onPick={choosePrice}
              input={total.input}
              output={total.output}
              span={span}
            />
            <p className="usage-muted usage-small">
              {`Prices as of ${longDate(table.asOf)}, from each provider's public price page. Standard rates without cache, batch or off-peak discounts; hover a model for its source and notes. Estimates only: a cloud model counts tokens with its own tokenizer, so the real number differs.`}
            </p>
          </Section>
        )}
      </>
    );
  };

  const endpointTab = () =>
    showCharts ? (
      <>
        <EndpointSpendCard total={data.total} models={data.models} span={span} asOf={table.asOf} bedrockRegional={table.bedrockRegional} />
        {overTime((b) => `~${formatMoney(b.costMicros / 1e6)} · ${formatTokens(b.cacheRead)} from the cache`)}
        <UsageGroupList
          title="By app"
          groups={data.apps}
          label={appOf}
          costOf={(g) => (g.costMicros > 0 ? `~${formatMoney(g.costMicros / 1e6)}` : g.unpriced > 0 ? "no price" : "$0")}
          costLabel="estimated"
        />
      </>
    ) : (
      <div className="usage-card usage-empty">
        Nothing went to your own endpoint in this period. Set one up and pick it in Tessivar Hub &gt; Settings &gt; Models &gt; Your API; its tokens and estimated cost show up here.
      </div>
    );

  const cloudTab = () => {
    const balance = account?.entitlements?.credits?.balance;
    const portal = typeof account?.portalUrl === "string" && account.portalUrl !== "" ? account.portalUrl : null;
    const record = hosted !== undefined ? hosted : ((account?.entitlements?.hosted as Reply | undefined) ?? null);
    const open = choices?.hosted?.open !== false;
    return (
      <>
        <Section label="Your credits">
          <div className="usage-card usage-credits">
            <div>
              <div className="usage-big">{typeof balance === "number" ? formatCount(balance) : "—"}</div>
              <div className="usage-muted">
                {typeof balance === "number" ? "1 credit = $0.01. Credits pay for Tessivar Models after your included usage." : "Sign in to see your credits."}
              </div>
            </div>
            {signedIn && portal && (
              <Button variant="secondary" size="sm" onClick={() => void openUrl(`${portal}/credits`)}>
                Buy credits
              </Button>
            )}
          </div>
        </Section>
        <IncludedUsageCard hosted={record} signedIn={signedIn} open={open} save={saveRunOut} />
        {hasRequests && (
          <div className="usage-columns">
            <UsageGroupList title="By app" groups={data.apps} label={appOf} costOf={formatGroupCredits} costLabel={`credits ${span}`} />
            <UsageGroupList
              title="By model"
              groups={data.models}
              label={(g) => hostedModelLabel(g.id, choices)}
              costOf={formatGroupCredits}
              costLabel={`credits ${span}`}
            />
          </div>
        )}
      </>
    );
  };

  return (
    <SettingsPage>
      <PageHeader
        title="Usage"
        subtitle="Tokens and cost of your apps: the model on this computer, your own endpoint and Tessivar Models."
        right={
          <SegmentedChoice
            value={period}
            options={periods.map((each) => ({ value: each.id, label: each.label }))}
            onChange={choosePeriod}
            layoutId="usage-period"
            label="Period"
          />
        }
      >
        {intro}
      </PageHeader>
      <Tabs tabs={tabList} value={tab} onChange={chooseTab} label="Source" />
      <ConnectionLine>
        <div className="usage-content">
          {error && <p className="usage-error usage-card">{error}</p>}
          {tab === "local" ? localTab() : tab === "endpoint" ? endpointTab() : cloudTab()}
        </div>
        <footer className="usage-footer">
          <p className="usage-muted usage-small">
            {`Counts text from every Tessivar app, your connected apps and your phone. Images and video are not counted. Only numbers are kept, never what you wrote or what the model answered, and they never leave this computer.${
              tab !== "cloud" ? stoppedNote(data.total.estimated) : ""
            }`}
          </p>
          {rows > 0 && (
            <Button variant={armed ? "danger" : "secondary"} size="sm" onClick={clearHistory}>
              {armed ? "Click again to clear" : "Clear history"}
            </Button>
          )}
        </footer>
      </ConnectionLine>
    </SettingsPage>
  );
}
