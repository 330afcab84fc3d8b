// Process equipment as plain SVG pictograms. Their state follows the binding "state"
// (or the props "running", "open", "fault"); vessels show "level", a control valve its
// "position" in percent. Running or open is green, fault red, stopped grey.
import type { WidgetProps } from '../context';
import { colour, formatValue, fraction, num, truthy } from '../look';

type Kind = 'rotating' | 'valve' | 'vessel' | 'other';

// The "state" binding: running/open when true, 1 or a text saying so; fault for 2 or
// a text saying so. Props "running", "open" and "fault" may be bound on their own.
export function stateOf(v: unknown): 'on' | 'off' | 'fault' {
  if (typeof v === 'boolean') return v ? 'on' : 'off';
  if (typeof v === 'number') return v === 1 ? 'on' : v >= 2 ? 'fault' : 'off';
  if (typeof v === 'string') {
    const k = v.toLowerCase();
    if (['running', 'run', 'on', 'open', 'opened', '1', 'true'].includes(k)) return 'on';
    if (['fault', 'error', 'alarm', 'tripped', '2'].includes(k)) return 'fault';
  }
  return 'off';
}

function state(w: WidgetProps): { running: boolean; fault: boolean; open: boolean } {
  const p = w.p;
  const s = stateOf(p.state ?? p.value);
  const running = p.running !== undefined ? truthy(p.running) : s === 'on';
  const open = p.open !== undefined ? truthy(p.open) : w.c.type === 'process.controlValve' && p.position !== undefined ? num(p.position, 0) > 0 : s === 'on';
  return { running, fault: truthy(p.fault) || truthy(p.alarm) || s === 'fault', open };
}

function stateColour(w: WidgetProps, on: boolean, fault: boolean): string {
  if (w.look.fill) return w.look.fill;
  if (fault) return colour(w.p.faultColor, '#eb5757');
  return on ? colour(w.p.runColor ?? w.p.onColor, '#27ae60') : colour(w.p.stopColor ?? w.p.offColor, '#828282');
}

// Shapes drawn in a 100 × 100 box.
const SHAPES: Record<string, (fill: string, spin: boolean) => React.ReactNode> = {
  'process.motor': (f) => (
    <>
      <rect x="15" y="25" width="60" height="50" rx="6" fill={f} stroke="#222" strokeWidth="3" />
      <rect x="75" y="44" width="18" height="12" fill="#9e9e9e" />
      <text x="45" y="57" textAnchor="middle" fontSize="18" fill="#fff">M</text>
    </>
  ),
  'process.pump': (f, spin) => (
    <>
      <circle cx="50" cy="50" r="38" fill={f} stroke="#222" strokeWidth="3" />
      <polygon className={spin ? 'rt-spin' : undefined} points="50,18 80,62 20,62" fill="#fff" opacity="0.85" />
    </>
  ),
  'process.fan': (f, spin) => (
    <>
      <circle cx="50" cy="50" r="42" fill="none" stroke={f} strokeWidth="5" />
      <g className={spin ? 'rt-spin' : undefined}>
        {[0, 120, 240].map((a) => (
          <ellipse key={a} cx="50" cy="30" rx="9" ry="18" fill={f} transform={`rotate(${a} 50 50)`} />
        ))}
      </g>
    </>
  ),
  'process.compressor': (f) => (
    <>
      <circle cx="50" cy="50" r="38" fill={f} stroke="#222" strokeWidth="3" />
      <path d="M 22 30 L 78 40 M 22 70 L 78 60" stroke="#fff" strokeWidth="5" />
    </>
  ),
  'process.agitator': (f, spin) => (
    <>
      <rect x="46" y="5" width="8" height="60" fill="#9e9e9e" />
      <g className={spin ? 'rt-spin-y' : undefined}>
        <rect x="20" y="62" width="60" height="10" rx="4" fill={f} />
      </g>
      <rect x="36" y="2" width="28" height="14" fill={f} stroke="#222" strokeWidth="2" />
    </>
  ),
  'process.controlValve': (f) => (
    <>
      <polygon points="10,45 50,70 10,95" fill={f} stroke="#222" strokeWidth="3" />
      <polygon points="90,45 50,70 90,95" fill={f} stroke="#222" strokeWidth="3" />
      <line x1="50" y1="70" x2="50" y2="30" stroke="#222" strokeWidth="3" />
      <path d="M 25 30 A 25 22 0 0 1 75 30 Z" fill={f} stroke="#222" strokeWidth="3" />
    </>
  ),
  'process.heater': (f) => (
    <>
      <rect x="10" y="20" width="80" height="60" rx="6" fill="#3a3a3a" stroke="#222" strokeWidth="3" />
      <path d="M 20 50 Q 27 30 34 50 T 48 50 T 62 50 T 76 50" fill="none" stroke={f} strokeWidth="6" />
    </>
  ),
  'process.heatExchanger': (f) => (
    <>
      <circle cx="50" cy="50" r="40" fill="#3a3a3a" stroke={f} strokeWidth="5" />
      <path d="M 12 50 L 30 50 L 40 30 L 60 70 L 70 50 L 88 50" fill="none" stroke={f} strokeWidth="5" />
    </>
  ),
  'process.cylinder': (f) => (
    <>
      <rect x="8" y="30" width="60" height="40" fill={f} stroke="#222" strokeWidth="3" />
      <rect x="68" y="45" width="26" height="10" fill="#9e9e9e" />
    </>
  ),
  'process.breaker': (f) => (
    <>
      <rect x="20" y="10" width="60" height="80" rx="6" fill="#3a3a3a" stroke="#222" strokeWidth="3" />
      <rect x="40" y="30" width="20" height="40" rx="4" fill={f} />
    </>
  ),
  'process.instrument': (f) => <circle cx="50" cy="50" r="40" fill="#2b2b2b" stroke={f} strokeWidth="5" />,
  'process.conveyor': (f, spin) => (
    <>
      <rect x="5" y="38" width="90" height="24" rx="12" fill="none" stroke={f} strokeWidth="5" />
      <line className={spin ? 'rt-flow' : undefined} x1="17" y1="50" x2="83" y2="50" stroke={f} strokeWidth="4" strokeDasharray="8 8" />
      <circle cx="17" cy="50" r="7" fill={f} />
      <circle cx="83" cy="50" r="7" fill={f} />
    </>
  ),
};

