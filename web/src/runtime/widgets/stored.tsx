// Components over stored data: shift production (one bar per shift and pen, from the
// tag's per-shift aggregate), the calendar (one cell per day: a tag's daily aggregate or
// the alarms raised that day), the analysis chart (how a tag's stored values spread, with
// mean, deviation and, given limits, the capability figures) and the record details (the
// newest row of a data table as labelled fields).
import { useQueries, useQuery } from '@tanstack/react-query';
import { useMemo } from 'react';
import { alarmsApi } from '../../api/alarms';
import { ApiError, queryString } from '../../api/client';
import { useKeptAnswers } from '../../api/kept';
import { useShell } from '../../shell/context';
import { tagIdOf } from '../bind';
import { cleanAggregate, type AggBucket, type Aggregate } from './aggregate';
import { colour, formatValue, num, text, textStyle } from '../look';
import { Unavailable, useRuntime, type WidgetProps } from '../context';
import { AXIS, CHART_BASE, EChart, type ChartOption } from './echart';
import { useTableFilter } from './filter';
import { cellText, cleanRows, shownColumns } from './tables';
import { PEN_COLOURS, pensOf, rangeMinutes, useSeries, useTick, type Pen } from './trend';
import { formatDate, formatDateTime } from '../../format';

export { cleanAggregate };
export type { AggBucket, Aggregate };

export const AGGREGATE_FNS = ['avg', 'min', 'max', 'sum', 'delta', 'integral', 'runtime', 'count', 'last'];
// The one series of a calendar or analysis: the first of "pens", a binding in props
// "value", else the component's "value" binding. The server allows a tag's history to
// the references written in props, so those come first.
export function historyPen(c: WidgetProps['c']): Pen[] {
  const inProps = c.props?.value;
  if (!Array.isArray(c.props?.pens) && inProps && typeof inProps === 'object' && typeof (inProps as { kind?: unknown }).kind === 'string') {
    return [{ binding: inProps as Pen['binding'] }];
  }
  return pensOf(c, 'pens', 1).slice(0, 1);
}

function fnOf(p: Record<string, unknown>, fallback: string): string {
  return typeof p.fn === 'string' && AGGREGATE_FNS.includes(p.fn) ? p.fn : fallback;
}

// The server's refusal in its own words; a tag without history says so plainly.
function failure(e: unknown): string {
  return e instanceof Error ? e.message : String(e);
}

// Each pen keeps its last answer while the next period loads: the period moves with the
// clock, and a chart that blanked to "Loading…" at every step would flash on screen.
function useAggregates(pens: Pen[], bucket: string, fn: string, from: number, to: number) {
  const rt = useRuntime();
  const { api } = useShell();
  const ids = pens.map((p) => (p.binding.kind === 'tag' || p.binding.kind === 'map' ? tagIdOf(rt.scope, p.binding.tag) : undefined));
  const qs = useQueries({
    queries: ids.map((id) => ({
      queryKey: ['app-aggregate', id, bucket, fn, from, to],
      enabled: id !== undefined && id > 0,
      retry: false,
      staleTime: 55_000,
      queryFn: ({ signal }: { signal: AbortSignal }) =>
        api.get<unknown>(`/app/tags/${id}/aggregate${queryString({ bucket, fn, from: new Date(from).toISOString(), to: new Date(to).toISOString() })}`, { signal }).then(cleanAggregate),
    })),
  });
  const kept = useKeptAnswers(qs, ids.map((id) => `${id}|${bucket}|${fn}`));
  return qs.map((q, i) => ({ data: kept[i], error: q.error, isLoading: q.isLoading && !kept[i] }));
}

// Shift buckets of several pens on one category axis: the union of the bucket starts,
// in time order, with each pen's value or a gap.
export function shiftTable(aggs: (Aggregate | undefined)[]): { labels: string[]; values: (number | null)[][] } {
  const starts = new Map<number, string>();
  for (const a of aggs) for (const b of a?.buckets ?? []) if (!starts.has(b.start)) starts.set(b.start, b.label);
  const order = [...starts.keys()].sort((x, y) => x - y);
  const values = aggs.map((a) => {
    const by = new Map((a?.buckets ?? []).map((b) => [b.start, b.value]));
    return order.map((s) => by.get(s) ?? null);
  });
  return { labels: order.map((s) => starts.get(s) || formatDateTime(s)), values };
}

