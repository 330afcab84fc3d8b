// The data-table editor's form: the stored definition as texts and choices, back into
// the save body, and where the server's field paths ("columns[1].columnName",
// "options.triggerTagId") are shown.
import type { ColumnRequest, DataTable, DataTableRequest, LogOptions } from '../api/datatables';

export const LOG_MODES = [
  ['interval', 'At a fixed interval'],
  ['on_change', 'When a value changes'],
  ['trigger', 'When a trigger fires'],
  ['hybrid', 'Interval and on change'],
] as const;

export const TRIGGER_OPS = [
  ['change', 'changes'],
  ['=', '='],
  ['!=', '≠'],
  ['<', '<'],
  ['>', '>'],
  ['<=', '≤'],
  ['>=', '≥'],
  ['range', 'is within a range'],
] as const;

export const DAYS = ['Sun', 'Mon', 'Tue', 'Wed', 'Thu', 'Fri', 'Sat'] as const;

export interface ColumnForm {
  // 0 for a column not saved yet.
  id: number;
  tagId: number | null;
  columnName: string;
  intervalMs: string;
  // Shown only.
  label: string;
  columnType: string;
  active: boolean;
  // Sent with the save, and so logged; a stored column left out stops being logged but
  // keeps its values.
  include: boolean;
}

export interface TableForm {
  name: string;
  description: string;
  logMode: string;
  intervalMs: string;
  retentionDays: string;
  rollupRetentionDays: string;
  enabled: boolean;
  deadbandAbs: string;
  deadbandPct: string;
  heartbeatMs: string;
  triggerTagId: string;
  triggerOp: string;
  triggerValue: string;
  triggerValue2: string;
  scheduleDays: number[];
  scheduleFrom: string;
  scheduleTo: string;
  interlockTagId: string;
  columns: ColumnForm[];
}

export function emptyTableForm(): TableForm {
  return {
    name: '',
    description: '',
    logMode: 'interval',
    intervalMs: '1000',
    retentionDays: '90',
    rollupRetentionDays: '0',
    enabled: true,
    deadbandAbs: '',
    deadbandPct: '',
    heartbeatMs: '',
    triggerTagId: '',
    triggerOp: 'change',
    triggerValue: '',
    triggerValue2: '',
    scheduleDays: [],
    scheduleFrom: '',
    scheduleTo: '',
    interlockTagId: '',
    columns: [],
  };
}

const str = (n: number | undefined) => (n === undefined || n === 0 ? '' : String(n));

export function tableToForm(t: DataTable): TableForm {
  const o = t.options ?? {};
  return {
    name: t.name,
    description: t.description,
    logMode: t.logMode,
    intervalMs: String(t.intervalMs),
    retentionDays: String(t.retentionDays),
    rollupRetentionDays: String(t.rollupRetentionDays),
    enabled: t.enabled,
    deadbandAbs: str(o.deadbandAbs),
    deadbandPct: str(o.deadbandPct),
    heartbeatMs: str(o.heartbeatMs),
    triggerTagId: str(o.triggerTagId),
    triggerOp: o.triggerOp || 'change',
    triggerValue: o.triggerValue ?? '',
    triggerValue2: o.triggerValue2 ?? '',
    scheduleDays: o.scheduleDays ?? [],
    scheduleFrom: o.scheduleFrom ?? '',
    scheduleTo: o.scheduleTo ?? '',
    interlockTagId: str(o.interlockTagId),
    columns: t.columns
      .slice()
      .sort((a, b) => a.sortOrder - b.sortOrder)
      .map((c) => ({
        id: c.id,
        tagId: c.tagId,
        columnName: c.columnName,
        intervalMs: str(c.intervalMs),
        label: c.tagName ? `${c.machineName ?? ''} · ${c.tagName}` : 'Tag removed',
        columnType: c.columnType,
        active: c.active,
        include: c.active,
      })),
  };
}

// "press-01", "Zone 1 temp" → "press_01_zone_1_temp": lower case, letters, digits and
// underscores, not starting with a digit, at most 63 bytes.
export function suggestColumnName(machine: string, tag: string): string {
  let s = `${machine}_${tag}`
    .normalize('NFKD')
    .replace(/[\u0300-\u036f]/g, '')
    .toLowerCase()
    .replace(/[^a-z0-9_]+/g, '_')
    .replace(/_+/g, '_')
    .replace(/^_|_$/g, '');
  if (s === '' || /^[0-9]/.test(s)) s = `c_${s}`;
  return s.slice(0, 63);
}

