// Displays: values, lamps, gauges, bars, tanks, sparklines, clocks and tiles.
// Common props: "value" (usually bound), "min"/"max", "decimals", "unit" (else the tag's),
// "label", and colours "color", "onColor", "offColor".
import { useEffect, useRef, useState } from 'react';
import type { WidgetProps } from '../context';
import { colour, formatValue, fraction, num, text, textStyle, truthy } from '../look';
import { readableSize } from '../readable';
import { formatClock, formatDate } from '../../format';

function unitOf(w: WidgetProps): string {
  return typeof w.p.unit === 'string' ? w.p.unit : w.unit;
}

// A value's label and unit beside its number, as a share of the number's size.
const VALUE_SMALL = 0.72;

// A font size in the document is the number's size, which the page lays out its box
// for; the label and unit are drawn smaller. Without one the number is 1.4 times the
// text around it.
export function valueSizes(fontSize: unknown): { num?: number; small?: number } {
  if (typeof fontSize !== 'number' || !Number.isFinite(fontSize) || fontSize <= 0) return {};
  return { num: fontSize, small: Math.round(fontSize * VALUE_SMALL * 10) / 10 };
}

function Value(w: WidgetProps) {
  const { c, p, look } = w;
  const s = c.style ?? {};
  const u = unitOf(w);
  const ts = textStyle(s);
  const z = valueSizes(s.fontSize);
  const num = z.num !== undefined ? { fontSize: readableSize(z.num) } : undefined;
  const small = z.small !== undefined ? { fontSize: readableSize(z.small) } : undefined;
  return (
    <div className={`rt-value rt-text--${s.align ?? 'right'}`} style={{ ...ts, color: look.text ?? ts.color, background: look.fill ?? colour(s.fill, 'transparent') }}>
      {p.label !== undefined ? <span className="rt-value__label" style={small}>{text(p.label)}</span> : null}
      <span className="rt-value__num" style={num}>{look.label ?? formatValue(p.value, p.decimals)}</span>
      {u ? <span className="rt-value__unit" style={small}>{u}</span> : null}
    </div>
  );
}

export interface LampState {
  fill: string;
  label?: string;
}

// A state's "when" against the bound value: true matches true, 1 and "1"; 2 matches "2".
function whenMatches(when: unknown, v: unknown): boolean {
  if (v === null || v === undefined) return false;
  if (when === v) return true;
  const n = (x: unknown) => (typeof x === 'boolean' ? (x ? 1 : 0) : typeof x === 'number' ? x : typeof x === 'string' && x.trim() !== '' ? Number(x) : NaN);
  if (typeof when === 'boolean' && typeof v === 'string') return v.toLowerCase() === String(when) || n(v) === n(when);
  if (typeof v === 'boolean' && typeof when === 'string') return when.toLowerCase() === String(v) || n(when) === n(v);
  if (typeof when === 'string' && typeof v === 'string') return false;
  const a = n(when);
  return Number.isFinite(a) && a === n(v);
}

// The lamp's colour and text: the first of "states" matching the value, else the
// on/off colours of lamps stored before states existed.
export function lampState(p: Record<string, unknown>): LampState {
  const v = p.value ?? p.on;
  const plain = truthy(v) ? colour(p.onColor, '#27ae60') : colour(p.offColor, '#4f4f4f');
  if (Array.isArray(p.states)) {
    for (const st of p.states.slice(0, 64)) {
      if (!st || typeof st !== 'object') continue;
      const s = st as Record<string, unknown>;
      if (!whenMatches(s.when, v)) continue;
      const label = typeof s.label === 'string' ? s.label : typeof s.label === 'number' ? String(s.label) : undefined;
      return { fill: colour(s.color, plain), label };
    }
  }
  return { fill: plain };
}

const LABEL_SIDES = ['right', 'left', 'top', 'bottom'];

