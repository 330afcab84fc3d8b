// The editor's side of recipe values: what a typed text becomes, the checks the server
// makes worded as it words them (so a person sees them before saving), how a value reads,
// and the difference between two versions.
import type { RecipeField, RecipeTemplate, RecipeValue, Values } from '../api/recipes';

// What the editor holds per field: the text typed (numbers and texts) or the chosen
// option's index as text (choices); "" is no value.
export type Draft = Record<string, string>;

export function formatValue(f: RecipeField | undefined, v: RecipeValue | undefined): string {
  if (v === null || v === undefined) return '';
  if (f && f.kind === 'choice') {
    const o = f.options.find((x) => x.value === v);
    if (o) return o.label;
  }
  if (typeof v === 'boolean') return v ? 'true' : 'false';
  return String(v);
}

// A value as the server sent it, for tables of read-backs and live values: "—" for none.
export function showValue(v: unknown): string {
  if (v === null || v === undefined) return '—';
  return typeof v === 'object' ? JSON.stringify(v) : String(v);
}

// A recipe's or a version's approval state in words.
export const STATUS_TEXT: Record<string, string> = {
  approved: 'Approved',
  pending: 'Waiting for approval',
  rejected: 'Rejected',
  draft: 'Draft',
};

// A recipe's state as one sentence: its newest version's approval (the version column
// names it) and, when another version is the one that loads, which one.
export function recipeState(r: { version: number; status: string; approvedVersion?: number | null }): string {
  const own = STATUS_TEXT[r.status] ?? r.status;
  if (r.status === 'approved' || r.approvedVersion === undefined || r.approvedVersion === null || r.approvedVersion === r.version) return own;
  return `${own}; version ${r.approvedVersion} loads`;
}

export function toDraft(t: RecipeTemplate, values: Values): Draft {
  const d: Draft = {};
  for (const f of t.fields) {
    const v = values[f.key];
    if (v === null || v === undefined) d[f.key] = '';
    else if (f.kind === 'choice') {
      const i = f.options.findIndex((o) => o.value === v);
      d[f.key] = i < 0 ? '' : String(i);
    } else d[f.key] = String(v);
  }
  return d;
}

// The values to send: blanks left out, numbers read as numbers; a text that is no number
// goes as text so that the server names the fault at its field.
export function fromDraft(t: RecipeTemplate, d: Draft): Values {
  const out: Values = {};
  for (const f of t.fields) {
    const s = (d[f.key] ?? '').trim();
    if (s === '') continue;
    if (f.kind === 'choice') {
      const o = f.options[Number(s)];
      if (o) out[f.key] = o.value;
    } else if (f.kind === 'number') {
      const n = Number(s);
      out[f.key] = s !== '' && Number.isFinite(n) ? n : s;
    } else out[f.key] = s;
  }
  return out;
}

function num(v: number): string {
  return String(v);
}

// The faults the server would find in the values in force (own over the master's), by
// field key, in its words. Blank fields of a sub-recipe inherit, so only the merged
// values are checked.
export function checkValues(t: RecipeTemplate, merged: Values): Record<string, string> {
  const errs: Record<string, string> = {};
  for (const f of t.fields) {
    const v = merged[f.key];
    const blank = v === null || v === undefined || (typeof v === 'string' && v.trim() === '');
    if (blank) {
      if (f.isKey || f.tagId !== null || f.tagRequired) errs[f.key] = `Enter ${f.label}`;
      continue;
    }
    if (f.kind === 'number') {
      if (typeof v !== 'number' || !Number.isFinite(v)) {
        errs[f.key] = `${f.label} must be a number`;
        continue;
      }
      if (f.min !== null && v < f.min) errs[f.key] = `${f.label} must be at least ${num(f.min)}`;
      else if (f.max !== null && v > f.max) errs[f.key] = `${f.label} must be at most ${num(f.max)}`;
      else {
        const lo = f.minField ? merged[f.minField] : undefined;
        const hi = f.maxField ? merged[f.maxField] : undefined;
        const label = (k: string) => t.fields.find((x) => x.key === k)?.label ?? k;
        if (typeof lo === 'number' && v < lo) errs[f.key] = `${f.label} must be at least ${num(lo)} (${label(f.minField)})`;
        else if (typeof hi === 'number' && v > hi) errs[f.key] = `${f.label} must be at most ${num(hi)} (${label(f.maxField)})`;
      }
    } else if (f.kind === 'choice') {
      if (!f.options.some((o) => o.value === v)) errs[f.key] = `Choose a value for ${f.label}`;
    } else if (typeof v !== 'string') errs[f.key] = `${f.label} must be text`;
  }
  return errs;
}

export interface DiffRow {
  key: string;
  label: string;
  before: string;
  after: string;
  changed: boolean;
}

// Field by field, in the template's order, then keys the template no longer has.
export function diffValues(t: RecipeTemplate, before: Values, after: Values): DiffRow[] {
  const rows: DiffRow[] = [];
  const seen = new Set<string>();
  for (const f of t.fields) {
    seen.add(f.key);
    const b = formatValue(f, before[f.key]);
    const a = formatValue(f, after[f.key]);
    rows.push({ key: f.key, label: f.label, before: b, after: a, changed: b !== a });
  }
  for (const k of [...new Set([...Object.keys(before), ...Object.keys(after)])].sort()) {
    if (seen.has(k)) continue;
    const b = formatValue(undefined, before[k]);
    const a = formatValue(undefined, after[k]);
    rows.push({ key: k, label: k, before: b, after: a, changed: b !== a });
  }
  return rows;
}
