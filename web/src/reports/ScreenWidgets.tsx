// The value and chart widgets of a report dashboard drawn on screen for the viewer's
// range: figures from the tag aggregates in the buckets the PDF uses, trends from the
// tag history, current values from the live snapshot and XY graphs from the dashboard's
// own data-table route. What the server refuses shows in the widget in its words.
import { useQueries, useQuery } from '@tanstack/react-query';
import { useMemo } from 'react';
import { queryString, type ApiClient } from '../api/client';
import type { MeResponse } from '../api/types';
import { cleanAggregate, type Aggregate } from '../runtime/widgets/aggregate';
import { EChart, type ChartOption } from '../runtime/widgets/echart';
import { isAdmin, useShell } from '../screens/context';
import { Spinner } from '../ui/controls';
import type { Widget } from './api';
import { change, combine, decimalsOf, fnOf, gaugeFraction, groupOrder, lamp, liveNumber, numText, seriesColour, tagsOf, thresholdColour, totalBucket, widgetWindow, type TagEntry } from './figures';
import { formatDateTime } from '../format';

export const SCREEN_KINDS = new Set(['trend', 'area', 'bar', 'pie', 'kpi', 'gauge', 'status', 'table', 'xy']);

interface Ctx {
  dashboard: number;
  from: Date;
  to: Date;
  refreshMs: number;
  where: (tableId: number) => string | undefined;
}

// Administrators read any tag; others only what their pages show, as the server decides.
const tagBase = (me: MeResponse) => (isAdmin(me) ? '/admin/tags' : '/app/tags');

function aggregateQuery(api: ApiClient, me: MeResponse, id: number, bucket: string, fn: string, from: Date, to: Date, refreshMs: number) {
  return {
    queryKey: ['dash-agg', id, bucket, fn, from.getTime(), to.getTime()],
    retry: false,
    refetchInterval: refreshMs,
    queryFn: ({ signal }: { signal: AbortSignal }) =>
      api.get<unknown>(`${tagBase(me)}/${id}/aggregate${queryString({ bucket, fn, from: from.toISOString(), to: to.toISOString() })}`, { signal }).then(cleanAggregate),
  };
}

const errText = (e: unknown) => (e instanceof Error ? e.message : String(e));
const Note = ({ children }: { children: React.ReactNode }) => <p className="dgrid__note">{children}</p>;

function labelOf(t: TagEntry, names: Map<number, string>): string {
  return t.label || names.get(t.tagId) || `Tag ${t.tagId}`;
}

// Tag names for the legends, where the signed-in user may read the catalogue.
function useTagNames(): Map<number, string> {
  const { api, me } = useShell();
  const q = useQuery({
    queryKey: ['tags'],
    queryFn: () => api.get<{ id: number; fullName?: string; name: string }[]>('/admin/tags'),
    enabled: isAdmin(me),
    staleTime: 60_000,
  });
  return useMemo(() => new Map((q.data ?? []).map((t) => [t.id, t.fullName || t.name])), [q.data]);
}

// Light chart styling for the report pages.
const AX = { axisLine: { lineStyle: { color: '#8a9099' } }, axisLabel: { color: '#4a5058', fontSize: 11 }, splitLine: { lineStyle: { color: '#e3e6ea' } } };
const BASE = { animation: false, textStyle: { fontFamily: 'inherit' }, grid: { left: 48, right: 16, top: 28, bottom: 28, containLabel: false }, tooltip: { trigger: 'axis', confine: true } };

export function ScreenWidget({ w, ctx }: { w: Widget; ctx: Ctx }) {
  const p = w.props ?? {};
  // Whole minutes, as the range fields: a "now" of every render would be a new query each time.
  const win = widgetWindow(p.ownTime, ctx.from, ctx.to, new Date(Math.ceil(Date.now() / 60_000) * 60_000));
  switch (w.kind) {
    case 'kpi':
      return <Kpi p={p} from={win.from} to={win.to} refreshMs={ctx.refreshMs} />;
    case 'gauge':
      return <Gauge p={p} from={win.from} to={win.to} refreshMs={ctx.refreshMs} />;
    case 'status':
      return <Status p={p} refreshMs={ctx.refreshMs} />;
    case 'trend':
    case 'area':
      return <Trend p={p} area={w.kind === 'area'} title={w.title} from={win.from} to={win.to} refreshMs={ctx.refreshMs} />;
    case 'bar':
    case 'table':
      return <Buckets p={p} kind={w.kind} title={w.title} from={win.from} to={win.to} refreshMs={ctx.refreshMs} />;
    case 'pie':
      return <Pie p={p} title={w.title} from={win.from} to={win.to} refreshMs={ctx.refreshMs} />;
    case 'xy':
      return <XY p={p} title={w.title} dashboard={ctx.dashboard} from={win.from} to={win.to} refreshMs={ctx.refreshMs} where={ctx.where(Number(p.tableId) || 0)} />;
    default:
      return null;
  }
}

