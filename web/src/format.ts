// How values, times and states read on screen.
import type { Quality, ScalarValue } from './api/types';

const numberFormat = new Intl.NumberFormat(undefined, {
  maximumFractionDigits: 3,
  useGrouping: false,
});

export function formatValue(v: ScalarValue | undefined): string {
  if (v === null || v === undefined) return '—';
  if (typeof v === 'boolean') return v ? 'True' : 'False';
  if (typeof v === 'number') return Number.isFinite(v) ? numberFormat.format(v) : String(v);
  return v;
}

// Plant floors read the 24-hour clock.
const timeFormat = new Intl.DateTimeFormat(undefined, {
  hourCycle: 'h23',
  hour: '2-digit',
  minute: '2-digit',
  second: '2-digit',
});
// One way of writing a moment on every screen: 2026-12-18 14:05:09, local time, 24-hour
// clock, whatever the browser's language would write.
const pad = (n: number) => String(n).padStart(2, '0');

export function formatDate(t: number | Date): string {
  const d = typeof t === 'number' ? new Date(t) : t;
  return `${d.getFullYear()}-${pad(d.getMonth() + 1)}-${pad(d.getDate())}`;
}

// The time of day on the 24-hour clock: 14:05:09, or 14:05 without the seconds.
export function formatClock(t: number | Date, seconds = true): string {
  const d = typeof t === 'number' ? new Date(t) : t;
  const hm = `${pad(d.getHours())}:${pad(d.getMinutes())}`;
  return seconds ? `${hm}:${pad(d.getSeconds())}` : hm;
}

export function formatDateTime(t: number | Date, seconds = true): string {
  const d = typeof t === 'number' ? new Date(t) : t;
  if (Number.isNaN(d.getTime())) return '—';
  return `${formatDate(d)} ${formatClock(d, seconds)}`;
}

// A day typed the way the screens write one, "2026-12-18" (month and day may have one
// digit). Other orders are refused rather than guessed: 12/01/2026 reads both ways.
// 'form' when the text is not of that shape, 'day' when the calendar has no such day.
export function readDate(text: string): { day: string } | { bad: 'form' | 'day' } {
  const m = /^(\d{4})-(\d{1,2})-(\d{1,2})$/.exec(text.trim());
  if (!m) return { bad: 'form' };
  const [y, mo, d] = [Number(m[1]), Number(m[2]), Number(m[3])];
  if (y < 1000) return { bad: 'form' };
  if (mo < 1 || mo > 12 || d < 1 || d > new Date(Date.UTC(y, mo, 0)).getUTCDate()) return { bad: 'day' };
  return { day: `${m[1]}-${pad(mo)}-${pad(d)}` };
}

// The instants the server takes, stores and reads back (kTimeRangeStart and kTimeRangeEnd
// of internal/core/timefmt.hpp): from 1678-01-01T00:00:00Z up to, not including,
// 2262-01-01T00:00:00Z.
export const TIME_RANGE_START = Date.UTC(1678, 0, 1);
export const TIME_RANGE_END = Date.UTC(2262, 0, 1);
export const TIME_RANGE_REFUSAL = 'Enter a date from 1678-01-01 to 2261-12-31.';

// Whether a moment (milliseconds since 1970) is one the server takes.
export function inTimeRange(ms: number): boolean {
  return ms >= TIME_RANGE_START && ms < TIME_RANGE_END;
}

// A time of day on the 24-hour clock as "hh:mm": 14:05, 14.05, 1405 and 9:05 read.
export function readClock(text: string): string | null {
  const m = /^([01]?\d|2[0-3])[:.]?([0-5]\d)$/.exec(text.trim());
  return m ? `${m[1].padStart(2, '0')}:${m[2]}` : null;
}

// A time the server sent (RFC 3339) the same way; what does not read as a time is shown
// as it came.
export function formatIso(iso: string | null | undefined, seconds = true): string {
  if (!iso) return '—';
  const t = Date.parse(iso);
  return Number.isFinite(t) ? formatDateTime(t, seconds) : iso;
}

export function formatTime(ms: number | undefined, now: number = Date.now()): string {
  if (!ms) return '—';
  const d = new Date(ms);
  const today = new Date(now);
  const sameDay =
    d.getFullYear() === today.getFullYear() &&
    d.getMonth() === today.getMonth() &&
    d.getDate() === today.getDate();
  return sameDay ? timeFormat.format(d) : formatDateTime(d);
}

export const QUALITY_LABEL: Record<Quality, string> = {
  good: 'Good',
  bad: 'Bad',
  stale: 'Stale',
};

export const MACHINE_STATE_LABEL: Record<string, string> = {
  online: 'Online',
  offline: 'Offline',
  disabled: 'Disabled',
  // An enabled machine that has not answered its first poll yet.
  unknown: 'Connecting',
};

export function machineStateLabel(s: string | undefined): string {
  return (s && MACHINE_STATE_LABEL[s]) || 'Unknown';
}

export const ROLE_LABEL: Record<string, string> = {
  admin: 'Administrator',
  supervisor: 'Supervisor',
  user: 'User',
  viewer: 'Viewer',
};

// "1 machine", "2 machines", "1,234 rows": the count in the person's digits with the noun
// that fits it. The plural is the singular with an s unless given.
export function plural(n: number, one: string, many: string = `${one}s`): string {
  return `${n.toLocaleString()} ${n === 1 ? one : many}`;
}

// A machine's last failure as people say it; the driver's code stays in the tooltip.
const MACHINE_ERRORS: Record<string, string> = {
  TIMEOUT: 'No answer in time',
  CONNECTION_REFUSED: 'Connection refused',
  HOST_UNREACHABLE: 'Address not reachable',
  ILLEGAL_FUNCTION: 'The device does not offer this request',
  ILLEGAL_DATA_ADDRESS: 'The device has no such address',
  ILLEGAL_DATA_VALUE: 'The device refused the value',
  DEVICE_BUSY: 'The device is busy',
  DEVICE_FAILURE: 'The device reported a failure',
  NOT_SUPPORTED: 'Not supported by the device',
  UNKNOWN: 'Failed for a reason the driver did not give',
};

export function machineErrorText(code: string): string {
  return MACHINE_ERRORS[code] ?? code.charAt(0) + code.slice(1).toLowerCase().replace(/_/g, ' ');
}