function Lamp({ c, p, look }: WidgetProps) {
  const on = truthy(p.value ?? p.on);
  const st = lampState(p);
  const fill = look.fill ?? st.fill;
  const label = look.label ?? st.label;
  const bulb = (
    <svg className="rt-svg rt-lamp__bulb" viewBox="0 0 100 100" aria-label={label ?? (on ? 'On' : 'Off')} role="img">
      <circle cx="50" cy="50" r="44" fill={fill} stroke={colour(c.style?.stroke, '#222')} strokeWidth="6" />
      {on ? <circle cx="36" cy="34" r="12" fill="rgba(255,255,255,0.35)" /> : null}
    </svg>
  );
  if (label === undefined || label === '') return bulb;
  const side = typeof p.labelPosition === 'string' && LABEL_SIDES.includes(p.labelPosition) ? p.labelPosition : 'right';
  const ts = textStyle(c.style);
  return (
    <div className={`rt-lamp rt-lamp--${side}`} style={{ ...ts, color: look.text ?? ts.color }}>
      {bulb}
      <span className="rt-lamp__label">{label}</span>
    </div>
  );
}

// Arc gauges share one drawing; the variants differ in colour and ticks.
// The dial is drawn in a 100 x 100 box: the arc's ends carry the range's marks, and
// the number and unit sit in its opening, all clear of the box's edge.
const GAUGE = { cx: 50, cy: 50, r: 38, needle: 28 };

function Gauge(w: WidgetProps) {
  const { p, look, c } = w;
  const min = num(p.min, 0);
  const max = num(p.max, 100);
  const t = fraction(p.value, min, max);
  const a0 = -225;
  const a1 = 45;
  const ang = a0 + (a1 - a0) * t;
  const rad = (d: number) => (d * Math.PI) / 180;
  const at = (d: number, r: number) => [GAUGE.cx + r * Math.cos(rad(d)), GAUGE.cy + r * Math.sin(rad(d))];
  const arc = (from: number, to: number, r: number) => {
    const [x0, y0] = at(from, r);
    const [x1, y1] = at(to, r);
    return `M ${x0} ${y0} A ${r} ${r} 0 ${to - from > 180 ? 1 : 0} 1 ${x1} ${y1}`;
  };
  const neon = c.type === 'display.neonGauge';
  const needle = c.type === 'display.gauge';
  const col = look.fill ?? colour(p.color, neon ? '#00e5ff' : '#2f80ed');
  const [tipX, tipY] = at(ang, GAUGE.needle);
  const mark = (d: number) => at(d, GAUGE.r)[0];
  return (
    <svg className="rt-svg" viewBox="0 0 100 100" role="meter" aria-valuemin={min} aria-valuemax={max} aria-valuenow={num(p.value, min)}>
      <path d={arc(a0, a1, GAUGE.r)} fill="none" stroke="#3a3a3a" strokeWidth="9" strokeLinecap="round" />
      {t > 0 ? <path d={arc(a0, ang, GAUGE.r)} fill="none" stroke={col} strokeWidth="9" strokeLinecap="round" /> : null}
      {needle ? (
        <>
          <line x1={GAUGE.cx} y1={GAUGE.cy} x2={tipX} y2={tipY} stroke="#e0e0e0" strokeWidth="3" strokeLinecap="round" />
          <circle cx={GAUGE.cx} cy={GAUGE.cy} r="4" fill="#e0e0e0" />
        </>
      ) : null}
      {/* With a needle the number sits in the arc's opening, below the needle's reach. */}
      <text x="50" y={needle ? 85 : 58} textAnchor="middle" fontSize={needle ? 13 : 15} fill={look.text ?? '#e6e6e6'}>
        {formatValue(p.value, p.decimals)}
      </text>
      <text x="50" y={needle ? 94 : 74} textAnchor="middle" fontSize={needle ? 8 : 9} fill="#9e9e9e">
        {unitOf(w)}
      </text>
      <text className="rt-gauge__mark" x={mark(a0)} y="94" textAnchor="middle" fontSize="8" fill="#9e9e9e">
        {formatValue(min, p.decimals)}
      </text>
      <text className="rt-gauge__mark" x={mark(a1)} y="94" textAnchor="middle" fontSize="8" fill="#9e9e9e">
        {formatValue(max, p.decimals)}
      </text>
    </svg>
  );
}

