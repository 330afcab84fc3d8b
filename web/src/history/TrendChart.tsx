// The trend: pens over time on a canvas, one value axis per unit, gaps drawn as gaps.
// Dragging selects a period to zoom into, the wheel zooms around the pointer, the arrow
// keys pan and +/- zoom; the owner reloads the period at the new resolution.
import { useEffect, useRef, useState } from 'react';
import { formatTime } from '../format';
import { extent, niceTicks, pan, timeTicks, zoom, type Run } from './series';

export interface Pen {
  id: number;
  label: string;
  unit: string;
  color: string;
  runs: Run[];
}

interface Props {
  pens: readonly Pen[];
  from: number;
  to: number;
  height?: number;
  onRange: (from: number, to: number) => void;
  onWidth?: (px: number) => void;
}

const AXIS_W = 56;
const PAD_TOP = 12;
const PAD_BOTTOM = 28;

// Formatters are made once: making one per label costs milliseconds each.
const HM = new Intl.DateTimeFormat(undefined, { hour: '2-digit', minute: '2-digit', hourCycle: 'h23' });
const HMS = new Intl.DateTimeFormat(undefined, { hour: '2-digit', minute: '2-digit', second: '2-digit', hourCycle: 'h23' });
const DAY = new Intl.DateTimeFormat(undefined, { month: 'short', day: 'numeric' });

function fmtTime(t: number, step: number): string {
  const d = new Date(t);
  if (step >= 86_400_000 || (d.getHours() === 0 && d.getMinutes() === 0 && d.getSeconds() === 0)) return DAY.format(d);
  return (step < 60_000 ? HMS : HM).format(d);
}

function fmtNum(x: number): string {
  const a = Math.abs(x);
  if (a !== 0 && (a >= 1e6 || a < 1e-3)) return x.toExponential(1);
  return String(+x.toPrecision(6));
}

