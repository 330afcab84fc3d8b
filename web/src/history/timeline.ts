// The state timeline: the "changes" history of a tag (the value in force at the start, then
// each change) as bands of equal value along the time axis. A null value, a logged
// unreadable reading or a gap marker, is a band of no data.
import type { HistoryValue, Point } from './series';

export interface Segment {
  from: number;
  to: number;
  value: HistoryValue;
}

// Identity of a value for merging and colouring: 1 and true stay apart, as do "1" and 1.
export function valueKey(v: HistoryValue): string {
  return v === null ? 'null' : `${typeof v}:${String(v)}`;
}

// Bands inside [from, to): each point holds until the next one; equal neighbours merge.
export function toSegments(points: readonly Point[], from: number, to: number): Segment[] {
  const out: Segment[] = [];
  for (let i = 0; i < points.length; i++) {
    const [t, v] = points[i];
    const end = i + 1 < points.length ? points[i + 1][0] : to;
    const a = Math.max(t, from);
    const b = Math.min(end, to);
    if (!(b > a)) continue;
    const last = out[out.length - 1];
    if (last && last.to === a && valueKey(last.value) === valueKey(v)) last.to = b;
    else out.push({ from: a, to: b, value: v });
  }
  return out;
}

const PALETTE = ['#1d64a8', '#e0a100', '#2e7d4f', '#c0292b', '#6a3fa0', '#00838f', '#ad1457', '#795548', '#5d6b78', '#8bc34a'];
export const NO_DATA = '#e3e6ea';

// Colours per value, the same for the same value on every render: false and true get
// fixed colours, the other values the palette in sorted order (repeating past its end).
export function stateColors(segments: readonly Segment[]): Map<string, string> {
  const keys = new Map<string, HistoryValue>();
  for (const s of segments) keys.set(valueKey(s.value), s.value);
  const out = new Map<string, string>();
  const rest: [string, HistoryValue][] = [];
  for (const [k, v] of keys) {
    if (v === null) out.set(k, NO_DATA);
    else if (v === false) out.set(k, '#9aa5b1');
    else if (v === true) out.set(k, '#2e7d4f');
    else rest.push([k, v]);
  }
  rest.sort(([, a], [, b]) => (typeof a === 'number' && typeof b === 'number' ? a - b : String(a).localeCompare(String(b))));
  rest.forEach(([k], i) => out.set(k, PALETTE[i % PALETTE.length]));
  return out;
}

// Time each value was in force, longest first: the legend of one row.
export function durations(segments: readonly Segment[]): { value: HistoryValue; ms: number }[] {
  const m = new Map<string, { value: HistoryValue; ms: number }>();
  for (const s of segments) {
    const k = valueKey(s.value);
    const e = m.get(k) ?? { value: s.value, ms: 0 };
    e.ms += s.to - s.from;
    m.set(k, e);
  }
  return [...m.values()].sort((a, b) => b.ms - a.ms);
}