type P = Record<string, unknown>;

// One figure of the first tag over the range: the buckets combined by the function.
function useTotal(p: P, from: Date, to: Date, refreshMs: number, enabled = true) {
  const { api, me } = useShell();
  const tag = tagsOf(p)[0];
  const fn = fnOf(p);
  const q = useQuery({ ...aggregateQuery(api, me, tag?.tagId ?? 0, totalBucket(from, to), fn, from, to, refreshMs), enabled: enabled && !!tag });
  const value = q.data ? combine(fn, q.data.buckets.map((b) => b.value)) : null;
  return { tag, value, unit: q.data?.unit ?? '', q };
}

function Kpi({ p, from, to, refreshMs }: { p: P; from: Date; to: Date; refreshMs: number }) {
  const now = useTotal(p, from, to, refreshMs);
  const span = to.getTime() - from.getTime();
  const before = useTotal(p, new Date(from.getTime() - span), from, refreshMs, p.compare === true);
  if (!now.tag) return <Note>No tag chosen.</Note>;
  if (now.q.isPending) return <Spinner label="Reading…" />;
  if (now.q.error) return <Note>No history for this tag: {errText(now.q.error)}</Note>;
  const unit = typeof p.unit === 'string' && p.unit !== '' ? p.unit : now.unit;
  const colour = thresholdColour(p, now.value);
  const pc = p.compare === true ? change(now.value, before.value) : null;
  return (
    <div className="dkpi">
      <span className="dkpi__figure" style={colour ? { color: colour } : undefined}>
        {numText(now.value, decimalsOf(p))}
      </span>
      {unit ? <span className="dkpi__unit">{unit}</span> : null}
      {pc !== null ? (
        <div className={pc >= 0 ? 'dkpi__change dkpi__change--up' : 'dkpi__change dkpi__change--down'}>
          {pc >= 0 ? '+' : '-'}
          {Math.abs(pc).toFixed(1)} % against the period before
        </div>
      ) : null}
    </div>
  );
}

// The current values of the given tags from the live snapshot (administrators only).
function useLive(ids: number[], refreshMs: number) {
  const { api, me } = useShell();
  const admin = isAdmin(me);
  const q = useQuery({ queryKey: ['dash-live'], queryFn: () => api.liveSnapshot(), enabled: admin && ids.length > 0, refetchInterval: Math.min(refreshMs, 10_000), retry: false });
  const values = new Map((q.data?.values ?? []).map((v) => [v.tagId, liveNumber(v.v)]));
  return { admin, q, value: (id: number) => values.get(id) ?? null };
}

function Gauge({ p, from, to, refreshMs }: { p: P; from: Date; to: Date; refreshMs: number }) {
  const liveMode = p.live === true;
  const total = useTotal(p, from, to, refreshMs, !liveMode);
  const live = useLive(liveMode && total.tag ? [total.tag.tagId] : [], refreshMs);
  if (!total.tag) return <Note>No tag chosen.</Note>;
  if (liveMode && !live.admin) return <Note>The current value shows here for administrators; the PDF prints it for everyone.</Note>;
  const q = liveMode ? live.q : total.q;
  if (q.isPending) return <Spinner label="Reading…" />;
  const value = liveMode ? live.value(total.tag.tagId) : q.error ? null : total.value;
  const f = gaugeFraction(p, value);
  const colour = thresholdColour(p, value) ?? seriesColour('', 0);
  const lo = typeof p.min === 'number' ? p.min : 0;
  const hi = typeof p.max === 'number' ? p.max : 100;
  // A half circle of radius 40 around (50, 50); the value arc runs from the left end.
  const a = Math.PI * f;
  const end = { x: 50 - 40 * Math.cos(a), y: 50 - 40 * Math.sin(a) };
  return (
    <div className="dgauge">
      <svg viewBox="0 0 100 62" role="img" aria-label={`${numText(value, decimalsOf(p))}${typeof p.unit === 'string' ? ` ${p.unit}` : ''}`}>
        <path d="M 10 50 A 40 40 0 0 1 90 50" fill="none" stroke="#dee2e6" strokeWidth="8" strokeLinecap="round" />
        {f > 0 ? <path d={`M 10 50 A 40 40 0 0 1 ${end.x.toFixed(2)} ${end.y.toFixed(2)}`} fill="none" stroke={colour} strokeWidth="8" strokeLinecap="round" /> : null}
        <text x="50" y="44" textAnchor="middle" className="dgauge__figure">
          {numText(value, decimalsOf(p))}
        </text>
        {typeof p.unit === 'string' && p.unit ? (
          <text x="50" y="53" textAnchor="middle" className="dgauge__unit">
            {p.unit}
          </text>
        ) : null}
        <text x="10" y="61" textAnchor="middle" className="dgauge__end">
          {lo}
        </text>
        <text x="90" y="61" textAnchor="middle" className="dgauge__end">
          {hi}
        </text>
      </svg>
      {!liveMode && q.error ? <Note>{errText(q.error)}</Note> : null}
    </div>
  );
}

