// The trend and the state timeline: the stored history of their tags over the period
// shown, read once from the server, continued by the live values as they arrive. A gap
// (a null point) breaks a line. Trend props: "pens" (up to 16, each with an optional
// "axis" side and its own "min"/"max"; else the "value" binding), "range" ("30m", "1h",
// ...; default 10 minutes), "min"/"max" (else from the data), "color". Each unit gets an
// axis of its own, named at its top. Timeline props: "rows" (up to 16), "states" (value, label, colour),
// "range" (default 8 h). Without stored history they draw what they saw since opening.
import { plural } from '../../format';
import { useQueries } from '@tanstack/react-query';
import { useEffect, useRef, useState } from 'react';
import { useShell } from '../../shell/context';
import { propBindings, readBinding, tagIdOf } from '../bind';
import type { Binding, Component } from '../document';
import { useRuntime, type WidgetProps } from '../context';
import { colour, formatValue, num, text } from '../look';
import { niceTicks, timeTicks, unitAxes, type AxisSide } from '../../history/series';
import { formatClock } from '../../format';

export type Point = [number, number | null];

export const MAX_POINTS = 2000;

interface HistoryAnswer {
  points?: unknown;
}

// Well-formed points in time order; everything else is dropped.
export function cleanPoints(raw: unknown): Point[] {
  if (!Array.isArray(raw)) return [];
  const out: Point[] = [];
  for (const p of raw.slice(0, MAX_POINTS * 2)) {
    if (!Array.isArray(p) || typeof p[0] !== 'number') continue;
    const v = typeof p[1] === 'number' && Number.isFinite(p[1]) ? p[1] : typeof p[1] === 'boolean' ? (p[1] ? 1 : 0) : null;
    if (out.length && p[0] < out[out.length - 1][0]) continue;
    out.push([p[0], v]);
  }
  return out;
}

// The polylines of the points inside [from, to], one per run without gaps.
export function paths(points: Point[], from: number, to: number, w: number, h: number, lo?: number, hi?: number): string[] {
  const seen = points.filter((p) => p[0] >= from && p[0] <= to);
  const vals = seen.map((p) => p[1]).filter((v): v is number => v !== null);
  if (!vals.length) return [];
  const min = lo ?? Math.min(...vals);
  const max = hi ?? Math.max(...vals);
  const span = max - min || 1;
  const out: string[] = [];
  let cur: string[] = [];
  for (const [t, v] of seen) {
    if (v === null) {
      if (cur.length) out.push(cur.join(' '));
      cur = [];
      continue;
    }
    const x = ((t - from) / (to - from)) * w;
    const y = h - 2 - ((Math.min(max, Math.max(min, v)) - min) / span) * (h - 4);
    cur.push(`${x.toFixed(1)},${y.toFixed(1)}`);
  }
  if (cur.length) out.push(cur.join(' '));
  return out;
}

// "30m", "1h", "8h", "2d" (or props "minutes"): the period shown, 1 minute to 7 days.
export function rangeMinutes(p: Record<string, unknown>, fallback: number): number {
  const m = typeof p.range === 'string' ? /^(\d{1,4})\s*(m|h|d)$/.exec(p.range.trim()) : null;
  const v = m ? Number(m[1]) * (m[2] === 'm' ? 1 : m[2] === 'h' ? 60 : 1440) : num(p.minutes, fallback);
  return Math.min(7 * 1440, Math.max(1, Math.trunc(v)));
}

export interface Pen {
  binding: Binding;
  color?: unknown;
  label?: unknown;
  axis?: unknown;
  // The pen's own value range: it gets an axis of its own with these ends.
  min?: unknown;
  max?: unknown;
}

export type { AxisSide };
const AXIS_SIDES: AxisSide[] = ['left2', 'left', 'right', 'right2'];

export interface Axis {
  side: AxisSide;
  unit: string;
  pens: number[]; // indices into the pens
  lo: number;
  hi: number;
  ticks: number[];
}

