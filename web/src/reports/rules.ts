// The rules of the report editor and the dashboard designer: what a definition must hold
// before it is sent (the server checks again and has the last word), and which settings
// each kind of dashboard widget has.
import type { Definition, Report, Widget } from './api';

export const PERIODS = [
  ['shift', 'Shift'],
  ['day', 'Day'],
  ['week', 'Week'],
  ['month', 'Month'],
] as const;

export const ROWS_PER = [
  ['hour', 'Hour'],
  ['shift', 'Shift'],
  ['day', 'Day'],
] as const;

export const FNS = [
  ['avg', 'Average'],
  ['min', 'Minimum'],
  ['max', 'Maximum'],
  ['sum', 'Sum'],
  ['last', 'Last value'],
  ['count', 'Count of readings'],
  ['delta', 'Change (counter)'],
  ['integral', 'Integral over time'],
  ['runtime', 'Hours on'],
] as const;

const WHOLE_TYPES = new Set(['INT16', 'UINT16', 'INT32', 'UINT32', 'INT64', 'UINT64', 'INT', 'UINT', 'DINT', 'UDINT', 'LINT', 'ULINT', 'SINT', 'USINT', 'BYTE', 'WORD', 'DWORD', 'LWORD']);

// The decimals a column starts with: none for a count, nor for the increase of a counter
// (a whole-number tag without scaling); one otherwise.
export function columnDecimals(fn: string, tag: { dataType?: string; scaled?: boolean } | undefined): number {
  if (fn === 'count') return 0;
  if (fn === 'delta' && tag && !tag.scaled && WHOLE_TYPES.has((tag.dataType ?? '').toUpperCase())) return 0;
  return 1;
}

export const TRIGGER_WHEN = [
  ['rising', 'When it goes on'],
  ['falling', 'When it goes off'],
  ['change', 'When it changes'],
] as const;

export const MEANINGS = ['Prepared', 'Reviewed', 'Approved'] as const;

const RANK: Record<string, number> = { hour: 0, shift: 1, day: 2, week: 3, month: 4 };

export function newReport(): Report {
  return { id: 0, name: '', period: 'day', rowsPer: 'hour', columns: [], schedule: false, email: [], enabled: true, brand: {} };
}

// Addresses typed one per line or separated by commas.
export const splitAddresses = (text: string) =>
  text
    .split(/[\n,;]/)
    .map((s) => s.trim())
    .filter(Boolean);

const EMAIL = /^[^\s@<>]+@[^\s@<>]+\.[^\s@<>]+$/;

// A report's problems keyed by the server's field paths ("columns[2].fn").
export function reportErrors(r: Report): Record<string, string> {
  const e: Record<string, string> = {};
  if (!/^[\p{L}\p{N}][\p{L}\p{N} _.-]{0,59}$/u.test(r.name)) e.name = 'Use 1 to 60 letters, digits, spaces, dots, dashes or underscores';
  if (!(r.period in RANK) || r.period === 'hour') e.period = 'A report covers a shift, a day, a week or a month';
  if (!['hour', 'shift', 'day'].includes(r.rowsPer)) e.rowsPer = 'Rows are per hour, shift or day';
  else if (!e.period && RANK[r.rowsPer] >= RANK[r.period]) e.rowsPer = 'Rows must be shorter than the report period';
  const sections = ['oee', 'logbook', 'alarms', 'audit', 'utilities', 'form'].some((k) => r[k] != null);
  if ((r.columns.length === 0 && !sections) || r.columns.length > 20) e.columns = 'Choose 1 to 20 tags, or add OEE, logbook, alarms, audit, utilities or a form';
  r.columns.forEach((c, i) => {
    if (!(c.tagId >= 1)) e[`columns[${i}].tagId`] = 'Choose a tag';
    if (!FNS.some(([f]) => f === c.fn)) e[`columns[${i}].fn`] = 'Choose what to show';
    if (c.label.length > 60 || !Number.isInteger(c.decimals) || c.decimals < 0 || c.decimals > 6) e[`columns[${i}].label`] = 'Labels up to 60 characters, 0 to 6 decimals';
  });
  if (r.email.length > 50) e.email = 'At most 50 addresses';
  else {
    const bad = r.email.find((a) => !EMAIL.test(a));
    if (bad) e.email = `"${bad}" is not an email address`;
  }
  if (r.trigger) {
    if (!(r.trigger.tagId > 0)) e['trigger.tagId'] = 'Choose the tag that starts the report';
    if (!TRIGGER_WHEN.some(([w]) => w === r.trigger?.when)) e['trigger.when'] = 'When it goes on, goes off, or changes';
    if (r.schedule) e.trigger = 'A report runs on its schedule or on a tag trigger, not both';
  }
  return e;
}