// The form's numbers; a text that is no number is sent as it would be read by a person:
// refused here at its field, never silently as 0.
export function formToRequest(f: TableForm): { request?: DataTableRequest; errors: Record<string, string> } {
  const errors: Record<string, string> = {};
  const int = (field: string, text: string, dflt?: number): number | undefined => {
    const t = text.trim();
    if (t === '') return dflt;
    const n = Number(t);
    if (!Number.isInteger(n)) {
      errors[field] = 'Enter a whole number';
      return undefined;
    }
    return n;
  };
  const num = (field: string, text: string): number | undefined => {
    const t = text.trim();
    if (t === '') return undefined;
    const n = Number(t);
    if (!Number.isFinite(n)) {
      errors[field] = 'Enter a number';
      return undefined;
    }
    return n;
  };
  const options: LogOptions = {};
  const setOpt = <K extends keyof LogOptions>(k: K, v: LogOptions[K] | undefined) => {
    if (v !== undefined && v !== '' && v !== 0) options[k] = v;
  };
  setOpt('deadbandAbs', num('options.deadbandAbs', f.deadbandAbs));
  setOpt('deadbandPct', num('options.deadbandPct', f.deadbandPct));
  setOpt('heartbeatMs', int('options.heartbeatMs', f.heartbeatMs));
  if (f.logMode === 'trigger') {
    setOpt('triggerTagId', int('options.triggerTagId', f.triggerTagId));
    setOpt('triggerOp', f.triggerOp);
    setOpt('triggerValue', f.triggerValue.trim());
    if (f.triggerOp === 'range') setOpt('triggerValue2', f.triggerValue2.trim());
  }
  if (f.scheduleDays.length) options.scheduleDays = [...f.scheduleDays].sort((a, b) => a - b);
  setOpt('scheduleFrom', f.scheduleFrom);
  setOpt('scheduleTo', f.scheduleTo);
  setOpt('interlockTagId', int('options.interlockTagId', f.interlockTagId));

  const columns: ColumnRequest[] = f.columns.filter((c) => c.include).map((c, i) => {
    const out: ColumnRequest = { columnName: c.columnName.trim() };
    if (c.id) out.id = c.id;
    else if (c.tagId !== null) out.tagId = c.tagId;
    const iv = int(`columns[${i}].intervalMs`, c.intervalMs);
    if (iv) out.intervalMs = iv;
    return out;
  });
  const request: DataTableRequest = {
    name: f.name.trim(),
    description: f.description,
    logMode: f.logMode,
    intervalMs: int('intervalMs', f.intervalMs, 0) ?? 0,
    retentionDays: int('retentionDays', f.retentionDays, 0) ?? 0,
    rollupRetentionDays: int('rollupRetentionDays', f.rollupRetentionDays, 0) ?? 0,
    options,
    enabled: f.enabled,
    columns,
  };
  if (Object.keys(errors).length) return { errors };
  return { request, errors };
}

// Field paths of the form itself; any other problem is shown above it.
export function isFormField(path: string): boolean {
  return (
    /^(name|description|logMode|intervalMs|retentionDays|rollupRetentionDays|columns)$/.test(path) ||
    /^columns\[\d+\]\.(columnName|tagId|intervalMs|id)$/.test(path) ||
    /^options\.[A-Za-z0-9]+$/.test(path)
  );
}

// Each form row's position in the request's columns, or -1 for a row not sent.
export function requestPositions(columns: readonly ColumnForm[]): number[] {
  let k = 0;
  return columns.map((c) => (c.include ? k++ : -1));
}

// The problems of one column row, by its position in the request.
export function columnErrors(errors: Record<string, string>, i: number): Record<string, string> {
  const out: Record<string, string> = {};
  const prefix = `columns[${i}].`;
  for (const [k, v] of Object.entries(errors)) if (k.startsWith(prefix)) out[k.slice(prefix.length)] = v;
  return out;
}

export function formatBytes(n: number): string {
  if (n < 1024) return `${n} B`;
  const units = ['KB', 'MB', 'GB', 'TB'];
  let v = n / 1024;
  let i = 0;
  while (v >= 1024 && i < units.length - 1) {
    v /= 1024;
    i++;
  }
  return `${v < 10 ? v.toFixed(1) : Math.round(v)} ${units[i]}`;
}