const finite = (v: unknown): number | undefined => (typeof v === 'number' && Number.isFinite(v) ? v : undefined);

// The value axes of a trend: one per unit, as the dashboards' trends group them (two °C
// pens share one axis, on the side the first of them names; without a side, each unit
// takes the next of left, right, outer left, outer right); pens without a unit go on the
// side each names; a pen with its own range gets an axis of its own. An axis is scaled to
// its pens over the period shown, or to the trend's "min"/"max" where set; pens on one
// axis share its scale.
export function axesOf(pens: Pen[], series: Point[][], from: number, to: number, min?: number, max?: number, units: string[] = []): Axis[] {
  const named = (pen: Pen) => (AXIS_SIDES.includes(pen.axis as AxisSide) ? (pen.axis as AxisSide) : undefined);
  const own = (pen: Pen) => finite(pen.min) !== undefined || finite(pen.max) !== undefined;
  // Each unit's side: the first its shared pens name, else the unit's next free one.
  const unitSide = new Map<number, AxisSide>();
  for (const a of unitAxes(pens.map((_, i) => units[i] ?? ''))) {
    const shared = a.series.filter((i) => !own(pens[i]));
    const side = a.unit ? (shared.map((i) => named(pens[i])).find((s) => s !== undefined) ?? a.side) : a.side;
    for (const i of a.series) unitSide.set(i, side);
  }
  const groups = new Map<string, { side: AxisSide; unit: string; pens: number[]; lo?: number; hi?: number }>();
  pens.forEach((pen, i) => {
    const unit = units[i] ?? '';
    const side = (unit && !own(pen) ? unitSide.get(i) : named(pen)) ?? unitSide.get(i) ?? 'left';
    const mine = own(pen);
    const key = mine ? `${side}\u0000${unit}\u0000${i}` : `${side}\u0000${unit}`;
    const g = groups.get(key) ?? { side, unit, pens: [], ...(mine ? { lo: finite(pen.min), hi: finite(pen.max) } : {}) };
    g.pens.push(i);
    groups.set(key, g);
  });
  const out: Axis[] = [];
  for (const side of AXIS_SIDES)
    for (const g of groups.values()) {
      if (g.side !== side) continue;
      const fixLo = 'lo' in g || 'hi' in g ? g.lo : min;
      const fixHi = 'lo' in g || 'hi' in g ? g.hi : max;
      let lo = Infinity;
      let hi = -Infinity;
      for (const i of g.pens)
        for (const [t, v] of series[i] ?? [])
          if (v !== null && t >= from && t <= to) {
            if (v < lo) lo = v;
            if (v > hi) hi = v;
          }
      const seenLo = lo;
      const seenHi = hi;
      if (fixLo !== undefined) lo = fixLo;
      if (fixHi !== undefined) hi = fixHi;
      if (!(lo <= hi)) [lo, hi] = fixLo !== undefined ? [fixLo, Math.max(fixLo + 1, seenHi)] : fixHi !== undefined ? [Math.min(fixHi - 1, seenLo), fixHi] : [0, 1];
      if (lo === hi) [lo, hi] = [lo - (Math.abs(lo) || 1) * 0.05, hi + (Math.abs(hi) || 1) * 0.05];
      else if (fixLo === undefined && fixHi === undefined) {
        const pad = (hi - lo) * 0.05;
        [lo, hi] = [lo - pad, hi + pad];
      }
      out.push({ side, unit: g.unit, pens: g.pens, lo, hi, ticks: niceTicks(lo, hi, 4) });
    }
  return out;
}

// A tick's text with no more decimals than its step needs.
export function tickText(v: number, ticks: number[]): string {
  const step = ticks.length > 1 ? Math.abs(ticks[1] - ticks[0]) : Math.abs(v) || 1;
  const d = Math.min(6, Math.max(0, -Math.floor(Math.log10(step) + 1e-9)));
  return v.toFixed(d);
}

