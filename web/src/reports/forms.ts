// The printed-form widgets' typed values as the PDF reads them: fields by label, the
// entry table row by row, the chosen tick; and the entry table's cells worked out left
// to right as the PDF fills them (row numbers, fixed texts, averages and deviations).

export interface GridColumn {
  name: string;
  kind: string;
  options: string[];
  of: number[];
  ref?: number;
  decimals: number;
}

const texts = (v: unknown) => (Array.isArray(v) ? v.filter((x): x is string => typeof x === 'string') : []);

export function gridColumnsOf(props: Record<string, unknown>): GridColumn[] {
  const list = Array.isArray(props.gridColumns) ? props.gridColumns : [];
  return list.flatMap((c): GridColumn[] => {
    if (!c || typeof c !== 'object') return [];
    const x = c as Record<string, unknown>;
    return [
      {
        name: typeof x.name === 'string' ? x.name : '',
        kind: typeof x.kind === 'string' ? x.kind : 'input',
        options: texts(x.options),
        of: Array.isArray(x.of) ? x.of.filter((n): n is number => Number.isInteger(n)) : [],
        ref: typeof x.ref === 'number' && Number.isFinite(x.ref) ? x.ref : undefined,
        decimals: typeof x.decimals === 'number' && Number.isInteger(x.decimals) ? x.decimals : 0,
      },
    ];
  });
}

export function rowCountOf(props: Record<string, unknown>): number {
  const n = typeof props.rowCount === 'number' ? Math.trunc(props.rowCount) : 0;
  return n < 1 ? 3 : Math.min(n, 60);
}

// The kinds the person types into; the others are worked out.
export const typedKind = (kind: string) => !['no', 'text', 'avg', 'dev'].includes(kind);

function cellNumber(t: string | undefined): number | null {
  if (t === undefined) return null;
  const s = t.trim().replace(/%$/, '').trim();
  if (!/^[-+]?(\d+\.?\d*|\.\d+)([eE][-+]?\d+)?$/.test(s)) return null;
  const n = Number(s);
  return Number.isFinite(n) ? n : null;
}

const fixed = (n: number, d: number) => (d < 0 ? String(n) : n.toFixed(Math.min(d, 20)));

export function gridCells(cols: readonly GridColumn[], rows: number, rowTexts: unknown, typed: unknown): string[][] {
  const fixedTexts = rowTexts && typeof rowTexts === 'object' ? (rowTexts as Record<string, unknown>) : {};
  const typedRows = Array.isArray(typed) ? typed : [];
  const out: string[][] = [];
  for (let i = 0; i < rows; i++) {
    const row: string[] = cols.map(() => '');
    const typedRow = Array.isArray(typedRows[i]) ? (typedRows[i] as unknown[]) : [];
    const at = (p: number) => (p >= 0 && p < row.length ? cellNumber(row[p]) : null);
    cols.forEach((c, j) => {
      if (c.kind === 'no') row[j] = String(i + 1);
      else if (c.kind === 'text') row[j] = texts(fixedTexts[String(j)])[i] ?? '';
      else if (c.kind === 'avg') {
        const ns = c.of.map(at).filter((n): n is number => n !== null);
        row[j] = ns.length ? fixed(ns.reduce((a, b) => a + b, 0) / ns.length, c.decimals) : '';
      } else if (c.kind === 'dev') {
        const a = c.of.length ? at(c.of[0]) : null;
        const ref = c.of.length >= 2 ? at(c.of[1]) : (c.ref ?? null);
        row[j] = a !== null && ref !== null && ref !== 0 ? `${fixed(((a - ref) / ref) * 100, c.decimals)}%` : '';
      } else {
        const v = typedRow[j];
        row[j] = typeof v === 'string' ? v : '';
      }
    });
    out.push(row);
  }
  return out;
}

// A typed cell changed: the rows as the PDF reads them, nulls where nothing was typed.
export function setGridCell(typed: unknown, rows: number, cols: number, i: number, j: number, text: string): (string | null)[][] {
  const old = Array.isArray(typed) ? typed : [];
  return Array.from({ length: rows }, (_, r) =>
    Array.from({ length: cols }, (_, c) => {
      if (r === i && c === j) return text === '' ? null : text;
      const v = Array.isArray(old[r]) ? (old[r] as unknown[])[c] : null;
      return typeof v === 'string' ? v : null;
    }),
  );
}

export interface FieldDef {
  label: string;
  source: string;
  text: string;
}

export function fieldsOf(props: Record<string, unknown>): FieldDef[] {
  const list = Array.isArray(props.fields) ? props.fields : [];
  return list.flatMap((f): FieldDef[] => {
    if (!f || typeof f !== 'object') return [];
    const x = f as Record<string, unknown>;
    return [{ label: typeof x.label === 'string' ? x.label : '', source: typeof x.source === 'string' ? x.source : 'input', text: typeof x.text === 'string' ? x.text : '' }];
  });
}

// Fields of these sources are filled in when printed; the rest are typed.
export const typedSource = (s: string) => !['made', 'text', 'column', 'period', 'tag'].includes(s);

export function acrossOf(props: Record<string, unknown>): number {
  const a = typeof props.across === 'number' ? Math.trunc(props.across) : 0;
  return a < 1 ? 2 : Math.min(a, 3);
}