function Bar(w: WidgetProps) {
  const { c, p, look } = w;
  const t = fraction(p.value, num(p.min, 0), num(p.max, 100));
  const vertical = p.orientation === 'vertical' || (p.orientation === undefined && c.type !== 'display.progressBar' && c.h > c.w);
  const col = look.fill ?? colour(p.color ?? c.style?.fill, '#2f80ed');
  return (
    <div className={`rt-bar${vertical ? ' rt-bar--v' : ''}`} role="meter" aria-valuenow={num(p.value, 0)} aria-valuemin={num(p.min, 0)} aria-valuemax={num(p.max, 100)}>
      <div className="rt-bar__fill" style={vertical ? { height: `${t * 100}%`, background: col } : { width: `${t * 100}%`, background: col }} />
      {c.type === 'display.progressBar' || p.showValue ? <span className="rt-bar__text">{formatValue(p.value, p.decimals)}{unitOf(w) ? ` ${unitOf(w)}` : ''}</span> : null}
    </div>
  );
}

function Tank(w: WidgetProps) {
  const { c, p, look } = w;
  const level = p.level ?? p.value;
  const t = fraction(level, num(p.min, 0), num(p.max, 100));
  const liquid = look.fill ?? colour(p.liquidColor ?? p.color, '#2d9cdb');
  const round = c.type === 'display.shapedTank' && p.shape === 'round';
  return (
    <svg className="rt-svg" viewBox="0 0 100 100" preserveAspectRatio="none" role="meter" aria-valuenow={num(level, 0)}>
      <defs>
        <clipPath id={`tank-${c.id}`}>
          {round ? <ellipse cx="50" cy="50" rx="47" ry="47" /> : <rect x="3" y="3" width="94" height="94" rx="10" />}
        </clipPath>
      </defs>
      <g clipPath={`url(#tank-${c.id})`}>
        <rect x="0" y="0" width="100" height="100" fill="#2b2b2b" />
        <rect className="rt-tank__liquid" x="0" y={100 - t * 100} width="100" height={t * 100} fill={liquid} />
      </g>
      {round ? <ellipse cx="50" cy="50" rx="47" ry="47" fill="none" stroke="#9e9e9e" strokeWidth="3" /> : <rect x="3" y="3" width="94" height="94" rx="10" fill="none" stroke="#9e9e9e" strokeWidth="3" />}
      {p.showValue !== false ? (
        <text x="50" y="55" textAnchor="middle" fontSize="12" fill="#ffffff">
          {formatValue(level, p.decimals ?? 0)}
          {unitOf(w) ? ` ${unitOf(w)}` : ''}
        </text>
      ) : null}
    </svg>
  );
}

// The last values a component has shown, kept while it is on screen.
export function useRecent(v: unknown, max: number): number[] {
  const buf = useRef<number[]>([]);
  const last = useRef<unknown>(Symbol('none'));
  if (v !== last.current) {
    last.current = v;
    const x = num(v, NaN);
    if (Number.isFinite(x)) {
      buf.current.push(x);
      if (buf.current.length > max) buf.current.splice(0, buf.current.length - max);
    }
  }
  return buf.current;
}

export function Spark({ values, w, h, color, min, max }: { values: number[]; w: number; h: number; color: string; min?: number; max?: number }) {
  if (values.length < 2) return <svg className="rt-svg" viewBox={`0 0 ${w} ${h}`} aria-hidden="true" />;
  const lo = min ?? Math.min(...values);
  const hi = max ?? Math.max(...values);
  const span = hi - lo || 1;
  const pts = values.map((v, i) => `${((i / (values.length - 1)) * w).toFixed(1)},${(h - ((v - lo) / span) * (h - 4) - 2).toFixed(1)}`).join(' ');
  return (
    <svg className="rt-svg" viewBox={`0 0 ${w} ${h}`} preserveAspectRatio="none" aria-hidden="true">
      <polyline className="rt-spark" points={pts} fill="none" stroke={color} strokeWidth="2" vectorEffect="non-scaling-stroke" />
    </svg>
  );
}

