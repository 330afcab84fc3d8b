// Colours, fonts and number formats of drawn components. A colour from a document is
// used only when it has one of the colour forms the documents allow, so no style text can
// reach the page through a colour.
import type { Style } from './document';
import { readableSize } from './readable';

const COLOUR_RE =
  /^(transparent|#[0-9a-fA-F]{3,8}|token:[a-z0-9-]{1,40}|rgba?\(\s*[0-9.]{1,5}\s*,\s*[0-9.]{1,5}\s*,\s*[0-9.]{1,5}\s*(,\s*[0-9.]{1,5}\s*)?\))$/;

// Design tokens the runtime knows without site settings.
// What a page without a background of its own is drawn on (the runtime's own dark grey).
export const PAGE_BACKGROUND = '#121212';

export const DEFAULT_TOKENS: Record<string, string> = {
  'accent-1': '#2f80ed',
  'accent-2': '#56ccf2',
  ok: '#27ae60',
  good: '#27ae60',
  warn: '#f2c94c',
  warning: '#f2c94c',
  alarm: '#eb5757',
  error: '#eb5757',
  off: '#828282',
  running: '#27ae60',
  text: '#e6e6e6',
  ink: '#e6e6e6',
  'ink-muted': '#a0a4a8',
  surface: '#2b2b2b',
  background: '#1e1e1e',
  'surface-panel': '#262a2e',
  line: '#3d4247',
};

let tokens: Record<string, string> = DEFAULT_TOKENS;

export function setColourTokens(t: Record<string, unknown> | undefined): void {
  const out: Record<string, string> = { ...DEFAULT_TOKENS };
  if (t && typeof t === 'object') {
    for (const [k, v] of Object.entries(t)) {
      if (typeof v === 'string' && COLOUR_RE.test(v) && !v.startsWith('token:')) out[k] = v;
    }
  }
  tokens = out;
}

export function isColour(v: unknown): v is string {
  return typeof v === 'string' && v.length <= 64 && COLOUR_RE.test(v);
}

// A CSS colour, or the fallback when the value is not a colour of the allowed forms.
// Plain colour names ("green") are accepted from bindings as well: map bindings often
// give them, and a name is only letters.
export function colour(v: unknown, fallback = 'transparent'): string {
  if (typeof v !== 'string' || v === '') return fallback;
  const ok = v.length <= 64 && COLOUR_RE.test(v);
  if (v.startsWith('token:')) return ok ? tokens[v.slice(6)] ?? fallback : fallback;
  if (ok) return v;
  if (/^[a-zA-Z]{3,20}$/.test(v)) return v.toLowerCase();
  return fallback;
}

const FONTS: Record<string, string> = {
  arial: 'Arial, Helvetica, sans-serif',
  tahoma: 'Tahoma, Verdana, sans-serif',
  segoe: '"Segoe UI", Roboto, sans-serif',
  roboto: 'Roboto, sans-serif',
  verdana: 'Verdana, sans-serif',
  nirmala: '"Nirmala UI", Roboto, sans-serif',
};

export function fontFamily(f: unknown): string | undefined {
  return typeof f === 'string' ? FONTS[f] : undefined;
}

export function textStyle(s: Style | undefined): React.CSSProperties {
  const st = s ?? {};
  return {
    color: colour(st.textColor, 'inherit'),
    fontSize: typeof st.fontSize === 'number' ? readableSize(st.fontSize) : undefined,
    fontWeight: typeof st.fontWeight === 'number' ? st.fontWeight : undefined,
    fontFamily: fontFamily(st.fontFamily),
    textAlign: st.align,
  };
}

export function dashArray(s: Style | undefined): string | undefined {
  const w = Math.max(1, s?.strokeWidth ?? 1);
  if (s?.dash === 'dashed') return `${w * 4} ${w * 3}`;
  if (s?.dash === 'dotted') return `${w} ${w * 2}`;
  return undefined;
}

export function num(v: unknown, fallback: number): number {
  if (typeof v === 'number' && Number.isFinite(v)) return v;
  if (typeof v === 'string' && v.trim() !== '' && Number.isFinite(Number(v))) return Number(v);
  if (typeof v === 'boolean') return v ? 1 : 0;
  return fallback;
}

export function text(v: unknown, fallback = ''): string {
  if (v === null || v === undefined) return fallback;
  if (typeof v === 'string') return v;
  if (typeof v === 'number' || typeof v === 'boolean') return String(v);
  return fallback;
}

export function truthy(v: unknown): boolean {
  if (typeof v === 'string') return v !== '' && v !== '0' && v.toLowerCase() !== 'false';
  return Boolean(v);
}

// A value as the displays show it: numbers with the component's decimals.
export function formatValue(v: unknown, decimals: unknown): string {
  if (v === null || v === undefined) return '—';
  if (typeof v === 'number') {
    if (!Number.isFinite(v)) return '—';
    const d = typeof decimals === 'number' ? Math.max(0, Math.min(10, Math.trunc(decimals))) : undefined;
    if (d !== undefined) return v.toFixed(d);
    const t = v.toFixed(autoDecimals(v));
    return t.includes('.') ? t.replace(/0+$/, '').replace(/\.$/, '') : t;
  }
  if (typeof v === 'boolean') return v ? 'On' : 'Off';
  return text(v);
}

// Decimals for a number whose component sets none: enough to read a reading, not the
// float's noise (66.331245 reads 66.33, 0.80952 reads 0.81, 1234.56 reads 1234.6).
export function autoDecimals(v: number): number {
  const a = Math.abs(v);
  if (a === 0 || Number.isInteger(v)) return 0;
  if (a < 1) return 3;
  if (a < 100) return 2;
  return 1;
}

// 0..1 of a value between min and max.
export function fraction(v: unknown, min: number, max: number): number {
  const x = num(v, NaN);
  if (!Number.isFinite(x) || max === min) return 0;
  return Math.min(1, Math.max(0, (x - min) / (max - min)));
}

// Linear blend of two #rgb/#rrggbb colours; other forms give the nearer end.
export function blend(a: string, b: string, t: number): string {
  const pa = hex(a);
  const pb = hex(b);
  if (!pa || !pb) return t < 0.5 ? a : b;
  const m = pa.map((x, i) => Math.round(x + (pb[i] - x) * t));
  return `rgb(${m[0]}, ${m[1]}, ${m[2]})`;
}

function hex(c: string): number[] | null {
  const m = /^#([0-9a-f]{3}|[0-9a-f]{6})$/i.exec(c);
  if (!m) return null;
  const h = m[1].length === 3 ? [...m[1]].map((x) => x + x).join('') : m[1];
  return [0, 2, 4].map((i) => parseInt(h.slice(i, i + 2), 16));
}