function Status({ p, refreshMs }: { p: P; refreshMs: number }) {
  const tag = tagsOf(p)[0];
  const live = useLive(tag ? [tag.tagId] : [], refreshMs);
  if (!tag) return <Note>No tag chosen.</Note>;
  if (!live.admin) return <Note>The current value shows here for administrators; the PDF prints it for everyone.</Note>;
  if (live.q.isPending) return <Spinner label="Reading…" />;
  const l = lamp(p, live.value(tag.tagId));
  return (
    <div className="dlamp">
      <span className="dlamp__light" style={{ background: l.colour }} aria-hidden="true" />
      <strong>{l.text}</strong>
    </div>
  );
}

interface HistoryAnswer {
  points: [number, number | boolean | string | null][] | null;
  truncated?: boolean;
}

function Trend({ p, area, title, from, to, refreshMs }: { p: P; area: boolean; title: string; from: Date; to: Date; refreshMs: number }) {
  const { api, me } = useShell();
  const tags = tagsOf(p);
  const names = useTagNames();
  const qs = useQueries({
    queries: tags.map((t) => ({
      queryKey: ['dash-hist', t.tagId, from.getTime(), to.getTime()],
      retry: false,
      refetchInterval: refreshMs,
      queryFn: ({ signal }: { signal: AbortSignal }) =>
        api.get<HistoryAnswer>(`${tagBase(me)}/${t.tagId}/history${queryString({ from: from.toISOString(), to: to.toISOString(), maxPoints: 1000 })}`, { signal }),
    })),
  });
  const option = useMemo<ChartOption>(
    () => ({
      ...BASE,
      legend: { top: 0, textStyle: { color: '#4a5058' } },
      xAxis: { type: 'time', min: from.getTime(), max: to.getTime(), ...AX },
      yAxis: { type: 'value', scale: true, ...AX },
      series: tags.map((t, i) => ({
        name: labelOf(t, names),
        type: 'line',
        showSymbol: false,
        connectNulls: false,
        color: seriesColour(t.color, i),
        areaStyle: area ? { opacity: 0.25 } : undefined,
        data: (qs[i]?.data?.points ?? []).map(([ts, v]) => [ts, typeof v === 'boolean' ? Number(v) : typeof v === 'number' ? v : null]),
      })),
    }),
    // eslint-disable-next-line react-hooks/exhaustive-deps
    [qs.map((q) => q.dataUpdatedAt).join(','), names, area, from.getTime(), to.getTime()],
  );
  if (tags.length === 0) return <Note>No tag chosen.</Note>;
  if (qs.every((q) => q.isPending)) return <Spinner label="Reading the history…" />;
  const failed = qs.map((q, i) => (q.error ? `${labelOf(tags[i], names)}: ${errText(q.error)}` : '')).filter(Boolean);
  return (
    <div className="dchart">
      <EChart option={option} label={title || 'Trend'} note={failed.join(' · ') || null} />
    </div>
  );
}