function Sparkline({ c, p, look }: WidgetProps) {
  const values = useRecent(p.value, Math.min(600, Math.max(2, num(p.points, 60))));
  return <Spark values={values} w={Math.max(1, c.w)} h={Math.max(1, c.h)} color={look.stroke ?? colour(p.color ?? c.style?.stroke, '#56ccf2')} />;
}

function useNow(ms: number): number {
  const [now, set] = useState(() => Date.now());
  useEffect(() => {
    const t = setInterval(() => set(Date.now()), ms);
    return () => clearInterval(t);
  }, [ms]);
  return now;
}

function DateTime({ c, p }: WidgetProps) {
  const now = useNow(1000);
  // A bound value is a time in milliseconds; anything smaller than a 1973 date is not.
  const v = num(p.value, NaN);
  const d = new Date(Number.isFinite(v) && v > 1e11 ? v : now);
  const t = p.show === 'date' ? formatDate(d) : p.show === 'time' ? formatClock(d) : `${formatDate(d)} ${formatClock(d)}`;
  return <div className="rt-text rt-text--center" style={textStyle(c.style)}>{t}</div>;
}

function AnalogClock() {
  const now = useNow(1000);
  const d = new Date(now);
  const hand = (deg: number, len: number, wdt: number) => (
    <line x1="50" y1="50" x2={50 + len * Math.sin((deg * Math.PI) / 180)} y2={50 - len * Math.cos((deg * Math.PI) / 180)} stroke="#e0e0e0" strokeWidth={wdt} strokeLinecap="round" />
  );
  return (
    <svg className="rt-svg" viewBox="0 0 100 100" role="img" aria-label={formatClock(d, false)}>
      <circle cx="50" cy="50" r="46" fill="#2b2b2b" stroke="#9e9e9e" strokeWidth="3" />
      {hand(((d.getHours() % 12) + d.getMinutes() / 60) * 30, 24, 4)}
      {hand(d.getMinutes() * 6, 34, 3)}
      {hand(d.getSeconds() * 6, 38, 1)}
    </svg>
  );
}

function Lcd(w: WidgetProps) {
  return (
    <div className="rt-lcd" style={{ color: colour(w.p.color, '#7CFC00') }}>
      {formatValue(w.p.value, w.p.decimals)}
      {unitOf(w) ? <small> {unitOf(w)}</small> : null}
    </div>
  );
}

function Card(w: WidgetProps) {
  const { c, p, look } = w;
  if (c.type === 'display.infoCard' && typeof p.text === 'string') {
    return (
      <div className="rt-card" style={{ background: look.fill ?? colour(c.style?.fill, '#2b2b2b') }}>
        <div className="rt-card__title">{text(p.title, c.name ?? '')}</div>
        <div className="rt-card__text">{fillText(p.text, p, p.decimals)}</div>
      </div>
    );
  }
  return (
    <div className="rt-card" style={{ background: look.fill ?? colour(c.style?.fill, '#2b2b2b') }}>
      <div className="rt-card__title">{text(p.title ?? p.label, c.name ?? '')}</div>
      <div className="rt-card__value">
        {formatValue(p.value, p.decimals)}
        {unitOf(w) ? <small> {unitOf(w)}</small> : null}
      </div>
      {p.subtitle !== undefined ? <div className="rt-card__sub">{text(p.subtitle)}</div> : null}
    </div>
  );
}

const STATUS: Record<string, [string, string]> = {
  online: ['Running', '#27ae60'],
  running: ['Running', '#27ae60'],
  idle: ['Idle', '#f2c94c'],
  offline: ['Offline', '#828282'],
  fault: ['Fault', '#eb5757'],
  error: ['Fault', '#eb5757'],
  stopped: ['Stopped', '#828282'],
};