export function shiftOption(labels: string[], values: (number | null)[][], names: string[], colours: string[], p: Record<string, unknown>): ChartOption {
  return {
    ...CHART_BASE,
    legend: names.length > 1 ? { top: 0, textStyle: { color: '#bdbdbd' } } : undefined,
    tooltip: { trigger: 'axis', confine: true },
    xAxis: { type: 'category', data: labels, ...AXIS },
    yAxis: { type: 'value', ...AXIS },
    series: values.map((row, i) => ({
      type: 'bar',
      name: names[i],
      itemStyle: { color: colours[i] },
      label: { show: p.showValues === true, position: 'top', color: '#e6e6e6', formatter: (x: { value: unknown }) => formatValue(x.value, p.decimals) },
      data: row,
    })),
  };
}

// Shift production props: "pens" (up to 8; else the "value" binding), "fn" (default
// "delta", the counter's increase), "days" (1 to 7, default 1: today's shifts and
// yesterday's), "showValues", "decimals".
function ShiftProduction({ c, p }: WidgetProps) {
  const pens = pensOf(c, 'pens', 8);
  const days = Math.max(1, Math.min(7, Math.trunc(num(p.days, 1))));
  const fn = fnOf(p, 'delta');
  const now = useTick(60_000);
  const to = now;
  const from = now - days * 86_400_000;
  const qs = useAggregates(pens, 'shift', fn, from, to);
  const aggs = qs.map((q) => q.data);
  const names = pens.map((pen, i) => text(pen.label, pen.binding.tag ?? `Pen ${i + 1}`));
  const colours = pens.map((pen, i) => colour(pen.color, PEN_COLOURS[i % PEN_COLOURS.length]));
  const t = useMemo(() => shiftTable(aggs), [aggs]);
  const key = JSON.stringify([t, names, colours]);
  // eslint-disable-next-line react-hooks/exhaustive-deps
  const option = useMemo(() => shiftOption(t.labels, t.values, names, colours, p), [key, p.showValues, p.decimals]);
  const err = qs.find((q) => q.error)?.error;
  const unit = aggs.find((a) => a?.unit)?.unit ?? '';
  const note = pens.length === 0 ? 'No value is bound to this chart.' : err ? failure(err) : qs.some((q) => q.isLoading) ? 'Loading…' : t.labels.length === 0 ? 'No shifts in this period' : null;
  return <EChart option={option} label={`${c.name || 'Shift production'}: ${t.labels.length} shifts${unit ? ` in ${unit}` : ''}`} note={note} />;
}

export interface CalendarCell {
  day: number;
  date: string;
  value: number | null;
}

// The weeks of the month holding `at` (local time), Monday first: null for the days of
// the weeks before and after. `valueOf` gives the value of a day by its local midnight.
export function monthWeeks(at: Date, valueOf: (midnight: number) => number | null): (CalendarCell | null)[][] {
  const first = new Date(at.getFullYear(), at.getMonth(), 1);
  const days = new Date(at.getFullYear(), at.getMonth() + 1, 0).getDate();
  const lead = (first.getDay() + 6) % 7;
  const cells: (CalendarCell | null)[] = Array.from({ length: lead }, () => null);
  for (let d = 1; d <= days; d++) {
    const m = new Date(at.getFullYear(), at.getMonth(), d);
    cells.push({ day: d, date: formatDate(m), value: valueOf(m.getTime()) });
  }
  while (cells.length % 7) cells.push(null);
  const weeks: (CalendarCell | null)[][] = [];
  for (let i = 0; i < cells.length; i += 7) weeks.push(cells.slice(i, i + 7));
  return weeks;
}

