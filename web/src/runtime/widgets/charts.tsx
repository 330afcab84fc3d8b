// Charts over live and stored values, drawn with ECharts: the bar chart (one bar per pen,
// its current value), the range chart (lowest, highest and mean of a tag per period slice
// from its stored history), the period comparison (this period against the one before),
// the XY chart (two columns of a data table, or pairs of live values) and the alarm chart
// (alarms raised per period slice, by priority).
import { plural } from '../../format';
import { keepPreviousData, useQuery } from '@tanstack/react-query';
import { useMemo, useRef } from 'react';
import { alarmsApi, type AlarmEvent } from '../../api/alarms';
import { queryString } from '../../api/client';
import { useShell } from '../../shell/context';
import { readBinding } from '../bind';
import type { Binding, Component } from '../document';
import { colour, formatValue, num, text } from '../look';
import { useRuntime, type WidgetProps } from '../context';
import { AXIS, CHART_BASE, EChart, type ChartOption } from './echart';
import { PEN_COLOURS, pensOf, rangeMinutes, useSeries, useTick, type Point } from './trend';

const MAX_BUCKETS = 200;

function penColour(pen: { color?: unknown }, i: number): string {
  return colour(pen.color, PEN_COLOURS[i % PEN_COLOURS.length]);
}

function penLabel(pen: { label?: unknown; binding: Binding }, i: number): string {
  return text(pen.label, pen.binding.tag ?? `Pen ${i + 1}`);
}

function yAxis(p: Record<string, unknown>) {
  return { type: 'value', scale: true, min: typeof p.min === 'number' ? p.min : undefined, max: typeof p.max === 'number' ? p.max : undefined, ...AXIS };
}

// Bar chart: the current value of each pen (at most 8).
export function barOption(labels: string[], values: (number | null)[], colours: string[], p: Record<string, unknown>): ChartOption {
  const horizontal = p.orientation === 'horizontal';
  const cat = { type: 'category', data: labels, ...AXIS };
  const val = { ...yAxis(p), scale: false };
  return {
    ...CHART_BASE,
    tooltip: { trigger: 'item', confine: true },
    xAxis: horizontal ? val : cat,
    yAxis: horizontal ? cat : val,
    series: [
      {
        type: 'bar',
        data: values.map((v, i) => ({ value: v, itemStyle: { color: colours[i] } })),
        label: { show: p.showValues !== false, position: horizontal ? 'right' : 'top', color: '#e6e6e6', formatter: (x: { value: unknown }) => formatValue(x.value, p.decimals) },
      },
    ],
  };
}

function BarChart({ c, p }: WidgetProps) {
  const rt = useRuntime();
  const pens = pensOf(c, 'pens', 8);
  const values = pens.map((pen) => {
    const v = readBinding(rt.scope, pen.binding).v;
    return typeof v === 'number' && Number.isFinite(v) ? v : typeof v === 'boolean' ? (v ? 1 : 0) : null;
  });
  const labels = pens.map(penLabel);
  const colours = pens.map(penColour);
  const key = JSON.stringify([values, labels, colours]);
  // eslint-disable-next-line react-hooks/exhaustive-deps
  const option = useMemo(() => barOption(labels, values, colours, p), [key, p.min, p.max, p.decimals, p.orientation, p.showValues]);
  return <EChart option={option} label={`${c.name || 'Bar chart'}: ${labels.map((l, i) => `${l} ${formatValue(values[i], p.decimals)}`).join(', ')}`} />;
}

export interface Bucket {
  t: number;
  min: number;
  max: number;
  avg: number;
}

// The points of [from, to) in n equal slices: lowest, highest and mean of each slice that
// holds a value. Gaps and points outside the period count for nothing.
export function rangeBuckets(points: Point[], from: number, to: number, n: number): Bucket[] {
  const count = Math.max(1, Math.min(MAX_BUCKETS, Math.trunc(n)));
  const width = (to - from) / count;
  if (!(width > 0)) return [];
  const acc: { min: number; max: number; sum: number; n: number }[] = [];
  for (const [t, v] of points) {
    if (v === null || t < from || t >= to) continue;
    const i = Math.min(count - 1, Math.floor((t - from) / width));
    const b = (acc[i] ??= { min: v, max: v, sum: 0, n: 0 });
    b.min = Math.min(b.min, v);
    b.max = Math.max(b.max, v);
    b.sum += v;
    b.n++;
  }
  const out: Bucket[] = [];
  acc.forEach((b, i) => {
    if (b) out.push({ t: from + i * width, min: b.min, max: b.max, avg: b.sum / b.n });
  });
  return out;
}