export function statusOf(v: unknown): [string, string] {
  if (typeof v === 'boolean') return v ? STATUS.running : STATUS.stopped;
  if (typeof v === 'number') return v === 1 ? STATUS.online : v === 0 ? STATUS.offline : v >= 2 ? STATUS.fault : STATUS.offline;
  const k = text(v).toLowerCase();
  return STATUS[k] ?? [text(v, '—'), '#828282'];
}

// A machine's "$status": 1 online, 2 offline, 0 disabled.
const MACHINE_STATE: Record<number, [string, string]> = { 1: ['Online', '#27ae60'], 2: ['Offline', '#eb5757'], 0: ['Disabled', '#828282'] };

export function machineState(v: unknown): [string, string] {
  return typeof v === 'number' && MACHINE_STATE[v] ? MACHINE_STATE[v] : v === null || v === undefined ? ['—', '#828282'] : ['Unknown', '#828282'];
}

function MachineStatus({ c, p }: WidgetProps) {
  const [label, col] = p.status !== undefined ? machineState(p.status) : statusOf(p.value);
  return (
    <div className="rt-status" role="status">
      <span className="rt-status__dot" style={{ background: col }} />
      <span className="rt-status__name">{text(p.label ?? p.machine, c.name ?? '')}</span>
      <span className="rt-status__state">{label}</span>
    </div>
  );
}

function LedStrip({ p }: WidgetProps) {
  const n = Math.max(1, Math.min(64, Math.trunc(num(p.count, 10))));
  const lit = Math.round(fraction(p.value, num(p.min, 0), num(p.max, 100)) * n);
  return (
    <div className="rt-leds">
      {Array.from({ length: n }, (_, i) => (
        <span key={i} className="rt-leds__led" style={{ background: i < lit ? (i >= n * 0.8 ? '#eb5757' : i >= n * 0.6 ? '#f2c94c' : '#27ae60') : '#333' }} />
      ))}
    </div>
  );
}

function Battery({ p, look }: WidgetProps) {
  const t = fraction(p.value, num(p.min, 0), num(p.max, 100));
  const col = look.fill ?? (t < 0.2 ? '#eb5757' : t < 0.5 ? '#f2c94c' : '#27ae60');
  return (
    <svg className="rt-svg" viewBox="0 0 100 50" role="meter" aria-valuenow={num(p.value, 0)}>
      <rect x="2" y="5" width="88" height="40" rx="5" fill="none" stroke="#bdbdbd" strokeWidth="3" />
      <rect x="91" y="17" width="7" height="16" fill="#bdbdbd" />
      <rect x="6" y="9" width={80 * t} height="32" fill={col} />
    </svg>
  );
}

function Signal({ p }: WidgetProps) {
  const t = fraction(p.value, num(p.min, 0), num(p.max, 100));
  return (
    <svg className="rt-svg" viewBox="0 0 100 100" role="meter" aria-valuenow={num(p.value, 0)}>
      {[0, 1, 2, 3].map((i) => (
        <rect key={i} x={8 + i * 24} y={80 - i * 22} width="16" height={12 + i * 22} fill={t > i / 4 ? '#27ae60' : '#444'} />
      ))}
    </svg>
  );
}

function Compass({ p }: WidgetProps) {
  const deg = num(p.value, 0);
  return (
    <svg className="rt-svg" viewBox="0 0 100 100" role="img" aria-label={`${deg}°`}>
      <circle cx="50" cy="50" r="45" fill="#2b2b2b" stroke="#9e9e9e" strokeWidth="3" />
      <text x="50" y="17" textAnchor="middle" fontSize="10" fill="#e6e6e6">N</text>
      <g transform={`rotate(${deg} 50 50)`}>
        <polygon points="50,18 56,50 50,46 44,50" fill="#eb5757" />
        <polygon points="50,82 56,50 50,54 44,50" fill="#bdbdbd" />
      </g>
    </svg>
  );
}

