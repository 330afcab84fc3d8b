// A symbol's parameters as a form edits them: every value as text, turned back into the
// document's typed form with the problems of each row.
import type { Parameter } from '../../runtime/document';

export const PARAM_TYPES: Parameter['type'][] = ['machine', 'tag', 'string', 'number', 'boolean', 'color', 'enum'];
export const MAX_PARAMS = 30;
const NAME_RE = /^[a-zA-Z][a-zA-Z0-9_]{0,31}$/;

export interface ParamRow {
  name: string;
  type: Parameter['type'];
  label: string;
  default: string;
  options: string;
  // Keys of the parameter that the form does not edit (allowedMachines), kept as they were.
  rest?: Record<string, unknown>;
}

const EDITED = new Set(['name', 'type', 'label', 'default', 'options']);

export function toRows(list: Parameter[] | undefined): ParamRow[] {
  return (Array.isArray(list) ? list : []).slice(0, MAX_PARAMS).map((p) => ({
    name: String(p?.name ?? ''),
    type: PARAM_TYPES.includes(p?.type) ? p.type : 'string',
    label: String(p?.label ?? ''),
    default: p?.default === undefined || p?.default === null ? '' : String(p.default),
    options: Array.isArray(p?.options) ? p.options.join(', ') : '',
    rest: p && typeof p === 'object' ? Object.fromEntries(Object.entries(p).filter(([k]) => !EDITED.has(k))) : {},
  }));
}

// The typed parameters, or the first problem of each row that has one.
export function fromRows(rows: ParamRow[]): { params: Parameter[]; errors: Record<number, string> } {
  const errors: Record<number, string> = {};
  const seen = new Set<string>();
  const params: Parameter[] = [];
  rows.forEach((r, i) => {
    const name = r.name.trim();
    if (!NAME_RE.test(name)) errors[i] = 'Use a letter, then up to 31 letters, digits or _.';
    else if (seen.has(name.toLowerCase())) errors[i] = 'Another parameter has this name.';
    seen.add(name.toLowerCase());
    const p: Parameter = { ...(r.rest ?? {}), name, type: r.type };
    if (r.label.trim()) p.label = r.label.trim();
    const d = r.default.trim();
    if (r.type === 'enum') {
      const opts = r.options
        .split(',')
        .map((s) => s.trim())
        .filter(Boolean);
      if (opts.length === 0 && !errors[i]) errors[i] = 'List the choices, separated by commas.';
      p.options = opts;
      if (d && !opts.includes(d) && !errors[i]) errors[i] = 'The default must be one of the choices.';
    }
    if (d !== '') {
      if (r.type === 'number') {
        if (!Number.isFinite(Number(d)) && !errors[i]) errors[i] = 'The default must be a number.';
        p.default = Number(d);
      } else if (r.type === 'boolean') {
        if (d !== 'true' && d !== 'false' && !errors[i]) errors[i] = 'The default must be true or false.';
        p.default = d === 'true';
      } else {
        p.default = d;
      }
    }
    params.push(p);
  });
  return { params, errors };
}