export function rangeOption(buckets: Bucket[], col: string, p: Record<string, unknown>): ChartOption {
  return {
    ...CHART_BASE,
    xAxis: { type: 'time', ...AXIS, splitLine: { show: false } },
    yAxis: yAxis(p),
    series: [
      // The band: the lowest value, then the span up to the highest stacked on it.
      { type: 'line', name: 'Lowest', stack: 'band', symbol: 'none', lineStyle: { opacity: 0 }, data: buckets.map((b) => [b.t, b.min]) },
      { type: 'line', name: 'Range', stack: 'band', symbol: 'none', lineStyle: { opacity: 0 }, areaStyle: { color: col, opacity: 0.3 }, data: buckets.map((b) => [b.t, b.max - b.min]) },
      { type: 'line', name: 'Mean', symbol: 'none', lineStyle: { color: col, width: 2 }, data: buckets.map((b) => [b.t, b.avg]) },
    ],
  };
}

function valuePen(c: Component) {
  return pensOf(c, 'pens', 1).slice(0, 1);
}

function RangeChart({ c, p, look }: WidgetProps) {
  const minutes = rangeMinutes(p, 480);
  const pens = valuePen(c);
  const now = useTick(10_000);
  const { series, failed } = useSeries(pens, minutes, '');
  const buckets = rangeBuckets(series[0] ?? [], now - minutes * 60_000, now, num(p.buckets, 48));
  const col = look.stroke ?? colour(p.color, PEN_COLOURS[0]);
  const key = JSON.stringify(buckets);
  // eslint-disable-next-line react-hooks/exhaustive-deps
  const option = useMemo(() => rangeOption(buckets, col, p), [key, col, p.min, p.max]);
  return <EChart option={option} label={`${c.name || 'Range chart'}: ${buckets.length} periods`} note={pens.length ? failed : 'No value is bound to this chart.'} />;
}

// This period (the last span before now) and the one before it, the earlier one moved
// forward by one span so that the two lie over each other.
export function comparePeriods(points: Point[], now: number, span: number): { current: Point[]; previous: Point[] } {
  const current: Point[] = [];
  const previous: Point[] = [];
  for (const [t, v] of points) {
    if (t >= now - span && t <= now) current.push([t, v]);
    else if (t >= now - 2 * span && t < now - span) previous.push([t + span, v]);
  }
  return { current, previous };
}

export function compareOption(cur: Point[], prev: Point[], col: string, p: Record<string, unknown>): ChartOption {
  return {
    ...CHART_BASE,
    legend: { top: 0, textStyle: { color: '#bdbdbd' } },
    xAxis: { type: 'time', ...AXIS, splitLine: { show: false } },
    yAxis: yAxis(p),
    series: [
      { type: 'line', name: text(p.previousLabel, 'Period before'), symbol: 'none', connectNulls: false, lineStyle: { color: '#828282', type: 'dashed', width: 1.5 }, itemStyle: { color: '#828282' }, data: prev },
      { type: 'line', name: text(p.currentLabel, 'This period'), symbol: 'none', connectNulls: false, lineStyle: { color: col, width: 2 }, itemStyle: { color: col }, data: cur },
    ],
  };
}

function CompareChart({ c, p, look }: WidgetProps) {
  const minutes = rangeMinutes(p, 1440);
  const pens = valuePen(c);
  const now = useTick(10_000);
  const { series, failed } = useSeries(pens, minutes * 2, '');
  const { current, previous } = comparePeriods(series[0] ?? [], now, minutes * 60_000);
  const col = look.stroke ?? colour(p.color, PEN_COLOURS[0]);
  const key = `${current.length}:${previous.length}:${current[current.length - 1]?.[0]}:${now}`;
  // eslint-disable-next-line react-hooks/exhaustive-deps
  const option = useMemo(() => compareOption(current, previous, col, p), [key, col, p.min, p.max]);
  return <EChart option={option} label={`${c.name || 'Period comparison'}: ${current.length} points against ${previous.length}`} note={pens.length ? failed : 'No value is bound to this chart.'} />;
}

export type XYPoint = [number, number];
export interface XYSeries {
  name: string;
  points: XYPoint[];
}

export const MAX_XY_SERIES = 8;
export const MAX_XY_POINTS = 20_000;

