// Small pieces the production and administration screens share: tabs, a labelled bar
// chart, figures, times and file downloads.
import { niceTicks } from '../history/series';
import { useMutation } from '@tanstack/react-query';
import type { ReactNode } from 'react';
import type { ApiClient } from '../api/client';
import { saveBlob } from '../machines/files';
import { ErrorNotice } from '../ui/controls';
import { formatIso } from '../format';

export function Tabs<T extends string>({ value, options, onChange, label }: { value: T; options: readonly (readonly [T, string])[]; onChange: (v: T) => void; label: string }) {
  return (
    <div className="tabs" role="tablist" aria-label={label}>
      {options.map(([v, text]) => (
        <button key={v} type="button" role="tab" aria-selected={v === value} className={v === value ? 'tab tab--on' : 'tab'} onClick={() => onChange(v)}>
          {text}
        </button>
      ))}
    </div>
  );
}

// An RFC 3339 time from the server as the plant reads it; "—" for none.
export function when(t: string | null | undefined): string {
  if (!t || t.startsWith('0001-')) return '—';
  return formatIso(t, false);
}

export function num(v: number | null | undefined, decimals = 1): string {
  if (v === null || v === undefined || !Number.isFinite(v)) return '—';
  return v.toLocaleString(undefined, { minimumFractionDigits: decimals, maximumFractionDigits: decimals });
}

// The sign a currency is written with where the browser has one (€, CHF); its code
// otherwise; empty for none.
export function currencySign(code: string): string {
  if (!code) return '';
  try {
    const parts = new Intl.NumberFormat(undefined, { style: 'currency', currency: code, currencyDisplay: 'narrowSymbol' }).formatToParts(0);
    return parts.find((p) => p.type === 'currency')?.value ?? code;
  } catch {
    return code;
  }
}

// A heading that names the currency of its money: "Cost (€)"; the heading alone without one.
export const inCurrency = (heading: string, code: string) => (code ? `${heading} (${currencySign(code)})` : heading);

// The currencies a plant may choose, by code and name, as the browser knows them.
export function currencyChoices(): (readonly [string, string])[] {
  let codes: string[] = [];
  try {
    codes = Intl.supportedValuesOf('currency');
  } catch {
    codes = ['EUR', 'GBP', 'INR', 'USD'];
  }
  let names: Intl.DisplayNames | null = null;
  try {
    names = new Intl.DisplayNames(undefined, { type: 'currency' });
  } catch {
    names = null;
  }
  return codes.map((c) => [c, `${c} · ${names?.of(c) ?? c}`] as const);
}

export const pct = (v: number | null | undefined) => (v === null || v === undefined ? '—' : `${num(v, 1)} %`);

export function bytesText(n: number | null | undefined): string {
  if (n === null || n === undefined) return '—';
  const units = ['B', 'KB', 'MB', 'GB', 'TB'];
  let i = 0;
  let v = n;
  while (v >= 1024 && i < units.length - 1) {
    v /= 1024;
    i++;
  }
  return `${i === 0 ? v : v.toFixed(1)} ${units[i]}`;
}

// One figure in a box: its name above, the value large.
export function Stat({ label, value, tone }: { label: string; value: ReactNode; tone?: 'good' | 'fair' | 'poor' }) {
  return (
    <div className={`pstat${tone ? ` pstat--${tone}` : ''}`} role="group" aria-label={label}>
      <div className="pstat__label">{label}</div>
      <div className="pstat__value">{value}</div>
    </div>
  );
}

export function Stats({ children }: { children: ReactNode }) {
  return <div className="pstats">{children}</div>;
}