export const STATUS_TEXT: Record<string, string> = {
  done: 'Done',
  approved: 'Approved',
  waiting_review: 'Waiting for review',
  waiting_approval: 'Waiting for approval',
};

// The meaning the next signature of a run gives: review first, then approval.
export function nextMeaning(status: string | undefined): (typeof MEANINGS)[number] {
  if (status === 'waiting_review') return 'Reviewed';
  if (status === 'waiting_approval') return 'Approved';
  return 'Prepared';
}

// ---- dashboards ----

export type PropKind = 'table' | 'columns' | 'tag' | 'tags' | 'fn' | 'number' | 'text' | 'lines' | 'check' | 'choice' | 'colour' | 'list' | 'thresholds';

export interface PropRule {
  key: string;
  label: string;
  kind: PropKind;
  hint?: string;
  // choice: the values and their labels; the first is the default and is stored as absent.
  choices?: readonly (readonly [string, string])[];
  // check: on when absent, so turning it off stores false.
  defaultOn?: boolean;
  // fn: the figure an empty choice stands for; the average when not given.
  defaultFn?: string;
}

export interface KindRule {
  label: string;
  w: number;
  h: number;
  props: PropRule[];
}

const TAGS: PropRule = { key: 'tags', label: 'Tags', kind: 'tags' };
const FN: PropRule = { key: 'fn', label: 'Figure', kind: 'fn', hint: 'Empty is the average' };
// Bars and pies total a counter's change when no figure is set, as the PDF does.
const FN_CHANGE: PropRule = { key: 'fn', label: 'Figure', kind: 'fn', hint: 'Empty is the change (counter)', defaultFn: 'delta' };
const DECIMALS: PropRule = { key: 'decimals', label: 'Decimals', kind: 'number' };
const ALIGN: PropRule = { key: 'align', label: 'Alignment', kind: 'choice', choices: [['', 'Centred'], ['left', 'Left'], ['right', 'Right']] };
// The bucket absent means the kind's own default (bars per shift, table rows per hour).
const BUCKET = (label: string, absent: 'hour' | 'shift'): PropRule => {
  const all = [['hour', 'Hour'], ['shift', 'Shift'], ['day', 'Day'], ['week', 'Week'], ['month', 'Month']] as const;
  return { key: 'bucket', label, kind: 'choice', choices: [['', all.find(([k]) => k === absent)![1]], ...all.filter(([k]) => k !== absent)] };
};
const THRESHOLDS: PropRule = { key: 'thresholds', label: 'Colours from a value on', kind: 'thresholds' };
const TEXT_LOOK: PropRule[] = [
  { key: 'textSize', label: 'Text size (px)', kind: 'number' },
  { key: 'color', label: 'Text colour', kind: 'colour' },
  ALIGN,
  { key: 'bold', label: 'Bold', kind: 'check' },
  { key: 'underline', label: 'Underlined', kind: 'check' },
];
// The frame every widget has: box colours, its title strip.
export const FRAME_PROPS: PropRule[] = [
  { key: 'background', label: 'Background', kind: 'colour' },
  { key: 'border', label: 'Border colour', kind: 'colour' },
  { key: 'hideBorder', label: 'No border', kind: 'check' },
  { key: 'hideTitle', label: 'No title strip', kind: 'check' },
  { key: 'titleSize', label: 'Title size (px)', kind: 'number' },
  { key: 'titleColor', label: 'Title colour', kind: 'colour' },
  { key: 'titleAlign', label: 'Title alignment', kind: 'choice', choices: [['', 'Centred'], ['left', 'Left'], ['right', 'Right']] },
  { key: 'titleBold', label: 'Bold title', kind: 'check', defaultOn: true },
];
const OWN_TIME: PropRule = { key: 'ownTime', label: 'Own time range', kind: 'text', hint: 'today, yesterday, week, month, or a number with d, h or m (24h, 7d, 30m); empty follows the dashboard' };

