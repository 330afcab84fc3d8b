// The trend: the stored history of its tag over the last minutes, read once from the
// server, continued by the live values as they arrive. A gap (a null point) breaks the
// line. Props: "minutes" (1 to 1440, default 10), "min"/"max" (else from the data),
// "color". Without stored history the trend draws the values seen since it opened.
import { useQuery } from '@tanstack/react-query';
import { useEffect, useRef, useState } from 'react';
import { useShell } from '../../screens/context';
import { tagIdOf } from '../bind';
import { useRuntime, type WidgetProps } from '../Renderer';
import { colour, formatValue, num } from '../look';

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

export function Trend({ c, p, look }: WidgetProps) {
  const rt = useRuntime();
  const { api } = useShell();
  const b = c.bindings?.value;
  const tagId = b && (b.kind === 'tag' || b.kind === 'map') ? tagIdOf(rt.scope, b.tag) : undefined;
  const minutes = Math.min(1440, Math.max(1, Math.trunc(num(p.minutes, 10))));
  const [now, setNow] = useState(() => Date.now());
  useEffect(() => {
    const t = setInterval(() => setNow(Date.now()), 1000);
    return () => clearInterval(t);
  }, []);
  const hist = useQuery({
    queryKey: ['app-history', tagId, minutes],
    enabled: tagId !== undefined && tagId > 0,
    staleTime: Infinity,
    retry: false,
    queryFn: ({ signal }) => {
      const to = new Date();
      const from = new Date(to.getTime() - minutes * 60_000);
      const q = new URLSearchParams({ from: from.toISOString(), to: to.toISOString(), maxPoints: '500' });
      return api.get<HistoryAnswer>(`/app/tags/${tagId}/history?${q}`, { signal });
    },
  });
  // Live points kept while the trend is shown, after the stored ones.
  const live = useRef<Point[]>([]);
  const tv = tagId !== undefined ? rt.scope.store.get(tagId) : undefined;
  const last = live.current[live.current.length - 1];
  if (tv && (!last || tv.ts > last[0])) {
    live.current.push([tv.ts, typeof tv.v === 'number' ? tv.v : typeof tv.v === 'boolean' ? (tv.v ? 1 : 0) : null]);
    if (live.current.length > MAX_POINTS) live.current.splice(0, live.current.length - MAX_POINTS);
  }
  const stored = cleanPoints(hist.data?.points);
  const end = stored.length ? stored[stored.length - 1][0] : -Infinity;
  const points = [...stored, ...live.current.filter((x) => x[0] > end)];
  const from = now - minutes * 60_000;
  const w = Math.max(1, c.w);
  const h = Math.max(1, c.h - 16);
  const lines = paths(points, from, now, w, h, typeof p.min === 'number' ? p.min : undefined, typeof p.max === 'number' ? p.max : undefined);
  const col = look.stroke ?? colour(p.color, '#56ccf2');
  return (
    <div className="rt-trend" role="img" aria-label={`${c.name || 'Trend'}: ${points.length} points`}>
      <svg className="rt-svg" viewBox={`0 0 ${w} ${h}`} preserveAspectRatio="none" style={{ height: h }} aria-hidden="true">
        {lines.map((pts, i) => (
          <polyline key={i} className="rt-spark" points={pts} fill="none" stroke={col} strokeWidth="2" vectorEffect="non-scaling-stroke" />
        ))}
      </svg>
      <div className="rt-trend__foot">
        <span>−{minutes} min</span>
        {hist.error ? <span title={(hist.error as Error).message}>live values only</span> : null}
        <span>{formatValue(tv?.v, p.decimals)}</span>
      </div>
    </div>
  );
}