// Clock time on the 24-hour clock, with seconds when the ticks are closer than a minute.
export function timeText(t: number, step: number): string {
  return formatClock(t, step < 60_000);
}

// The series of a chart: its "pens" (or "rows") list, each a binding or an object that
// holds one beside its colour and label; else the component's "value" binding.
export function pensOf(c: Component, key: 'pens' | 'rows', max: number): Pen[] {
  const list = c.props?.[key];
  const out: Pen[] = [];
  if (Array.isArray(list)) {
    for (const e of list.slice(0, max)) {
      if (!e || typeof e !== 'object') continue;
      const found = propBindings({ e })[0];
      if (!found) continue;
      const { color, label, axis, min, max } = e as Pen;
      out.push({ binding: found[1], color, label, axis, ...(min !== undefined ? { min } : {}), ...(max !== undefined ? { max } : {}) });
    }
  }
  if (out.length === 0 && c.bindings?.value) out.push({ binding: c.bindings.value });
  return out;
}

export const PEN_COLOURS = ['#56ccf2', '#f2994a', '#6fcf97', '#bb6bd9', '#f2c94c', '#eb5757', '#2f80ed', '#9b51e0'];

export function useTick(ms: number): number {
  const [now, setNow] = useState(() => Date.now());
  useEffect(() => {
    const t = setInterval(() => setNow(Date.now()), ms);
    return () => clearInterval(t);
  }, [ms]);
  return now;
}

// Stored history of each series, then the live values that came after it.
export function useSeries(pens: Pen[], minutes: number, mode: '' | 'changes'): { series: Point[][]; failed: string | null; ids: (number | undefined)[]; loading: boolean } {
  const rt = useRuntime();
  const { api } = useShell();
  const ids = pens.map((p) => (p.binding.kind === 'tag' || p.binding.kind === 'map' ? tagIdOf(rt.scope, p.binding.tag) : undefined));
  const queries = useQueries({
    queries: ids.map((id) => ({
      queryKey: ['app-history', id, minutes, mode],
      enabled: id !== undefined && id > 0,
      staleTime: Infinity,
      retry: false,
      queryFn: ({ signal }: { signal: AbortSignal }) => {
        const to = new Date();
        const from = new Date(to.getTime() - minutes * 60_000);
        const q = new URLSearchParams({ from: from.toISOString(), to: to.toISOString(), maxPoints: '500' });
        if (mode) q.set('mode', mode);
        return api.get<HistoryAnswer>(`/app/tags/${id}/history?${q}`, { signal });
      },
    })),
  });
  const live = useRef<Point[][]>([]);
  const series = pens.map((pen, i) => {
    const buf = (live.current[i] ??= []);
    const id = ids[i];
    const tv = id !== undefined ? rt.scope.store.get(id) : undefined;
    const last = buf[buf.length - 1];
    let ts = tv?.ts;
    let v: unknown = tv?.v;
    if (id === undefined) {
      // An expression pen has no stored history: its value as computed now.
      const r = readBinding(rt.scope, pen.binding);
      v = r.v;
      ts = last && last[1] === (typeof v === 'number' ? v : null) ? undefined : Date.now();
    }
    if (ts !== undefined && (!last || ts > last[0])) {
      buf.push([ts, typeof v === 'number' && Number.isFinite(v) ? v : typeof v === 'boolean' ? (v ? 1 : 0) : null]);
      if (buf.length > MAX_POINTS) buf.splice(0, buf.length - MAX_POINTS);
    }
    const stored = cleanPoints(queries[i]?.data?.points);
    const end = stored.length ? stored[stored.length - 1][0] : -Infinity;
    return [...stored, ...buf.filter((x) => x[0] > end)];
  });
  const failed = historyNote(pens.map(penName), queries.map((q) => q.error));
  return { series, failed, ids, loading: queries.some((q) => q.isLoading) };
}

