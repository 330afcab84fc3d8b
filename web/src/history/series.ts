// History answers as trend lines: points to drawable runs (a null value or a gap marker
// breaks the line), scales with readable ticks, and the resolution to ask for.
import type { ApiClient } from '../api/client';
import { queryString } from '../api/client';

export type HistoryValue = number | boolean | string | null;
export type Point = [number, HistoryValue];

export interface History {
  tagId: number;
  table: string;
  column: string;
  from: string;
  to: string;
  bucketMs: number;
  gapMs: number;
  points: Point[] | null;
  summaryUntil?: number;
  summaryBucketMs?: number;
  truncated?: boolean;
}

export const MAX_POINTS = 20000;

export const historyApi = {
  tag: (api: ApiClient, id: number, from: number, to: number, maxPoints: number, mode?: 'changes', signal?: AbortSignal) =>
    api.get<History>(
      `/admin/tags/${id}/history${queryString({ from: new Date(from).toISOString(), to: new Date(to).toISOString(), maxPoints, mode })}`,
      { signal },
    ),
};

// One point per device pixel is the finest a line can show; the server thins to that.
export function pointsFor(widthPx: number): number {
  return Math.max(2, Math.min(MAX_POINTS, Math.round(widthPx)));
}

export function numeric(v: HistoryValue): number | null {
  if (typeof v === 'number') return Number.isFinite(v) ? v : null;
  if (typeof v === 'boolean') return v ? 1 : 0;
  return null;
}

// Runs of consecutive drawable points, as flat arrays for a fast draw.
export interface Run {
  t: Float64Array;
  v: Float64Array;
}

export function toRuns(points: readonly Point[]): Run[] {
  const runs: Run[] = [];
  let start = -1;
  const flush = (end: number) => {
    if (start < 0) return;
    const n = end - start;
    const t = new Float64Array(n);
    const v = new Float64Array(n);
    for (let i = 0; i < n; i++) {
      t[i] = points[start + i][0];
      v[i] = numeric(points[start + i][1]) as number;
    }
    runs.push({ t, v });
    start = -1;
  };
  for (let i = 0; i < points.length; i++) {
    if (numeric(points[i][1]) === null) flush(i);
    else if (start < 0) start = i;
  }
  flush(points.length);
  return runs;
}

export function extent(runs: readonly Run[], from: number, to: number): [number, number] | null {
  let lo = Infinity;
  let hi = -Infinity;
  for (const r of runs) {
    for (let i = 0; i < r.t.length; i++) {
      if (r.t[i] < from || r.t[i] > to) continue;
      if (r.v[i] < lo) lo = r.v[i];
      if (r.v[i] > hi) hi = r.v[i];
    }
  }
  if (lo === Infinity) return null;
  if (lo === hi) return [lo - (Math.abs(lo) || 1) * 0.05, hi + (Math.abs(hi) || 1) * 0.05];
  const pad = (hi - lo) * 0.05;
  return [lo - pad, hi + pad];
}

export type AxisSide = 'left' | 'right' | 'left2' | 'right2';
// Where the units go: the first on the left, the next on the right, then outside them.
export const AUTO_SIDES: AxisSide[] = ['left', 'right', 'left2', 'right2'];

export interface UnitAxis {
  unit: string;
  side: AxisSide;
  series: number[]; // indices of the series drawn against it
}

// The value axes of series that each carry a unit: one per unit, in the order the units
// first appear, each on the next of AUTO_SIDES; a series without a unit given (undefined:
// it has nothing to draw) is on none. Every trend, the screens' and the dashboards', and
// the PDF's charts, keep units apart alike.
export function unitAxes(units: readonly (string | undefined)[]): UnitAxis[] {
  const out: UnitAxis[] = [];
  units.forEach((unit, i) => {
    if (unit === undefined) return;
    let a = out.find((x) => x.unit === unit);
    if (!a) {
      a = { unit, side: AUTO_SIDES[out.length % AUTO_SIDES.length], series: [] };
      out.push(a);
    }
    a.series.push(i);
  });
  return out;
}

// Ticks at 1, 2 or 5 times a power of ten, about `count` of them.
export function niceTicks(lo: number, hi: number, count: number): number[] {
  if (!(hi > lo) || count < 1) return [];
  const raw = (hi - lo) / count;
  const p = 10 ** Math.floor(Math.log10(raw));
  const step = [1, 2, 5, 10].map((m) => m * p).find((s) => s >= raw) ?? 10 * p;
  const out: number[] = [];
  for (let x = Math.ceil(lo / step) * step; x <= hi + step * 1e-9 && out.length < 100; x += step) out.push(Math.abs(x) < step * 1e-9 ? 0 : x);
  return out;
}

const S = 1000;
const M = 60 * S;
const H = 60 * M;
const D = 24 * H;
const TIME_STEPS = [S, 2 * S, 5 * S, 10 * S, 15 * S, 30 * S, M, 2 * M, 5 * M, 10 * M, 15 * M, 30 * M, H, 2 * H, 3 * H, 6 * H, 12 * H, D, 2 * D, 7 * D, 14 * D, 30 * D];

// Time ticks on whole steps of local time, about `count` of them.
export function timeTicks(from: number, to: number, count: number): { step: number; ticks: number[] } {
  const raw = (to - from) / Math.max(1, count);
  const step = TIME_STEPS.find((s) => s >= raw) ?? TIME_STEPS[TIME_STEPS.length - 1];
  const offset = new Date(from).getTimezoneOffset() * M;
  const first = Math.ceil((from - offset) / step) * step + offset;
  const ticks: number[] = [];
  for (let t = first; t <= to && ticks.length < 200; t += step) ticks.push(t);
  return { step, ticks };
}

// A zoom by `factor` (below 1: in) around the instant `at`, kept inside [min, max].
export function zoom(from: number, to: number, at: number, factor: number, minSpan = 10 * S): [number, number] {
  const span = Math.max(minSpan, (to - from) * factor);
  const f = (at - from) / (to - from);
  const nf = at - f * span;
  return [Math.round(nf), Math.round(nf + span)];
}

export function pan(from: number, to: number, by: number): [number, number] {
  const d = Math.round((to - from) * by);
  return [from + d, to + d];
}