// The XY answer of a data table ([ms, x, y, group] each) as at most 8 series by group;
// further groups are drawn together as "Other".
export function xySeries(raw: unknown): XYSeries[] {
  const list = raw && typeof raw === 'object' ? (raw as { points?: unknown }).points : undefined;
  if (!Array.isArray(list)) return [];
  const good = list.slice(0, MAX_XY_POINTS).filter(
    (p): p is [number, number, number, unknown] => Array.isArray(p) && typeof p[1] === 'number' && typeof p[2] === 'number' && Number.isFinite(p[1]) && Number.isFinite(p[2]),
  );
  const groupOf = (p: unknown[]) => (typeof p[3] === 'string' ? p[3] : '');
  // More groups than series: the first seven keep their own, the rest share "Other".
  const many = new Set(good.map(groupOf)).size > MAX_XY_SERIES;
  const by = new Map<string, XYPoint[]>();
  for (const p of good) {
    let g = groupOf(p);
    if (many && !by.has(g) && by.size >= MAX_XY_SERIES - 1) g = 'Other';
    let s = by.get(g);
    if (!s) by.set(g, (s = []));
    s.push([p[1], p[2]]);
  }
  return [...by].map(([name, points]) => ({ name, points }));
}

export function xyOption(series: XYSeries[], colours: string[], p: Record<string, unknown>): ChartOption {
  const line = p.line === true;
  return {
    ...CHART_BASE,
    tooltip: { trigger: 'item', confine: true },
    legend: series.length > 1 ? { top: 0, textStyle: { color: '#bdbdbd' } } : undefined,
    xAxis: { type: 'value', scale: true, name: text(p.xLabel), nameLocation: 'middle', nameGap: 20, ...AXIS },
    yAxis: { ...yAxis(p), name: text(p.yLabel) },
    series: series.map((s, i) => ({
      type: line ? 'line' : 'scatter',
      name: s.name || `Series ${i + 1}`,
      symbolSize: 5,
      itemStyle: { color: colours[i % colours.length] },
      data: line ? [...s.points].sort((a, b) => a[0] - b[0]) : s.points,
    })),
  };
}

const COLUMN = /^[A-Za-z_][A-Za-z0-9_]{0,62}$/;

interface LiveXY {
  label?: unknown;
  color?: unknown;
  x?: Binding;
  y?: Binding;
}

function XYChart(w: WidgetProps) {
  return w.p.source === 'table' ? <TableXY {...w} /> : <LiveXYChart {...w} />;
}

// Pairs of live values: each series remembers the pairs it saw while the page is open.
function LiveXYChart({ c, p, inner }: WidgetProps) {
  const list: LiveXY[] = Array.isArray(c.props?.series) ? (c.props!.series as LiveXY[]).slice(0, MAX_XY_SERIES).filter((s) => s && typeof s === 'object') : [];
  const keep = Math.max(2, Math.min(2000, Math.trunc(num(p.points, 200))));
  const seen = useRef<XYPoint[][]>([]);
  const series: XYSeries[] = list.map((s, i) => {
    const buf = (seen.current[i] ??= []);
    const x = inner[`series[${i}].x`]?.v;
    const y = inner[`series[${i}].y`]?.v;
    if (typeof x === 'number' && typeof y === 'number' && Number.isFinite(x) && Number.isFinite(y)) {
      const last = buf[buf.length - 1];
      if (!last || last[0] !== x || last[1] !== y) {
        buf.push([x, y]);
        if (buf.length > keep) buf.splice(0, buf.length - keep);
      }
    }
    return { name: text(s.label, `Series ${i + 1}`), points: [...buf] };
  });
  const colours = list.map((s, i) => colour(s.color, PEN_COLOURS[i % PEN_COLOURS.length]));
  const key = series.map((s) => s.points.length + ':' + s.points[s.points.length - 1]).join('|');
  // eslint-disable-next-line react-hooks/exhaustive-deps
  const option = useMemo(() => xyOption(series, colours, p), [key, p.min, p.max, p.line]);
  return <EChart option={option} label={`${c.name || 'XY chart'}: ${series.length} series`} note={list.length ? null : 'No series is set for this chart.'} />;
}