// Each widget kind the server knows, with its size on the 12-column grid when added and
// the settings the designer offers for it; the rest of a widget's settings are kept as
// they are and can be edited as JSON.
export const WIDGET_KINDS: Record<string, KindRule> = {
  rows: {
    label: 'Table of logged rows',
    w: 12,
    h: 10,
    props: [
      { key: 'tableId', label: 'Data table', kind: 'table' },
      { key: 'columns', label: 'Columns (empty: all)', kind: 'columns' },
      { key: 'rowLimit', label: 'Most rows', kind: 'number', hint: '1 to 1000; otherwise 500' },
      DECIMALS,
      { key: 'hideTime', label: 'Hide the time column', kind: 'check' },
      { key: 'sortBy', label: 'Sort by column', kind: 'text', hint: 'Empty: newest first' },
      { key: 'sortDesc', label: 'Sort descending', kind: 'check' },
      { key: 'distinct', label: 'Leave out repeated rows', kind: 'check' },
      { key: 'textSize', label: 'Text size (px)', kind: 'number' },
      { key: 'font', label: 'Font', kind: 'choice', choices: [['', 'Sans'], ['mono', 'Monospace'], ['serif', 'Serif']] },
      ALIGN,
      { key: 'headerColor', label: 'Header colour', kind: 'colour' },
      { key: 'headerTextColor', label: 'Header text colour', kind: 'colour' },
      { key: 'stripeColor', label: 'Stripe colour', kind: 'colour' },
      OWN_TIME,
    ],
  },
  trend: { label: 'Trend chart', w: 6, h: 8, props: [TAGS, OWN_TIME] },
  area: { label: 'Area chart', w: 6, h: 8, props: [TAGS, OWN_TIME] },
  bar: {
    label: 'Bar chart',
    w: 6,
    h: 8,
    props: [TAGS, FN_CHANGE, BUCKET('Bars per', 'shift'), { key: 'stacked', label: 'Stack the bars', kind: 'check' }, { key: 'showValues', label: 'Values on the bars', kind: 'check', defaultOn: true }, OWN_TIME],
  },
  pie: { label: 'Pie chart', w: 4, h: 8, props: [TAGS, FN_CHANGE, { key: 'donut', label: 'Ring (hole in the middle)', kind: 'check', defaultOn: true }, { key: 'showValues', label: 'Values on the slices', kind: 'check', defaultOn: true }, OWN_TIME] },
  kpi: {
    label: 'Value (large figure)',
    w: 3,
    h: 4,
    props: [{ key: 'tags', label: 'Tag', kind: 'tag' }, FN, DECIMALS, { key: 'unit', label: 'Unit', kind: 'text' }, { key: 'compare', label: 'Compare with the period before', kind: 'check' }, THRESHOLDS, OWN_TIME],
  },
  gauge: {
    label: 'Gauge',
    w: 3,
    h: 6,
    props: [
      { key: 'tags', label: 'Tag', kind: 'tag' },
      FN,
      DECIMALS,
      { key: 'unit', label: 'Unit', kind: 'text' },
      { key: 'min', label: 'Minimum', kind: 'number' },
      { key: 'max', label: 'Maximum', kind: 'number' },
      { key: 'live', label: 'Show the current value', kind: 'check' },
      THRESHOLDS,
      OWN_TIME,
    ],
  },
  status: {
    label: 'On/off lamp',
    w: 2,
    h: 3,
    props: [
      { key: 'tags', label: 'Tag', kind: 'tag' },
      { key: 'onText', label: 'Text when on', kind: 'text' },
      { key: 'offText', label: 'Text when off', kind: 'text' },
      { key: 'onColor', label: 'Colour when on', kind: 'colour' },
      { key: 'offColor', label: 'Colour when off', kind: 'colour' },
    ],
  },
  table: { label: 'Table of values per time bucket', w: 6, h: 8, props: [TAGS, FN, BUCKET('Rows per', 'hour'), DECIMALS, OWN_TIME] },
  alarms: { label: 'Most frequent alarms', w: 6, h: 8, props: [OWN_TIME] },
  xy: {
    label: 'XY graph',
    w: 6,
    h: 8,
    props: [
      { key: 'tableId', label: 'Data table', kind: 'table' },
      { key: 'xColumn', label: 'X column', kind: 'text' },
      { key: 'yColumn', label: 'Y column', kind: 'text' },
      { key: 'groupColumn', label: 'One series per value of column', kind: 'text' },
      { key: 'legend', label: 'Series name', kind: 'text', hint: '{group} stands for the value' },
      { key: 'lineStyle', label: 'Draw as', kind: 'choice', choices: [['', 'Lines and points'], ['line', 'Lines'], ['points', 'Points']] },
      { key: 'xLabel', label: 'X axis name', kind: 'text' },
      { key: 'yLabel', label: 'Y axis name', kind: 'text' },
      { key: 'xMin', label: 'X from', kind: 'number' },
      { key: 'xMax', label: 'X to', kind: 'number' },
      { key: 'yMin', label: 'Y from', kind: 'number' },
      { key: 'yMax', label: 'Y to', kind: 'number' },
      OWN_TIME,
    ],
  },
  static: { label: 'Static table with formulas', w: 6, h: 6, props: [{ key: 'tableId', label: 'Data table for automatic cells', kind: 'table' }, OWN_TIME] },
  text: { label: 'Text', w: 6, h: 3, props: [{ key: 'text', label: 'Text', kind: 'lines' }, ...TEXT_LOOK] },
  heading: { label: 'Heading', w: 12, h: 2, props: TEXT_LOOK },
  image: { label: 'Picture', w: 3, h: 4, props: [{ key: 'asset', label: 'Picture name', kind: 'text' }, { key: 'fit', label: 'Placing', kind: 'choice', choices: [['', 'Whole picture inside the box'], ['cover', 'Cover the box']] }] },
  fields: { label: 'Typed fields', w: 6, h: 4, props: [{ key: 'across', label: 'Fields across', kind: 'number' }] },
  grid: { label: 'Grid to fill in', w: 6, h: 6, props: [{ key: 'rowCount', label: 'Rows', kind: 'number' }] },
  checks: { label: 'Checklist', w: 6, h: 4, props: [{ key: 'options', label: 'Answers (one per line)', kind: 'list' }] },
  signatures: { label: 'Signature boxes', w: 12, h: 4, props: [{ key: 'boxes', label: 'Boxes (one per line)', kind: 'list' }] },
  timerange: { label: 'Time range picker', w: 4, h: 2, props: [] },
};