// Vertical bars with their labels and values; titled for screen readers.
export function Bars({ title, points, unit = '', max }: { title: string; points: { label: string; value: number | null; mark?: boolean }[]; unit?: string; max?: number }) {
  if (points.length === 0) return <p className="muted">No figures for this period.</p>;
  const { top, ticks } = barScale(max ?? Math.max(0, ...points.map((p) => p.value ?? 0)), max !== undefined);
  const digits = ticks.some((t) => !Number.isInteger(t)) ? 1 : 0;
  return (
    <figure className="pbars" aria-label={title}>
      <figcaption className="sr-only">{title}</figcaption>
      <div className="pbars__body">
        <div className="pbars__scale" aria-hidden="true">
          {unit ? <span className="pbars__unit">{unit}</span> : null}
          {ticks.map((t) => (
            <span key={t} className="pbars__tick" style={{ bottom: `${(t / top) * 100}%` }}>
              {num(t, digits)}
            </span>
          ))}
        </div>
        <div className="pbars__plot">
          {ticks.map((t) => (t > 0 ? <div key={t} className="pbars__grid" style={{ bottom: `calc(4px + (100% - 8px) * ${t / top})` }} aria-hidden="true" /> : null))}
          {points.map((p, i) => (
            <div key={i} className="pbars__col" title={`${p.label}: ${p.value === null ? 'no figure' : `${num(p.value, 1)}${unit ? ` ${unit}` : ''}`}`}>
              <div className={p.mark ? 'pbars__bar pbars__bar--mark' : 'pbars__bar'} style={{ height: `${Math.max(0, Math.min(100, ((p.value ?? 0) / top) * 100))}%` }} />
            </div>
          ))}
        </div>
      </div>
      <div className="pbars__axis" aria-hidden="true">
        <span>{points[0].label}</span>
        {points.length > 1 ? <span>{points[points.length - 1].label}</span> : null}
      </div>
    </figure>
  );
}

// The value scale of the bars: round steps from 0 up to the highest value or past it (to
// the given top when the figures have one, such as 100 %).
export function barScale(high: number, fixed: boolean): { top: number; ticks: number[] } {
  const hi = high > 0 ? high : 1;
  // Sums of steps drift (0.1 + 0.2): the ticks are rounded to what a label shows.
  const ticks = niceTicks(0, hi, 4).map((t) => Number(t.toPrecision(12)));
  const step = ticks.length > 1 ? ticks[1] - ticks[0] : hi;
  const last = ticks[ticks.length - 1] ?? 0;
  if (fixed || last >= hi - step * 1e-9) return { top: fixed ? hi : last, ticks: ticks.filter((t) => t <= hi + step * 1e-9) };
  const top = Number((last + step).toPrecision(12));
  return { top, ticks: [...ticks, top] };
}

// Horizontal bars, longest first: a Pareto of causes.
export function Pareto({ title, items, unit }: { title: string; items: { label: string; value: number }[]; unit: string }) {
  const top = Math.max(1, ...items.map((i) => i.value));
  if (items.length === 0) return <p className="muted">No stops in this period.</p>;
  return (
    <table className="grid ppareto" aria-label={title}>
      <thead>
        <tr>
          <th scope="col">Reason</th>
          <th scope="col" className="num">
            {unit}
          </th>
          <th scope="col">
            <span className="sr-only">Share</span>
          </th>
        </tr>
      </thead>
      <tbody>
        {items.map((i) => (
          <tr key={i.label} data-reason={i.label}>
            <td>{i.label}</td>
            <td className="num">{num(i.value, 0)}</td>
            <td className="ppareto__bar">
              <span style={{ width: `${(i.value / top) * 100}%` }} />
            </td>
          </tr>
        ))}
      </tbody>
    </table>
  );
}

// A button that downloads what the server answers, with its refusal beside it.
export function DownloadButton({ api, label, fetch }: { api: ApiClient; label: string; fetch: (api: ApiClient) => Promise<{ blob: Blob; filename: string }> }) {
  const m = useMutation({ mutationFn: () => fetch(api), onSuccess: ({ blob, filename }) => saveBlob(blob, filename) });
  return (
    <span className="pdownload">
      <button type="button" className="btn" disabled={m.isPending} onClick={() => m.mutate()}>
        {m.isPending ? 'Preparing…' : label}
      </button>
      {m.error ? <ErrorNotice error={m.error} /> : null}
    </span>
  );
}

export function optNumber(s: string): number | null {
  const t = s.trim();
  if (t === '') return null;
  const n = Number(t);
  return Number.isFinite(n) ? n : NaN;
}
