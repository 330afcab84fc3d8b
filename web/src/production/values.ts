// The record table's checks of one row, as the server makes them before it saves: each
// typed value read by its column's type, then required, minimum, maximum and the table's
// rules. The entry form shows each refusal at its field in the server's own words; the
// server checks again and stays the judge (duplicates and roles are its alone).

export interface RecordColumn {
  key: string;
  label: string;
  type: 'text' | 'number' | 'integer' | 'bool' | 'date' | 'datetime' | 'choice' | string;
  unit?: string;
  decimals?: number;
  required?: boolean;
  min?: number;
  max?: number;
  maxLength?: number;
  choices?: string[];
  unique?: boolean;
  default?: string;
  formula?: string;
  group?: string;
  editRole?: string;
  viewRole?: string;
  width?: number;
}

export interface RecordRule {
  left: string;
  op: string;
  right: string;
  message?: string;
  severity?: string;
}

export interface RecordOptions {
  editRole?: string;
  approval?: boolean;
  approveRole?: string;
  uniqueKey?: string[];
  rules?: RecordRule[];
}

export type Cell = string | number | boolean | null;

export interface Problem {
  field: string;
  code: string;
  message: string;
  severity: 'error' | 'warning';
}

export const columnName = (c: RecordColumn) => c.label || c.key;

const TRUE_WORDS = ['1', 'y', 'yes', 'true', 'ok', 'on'];
const FALSE_WORDS = ['0', 'n', 'no', 'false', 'off'];

const isBlank = (v: Cell | undefined) => v === null || v === undefined || (typeof v === 'string' && v.trim() === '');

// A number as the server's CSV reader takes it: digits with an optional sign, point and
// exponent, thousands written with commas.
function readNumber(s: string): number | null {
  const t = s.replace(/,(?=\d{3}(\D|$))/g, '');
  if (!/^[+-]?(\d+\.?\d*|\.\d+)([eE][+-]?\d+)?$/.test(t)) return null;
  const n = Number(t);
  return Number.isFinite(n) ? n : null;
}

function pad(n: number, w = 2) {
  return String(n).padStart(w, '0');
}

function validDay(y: number, m: number, d: number) {
  if (m < 1 || m > 12 || d < 1) return false;
  return d <= new Date(Date.UTC(y, m, 0)).getUTCDate();
}

// A date in one of the server's forms (2026-12-31, 31-12-2026, 31/12/2026, 31.12.2026, 2026/12/31).
function readDate(s: string): string | null {
  let m = /^(\d{4})[-/](\d{2})[-/](\d{2})$/.exec(s);
  let y: number, mo: number, d: number;
  if (m) [y, mo, d] = [Number(m[1]), Number(m[2]), Number(m[3])];
  else if ((m = /^(\d{1,2})[-/.](\d{1,2})[-/.](\d{4})$/.exec(s))) [d, mo, y] = [Number(m[1]), Number(m[2]), Number(m[3])];
  else {
    const t = /^(\d{4}-\d{2}-\d{2})T\d{2}:\d{2}(:\d{2}(\.\d+)?)?(Z|[+-]\d{2}:\d{2})$/.exec(s);
    return t ? t[1] : null;
  }
  return validDay(y, mo, d) ? `${y}-${pad(mo)}-${pad(d)}` : null;
}

// A local date and time (browser's zone, which is the plant's on its own screens) as UTC.
function readDateTime(s: string): string | null {
  if (/^\d{4}-\d{2}-\d{2}T\d{2}:\d{2}(:\d{2}(\.\d+)?)?(Z|[+-]\d{2}:\d{2})$/.test(s)) {
    const t = new Date(s);
    return Number.isNaN(t.getTime()) ? null : t.toISOString().replace(/\.\d{3}Z$/, 'Z');
  }
  const m =
    /^(\d{4})-(\d{2})-(\d{2})[T ](\d{1,2}):(\d{2})(?::(\d{2}))?$/.exec(s) ?? null;
  const n = m ? null : /^(\d{2})[-/](\d{2})[-/](\d{4}) (\d{1,2}):(\d{2})(?::(\d{2}))?$/.exec(s);
  let y: number, mo: number, d: number, h: number, mi: number, sec: number;
  if (m) [y, mo, d, h, mi, sec] = [m[1], m[2], m[3], m[4], m[5], m[6] ?? '0'].map(Number) as [number, number, number, number, number, number];
  else if (n) [d, mo, y, h, mi, sec] = [n[1], n[2], n[3], n[4], n[5], n[6] ?? '0'].map(Number) as [number, number, number, number, number, number];
  else return null;
  if (!validDay(y, mo, d) || h > 23 || mi > 59 || sec > 59) return null;
  return new Date(y, mo - 1, d, h, mi, sec).toISOString().replace(/\.\d{3}Z$/, 'Z');
}

export interface Coerced {
  value: Cell;
  problem?: Problem;
}

function refuse(c: RecordColumn, code: string, message: string): Coerced {
  return { value: null, problem: { field: c.key, code, message, severity: 'error' } };
}

