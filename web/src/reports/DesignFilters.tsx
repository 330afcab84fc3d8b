// The designer's dashboard-wide filters: each narrows the rows of one data table's
// column (or of every table with a column of that name), starting at its own value,
// which the person viewing the dashboard may change.
import { useQuery } from '@tanstack/react-query';
import { useShell } from '../shell/context';
import { CheckField, Field, SelectField } from '../ui/controls';
import { dashboardsApi } from './api';
import { FILTER_OP_TEXT, FILTER_OPS, type DashFilter } from './rules';

const OPS = FILTER_OPS.map((o) => [o, `${o}  (${FILTER_OP_TEXT[o]})`] as const);

// Field errors of filter i, under the keys the server and the checks use.
function errorOf(errors: Record<string, string>, i: number, key: string): string | undefined {
  return errors[`filters[${i}].${key}`] ?? errors[`definition.filters[${i}].${key}`];
}

export function FilterEditor({ filters, errors, onChange }: { filters: DashFilter[]; errors: Record<string, string>; onChange: (f: DashFilter[]) => void }) {
  const { api } = useShell();
  const tables = useQuery({ queryKey: ['data-tables'], queryFn: () => dashboardsApi.dataTables(api), staleTime: 60_000 });
  const set = (i: number, patch: Partial<DashFilter>) => onChange(filters.map((f, j) => (j === i ? { ...f, ...patch } : f)));
  const add = () => {
    let n = filters.length + 1;
    while (filters.some((f) => f.id === `f${n}`)) n++;
    onChange([...filters, { id: `f${n}`, name: '', tableId: 0, column: '', op: '=', value: '' }]);
  };
  const tableOptions = [['0', 'Choose a data table'] as const, ...(tables.data ?? []).map((t) => [String(t.id), t.name] as const)];
  return (
    <section className="dfilters" aria-label="Filters">
      <h4>Filters</h4>
      {errors.filters ?? errors['definition.filters'] ? <div className="field__error">{errors.filters ?? errors['definition.filters']}</div> : null}
      {filters.length === 0 ? <p className="muted small">No filters: the dashboard shows every row of its tables.</p> : null}
      {filters.map((f, i) => {
        const cols = (tables.data ?? []).find((t) => t.id === f.tableId)?.columns ?? [];
        const tOptions = f.tableId > 0 && !(tables.data ?? []).some((t) => t.id === f.tableId) ? [...tableOptions, [String(f.tableId), `Data table ${f.tableId}`] as const] : tableOptions;
        const colOptions = [['', 'Choose a column'] as const, ...cols.filter((c) => c.name !== 'ts').map((c) => [c.name, c.name] as const)];
        if (f.column && !cols.some((c) => c.name === f.column)) colOptions.push([f.column, f.column]);
        return (
          <fieldset key={i} className="dfilters__one">
            <legend>{f.name || `Filter ${i + 1}`}</legend>
            <Field label="Name" value={f.name} onChange={(e) => set(i, { name: e.target.value })} error={errorOf(errors, i, 'name') ?? errorOf(errors, i, 'id')} />
            <SelectField label="Data table" value={String(f.tableId)} options={tOptions} onChange={(e) => set(i, { tableId: Number(e.target.value), column: '' })} />
            <SelectField label="Column" value={f.column} options={colOptions} onChange={(e) => set(i, { column: e.target.value })} error={errorOf(errors, i, 'column')} />
            <SelectField label="Condition" value={f.op} options={OPS} onChange={(e) => set(i, { op: e.target.value })} error={errorOf(errors, i, 'op')} />
            <Field
              label="Value"
              value={f.value ?? ''}
              hint={f.op === 'in' || f.op === 'notin' ? 'Values separated by commas; empty: the filter is off until chosen' : 'Empty: the filter is off until chosen'}
              onChange={(e) => set(i, { value: e.target.value })}
              error={errorOf(errors, i, 'value')}
            />
            <CheckField label="Also filter every other table with this column" checked={!!f.sameColumn} onChange={(e) => set(i, { sameColumn: e.target.checked || undefined })} />
            <button type="button" className="btn btn--small btn--ghost" onClick={() => onChange(filters.filter((_, j) => j !== i))}>
              Remove this filter
            </button>
          </fieldset>
        );
      })}
      <button type="button" className="btn btn--small" disabled={filters.length >= 20} onClick={add}>
        Add a filter
      </button>
    </section>
  );
}
