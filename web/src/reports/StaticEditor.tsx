// The static table's editor: a small sheet of cells (labels, numbers, formulas after "=",
// or automatic values from the widget's data table), with the server's finding shown at
// the cell it names.
import { useState } from 'react';
import { Field, SelectField } from '../ui/controls';

export interface StaticCell {
  mode?: string;
  text?: string;
  column?: string;
  agg?: string;
  noData?: string;
  decimals?: number;
  bold?: boolean;
  align?: string;
}

type Props = Record<string, unknown>;

// Column letters as the formulas write them: A … Z, AA …
export function colName(i: number): string {
  let s = '';
  for (let n = i + 1; n > 0; n = Math.floor((n - 1) / 26)) s = String.fromCharCode(65 + ((n - 1) % 26)) + s;
  return s;
}

// The grid's size as the server reads it: below 1 means 4.
export function gridSize(props: Props): [number, number] {
  const n = (v: unknown) => (typeof v === 'number' && v >= 1 ? Math.floor(v) : 4);
  return [n(props.staticRows), n(props.staticCols)];
}

export function cellsOf(props: Props): Record<string, StaticCell> {
  const c = props.cells;
  return typeof c === 'object' && c !== null && !Array.isArray(c) ? (c as Record<string, StaticCell>) : {};
}

// The props with one cell changed; a cell left with nothing in it is dropped.
export function withCell(props: Props, key: string, patch: Partial<StaticCell>): Props {
  const cells = { ...cellsOf(props) };
  const next: StaticCell = { ...(cells[key] ?? {}), ...patch };
  for (const k of Object.keys(next) as (keyof StaticCell)[]) if (next[k] === undefined || next[k] === '') delete next[k];
  if (Object.keys(next).length === 0) delete cells[key];
  else cells[key] = next;
  return { ...props, cells };
}

// The server's findings by cell key, from the widget's own errors ("props.cells.B2").
export function cellFindings(errors: Record<string, string>): Record<string, string> {
  const out: Record<string, string> = {};
  for (const [k, v] of Object.entries(errors)) {
    const m = /^props\.cells\.([A-Z]{1,3}\d+)$/.exec(k);
    if (m) out[m[1]] = v;
  }
  return out;
}

const AGGS: [string, string][] = [
  ['last', 'Latest value'],
  ['first', 'Oldest value'],
  ['count', 'Count'],
  ['min', 'Smallest'],
  ['max', 'Largest'],
  ['sum', 'Sum'],
  ['avg', 'Average'],
];

export function StaticEditor({ props, errors, onChange }: { props: Props; errors: Record<string, string>; onChange: (p: Props) => void }) {
  const [rows, cols] = gridSize(props);
  const cells = cellsOf(props);
  const findings = cellFindings(errors);
  const [sel, setSel] = useState<string>(() => Object.keys(findings)[0] ?? 'A1');
  const cell = cells[sel] ?? {};
  const auto = cell.mode === 'auto';
  const size = (k: 'staticRows' | 'staticCols', v: string) => {
    const n = Math.max(1, Math.min(50, Math.floor(Number(v)) || 4));
    onChange({ ...props, [k]: n });
  };
  return (
    <div className="sted">
      <div className="row wset__grid">
        <Field label="Rows" inputMode="numeric" value={String(rows)} onChange={(e) => size('staticRows', e.target.value)} />
        <Field label="Columns" inputMode="numeric" value={String(cols)} onChange={(e) => size('staticCols', e.target.value)} />
      </div>
      <div className="sted__scroll">
        <table className="sted__grid" aria-label="Cells">
          <thead>
            <tr>
              <th />
              {Array.from({ length: cols }, (_, c) => (
                <th key={c}>{colName(c)}</th>
              ))}
            </tr>
          </thead>
          <tbody>
            {Array.from({ length: rows }, (_, r) => (
              <tr key={r}>
                <th>{r + 1}</th>
                {Array.from({ length: cols }, (_, c) => {
                  const key = `${colName(c)}${r + 1}`;
                  const x = cells[key];
                  const cls = ['sted__cell', key === sel ? 'sted__cell--sel' : '', findings[key] ? 'sted__cell--bad' : '', x?.mode === 'auto' ? 'sted__cell--auto' : ''].filter(Boolean).join(' ');
                  return (
                    <td key={key}>
                      <input
                        className={cls}
                        aria-label={key}
                        aria-invalid={findings[key] ? true : undefined}
                        title={findings[key] ?? (x?.mode === 'auto' ? `${x.agg || 'last'} of ${x.column ?? ''}` : undefined)}
                        value={x?.mode === 'auto' ? `(${x.agg || 'last'} ${x.column ?? ''})` : (x?.text ?? '')}
                        readOnly={x?.mode === 'auto'}
                        onFocus={() => setSel(key)}
                        onChange={(e) => onChange(withCell(props, key, { text: e.target.value }))}
                      />
                    </td>
                  );
                })}
              </tr>
            ))}
          </tbody>
        </table>
      </div>
      {Object.entries(findings).map(([k, v]) => (
        <div key={k} className="field__error" role="alert">
          {k}: {v}
        </div>
      ))}
      <div className="sted__cellset" aria-label={`Cell ${sel}`}>
        <h5>Cell {sel}</h5>
        <label className="wset__check">
          <input type="checkbox" checked={auto} onChange={(e) => onChange(withCell(props, sel, { mode: e.target.checked ? 'auto' : undefined }))} /> Value from the data table
        </label>
        {auto ? (
          <>
            <Field label="Column" value={cell.column ?? ''} hint="The logged column's name; ts is the time stamp" onChange={(e) => onChange(withCell(props, sel, { column: e.target.value }))} />
            <SelectField label="Figure" value={cell.agg || 'last'} options={AGGS} onChange={(e) => onChange(withCell(props, sel, { agg: e.target.value === 'last' ? undefined : e.target.value }))} />
            <Field label="Text when there is no value" value={cell.noData ?? ''} onChange={(e) => onChange(withCell(props, sel, { noData: e.target.value }))} />
          </>
        ) : (
          <p className="muted small">Type a label, a number, or a formula after "=", such as =IF(A1&gt;3,"HIGH","OK") or =SUM(B1:B4).</p>
        )}
        <div className="row wset__grid">
          <Field
            label="Decimals"
            inputMode="numeric"
            value={cell.decimals === undefined ? '' : String(cell.decimals)}
            onChange={(e) => onChange(withCell(props, sel, { decimals: e.target.value.trim() === '' || Number.isNaN(Number(e.target.value)) ? undefined : Math.floor(Number(e.target.value)) }))}
          />
          <SelectField
            label="Align"
            value={cell.align ?? ''}
            options={[
              ['', 'As the table'],
              ['left', 'Left'],
              ['center', 'Centre'],
              ['right', 'Right'],
            ]}
            onChange={(e) => onChange(withCell(props, sel, { align: e.target.value }))}
          />
        </div>
        <label className="wset__check">
          <input type="checkbox" checked={cell.bold === true} onChange={(e) => onChange(withCell(props, sel, { bold: e.target.checked || undefined }))} /> Bold
        </label>
      </div>
    </div>
  );
}