function Thermometer(w: WidgetProps) {
  const t = fraction(w.p.value, num(w.p.min, 0), num(w.p.max, 100));
  return (
    <svg className="rt-svg" viewBox="0 0 40 100" role="meter" aria-valuenow={num(w.p.value, 0)}>
      <rect x="14" y="5" width="12" height="72" rx="6" fill="#2b2b2b" stroke="#9e9e9e" strokeWidth="2" />
      <rect x="17" y={8 + 66 * (1 - t)} width="6" height={66 * t + 4} fill="#eb5757" />
      <circle cx="20" cy="85" r="11" fill="#eb5757" stroke="#9e9e9e" strokeWidth="2" />
    </svg>
  );
}

function AlarmCount({ p }: WidgetProps) {
  const n = Math.trunc(num(p.value ?? p.count, 0));
  return (
    <div className={`rt-alarmcount${n > 0 ? ' rt-alarmcount--on' : ''}`}>
      <span>{n}</span>
      <small>{text(p.label, 'Alarms')}</small>
    </div>
  );
}

const p2 = (n: number) => String(n).padStart(2, '0');

function Timer({ p, c }: WidgetProps) {
  const sec = Math.max(0, Math.trunc(num(p.value, 0)));
  const t = `${p2(Math.floor(sec / 3600))}:${p2(Math.floor((sec % 3600) / 60))}:${p2(sec % 60)}`;
  return <div className="rt-lcd" style={textStyle(c.style)}>{t}</div>;
}

function Oee({ p, c }: WidgetProps) {
  const pct = (v: unknown) => `${Math.round(num(v, 0) * (num(v, 0) <= 1 ? 100 : 1))}%`;
  return (
    <div className="rt-card">
      <div className="rt-card__title">{text(p.title, c.name ?? 'OEE')}</div>
      <div className="rt-card__value">{pct(p.value ?? p.oee)}</div>
      <div className="rt-card__sub">
        A {pct(p.availability)} · P {pct(p.performance)} · Q {pct(p.quality)}
      </div>
    </div>
  );
}

function MachineGrid({ p }: WidgetProps) {
  const list = Array.isArray(p.machines) ? p.machines.slice(0, 200) : [];
  return (
    <div className="rt-mgrid">
      {list.map((m, i) => {
        const name = typeof m === 'string' ? m.trim() : '';
        if (!name) return null;
        const [label, col] = machineState(p[`machine.${i}`]);
        return (
          <div key={i} className="rt-mgrid__cell" style={{ borderColor: col }}>
            <b>{name}</b>
            <small>{label}</small>
          </div>
        );
      })}
    </div>
  );
}

// An info card's text with each {machine.tag} replaced by that tag's value.
export function fillText(t: string, p: Record<string, unknown>, decimals: unknown): string {
  return t.slice(0, 5000).replace(/\{([A-Za-z0-9_$][A-Za-z0-9_.$-]*\.[A-Za-z0-9_$][A-Za-z0-9_.$-]*)\}/g, (_, ref: string) =>
    formatValue(p[`ref.${ref}`], decimals),
  );
}

export const DISPLAY = {
  'display.value': Value,
  'display.lamp': Lamp,
  'display.gauge': Gauge,
  'display.simpleGauge': Gauge,
  'display.neonGauge': Gauge,
  'display.linearGauge': Bar,
  'display.bar': Bar,
  'display.progressBar': Bar,
  'display.tank': Tank,
  'display.shapedTank': Tank,
  'display.sparkline': Sparkline,
  'display.datetime': DateTime,
  'display.analogClock': AnalogClock,
  'display.lcd': Lcd,
  'display.valueCard': Card,
  'display.infoCard': Card,
  'display.machineStatus': MachineStatus,
  'display.oeeTile': Oee,
  'display.ledStrip': LedStrip,
  'display.battery': Battery,
  'display.signal': Signal,
  'display.compass': Compass,
  'display.thermometer': Thermometer,
  'display.alarmCount': AlarmCount,
  'display.machineGrid': MachineGrid,
  'display.timer': Timer,
};