export const KIND_OPTIONS = Object.entries(WIDGET_KINDS).map(([k, r]) => [k, r.label] as const);

// The first row below every widget of the tab: where a new widget goes.
export function nextRow(widgets: readonly Widget[]): number {
  return widgets.reduce((m, w) => Math.max(m, w.y + w.h), 0);
}

export function newWidget(kind: string, widgets: readonly Widget[], taken: ReadonlySet<string>): Widget {
  const r = WIDGET_KINDS[kind] ?? { w: 4, h: 4, label: kind };
  let n = widgets.length + 1;
  while (taken.has(`w${n}`)) n++;
  return { id: `w${n}`, kind, x: 0, y: nextRow(widgets), w: r.w, h: r.h, title: r.label, props: {} };
}

// A definition's problems keyed as the server keys them (without "definition.").
export function definitionErrors(d: Definition): Record<string, string> {
  const e: Record<string, string> = {};
  if (d.tabs.length < 1 || d.tabs.length > 20) e.tabs = 'A dashboard has 1 to 20 tabs';
  const ids = new Set<string>();
  d.tabs.forEach((t, i) => {
    if (t.name.trim() === '' || t.name.length > 60) e[`tabs[${i}].name`] = 'Give each tab a name of up to 60 characters';
    if (t.widgets.length > 60) e[`tabs[${i}].widgets`] = 'At most 60 widgets on a tab';
    t.widgets.forEach((w, j) => {
      const p = `tabs[${i}].widgets[${j}]`;
      if (w.id === '' || w.id.length > 40 || ids.has(w.id)) e[`${p}.id`] = 'Each widget needs its own id';
      ids.add(w.id);
      if (!(w.kind in WIDGET_KINDS)) e[`${p}.kind`] = 'Unknown kind of widget';
      if (!(w.x >= 0 && w.w >= 1 && w.x + w.w <= 12 && w.y >= 0 && w.y <= 1000 && w.h >= 1 && w.h <= 60)) e[p] = 'The widget is outside the grid';
      if (w.title.length > 120) e[`${p}.title`] = 'A title of up to 120 characters';
    });
  });
  return e;
}