// Alarms raised on each local day, by the day's midnight.
export function alarmsPerDay(events: { ts: string; kind: string }[]): Map<number, number> {
  const out = new Map<number, number>();
  for (const e of events) {
    if (e.kind !== 'active') continue;
    const t = new Date(Date.parse(e.ts));
    if (Number.isNaN(t.getTime())) continue;
    const m = new Date(t.getFullYear(), t.getMonth(), t.getDate()).getTime();
    out.set(m, (out.get(m) ?? 0) + 1);
  }
  return out;
}

const WEEKDAYS = ['Mon', 'Tue', 'Wed', 'Thu', 'Fri', 'Sat', 'Sun'];

// Calendar props: "source" ("production": the daily aggregate of its series, "fn"
// default "delta"; "alarms": alarms raised per day), "color", "decimals".
function Calendar(w: WidgetProps) {
  const source = text(w.p.source).trim() || (historyPen(w.c).length ? 'production' : 'alarms');
  if (source === 'production') return <ProductionCalendar {...w} />;
  if (source === 'alarms') return <AlarmCalendar {...w} />;
  return <Unavailable c={w.c} why={`The calendar source "${source.slice(0, 40)}" is not available on this server`} />;
}

function monthSpan(now: number): { from: number; to: number } {
  const d = new Date(now);
  return { from: new Date(d.getFullYear(), d.getMonth(), 1).getTime(), to: new Date(d.getFullYear(), d.getMonth() + 1, 1).getTime() };
}

function ProductionCalendar({ c, p }: WidgetProps) {
  const pens = historyPen(c);
  const now = useTick(300_000);
  const { from } = monthSpan(now);
  // The aggregate ends at now: a day still to come has no value yet.
  const [q] = useAggregates(pens, 'day', fnOf(p, 'delta'), from, now);
  const by = useMemo(() => {
    const m = new Map<number, number | null>();
    for (const b of q?.data?.buckets ?? []) {
      const d = new Date(b.start);
      m.set(new Date(d.getFullYear(), d.getMonth(), d.getDate()).getTime(), b.value);
    }
    return m;
  }, [q?.data]);
  const note = pens.length === 0 ? 'No value is bound to this calendar.' : q?.error ? failure(q.error) : q?.isLoading ? 'Loading…' : null;
  return <CalendarGrid c={c} p={p} now={now} valueOf={(m) => by.get(m) ?? null} unit={q?.data?.unit ?? ''} note={note} />;
}

function AlarmCalendar({ c, p }: WidgetProps) {
  const { api } = useShell();
  const now = useTick(300_000);
  const { from, to } = monthSpan(now);
  const q = useQuery({
    queryKey: ['app-alarm-calendar', from],
    retry: false,
    staleTime: 240_000,
    queryFn: () => alarmsApi.history(api, { from: new Date(from).toISOString(), to: new Date(to).toISOString(), limit: 5000 }),
  });
  const by = useMemo(() => alarmsPerDay(q.data?.events ?? []), [q.data]);
  const note = q.error ? failure(q.error) : q.isLoading ? 'Loading…' : q.data?.truncated ? 'Only the newest 5000 alarm events are counted.' : null;
  // Days gone by without an alarm count 0; days to come stay empty.
  return <CalendarGrid c={c} p={{ ...p, decimals: 0 }} now={now} valueOf={(m) => (m <= now ? by.get(m) ?? 0 : null)} unit="alarms" note={note} />;
}