function TableXY({ c, p }: WidgetProps) {
  const { api } = useShell();
  const id = Math.trunc(num(p.tableId, 0));
  const x = text(p.x);
  const y = text(p.y);
  const group = text(p.group);
  const minutes = rangeMinutes(p, 1440);
  const ok = id > 0 && COLUMN.test(x) && COLUMN.test(y) && (group === '' || COLUMN.test(group));
  const max = Math.max(10, Math.min(20000, Math.trunc(num(p.max, 5000))));
  const q = useQuery({
    queryKey: ['app-xy', id, x, y, group, minutes, max],
    enabled: ok,
    retry: false,
    refetchInterval: Math.max(5, Math.min(3600, num(p.refreshS, 60))) * 1000,
    queryFn: ({ signal }) => {
      const to = new Date();
      const from = new Date(to.getTime() - minutes * 60_000);
      return api.get<unknown>(`/app/data-tables/${id}/xy${queryString({ x, y, group, max, from: from.toISOString(), to: to.toISOString() })}`, { signal });
    },
  });
  const series = useMemo(() => xySeries(q.data), [q.data]);
  const option = useMemo(() => xyOption(series, PEN_COLOURS, p), [series, p]);
  const truncated = !!(q.data && typeof q.data === 'object' && (q.data as { truncated?: unknown }).truncated);
  const note = !ok ? 'Choose a data table and its X and Y columns.' : q.error ? (q.error as Error).message : truncated ? `Showing the first ${max} points.` : null;
  return <EChart option={option} label={`${c.name || 'XY chart'}: ${series.reduce((n, s) => n + s.points.length, 0)} points`} note={note} />;
}

export const PRIORITY_COLOURS = ['#eb5757', '#f2994a', '#f2c94c', '#56ccf2'];

// Alarms raised in each of n slices of [from, to), one count per priority 1 to 4.
export function alarmBuckets(events: AlarmEvent[], from: number, to: number, n: number): { t: number[]; counts: number[][] } {
  const count = Math.max(1, Math.min(MAX_BUCKETS, Math.trunc(n)));
  const width = (to - from) / count;
  const t = Array.from({ length: count }, (_, i) => from + i * width);
  const counts = [1, 2, 3, 4].map(() => new Array<number>(count).fill(0));
  if (!(width > 0)) return { t, counts };
  for (const e of events) {
    if (e.kind !== 'active') continue;
    const ts = Date.parse(e.ts);
    if (!Number.isFinite(ts) || ts < from || ts >= to) continue;
    const pr = Math.min(4, Math.max(1, Math.trunc(e.priority) || 4));
    counts[pr - 1][Math.min(count - 1, Math.floor((ts - from) / width))]++;
  }
  return { t, counts };
}

export function alarmOption(b: { t: number[]; counts: number[][] }): ChartOption {
  return {
    ...CHART_BASE,
    legend: { top: 0, textStyle: { color: '#bdbdbd' } },
    xAxis: { type: 'time', ...AXIS, splitLine: { show: false } },
    yAxis: { type: 'value', minInterval: 1, ...AXIS },
    series: b.counts.map((row, i) => ({
      type: 'bar',
      name: `Priority ${i + 1}`,
      stack: 'alarms',
      itemStyle: { color: PRIORITY_COLOURS[i] },
      data: row.map((n, k) => [b.t[k], n]),
    })),
  };
}

function AlarmChart({ c, p }: WidgetProps) {
  const { api } = useShell();
  const minutes = rangeMinutes(p, 1440);
  const now = useTick(60_000);
  const q = useQuery({
    queryKey: ['app-alarm-chart', minutes, now],
    // The period moves every minute: the last count stays drawn while the next loads.
    placeholderData: keepPreviousData,
    retry: false,
    staleTime: 55_000,
    queryFn: () => alarmsApi.history(api, { from: new Date(now - minutes * 60_000).toISOString(), to: new Date(now).toISOString(), limit: 5000 }),
  });
  const b = useMemo(() => alarmBuckets(q.data?.events ?? [], now - minutes * 60_000, now, num(p.buckets, 24)), [q.data, now, minutes, p.buckets]);
  const option = useMemo(() => alarmOption(b), [b]);
  const total = b.counts.reduce((n, r) => n + r.reduce((a, x) => a + x, 0), 0);
  const note = q.error ? (q.error as Error).message : q.data?.truncated ? 'Only the newest 5000 alarm events are counted.' : null;
  return <EChart option={option} label={`${c.name || 'Alarm chart'}: ${plural(total, 'alarm')} raised`} note={note} />;
}

export const CHARTS = {
  'data.barChart': BarChart,
  'data.rangeChart': RangeChart,
  'data.compareChart': CompareChart,
  'data.xyChart': XYChart,
  'data.alarmChart': AlarmChart,
};