// The problems of one widget, out of a definition's, by the widget's own keys.
// The refusals of a definition as it was sent, at the places its tabs, widgets and
// filters have now. A refusal names them by position ("tabs[1].widgets[3].title") and they
// may since have been removed, added or moved; the refusal of one that is gone is dropped.
export function placeErrors(errors: Record<string, string>, sent: Definition, now: Definition): Record<string, string> {
  const idOf = (x: unknown) => (x && typeof x === 'object' && typeof (x as { id?: unknown }).id === 'string' ? (x as { id: string }).id : null);
  const out: Record<string, string> = {};
  for (const [k, v] of Object.entries(errors)) {
    const m = /^(definition\.)?(?:tabs\[(\d+)\](?:\.widgets\[(\d+)\])?|filters\[(\d+)\])(.*)$/.exec(k);
    if (!m) {
      out[k] = v;
      continue;
    }
    const [, pre = '', ta, wi, fi, rest] = m;
    if (fi !== undefined) {
      const id = idOf(sent.filters?.[Number(fi)]);
      const at = id === null ? -1 : (now.filters ?? []).findIndex((f) => idOf(f) === id);
      if (at >= 0) out[`${pre}filters[${at}]${rest}`] = v;
      continue;
    }
    const sentTab = sent.tabs[Number(ta)];
    const t = sentTab ? now.tabs.findIndex((x) => x.id === sentTab.id) : -1;
    if (t < 0) continue;
    if (wi === undefined) {
      out[`${pre}tabs[${t}]${rest}`] = v;
      continue;
    }
    const sentWidget = sentTab.widgets[Number(wi)];
    const w = sentWidget ? now.tabs[t].widgets.findIndex((x) => x.id === sentWidget.id) : -1;
    if (w >= 0) out[`${pre}tabs[${t}].widgets[${w}]${rest}`] = v;
  }
  return out;
}

export function widgetErrors(errors: Record<string, string>, tab: number, index: number): Record<string, string> {
  const p = `tabs[${tab}].widgets[${index}]`;
  const out: Record<string, string> = {};
  for (const [k, v] of Object.entries(errors)) {
    const key = k.startsWith('definition.') ? k.slice(11) : k;
    if (key === p) out.grid = v;
    else if (key.startsWith(p + '.')) out[key.slice(p.length + 1)] = v;
  }
  return out;
}

// A period picker's text ("2026-12-16T14:05", local time) as the instant the server takes.
export function instant(local: string): string {
  const d = new Date(local);
  return Number.isNaN(d.getTime()) ? '' : d.toISOString();
}

// The text of a date as a datetime-local field holds it, in local time.
export function localText(d: Date): string {
  const p = (n: number) => String(n).padStart(2, '0');
  return `${d.getFullYear()}-${p(d.getMonth() + 1)}-${p(d.getDate())}T${p(d.getHours())}:${p(d.getMinutes())}`;
}

// The next whole minute (the time fields show minutes): a range that ends now must not
// leave out what came in since the minute began.
export function ceilMinute(d: Date): Date {
  const t = Math.ceil(d.getTime() / 60_000) * 60_000;
  return new Date(t);
}