function CalendarGrid({ c, p, now, valueOf, unit, note }: { c: WidgetProps['c']; p: Record<string, unknown>; now: number; valueOf: (m: number) => number | null; unit: string; note: string | null }) {
  const weeks = monthWeeks(new Date(now), valueOf);
  const vals = weeks.flat().flatMap((x) => (x && x.value !== null ? [x.value] : []));
  const hi = vals.length ? Math.max(...vals) : 0;
  const lo = vals.length ? Math.min(0, ...vals) : 0;
  const col = colour(p.color, '#2f80ed');
  const today = new Date(now).getDate();
  return (
    <div className="rt-calendar" style={textStyle(c.style)} role="table" aria-label={`${c.name || 'Calendar'}: ${new Date(now).toLocaleDateString(undefined, { month: 'long', year: 'numeric' })}`}>
      <div className="rt-calendar__row" role="row">
        {WEEKDAYS.map((d) => (
          <div key={d} className="rt-calendar__head" role="columnheader">
            {d}
          </div>
        ))}
      </div>
      {weeks.map((wk, i) => (
        <div key={i} className="rt-calendar__row" role="row">
          {wk.map((cell, k) =>
            cell ? (
              <div
                key={k}
                role="cell"
                className={`rt-calendar__cell${cell.day === today ? ' rt-calendar__cell--today' : ''}`}
                title={`${cell.date}: ${formatValue(cell.value, p.decimals)}${unit ? ` ${unit}` : ''}`}
                style={{ background: cell.value === null || hi === lo ? undefined : col, opacity: cell.value === null || hi === lo ? undefined : 0.25 + (0.75 * (cell.value - lo)) / (hi - lo) }}
              >
                <span className="rt-calendar__day">{cell.day}</span>
                <span className="rt-calendar__value">{cell.value === null ? '' : formatValue(cell.value, p.decimals)}</span>
              </div>
            ) : (
              <div key={k} role="cell" className="rt-calendar__cell rt-calendar__cell--out" />
            ),
          )}
        </div>
      ))}
      {note ? <div className="rt-chart__note">{note}</div> : null}
    </div>
  );
}

export interface Spread {
  n: number;
  mean: number;
  sd: number;
  min: number;
  max: number;
  edges: number[];
  counts: number[];
  cp: number | null;
  cpk: number | null;
}

// How values spread: n equal bins from the lowest to the highest, the mean and the
// sample standard deviation, and with lower and upper limits the capability figures
// (Cp from the spread alone, Cpk from the nearer limit).
export function spread(values: number[], bins: number, lsl?: number, usl?: number): Spread | null {
  const v = values.filter((x) => Number.isFinite(x));
  if (v.length === 0) return null;
  const k = Math.max(2, Math.min(100, Math.trunc(bins)));
  let min = Infinity;
  let max = -Infinity;
  let sum = 0;
  for (const x of v) {
    min = Math.min(min, x);
    max = Math.max(max, x);
    sum += x;
  }
  const mean = sum / v.length;
  const sd = v.length > 1 ? Math.sqrt(v.reduce((a, x) => a + (x - mean) ** 2, 0) / (v.length - 1)) : 0;
  const width = (max - min) / k || 1;
  const edges = Array.from({ length: k + 1 }, (_, i) => min + i * width);
  const counts = new Array<number>(k).fill(0);
  for (const x of v) counts[Math.min(k - 1, Math.floor((x - min) / width))]++;
  const hasL = typeof lsl === 'number' && Number.isFinite(lsl);
  const hasU = typeof usl === 'number' && Number.isFinite(usl);
  const cp = hasL && hasU && sd > 0 && usl! > lsl! ? (usl! - lsl!) / (6 * sd) : null;
  const sides = [hasU ? (usl! - mean) / (3 * sd) : Infinity, hasL ? (mean - lsl!) / (3 * sd) : Infinity];
  const cpk = (hasL || hasU) && sd > 0 ? Math.min(...sides) : null;
  return { n: v.length, mean, sd, min, max, edges, counts, cp, cpk };
}

export function spreadOption(s: Spread | null, col: string, p: Record<string, unknown>): ChartOption {
  const labels = s ? s.counts.map((_, i) => formatValue((s.edges[i] + s.edges[i + 1]) / 2, p.decimals)) : [];
  return {
    ...CHART_BASE,
    // Room below the axis for the line of figures.
    grid: { ...CHART_BASE.grid, bottom: 40 },
    tooltip: { trigger: 'axis', confine: true },
    xAxis: { type: 'category', data: labels, ...AXIS },
    yAxis: { type: 'value', minInterval: 1, ...AXIS },
    series: [{ type: 'bar', name: 'Samples', barCategoryGap: '4%', itemStyle: { color: col }, data: s ? s.counts : [] }],
  };
}