// One typed value as the column's type reads it; an empty one is no value.
export function coerce(c: RecordColumn, v: Cell | undefined): Coerced {
  if (isBlank(v)) return { value: null };
  const name = columnName(c);
  const s = String(v).trim();
  switch (c.type) {
    case 'bool': {
      if (typeof v === 'boolean') return { value: v };
      const l = s.toLowerCase();
      if (TRUE_WORDS.includes(l)) return { value: true };
      if (FALSE_WORDS.includes(l)) return { value: false };
      return refuse(c, 'type', `${name} must be yes or no.`);
    }
    case 'date': {
      const d = readDate(s);
      return d ? { value: d } : refuse(c, 'type', `${name} must be a date (31-12-2026).`);
    }
    case 'datetime': {
      const d = readDateTime(s);
      return d ? { value: d } : refuse(c, 'type', `${name} must be a date and time (31-12-2026 14:30).`);
    }
    case 'choice': {
      const hit = (c.choices ?? []).find((ch) => ch.toLocaleLowerCase() === s.toLocaleLowerCase());
      return hit !== undefined ? { value: hit } : refuse(c, 'choice', `${name} must be one of: ${(c.choices ?? []).join(', ')}.`);
    }
    case 'number':
    case 'integer': {
      let t = s;
      if (typeof v === 'string' && c.unit && t.endsWith(c.unit)) t = t.slice(0, -c.unit.length);
      const n = typeof v === 'number' ? v : readNumber(t.replace(/ /g, '').trim());
      if (n === null || !Number.isFinite(n)) return refuse(c, 'type', `${name} must be a number.`);
      if (c.type === 'integer' && !Number.isInteger(n)) return refuse(c, 'type', `${name} must be a whole number.`);
      return { value: n };
    }
    default:
      if (c.maxLength && c.maxLength > 0 && [...s].length > c.maxLength) return refuse(c, 'length', `${name} is longer than ${c.maxLength} characters.`);
      return { value: s };
  }
}

// A number as the server prints it in a message: plain digits, then the unit.
function shown(c: RecordColumn, n: number) {
  const text = Object.is(n, -0) ? '0' : String(n).includes('e') ? n.toFixed(20).replace(/\.?0+$/, '') : String(n);
  return c.unit ? `${text} ${c.unit}` : text;
}

const OP_WORD: Record<string, string> = {
  '<': 'less than',
  '<=': 'at most',
  '>': 'more than',
  '>=': 'at least',
  '=': 'equal to',
  '!=': 'different from',
};

function holds(op: string, x: number, y: number): boolean {
  switch (op) {
    case '<':
      return x < y;
    case '<=':
      return x <= y;
    case '>':
      return x > y;
    case '>=':
      return x >= y;
    case '=':
      return x === y;
    case '!=':
      return x !== y;
    default:
      return true;
  }
}

const asNumber = (v: Cell | undefined): number | null =>
  typeof v === 'number' ? v : typeof v === 'string' ? readNumber(v.trim()) : null;

// The row's findings after its values were read: required, minimum, maximum, then the rules.
export function checkRow(columns: RecordColumn[], options: RecordOptions, row: Record<string, Cell>): Problem[] {
  const out: Problem[] = [];
  const byKey = new Map(columns.map((c) => [c.key, c]));
  for (const c of columns) {
    const v = row[c.key];
    if (isBlank(v)) {
      if (c.required && !c.formula) out.push({ field: c.key, code: 'required', message: `${columnName(c)} is required.`, severity: 'error' });
      continue;
    }
    if (c.type !== 'number' && c.type !== 'integer') continue;
    const n = asNumber(v);
    if (n === null) continue;
    if (c.min !== undefined && n < c.min)
      out.push({ field: c.key, code: 'min', message: `${columnName(c)} (${shown(c, n)}) is below the minimum ${shown(c, c.min)}.`, severity: 'error' });
    if (c.max !== undefined && n > c.max)
      out.push({ field: c.key, code: 'max', message: `${columnName(c)} (${shown(c, n)}) is above the maximum ${shown(c, c.max)}.`, severity: 'error' });
  }
  for (const r of options.rules ?? []) {
    const left = byKey.get(r.left);
    if (!left || isBlank(row[r.left])) continue;
    const x = asNumber(row[r.left]);
    if (x === null) continue;
    let y: number | null;
    let rightText: string;
    const right = byKey.get(r.right);
    if (right) {
      if (isBlank(row[r.right])) continue;
      y = asNumber(row[r.right]);
      if (y === null) continue;
      rightText = `${columnName(right)} (${shown(right, y)})`;
    } else {
      y = readNumber(r.right.trim());
      if (y === null) continue;
      rightText = shown(left, y);
    }
    if (!(r.op in OP_WORD) || holds(r.op, x, y)) continue;
    out.push({
      field: r.left,
      code: 'rule',
      message: r.message || `${columnName(left)} (${shown(left, x)}) must be ${OP_WORD[r.op]} ${rightText}.`,
      severity: r.severity === 'warning' ? 'warning' : 'error',
    });
  }
  return out;
}

// The typed form as the values the server stores, with every finding: type problems
// first (a value that cannot be read is not checked further), then the row's checks.
export function checkEntry(
  columns: RecordColumn[],
  options: RecordOptions,
  typed: Record<string, Cell>,
): { values: Record<string, Cell>; problems: Problem[] } {
  const values: Record<string, Cell> = {};
  const problems: Problem[] = [];
  for (const c of columns) {
    if (c.formula) continue;
    if (!(c.key in typed)) continue;
    const r = coerce(c, typed[c.key]);
    if (r.problem) problems.push(r.problem);
    else values[c.key] = r.value;
  }
  const typeBad = new Set(problems.map((p) => p.field));
  const merged: Record<string, Cell> = { ...values };
  for (const k of typeBad) merged[k] = typed[k];
  for (const p of checkRow(columns, options, merged)) if (!typeBad.has(p.field)) problems.push(p);
  return { values, problems };
}