// What a pen is called in sentences: its label, else its tag.
export function penName(p: Pen): string {
  const label = text(p.label).trim();
  if (label) return label;
  return p.binding.kind === 'tag' || p.binding.kind === 'map' ? String(p.binding.tag ?? '') : 'the expression';
}

function joinNames(names: string[]): string {
  return names.length < 2 ? (names[0] ?? '') : `${names.slice(0, -1).join(', ')} and ${names[names.length - 1]}`;
}

// The note of a chart some of whose pens have no stored history: it names those pens,
// which show only the values that arrived since the screen opened, and says why.
export function historyNote(names: string[], errors: unknown[]): string | null {
  const unstored: string[] = [];
  const other: string[] = [];
  errors.forEach((e, i) => {
    if (!e) return;
    if ((e as { code?: unknown }).code === 'NOT_STORED') unstored.push(names[i]);
    else other.push(`${names[i]}: ${e instanceof Error ? e.message : String(e)}`);
  });
  const out: string[] = [];
  if (unstored.length) out.push(`${joinNames(unstored)} ${unstored.length === 1 ? 'is' : 'are'} not stored in a data table, so only live values are shown.`);
  if (other.length) out.push(`Only live values are shown for ${other.join('; ')}`);
  return out.length ? out.join(' ') : null;
}

// The plot is drawn in a square of these units, stretched over the plot's box.
const PLOT = 1000;

export function Trend({ c, p, look }: WidgetProps) {
  const minutes = rangeMinutes(p, 10);
  const pens = pensOf(c, 'pens', 16);
  const now = useTick(1000);
  const rt = useRuntime();
  const { series, failed, ids } = useSeries(pens, minutes, '');
  const from = now - minutes * 60_000;
  const units = ids.map((id) => (id !== undefined ? (rt.units[String(id)] ?? '') : ''));
  const axes = axesOf(pens, series, from, now, finite(p.min), finite(p.max), units);
  const count = series.reduce((n, s) => n + s.length, 0);
  const lastOf = (s: Point[]) => (s.length ? s[s.length - 1][1] : null);
  const penColour = (i: number) => (i === 0 && look.stroke ? look.stroke : colour(pens[i].color ?? (i === 0 ? p.color : undefined), PEN_COLOURS[i % PEN_COLOURS.length]));
  const { step, ticks: times } = timeTicks(from, now, Math.max(2, Math.floor(Math.max(1, c.w) / 140)));
  const axis = (a: Axis) => (
    <div
      key={`${a.side} ${a.pens.join(' ')}`}
      className={`rt-trend__axis rt-trend__axis--${a.side.startsWith('left') ? 'left' : 'right'}`}
      style={{ color: a.pens.length === 1 ? penColour(a.pens[0]) : undefined }}
      data-unit={a.unit}
      aria-hidden="true"
    >
      {a.unit ? <b className="rt-trend__unit">{a.unit}</b> : null}
      {a.ticks.map((t) => (
        <span key={t} style={{ top: `${(1 - (t - a.lo) / (a.hi - a.lo)) * 100}%` }}>
          {tickText(t, a.ticks)}
        </span>
      ))}
    </div>
  );
  const left = axes.filter((a) => a.side.startsWith('left'));
  const right = axes.filter((a) => a.side.startsWith('right'));
  const y = (a: Axis, t: number) => (1 - (t - a.lo) / (a.hi - a.lo)) * PLOT;
  return (
    <div className="rt-trend" role="img" aria-label={`${c.name || 'Trend'}: ${count} points`}>
      <div className="rt-trend__body">
        {left.map(axis)}
        <div className="rt-trend__plot">
          <svg className="rt-svg" viewBox={`0 0 ${PLOT} ${PLOT}`} preserveAspectRatio="none" aria-hidden="true">
            {axes[0]?.ticks.map((t) => <line key={`g${t}`} className="rt-trend__grid" x1="0" x2={PLOT} y1={y(axes[0], t)} y2={y(axes[0], t)} vectorEffect="non-scaling-stroke" />)}
            {times.map((t) => {
              const x = ((t - from) / (now - from)) * PLOT;
              return <line key={`t${t}`} className="rt-trend__grid" x1={x} x2={x} y1="0" y2={PLOT} vectorEffect="non-scaling-stroke" />;
            })}
            {axes.flatMap((a) =>
              a.pens.flatMap((i) =>
                paths(series[i], from, now, PLOT, PLOT + 4, a.lo, a.hi).map((pts, k) => (
                  <polyline key={`${i}-${k}`} className="rt-spark" points={pts} fill="none" stroke={penColour(i)} strokeWidth="2" vectorEffect="non-scaling-stroke" />
                )),
              ),
            )}
          </svg>
        </div>
        {right.map(axis)}
      </div>
      <div className="rt-trend__times" style={{ marginLeft: `${left.length * 3.6}em`, marginRight: `${right.length * 3.6}em` }} aria-hidden="true">
        {times.filter((t) => Math.abs((t - from) / (now - from) - 0.5) < 0.46).map((t) => (
          <span key={t} style={{ left: `${((t - from) / (now - from)) * 100}%` }}>
            {timeText(t, step)}
          </span>
        ))}
      </div>
      <div className="rt-trend__foot">
        {failed ? <span className="rt-trend__why">{failed}</span> : null}
        {series.map((s, i) => (
          <span key={i} className="rt-trend__pen">
            <i style={{ background: penColour(i) }} />
            {pens[i].label ? `${text(pens[i].label)} ` : ''}
            {formatValue(lastOf(s), p.decimals)}
            {units[i] ? ` ${units[i]}` : ''}
          </span>
        ))}
      </div>
    </div>
  );
}

