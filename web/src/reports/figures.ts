// The figures a dashboard shows on screen, worked out as its PDF works them out: the
// widget's own time preset, one figure of a tag over a range out of hour or day buckets,
// the number text, threshold colours and the on/off lamp.

export interface TagEntry {
  tagId: number;
  label: string;
  color: string;
}

export const SERIES_COLOURS = ['#1f6fb2', '#e8590c', '#2f9e44', '#9c36b5', '#c92a2a', '#0b7285', '#5f3dc4', '#868e96'];

export function tagsOf(props: Record<string, unknown>): TagEntry[] {
  const list = Array.isArray(props.tags) ? props.tags : [];
  return list.flatMap((t): TagEntry[] => {
    if (!t || typeof t !== 'object') return [];
    const x = t as { tagId?: unknown; label?: unknown; color?: unknown };
    const id = Number(x.tagId);
    if (!Number.isInteger(id) || id <= 0) return [];
    return [{ tagId: id, label: typeof x.label === 'string' ? x.label : '', color: typeof x.color === 'string' ? x.color : '' }];
  });
}

export function seriesColour(own: string, i: number): string {
  return /^#[0-9a-f]{6}$/i.test(own.trim()) ? own.trim() : SERIES_COLOURS[i % SERIES_COLOURS.length];
}

const FN_SET = new Set(['avg', 'sum', 'min', 'max', 'last', 'count', 'delta', 'runtime', 'integral']);
export const fnOf = (props: Record<string, unknown>) => (typeof props.fn === 'string' && FN_SET.has(props.fn) ? props.fn : 'avg');
export const decimalsOf = (props: Record<string, unknown>) => (typeof props.decimals === 'number' && Number.isInteger(props.decimals) ? props.decimals : 1);
const optNum = (v: unknown) => (typeof v === 'number' && Number.isFinite(v) ? v : undefined);

// A widget's own preset ("today", "yesterday", "week", "month", "7d", "12h", "30m"), or
// the dashboard's range when it has none or it does not read.
export function widgetWindow(ownTime: unknown, from: Date, to: Date, now: Date): { from: Date; to: Date } {
  const p = typeof ownTime === 'string' ? ownTime.trim() : '';
  const midnight = new Date(now.getFullYear(), now.getMonth(), now.getDate());
  switch (p) {
    case 'today':
      return { from: midnight, to: now };
    case 'yesterday':
      return { from: new Date(now.getFullYear(), now.getMonth(), now.getDate() - 1), to: midnight };
    case 'week':
      return { from: new Date(now.getFullYear(), now.getMonth(), now.getDate() - ((now.getDay() + 6) % 7)), to: now };
    case 'month':
      return { from: new Date(now.getFullYear(), now.getMonth(), 1), to: now };
  }
  const m = /^(\d+)([dhm])$/.exec(p);
  const n = m ? Number(m[1]) : 0;
  if (!m || n < 1) return { from, to };
  if (m[2] === 'd') return { from: new Date(now.getFullYear(), now.getMonth(), now.getDate() - n, now.getHours(), now.getMinutes(), now.getSeconds(), now.getMilliseconds()), to: now };
  return { from: new Date(now.getTime() - n * (m[2] === 'h' ? 3_600_000 : 60_000)), to: now };
}

// One figure out of hour buckets up to a week, day buckets beyond.
export const totalBucket = (from: Date, to: Date) => (to.getTime() - from.getTime() <= 7 * 86_400_000 ? 'hour' : 'day');

export function combine(fn: string, values: readonly (number | null)[]): number | null {
  const v = values.filter((x): x is number => typeof x === 'number' && Number.isFinite(x));
  if (v.length === 0) return null;
  switch (fn) {
    case 'avg':
      return v.reduce((a, b) => a + b, 0) / v.length;
    case 'max':
      return Math.max(...v);
    case 'min':
      return Math.min(...v);
    case 'last':
      return v[v.length - 1];
    default:
      return v.reduce((a, b) => a + b, 0);
  }
}

export function numText(v: number | null | undefined, decimals: number): string {
  if (v === null || v === undefined || !Number.isFinite(v)) return '-';
  return decimals < 0 ? String(v) : v.toFixed(Math.min(decimals, 20));
}

// The change against the period before, in per cent; none when there is nothing to compare.
export function change(now: number | null, before: number | null): number | null {
  if (now === null || before === null || before === 0) return null;
  return ((now - before) / Math.abs(before)) * 100;
}

export function thresholdColour(props: Record<string, unknown>, v: number | null): string | null {
  if (v === null || !Array.isArray(props.thresholds)) return null;
  const list = props.thresholds
    .flatMap((t) => (t && typeof t === 'object' && optNum((t as { from?: unknown }).from) !== undefined ? [t as { from: number; color?: unknown }] : []))
    .sort((a, b) => a.from - b.from);
  let found: string | null = null;
  for (const t of list) if (t.from <= v) found = typeof t.color === 'string' ? t.color : null;
  return found && /^#?[0-9a-f]{6}$/i.test(found.trim()) ? (found.trim().startsWith('#') ? found.trim() : `#${found.trim()}`) : null;
}

export function lamp(props: Record<string, unknown>, v: number | null): { text: string; colour: string } {
  const s = (k: string) => (typeof props[k] === 'string' && (props[k] as string).trim() !== '' ? (props[k] as string) : '');
  if (v === null) return { text: 'No value', colour: '#adb5bd' };
  if (v !== 0) return { text: s('onText') || 'On', colour: s('onColor') || '#2f9e44' };
  return { text: s('offText') || 'Off', colour: s('offColor') || '#868e96' };
}

export function gaugeFraction(props: Record<string, unknown>, v: number | null): number {
  const lo = optNum(props.min) ?? 0;
  const hi = optNum(props.max) ?? 100;
  if (v === null || lo === hi) return 0;
  return Math.max(0, Math.min(1, (v - lo) / (hi - lo)));
}

// A live value as a number: true/false as 1/0, numeric text parsed, other texts none.
export function liveNumber(v: unknown): number | null {
  if (typeof v === 'boolean') return v ? 1 : 0;
  if (typeof v === 'number') return Number.isFinite(v) ? v : null;
  if (typeof v === 'string' && /^\s*-?\d+(\.\d+)?([eE][-+]?\d+)?\s*$/.test(v)) return Number(v);
  return null;
}

// Group texts in the XY graph's order: two numbers compare as numbers, else as texts.
export function groupOrder(a: string, b: string): number {
  const x = Number(a), y = Number(b);
  if (a.trim() !== '' && b.trim() !== '' && Number.isFinite(x) && Number.isFinite(y)) return x - y;
  return a < b ? -1 : a > b ? 1 : 0;
}