const KIND: Record<string, Kind> = {
  'process.motor': 'rotating',
  'process.pump': 'rotating',
  'process.fan': 'rotating',
  'process.compressor': 'rotating',
  'process.agitator': 'rotating',
  'process.conveyor': 'rotating',
  'process.valve': 'valve',
  'process.controlValve': 'valve',
  'process.breaker': 'valve',
  'process.tank': 'vessel',
  'process.vessel': 'vessel',
  'process.silo': 'vessel',
};

function Vessel(w: WidgetProps) {
  const { c, p } = w;
  const t = fraction(p.level ?? p.value, num(p.min, 0), num(p.max, 100));
  const silo = c.type === 'process.silo';
  const outline = silo ? 'M 15 5 L 85 5 L 85 65 L 55 95 L 45 95 L 15 65 Z' : c.type === 'process.vessel' ? 'M 15 20 A 35 15 0 0 1 85 20 L 85 80 A 35 15 0 0 1 15 80 Z' : 'M 10 8 L 90 8 L 90 92 L 10 92 Z';
  const id = `vessel-${c.id}`;
  return (
    <svg className="rt-svg" viewBox="0 0 100 100" preserveAspectRatio="none" role="meter" aria-label={c.name || c.type} aria-valuenow={num(p.level ?? p.value, 0)}>
      <defs>
        <clipPath id={id}>
          <path d={outline} />
        </clipPath>
      </defs>
      <g clipPath={`url(#${id})`}>
        <rect x="0" y="0" width="100" height="100" fill="#2b2b2b" />
        <rect x="0" y={100 - t * 100} width="100" height={t * 100} fill={w.look.fill ?? colour(p.liquidColor, '#2d9cdb')} />
      </g>
      <path d={outline} fill="none" stroke={truthy(p.fault) ? '#eb5757' : '#9e9e9e'} strokeWidth="3" />
      {p.level !== undefined || p.value !== undefined ? (
        <text x="50" y="55" textAnchor="middle" fontSize="12" fill="#fff">
          {formatValue(p.level ?? p.value, p.decimals ?? 0)}
          {w.unit ? ` ${w.unit}` : ''}
        </text>
      ) : null}
    </svg>
  );
}

function Equipment(w: WidgetProps) {
  const kind = KIND[w.c.type] ?? 'other';
  if (kind === 'vessel') return <Vessel {...w} />;
  const st = state(w);
  const on = kind === 'valve' ? st.open : st.running;
  const fill = stateColour(w, on, st.fault);
  const draw = SHAPES[w.c.type];
  const label = st.fault ? 'Fault' : kind === 'valve' ? (on ? 'Open' : 'Closed') : on ? 'Running' : 'Stopped';
  return (
    <svg className="rt-svg" viewBox="0 0 100 100" role="img" aria-label={`${w.c.name || w.c.type}: ${label}`} data-state={label.toLowerCase()}>
      {w.c.type === 'process.valve' ? (
        <>
          <polygon points="10,25 50,50 10,75" fill={fill} stroke="#222" strokeWidth="3" />
          <polygon points="90,25 50,50 90,75" fill={fill} stroke="#222" strokeWidth="3" />
        </>
      ) : draw ? (
        draw(fill, on && !st.fault && kind === 'rotating')
      ) : null}
      {w.c.type === 'process.controlValve' && w.p.position !== undefined ? (
        <text x="50" y="22" textAnchor="middle" fontSize="14" fill="#fff">
          {formatValue(w.p.position, 0)}%
        </text>
      ) : null}
      {w.c.type === 'process.instrument' ? (
        <text x="50" y="56" textAnchor="middle" fontSize="16" fill="#fff">
          {typeof w.p.tagName === 'string' ? w.p.tagName.slice(0, 6) : formatValue(w.p.value, w.p.decimals)}
        </text>
      ) : null}
    </svg>
  );
}

export const PROCESS = Object.fromEntries(
  [
    'process.motor', 'process.pump', 'process.fan', 'process.compressor', 'process.agitator', 'process.valve',
    'process.controlValve', 'process.tank', 'process.vessel', 'process.silo', 'process.conveyor', 'process.heater',
    'process.heatExchanger', 'process.cylinder', 'process.breaker', 'process.instrument',
  ].map((t) => [t, Equipment]),
);