interface StateDef {
  value: unknown;
  label: string;
  color: string;
}

function statesOf(v: unknown): StateDef[] {
  if (!Array.isArray(v)) return [];
  return v.slice(0, 64).flatMap((s) =>
    s && typeof s === 'object' ? [{ value: (s as StateDef).value, label: text((s as StateDef).label, String((s as StateDef).value)), color: colour((s as StateDef).color, '#828282') }] : [],
  );
}

// Rows of coloured segments, one per state period, from the changes of each row's tag.
export function StateTimeline({ c, p }: WidgetProps) {
  const minutes = rangeMinutes(p, 480);
  const rows = pensOf(c, 'rows', 16);
  const states = statesOf(p.states);
  const now = useTick(5000);
  const { series, failed } = useSeries(rows, minutes, 'changes');
  const from = now - minutes * 60_000;
  const w = Math.max(1, c.w);
  const rowH = Math.max(8, (c.h - 16) / Math.max(1, rows.length));
  const stateFor = (v: number | null) => states.find((s) => s.value === v || (typeof s.value === 'boolean' && v === (s.value ? 1 : 0)));
  return (
    <div className="rt-trend" role="img" aria-label={`${c.name || 'States'}: ${plural(rows.length, 'row')}`}>
      <svg className="rt-svg" viewBox={`0 0 ${w} ${rowH * Math.max(1, rows.length)}`} preserveAspectRatio="none" style={{ height: c.h - 16 }} aria-hidden="true">
        {series.map((s, r) =>
          s.map((pt, i) => {
            const t0 = Math.max(from, pt[0]);
            const t1 = Math.min(now, i + 1 < s.length ? s[i + 1][0] : now);
            if (t1 <= t0 || pt[1] === null) return null;
            const st = stateFor(pt[1]);
            return <rect key={`${r}-${i}`} x={((t0 - from) / (now - from)) * w} y={r * rowH + 1} width={((t1 - t0) / (now - from)) * w} height={rowH - 2} fill={st?.color ?? '#4f4f4f'} />;
          }),
        )}
      </svg>
      <div className="rt-trend__foot">
        <span>{states.map((s) => s.label).join(' · ')}</span>
        {failed ? <span className="rt-trend__why">{failed}</span> : null}
      </div>
    </div>
  );
}
