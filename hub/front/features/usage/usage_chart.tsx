// UsageChart: one stacked column per bucket (output over input) on a
// "nice" scale, grid lines at 0, half and the top, focusable columns with
// a tip card, and axis labels on every k-th bucket from the newest.
import { type ReactNode, useState } from "react";
import { axisLabelled, type Bucket, formatTokens, niceTop, requestsText } from "./usage_data";

export interface UsageChartProps {
  buckets: Bucket[];
  tip: (bucket: Bucket) => string;
  dim?: boolean;
}

const height = 160;

export function UsageChart({ buckets, tip, dim = false }: UsageChartProps): ReactNode {
  const [picked, setPicked] = useState<number | null>(null);
  const top = niceTop(Math.max(0, ...buckets.map((b) => b.input + b.output)));
  const bar = (value: number) => (value > 0 ? Math.max(3, (value / top) * height) : 0);
  const chosen = picked === null ? null : buckets[picked];
  return (
    <div className="usage-chart" style={{ opacity: dim ? 0.5 : 1 }} onMouseLeave={() => setPicked(null)}>
      <div className="usage-chart-grid" style={{ height }} aria-hidden="true">
        {[top, top / 2, 0].map((value) => (
          <div key={value} className="usage-chart-line" style={{ bottom: (value / top) * height }}>
            <span>{formatTokens(value)}</span>
          </div>
        ))}
      </div>
      <div className="usage-chart-columns" style={{ height }}>
        {buckets.map((bucket, i) => {
          const all = bar(bucket.input + bucket.output);
          const inputShare = bucket.input + bucket.output > 0 ? bucket.input / (bucket.input + bucket.output) : 0;
          return (
            <div
              key={bucket.key}
              className={`usage-chart-column${picked !== null && picked !== i ? " dimmed" : ""}${picked === i ? " picked" : ""}`}
              tabIndex={0}
              aria-label={`${bucket.long}: ${formatTokens(bucket.input)} input and ${formatTokens(bucket.output)} output tokens`}
              onMouseEnter={() => setPicked(i)}
              onFocus={() => setPicked(i)}
              onBlur={() => setPicked(null)}
            >
              <div className="usage-chart-bar" style={{ height: all }}>
                <div className="usage-chart-output" style={{ height: `${(1 - inputShare) * 100}%` }} />
                <div className="usage-chart-input" style={{ height: `${inputShare * 100}%` }} />
              </div>
            </div>
          );
        })}
        {chosen && picked !== null && (
          <div
            className="usage-chart-tip"
            role="tooltip"
            style={
              picked < buckets.length / 2
                ? { left: `calc(${((picked + 1) / buckets.length) * 100}% + 6px)` }
                : { right: `calc(${((buckets.length - picked) / buckets.length) * 100}% + 6px)` }
            }
          >
            <div className="usage-chart-tip-title">{chosen.long}</div>
            <div>{`${formatTokens(chosen.output)} output`}</div>
            <div>{`${formatTokens(chosen.input)} input`}</div>
            <div className="usage-muted">{`${tip(chosen)} · ${requestsText(chosen.requests)}`}</div>
          </div>
        )}
      </div>
      <div className="usage-chart-axis" aria-hidden="true">
        {buckets.map((bucket, i) => (
          <span key={bucket.key}>{axisLabelled(buckets.length, i) ? bucket.label : ""}</span>
        ))}
      </div>
    </div>
  );
}