// Bars or a table of one figure per bucket and tag, over the union of the bucket starts.
function Buckets({ p, kind, title, from, to, refreshMs }: { p: P; kind: 'bar' | 'table'; title: string; from: Date; to: Date; refreshMs: number }) {
  const { api, me } = useShell();
  const tags = tagsOf(p);
  const names = useTagNames();
  const fn = fnOf(p);
  const bucket = typeof p.bucket === 'string' && ['hour', 'shift', 'day', 'week', 'month'].includes(p.bucket) ? p.bucket : 'hour';
  const qs = useQueries({ queries: tags.map((t) => aggregateQuery(api, me, t.tagId, bucket, fn, from, to, refreshMs)) });
  const table = useMemo(() => bucketTable(qs.map((q) => q.data)), [qs.map((q) => q.dataUpdatedAt).join(',')]); // eslint-disable-line react-hooks/exhaustive-deps
  if (tags.length === 0) return <Note>No tag chosen.</Note>;
  if (qs.every((q) => q.isPending)) return <Spinner label="Reading…" />;
  const failed = qs.map((q, i) => (q.error ? `${labelOf(tags[i], names)}: ${errText(q.error)}` : '')).filter(Boolean);
  if (kind === 'table') {
    const d = decimalsOf(p);
    return (
      <div className="table-wrap">
        {failed.length ? <Note>{failed.join(' · ')}</Note> : null}
        <table className="grid grid--dense">
          <thead>
            <tr>
              <th>{bucket === 'shift' ? 'Shift' : 'Period'}</th>
              {tags.map((t) => (
                <th key={t.tagId} className="num">
                  {labelOf(t, names)}
                </th>
              ))}
            </tr>
          </thead>
          <tbody>
            {table.labels.map((l, r) => (
              <tr key={r}>
                <td>{l}</td>
                {tags.map((t, c) => (
                  <td key={t.tagId} className="num mono">
                    {numText(table.values[c][r], d)}
                  </td>
                ))}
              </tr>
            ))}
          </tbody>
          {table.labels.length ? (
            <tfoot>
              <tr>
                <th>Total</th>
                {tags.map((t, c) => (
                  <th key={t.tagId} className="num mono">
                    {numText(combine(fn, table.values[c]), d)}
                  </th>
                ))}
              </tr>
            </tfoot>
          ) : null}
        </table>
      </div>
    );
  }
  const option: ChartOption = {
    ...BASE,
    legend: { top: 0, textStyle: { color: '#4a5058' } },
    xAxis: { type: 'category', data: table.labels, ...AX },
    yAxis: { type: 'value', ...AX },
    series: tags.map((t, i) => ({ name: labelOf(t, names), type: 'bar', color: seriesColour(t.color, i), data: table.values[i] })),
  };
  return (
    <div className="dchart">
      <EChart option={option} label={title || 'Bar chart'} note={failed.join(' · ') || null} />
    </div>
  );
}

export function bucketTable(aggs: (Aggregate | undefined)[]): { labels: string[]; values: (number | null)[][] } {
  const starts = new Map<number, string>();
  for (const a of aggs) for (const b of a?.buckets ?? []) if (!starts.has(b.start)) starts.set(b.start, b.label);
  const order = [...starts.keys()].sort((x, y) => x - y);
  const values = aggs.map((a) => {
    const by = new Map((a?.buckets ?? []).map((b) => [b.start, b.value]));
    return order.map((s) => by.get(s) ?? null);
  });
  return { labels: order.map((s) => starts.get(s) || formatDateTime(s)), values };
}

function Pie({ p, title, from, to, refreshMs }: { p: P; title: string; from: Date; to: Date; refreshMs: number }) {
  const { api, me } = useShell();
  const tags = tagsOf(p);
  const names = useTagNames();
  const fn = fnOf(p);
  const qs = useQueries({ queries: tags.map((t) => aggregateQuery(api, me, t.tagId, totalBucket(from, to), fn, from, to, refreshMs)) });
  if (tags.length === 0) return <Note>No tag chosen.</Note>;
  if (qs.every((q) => q.isPending)) return <Spinner label="Reading…" />;
  const slices = tags.map((t, i) => ({ name: labelOf(t, names), value: qs[i].data ? combine(fn, qs[i].data.buckets.map((b) => b.value)) : null, itemStyle: { color: seriesColour(t.color, i) } }));
  const shown = slices.filter((s) => s.value !== null && s.value > 0);
  const failed = qs.map((q, i) => (q.error ? `${labelOf(tags[i], names)}: ${errText(q.error)}` : '')).filter(Boolean);
  if (shown.length === 0) return <Note>{failed.join(' · ') || 'No data for the selected period.'}</Note>;
  const d = decimalsOf(p);
  const option: ChartOption = {
    animation: false,
    tooltip: { trigger: 'item', confine: true, valueFormatter: (v: number) => numText(v, d) },
    legend: { bottom: 0, textStyle: { color: '#4a5058' } },
    series: [{ type: 'pie', radius: ['0%', '65%'], center: ['50%', '45%'], data: shown, label: { formatter: '{d}%', color: '#333' } }],
  };
  return (
    <div className="dchart">
      <EChart option={option} label={title || 'Pie chart'} note={failed.join(' · ') || null} />
    </div>
  );
}