export function TrendChart({ pens, from, to, height = 360, onRange, onWidth }: Props) {
  const canvas = useRef<HTMLCanvasElement>(null);
  const wrap = useRef<HTMLDivElement>(null);
  const [width, setWidth] = useState(800);
  const [sel, setSel] = useState<[number, number] | null>(null);
  const view = useRef({ from, to, onRange });
  view.current = { from, to, onRange };

  const units = [...new Set(pens.map((p) => p.unit))];
  const unitsKey = units.join('\u0000');
  const left = AXIS_W * Math.ceil(units.length / 2);
  const right = AXIS_W * Math.floor(units.length / 2);
  const plotW = Math.max(10, width - left - right);

  useEffect(() => {
    const el = wrap.current;
    if (!el) return;
    const measure = () => setWidth(Math.max(200, Math.round(el.clientWidth)));
    measure();
    const ro = typeof ResizeObserver === 'undefined' ? null : new ResizeObserver(measure);
    ro?.observe(el);
    return () => ro?.disconnect();
  }, []);

  useEffect(() => onWidth?.(plotW), [plotW, onWidth]);

  // Wheel zoom needs a listener that may cancel the page's scrolling.
  useEffect(() => {
    const el = canvas.current;
    if (!el) return;
    const wheel = (e: WheelEvent) => {
      e.preventDefault();
      const v = view.current;
      const x = e.offsetX - left;
      const at = v.from + (Math.min(Math.max(x, 0), plotW) / plotW) * (v.to - v.from);
      v.onRange(...zoom(v.from, v.to, at, e.deltaY > 0 ? 1.25 : 0.8));
    };
    el.addEventListener('wheel', wheel, { passive: false });
    return () => el.removeEventListener('wheel', wheel);
  }, [left, plotW]);

  useEffect(() => {
    const el = canvas.current;
    const ctx = el?.getContext?.('2d');
    if (!el || !ctx) return;
    const frame = requestAnimationFrame(() => {
      const dpr = window.devicePixelRatio || 1;
      el.width = Math.round(width * dpr);
      el.height = Math.round(height * dpr);
      ctx.setTransform(dpr, 0, 0, dpr, 0, 0);
      ctx.clearRect(0, 0, width, height);
      const plotH = height - PAD_TOP - PAD_BOTTOM;
      const xOf = (t: number) => left + ((t - from) / (to - from)) * plotW;
      ctx.font = '11px Roboto, sans-serif';
      ctx.strokeStyle = '#e1e6eb';
      ctx.fillStyle = '#4d5a66';
      ctx.lineWidth = 1;
      const { step, ticks } = timeTicks(from, to, Math.floor(plotW / 110));
      ctx.textAlign = 'center';
      for (const t of ticks) {
        const x = Math.round(xOf(t)) + 0.5;
        ctx.beginPath();
        ctx.moveTo(x, PAD_TOP);
        ctx.lineTo(x, PAD_TOP + plotH);
        ctx.stroke();
        ctx.fillText(fmtTime(t, step), x, height - 10);
      }
      units.forEach((unit, ui) => {
        const mine = pens.filter((p) => p.unit === unit);
        const ext = extent(mine.flatMap((p) => p.runs), from, to) ?? [0, 1];
        const yOf = (v: number) => PAD_TOP + plotH - ((v - ext[0]) / (ext[1] - ext[0])) * plotH;
        const onLeft = ui % 2 === 0;
        const ax = onLeft ? left - AXIS_W * (ui / 2) : left + plotW + AXIS_W * ((ui - 1) / 2);
        ctx.fillStyle = mine[0]?.color ?? '#4d5a66';
        ctx.textAlign = onLeft ? 'right' : 'left';
        for (const v of niceTicks(ext[0], ext[1], Math.max(2, Math.floor(plotH / 50)))) {
          const y = Math.round(yOf(v)) + 0.5;
          if (ui === 0) {
            ctx.beginPath();
            ctx.moveTo(left, y);
            ctx.lineTo(left + plotW, y);
            ctx.stroke();
          }
          ctx.fillText(fmtNum(v), onLeft ? ax - 6 : ax + 6, y + 4);
        }
        if (unit) ctx.fillText(unit, onLeft ? ax - 6 : ax + 6, PAD_TOP - 2);
        ctx.save();
        ctx.beginPath();
        ctx.rect(left, PAD_TOP, plotW, plotH);
        ctx.clip();
        for (const p of mine) {
          ctx.strokeStyle = p.color;
          ctx.fillStyle = p.color;
          ctx.lineWidth = 1.5;
          for (const r of p.runs) {
            if (r.t.length === 1) {
              ctx.fillRect(xOf(r.t[0]) - 1.5, yOf(r.v[0]) - 1.5, 3, 3);
              continue;
            }
            ctx.beginPath();
            ctx.moveTo(xOf(r.t[0]), yOf(r.v[0]));
            for (let i = 1; i < r.t.length; i++) ctx.lineTo(xOf(r.t[i]), yOf(r.v[i]));
            ctx.stroke();
          }
        }
        ctx.restore();
        ctx.strokeStyle = '#e1e6eb';
        ctx.lineWidth = 1;
      });
      ctx.strokeStyle = '#b9c3cc';
      ctx.strokeRect(left + 0.5, PAD_TOP + 0.5, plotW, plotH);
      if (sel) {
        ctx.fillStyle = 'rgba(29, 100, 168, 0.15)';
        const a = Math.min(sel[0], sel[1]);
        ctx.fillRect(a, PAD_TOP, Math.abs(sel[1] - sel[0]), plotH);
      }
    });
    return () => cancelAnimationFrame(frame);
  }, [pens, from, to, width, height, left, plotW, sel, unitsKey]);

  const timeAt = (x: number) => from + (Math.min(Math.max(x - left, 0), plotW) / plotW) * (to - from);
  return (
    <div className="trend" ref={wrap}>
      <canvas
        ref={canvas}
        className="trend__canvas"
        style={{ width: '100%', height }}
        tabIndex={0}
        role="img"
        aria-label={`Trend of ${pens.map((p) => p.label).join(', ') || 'no tags'} from ${formatTime(from)} to ${formatTime(to)}`}
        onPointerDown={(e) => {
          if (e.button !== 0) return;
          e.currentTarget.setPointerCapture?.(e.pointerId);
          setSel([e.nativeEvent.offsetX, e.nativeEvent.offsetX]);
        }}
        onPointerMove={(e) => sel && setSel([sel[0], e.nativeEvent.offsetX])}
        onPointerUp={() => {
          if (sel && Math.abs(sel[1] - sel[0]) > 5) {
            const a = timeAt(Math.min(sel[0], sel[1]));
            const b = timeAt(Math.max(sel[0], sel[1]));
            onRange(Math.round(a), Math.round(b));
          }
          setSel(null);
        }}
        onPointerCancel={() => setSel(null)}
        onDoubleClick={() => onRange(...zoom(from, to, (from + to) / 2, 2))}
        onKeyDown={(e) => {
          const keys: Record<string, () => [number, number]> = {
            ArrowLeft: () => pan(from, to, -0.25),
            ArrowRight: () => pan(from, to, 0.25),
            '+': () => zoom(from, to, (from + to) / 2, 0.5),
            '-': () => zoom(from, to, (from + to) / 2, 2),
          };
          const k = keys[e.key];
          if (!k) return;
          e.preventDefault();
          onRange(...k());
        }}
      />
    </div>
  );
}
