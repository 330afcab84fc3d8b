// One band per tag: the time each value was in force, coloured by value, no data in grey.
// Dragging across the bands zooms to the dragged period.
import { useRef, useState, type CSSProperties, type PointerEvent } from 'react';
import { formatTime, formatValue } from '../format';
import { timeTicks, type HistoryValue } from './series';
import { durations, NO_DATA, stateColors, valueKey, type Segment } from './timeline';

export interface TimelineRow {
  id: number;
  label: string;
  unit: string;
  segments: Segment[];
  truncated?: boolean;
}

const W = 1000; // the bands' own units; the SVG stretches them to the box

// The layout lives here with the component (the shared style sheet has no timeline).
const css = {
  bands: { position: 'relative', userSelect: 'none', touchAction: 'none', cursor: 'crosshair' },
  row: { margin: '0 0 0.75rem' },
  label: { fontWeight: 500, margin: '0 0 0.25rem' },
  bar: { display: 'block', width: '100%', height: 28, borderRadius: 3, background: NO_DATA },
  legend: { display: 'flex', flexWrap: 'wrap', gap: '0.25rem 1rem', listStyle: 'none', margin: '0.25rem 0 0', padding: 0 },
  drag: { position: 'absolute', top: 0, bottom: 0, background: 'rgba(29, 100, 168, 0.15)', border: '1px solid #1d64a8', pointerEvents: 'none' },
  axis: { position: 'relative', height: '1.5rem', fontSize: '0.75rem', color: '#5d6b78' },
  tick: { position: 'absolute', transform: 'translateX(-50%)', whiteSpace: 'nowrap' },
} satisfies Record<string, CSSProperties>;

function valueText(v: HistoryValue, unit: string): string {
  if (v === null) return 'no data';
  return unit && typeof v === 'number' ? `${formatValue(v)} ${unit}` : formatValue(v);
}

function span(ms: number): string {
  const s = Math.round(ms / 1000);
  if (s < 120) return `${s} s`;
  if (s < 7200) return `${Math.round(s / 60)} min`;
  return `${(s / 3600).toFixed(1)} h`;
}

export function StateTimeline({ rows, from, to, onRange }: { rows: TimelineRow[]; from: number; to: number; onRange: (a: number, b: number) => void }) {
  const box = useRef<HTMLDivElement>(null);
  const [drag, setDrag] = useState<[number, number] | null>(null);
  const x = (t: number) => ((t - from) / (to - from)) * W;
  const at = (e: PointerEvent) => {
    const r = box.current!.getBoundingClientRect();
    return Math.min(1, Math.max(0, (e.clientX - r.left) / (r.width || 1)));
  };
  const { ticks } = timeTicks(from, to, 6);
  return (
    <div className="timeline" role="figure" aria-label="State timeline">
      <div
        ref={box}
        className="timeline__bands"
        style={css.bands}
        onPointerDown={(e) => {
          e.currentTarget.setPointerCapture?.(e.pointerId);
          const f = at(e);
          setDrag([f, f]);
        }}
        onPointerMove={(e) => drag && setDrag([drag[0], at(e)])}
        onPointerUp={() => {
          if (drag && Math.abs(drag[1] - drag[0]) > 0.01) {
            const [a, b] = drag[0] < drag[1] ? drag : [drag[1], drag[0]];
            onRange(Math.round(from + a * (to - from)), Math.round(from + b * (to - from)));
          }
          setDrag(null);
        }}
      >
        {rows.map((row) => {
          const colors = stateColors(row.segments);
          return (
            <div key={row.id} className="timeline__row" style={css.row} data-timeline={row.id}>
              <div className="timeline__label" style={css.label}>{row.label}</div>
              <svg className="timeline__bar" style={css.bar} viewBox={`0 0 ${W} 10`} preserveAspectRatio="none" role="img" aria-label={`${row.label}: ${row.segments.length} periods`}>
                {row.segments.map((s) => (
                  <rect key={s.from} x={x(s.from)} width={Math.max(0.5, x(s.to) - x(s.from))} y={0} height={10} fill={colors.get(valueKey(s.value))} data-value={valueKey(s.value)}>
                    <title>{`${valueText(s.value, row.unit)}: ${formatTime(s.from)} – ${formatTime(s.to)}`}</title>
                  </rect>
                ))}
              </svg>
              <ul className="timeline__legend" style={css.legend} aria-label={`Values of ${row.label}`}>
                {durations(row.segments)
                  .slice(0, 8)
                  .map((d) => (
                    <li key={valueKey(d.value)}>
                      <span className="pen__swatch" style={{ background: colors.get(valueKey(d.value)) }} aria-hidden="true" />
                      {valueText(d.value, row.unit)} <span className="muted small">{span(d.ms)}</span>
                    </li>
                  ))}
              </ul>
              {row.truncated ? <p className="muted small">Too many changes in this period: the band ends early. Zoom in to see the rest.</p> : null}
            </div>
          );
        })}
        {drag ? (
          <div className="timeline__drag" style={{ ...css.drag, left: `${Math.min(...drag) * 100}%`, width: `${Math.abs(drag[1] - drag[0]) * 100}%` }} aria-hidden="true" />
        ) : null}
      </div>
      <div className="timeline__axis" style={css.axis} aria-hidden="true">
        {ticks.map((t) => (
          <span key={t} style={{ ...css.tick, left: `${((t - from) / (to - from)) * 100}%` }}>
            {formatTime(t)}
          </span>
        ))}
      </div>
    </div>
  );
}