interface XYAnswer {
  points: [number, number, number, string | null][];
  truncated: boolean;
}

function XY({ p, title, dashboard, from, to, refreshMs, where }: { p: P; title: string; dashboard: number; from: Date; to: Date; refreshMs: number; where?: string }) {
  const { api } = useShell();
  const tableId = Number(p.tableId) || 0;
  const x = typeof p.xColumn === 'string' ? p.xColumn : '';
  const y = typeof p.yColumn === 'string' ? p.yColumn : '';
  const group = typeof p.groupColumn === 'string' ? p.groupColumn : '';
  const ready = tableId > 0 && x !== '' && y !== '';
  const q = useQuery({
    queryKey: ['dash-xy', dashboard, tableId, x, y, group, from.getTime(), to.getTime(), where],
    enabled: ready,
    retry: false,
    refetchInterval: refreshMs,
    queryFn: ({ signal }) =>
      api.get<XYAnswer>(`/report-dashboards/${dashboard}/tables/${tableId}/xy${queryString({ x, y, group: group || undefined, from: from.toISOString(), to: to.toISOString(), max: 20000, where })}`, { signal }),
  });
  if (!ready) return <Note>Choose the data table and its X and Y columns.</Note>;
  if (q.isPending) return <Spinner label="Reading the rows…" />;
  if (q.error) return <Note>{errText(q.error)}</Note>;
  const points = q.data?.points ?? [];
  if (points.length === 0) return <Note>No data for the selected period and filter.</Note>;
  const groups = new Map<string, [number, number][]>();
  for (const [, px, py, g] of points) {
    const k = group ? (g ?? '') : '';
    const list = groups.get(k) ?? [];
    list.push([px, py]);
    groups.set(k, list);
  }
  const style = typeof p.lineStyle === 'string' ? p.lineStyle : '';
  const legend = typeof p.legend === 'string' && p.legend !== '' ? p.legend : '{group}';
  const names = [...groups.keys()].sort(groupOrder);
  const num = (k: string) => (typeof p[k] === 'number' ? (p[k] as number) : undefined);
  const refs = Array.isArray(p.refLines) ? (p.refLines as { axis?: string; value?: number; to?: number; color?: string }[]).filter((r) => typeof r?.value === 'number') : [];
  const refColour = (r: { color?: string }) => (typeof r.color === 'string' && /^#[0-9a-f]{6}$/i.test(r.color) ? r.color : '#e03131');
  const option: ChartOption = {
    ...BASE,
    tooltip: { trigger: 'item', confine: true },
    legend: names.length > 1 ? { top: 0, textStyle: { color: '#4a5058' } } : undefined,
    grid: { ...BASE.grid, bottom: 40 },
    xAxis: { type: 'value', scale: true, min: num('xMin'), max: num('xMax'), name: (typeof p.xLabel === 'string' && p.xLabel) || x, nameLocation: 'middle', nameGap: 24, ...AX },
    yAxis: { type: 'value', scale: true, min: num('yMin'), max: num('yMax'), name: (typeof p.yLabel === 'string' && p.yLabel) || y, ...AX },
    series: names.map((g, i) => ({
      name: group ? legend.replaceAll('{group}', g) : y,
      type: style === 'points' ? 'scatter' : 'line',
      symbolSize: 4,
      showSymbol: style !== 'line',
      color: seriesColour('', i),
      data: groups.get(g),
      markLine:
        i === 0 && refs.some((r) => r.to === undefined)
          ? { symbol: 'none', silent: true, data: refs.filter((r) => r.to === undefined).map((r) => ({ [r.axis === 'x' ? 'xAxis' : 'yAxis']: r.value, lineStyle: { color: refColour(r), type: 'dashed' } })) }
          : undefined,
      markArea:
        i === 0 && refs.some((r) => r.to !== undefined)
          ? {
              silent: true,
              data: refs
                .filter((r) => r.to !== undefined)
                .map((r) => {
                  const lo = Math.min(r.value as number, r.to as number), hi = Math.max(r.value as number, r.to as number);
                  const k = r.axis === 'x' ? 'xAxis' : 'yAxis';
                  return [{ [k]: lo, itemStyle: { color: refColour(r), opacity: 0.12 } }, { [k]: hi }];
                }),
            }
          : undefined,
    })),
  };
  return (
    <div className="dchart">
      <EChart option={option} label={title || 'XY graph'} note={q.data?.truncated ? 'Only the first 20,000 rows of the period are drawn.' : null} />
    </div>
  );
}