// The range of a quick choice, ending now (or at midnight for whole days).
export function presetRange(preset: string, now: Date): { from: Date; to: Date } {
  const to = new Date(now);
  const day = new Date(now.getFullYear(), now.getMonth(), now.getDate());
  switch (preset) {
    case 'today':
      return { from: day, to };
    case 'yesterday':
      return { from: new Date(now.getFullYear(), now.getMonth(), now.getDate() - 1), to: day };
    case 'last7d':
      return { from: new Date(now.getTime() - 7 * 86_400_000), to };
    case 'last1h':
      return { from: new Date(now.getTime() - 3_600_000), to };
    default:
      return { from: new Date(now.getTime() - 86_400_000), to };
  }
}

// ---- dashboard filters ----

export interface DashFilter {
  id: string;
  name: string;
  tableId: number;
  column: string;
  op: string;
  value?: string;
  sameColumn?: boolean;
}

export interface FilterChoice {
  op: string;
  value: string;
}

export interface WhereCond {
  column: string;
  op: string;
  values: string[];
}

export const FILTER_OPS = ['=', '!=', '>', '<', '>=', '<=', 'in', 'notin', 'contains', 'notcontains'] as const;

export const FILTER_OP_TEXT: Record<string, string> = {
  '=': 'is',
  '!=': 'is not',
  '>': 'above',
  '<': 'below',
  '>=': 'at least',
  '<=': 'at most',
  in: 'is one of',
  notin: 'is none of',
  contains: 'contains',
  notcontains: 'does not contain',
};

export function filtersOf(d: Definition): DashFilter[] {
  return (Array.isArray(d.filters) ? d.filters : []).flatMap((f): DashFilter[] => {
    if (!f || typeof f !== 'object') return [];
    const x = f as Partial<DashFilter>;
    if (typeof x.id !== 'string' || typeof x.column !== 'string') return [];
    return [{ id: x.id, name: typeof x.name === 'string' ? x.name : x.id, tableId: Number(x.tableId) || 0, column: x.column, op: typeof x.op === 'string' ? x.op : '=', value: typeof x.value === 'string' ? x.value : '', sameColumn: x.sameColumn === true }];
  });
}

export const splitList = (text: string) =>
  text
    .split(',')
    .map((s) => s.trim())
    .filter(Boolean);

// The conditions the person's choices put on one data table, as the PDF applies them.
export function filterConds(filters: readonly DashFilter[], choices: Readonly<Record<string, FilterChoice>>, tableId: number): WhereCond[] {
  const out: WhereCond[] = [];
  for (const f of filters) {
    if (f.tableId !== tableId && !f.sameColumn) continue;
    const c = choices[f.id];
    const op = c && c.op !== '' ? c.op : f.op;
    const value = c ? c.value : (f.value ?? '');
    const values = op === 'in' || op === 'notin' ? splitList(value) : value.trim() === '' ? [] : [value.trim()];
    if (values.length) out.push({ column: f.column, op, values });
  }
  return out;
}

// The filter definitions' problems keyed and worded as the server's.
export function filterErrors(filters: readonly DashFilter[]): Record<string, string> {
  const e: Record<string, string> = {};
  if (filters.length > 20) e.filters = 'At most 20 filters';
  const ids = new Set<string>();
  const bytes = (t: string) => new TextEncoder().encode(t).length;
  filters.forEach((f, i) => {
    const p = `filters[${i}]`;
    if (f.id === '' || bytes(f.id) > 40 || ids.has(f.id)) e[`${p}.id`] = 'Each filter needs its own id';
    ids.add(f.id);
    if (f.name.trim() === '' || bytes(f.name) > 60) e[`${p}.name`] = 'Give each filter a name of up to 60 characters';
    if (!(f.tableId > 0) || f.column === '' || bytes(f.column) > 63) e[`${p}.column`] = 'Choose the data table and column of each filter';
    if (!(FILTER_OPS as readonly string[]).includes(f.op)) e[`${p}.op`] = 'Unknown condition';
    if (bytes(f.value ?? '') > 2000) e[`${p}.value`] = 'The value is too long';
  });
  return e;
}