// Analysis props: its series (as the calendar's), "range" (default "8h"), "bins"
// (2 to 100, default 20), "lsl"/"usl" (limits), "color", "decimals".
function AnalysisChart({ c, p, look }: WidgetProps) {
  const minutes = rangeMinutes(p, 480);
  const pens = historyPen(c);
  const now = useTick(30_000);
  const { series, failed, loading } = useSeries(pens, minutes, '');
  const from = now - minutes * 60_000;
  const vals = (series[0] ?? []).flatMap(([t, v]) => (v !== null && t >= from ? [v] : []));
  const lsl = typeof p.lsl === 'number' ? p.lsl : undefined;
  const usl = typeof p.usl === 'number' ? p.usl : undefined;
  const s = spread(vals, num(p.bins, 20), lsl, usl);
  const col = look.fill ?? colour(p.color, PEN_COLOURS[0]);
  const key = JSON.stringify(s?.counts) + (s?.min ?? '') + (s?.max ?? '');
  // eslint-disable-next-line react-hooks/exhaustive-deps
  const option = useMemo(() => spreadOption(s, col, p), [key, col, p.decimals]);
  const d = p.decimals ?? 2;
  const figures = s
    ? [`n ${s.n}`, `mean ${formatValue(s.mean, d)}`, `σ ${formatValue(s.sd, d)}`, `min ${formatValue(s.min, d)}`, `max ${formatValue(s.max, d)}`, s.cp !== null ? `Cp ${s.cp.toFixed(2)}` : '', s.cpk !== null ? `Cpk ${s.cpk.toFixed(2)}` : '']
        .filter(Boolean)
        .join(' · ')
    : '';
  const note = pens.length === 0 ? 'No value is bound to this chart.' : !s ? (failed ? failed : loading ? 'Loading…' : 'No values in this period') : `${figures}${failed ? ` (live values only: ${failed})` : ''}`;
  return <EChart option={option} label={`${c.name || 'Analysis chart'}: ${figures || 'no values'}`} note={note} />;
}

// Record details props: "tableId", "columns" (names to show, else all), "refreshS"
// (default 10), "decimals". The newest row, one labelled field per column.
function RecordCard({ c, p }: WidgetProps) {
  const { api } = useShell();
  const id = Math.trunc(num(p.tableId, 0));
  const filter = useTableFilter(id);
  const q = useQuery({
    queryKey: ['app-rows', id, 1, '', `${filter.from ?? ''}|${filter.to ?? ''}|${filter.where ?? ''}`],
    enabled: id > 0,
    retry: false,
    refetchInterval: Math.max(2, Math.min(3600, num(p.refreshS, 10))) * 1000,
    queryFn: ({ signal }) => api.get<unknown>(`/app/data-tables/${id}/rows${queryString({ limit: 1, ...filter })}`, { signal }).then(cleanRows),
  });
  if (id <= 0) return <Unavailable c={c} why="No data table chosen" />;
  const page = q.data;
  const row = page?.rows[0];
  const cols = page ? shownColumns(page.columns, p.columns) : [];
  return (
    <div className="rt-record" style={textStyle(c.style)} aria-label={c.name || 'Record details'} role="group">
      {row
        ? cols.map((i) => {
            const col = page!.columns[i];
            const qual = page!.quality[0]?.[col.name];
            return (
              <div key={i} className={`rt-record__field${qual ? ` rt-cell--${qual === 'bad' ? 'bad' : 'stale'}` : ''}`} title={qual ? `Quality: ${qual}` : undefined}>
                <span className="rt-record__label">{col.name === 'ts' ? 'Time' : col.name}</span>
                <span className="rt-record__value">{cellText(row[i], col.type, p.decimals)}</span>
              </div>
            );
          })
        : null}
      {q.error ? (
        <div role="alert">{q.error instanceof ApiError && q.error.status === 404 ? 'This data table does not exist.' : failure(q.error)}</div>
      ) : q.isLoading ? (
        <div>Loading…</div>
      ) : !row ? (
        <div>No rows logged yet</div>
      ) : null}
    </div>
  );
}

export const STORED = {
  'data.shiftProduction': ShiftProduction,
  'data.calendar': Calendar,
  'data.analysisChart': AnalysisChart,
  'data.recordCard': RecordCard,
};
