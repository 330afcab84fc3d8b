// Administrators: create or change a data table: columns from tags, the logging mode and
// interval, deadband, trigger, schedule and interlock, with the SQL the server will run
// shown before and after the save.
import { useMutation, useQuery, useQueryClient } from '@tanstack/react-query';
import { useEffect, useRef, useState, type FormEvent } from 'react';
import { Link, useLocation, useNavigate, useParams } from 'react-router';
import { ApiError, fieldErrors } from '../api/client';
import { dataTablesApi, type DataTable } from '../api/datatables';
import {
  columnErrors,
  DAYS,
  emptyTableForm,
  formToRequest,
  isFormField,
  LOG_MODES,
  suggestColumnName,
  tableToForm,
  TRIGGER_OPS,
  type TableForm,
} from './form';
import { Dialog } from '../ui/dialog';
import { ListTable } from '../ui/list';
import { CheckField, ErrorNotice, Field, Notice, PageHead, SaveButton, SelectField, Spinner, useReveal } from '../ui/controls';
import { useShell } from '../shell/context';
import { tagLabel, usePlant } from '../machines/plant';
import { useTagFacts } from '../machines/hooks';
import { dropRow, patchRow, rowKey } from '../ui/rowkey';

type ColumnForm = TableForm['columns'][number];

// A column of the form with its identity and the server's complaints about it.
interface ColumnRow {
  c: ColumnForm;
  i: string;
  ce: Record<string, string>;
}

export function DataTableEdit() {
  const { api } = useShell();
  const params = useParams();
  const id = params.id ? Number(params.id) : 0;
  const stored = useQuery({ queryKey: ['data-table', id], queryFn: () => dataTablesApi.get(api, id), enabled: id > 0 });
  if (id > 0 && !stored.data) {
    return (
      <div className="page">
        <PageHead title="Data table" />
        {stored.isPending ? <Spinner label="Loading…" /> : <ErrorNotice error={stored.error} />}
      </div>
    );
  }
  return <Editor key={id} table={stored.data ?? null} />;
}

function Editor({ table }: { table: DataTable | null }) {
  const { api } = useShell();
  const qc = useQueryClient();
  const navigate = useNavigate();
  const plant = usePlant();
  const id = table?.id ?? 0;
  const [f, setF] = useState<TableForm>(table ? tableToForm(table) : emptyTableForm());
  const [local, setLocal] = useState<Record<string, string>>({});
  const [pick, setPick] = useState('');
  // A new table's save moves to its own address; the SQL that ran comes along.
  const location = useLocation();
  const [ddl, setDdl] = useState<{ title: string; sql: string[] } | null>(
    (location.state as { saved?: string[] } | null)?.saved ? { title: 'Saved. The SQL that ran', sql: (location.state as { saved: string[] }).saved } : null,
  );
  const ddlRef = useReveal<HTMLElement>(ddl);
  const [dropping, setDropping] = useState<number | null>(null);
  const [done, setDone] = useState<string | null>(null);
  // The form is made again only from a table other than the one it was made of, so its
  // rows keep their identities.
  const madeOf = useRef(table);
  useEffect(() => {
    if (!table || table === madeOf.current) return;
    madeOf.current = table;
    setF(tableToForm(table));
  }, [table]);

  // The column rows a request was made of: its refusals count positions in them, and
  // land on those rows wherever they are now.
  const [sent, setSent] = useState<ColumnForm[]>([]);
  const build = () => {
    const r = formToRequest(f);
    setSent(f.columns.filter((c) => c.include));
    setLocal(r.errors);
    return r.request;
  };
  const preview = useMutation({
    mutationFn: (body: NonNullable<ReturnType<typeof build>>) => dataTablesApi.previewDDL(api, id, body),
    onSuccess: (r) => setDdl({ title: 'The SQL a save would run', sql: r.ddl }),
  });
  const save = useMutation({
    mutationFn: (body: NonNullable<ReturnType<typeof build>>) => (id ? dataTablesApi.update(api, id, body) : dataTablesApi.create(api, body)),
    onSuccess: (r) => {
      qc.setQueryData(['data-table', r.table.id], r.table);
      void qc.invalidateQueries({ queryKey: ['data-tables'] });
      setDdl({ title: 'Saved. The SQL that ran', sql: r.ddl });
      if (!id) navigate(`/admin/data-tables/${r.table.id}`, { replace: true, state: { saved: r.ddl } });
      else setF(tableToForm(r.table));
    },
  });
  const drop = useMutation({
    mutationFn: (colId: number) => dataTablesApi.dropColumn(api, id, colId),
    onSuccess: (r) => {
      qc.setQueryData(['data-table', id], r.table);
      setF(tableToForm(r.table));
      setDropping(null);
      setDdl({ title: 'Column dropped. The SQL that ran', sql: r.ddl });
    },
  });
  const snapshot = useMutation({
    mutationFn: () => dataTablesApi.snapshot(api, id),
    onSuccess: () => setDone('One row was written with the current values.'),
  });

  const lastError = save.error ?? preview.error;
  const fe = { ...local, ...fieldErrors(lastError) };
  const general = lastError && !Object.keys(fe).some(isFormField) ? (lastError as ApiError).message : null;
  const set = (k: keyof TableForm) => (e: { target: { value: string } }) => setF((x) => ({ ...x, [k]: e.target.value }));
  const submit = (e: FormEvent) => {
    e.preventDefault();
    const body = build();
    if (body) save.mutate(body);
  };
  const tags = plant.data?.tags ?? [];
  const tagType = useTagFacts().typeOf;
  const used = new Set(f.columns.map((c) => c.tagId));
  const addTag = () => {
    const t = tags.find((x) => String(x.id) === pick);
    if (!t) return;
    setF((x) => ({
      ...x,
      columns: [
        ...x.columns,
        { id: 0, tagId: t.id, columnName: suggestColumnName(t.machine, t.tag), intervalMs: '', label: tagLabel(t), columnType: '', active: true, include: true },
      ],
    }));
    setPick('');
  };
  const setCol = (key: string, k: 'columnName' | 'intervalMs', v: string) => setF((x) => ({ ...x, columns: patchRow(x.columns, key, { [k]: v }) }));
  const setInclude = (key: string, v: boolean) => setF((x) => ({ ...x, columns: patchRow(x.columns, key, { include: v }) }));
  const positionOf = (c: ColumnForm) => sent.findIndex((x) => rowKey(x) === rowKey(c));
  const interval = f.logMode === 'interval' || f.logMode === 'hybrid';
  const tagOptions = [['', 'None'], ...tags.map((t) => [String(t.id), tagLabel(t)] as const)] as const;

  return (
    <div className="page">
      <PageHead title={table ? `Data table ${table.name}` : 'New data table'} meta={<Link to="/admin/data-tables">All data tables</Link>}>
        {id ? (
          <button type="button" className="btn" disabled={snapshot.isPending} onClick={() => snapshot.mutate()}>
            Write one row now
          </button>
        ) : null}
      </PageHead>
      <ErrorNotice error={snapshot.error} />
      {done ? <Notice kind="info">{done}</Notice> : null}
      {ddl ? (
        <section className="card" aria-label={ddl.title} ref={ddlRef}>
          <h3 className="card__title">{ddl.title}</h3>
          {ddl.sql.length === 0 ? <p className="muted">No SQL: the stored table stays as it is.</p> : <pre className="sql">{ddl.sql.join(';\n\n') + ';'}</pre>}
        </section>
      ) : null}
      <form className="card" onSubmit={submit} noValidate>
        {general ? <Notice kind="error">{general}</Notice> : null}
        <div className="row">
          <Field label="Name" value={f.name} onChange={set('name')} error={fe.name} hint="Also the name of its database table" />
          <Field label="Description" value={f.description} onChange={set('description')} error={fe.description} />
        </div>
        <div className="row">
          <SelectField label="Log" value={f.logMode} onChange={set('logMode')} options={LOG_MODES} error={fe.logMode} />
          {interval ? <Field label="Interval (ms)" inputMode="numeric" value={f.intervalMs} onChange={set('intervalMs')} error={fe.intervalMs} /> : null}
          <Field label="Keep rows (days)" inputMode="numeric" value={f.retentionDays} onChange={set('retentionDays')} error={fe.retentionDays} hint="0 keeps them for ever" />
          <Field label="Keep hourly summaries (days)" inputMode="numeric" value={f.rollupRetentionDays} onChange={set('rollupRetentionDays')} error={fe.rollupRetentionDays} hint="0 keeps them for ever" />
        </div>
        {f.logMode === 'on_change' || f.logMode === 'hybrid' ? (
          <div className="row">
            <Field label="Deadband (absolute)" inputMode="decimal" value={f.deadbandAbs} onChange={set('deadbandAbs')} error={fe['options.deadbandAbs']} />
            <Field label="Deadband (%)" inputMode="decimal" value={f.deadbandPct} onChange={set('deadbandPct')} error={fe['options.deadbandPct']} />
            <Field label="Write at least every (ms)" inputMode="numeric" value={f.heartbeatMs} onChange={set('heartbeatMs')} error={fe['options.heartbeatMs']} />
          </div>
        ) : null}
        {f.logMode === 'trigger' ? (
          <div className="row">
            <SelectField label="Trigger tag" value={f.triggerTagId} onChange={set('triggerTagId')} options={tagOptions} error={fe['options.triggerTagId']} />
            <SelectField label="Fires when it" value={f.triggerOp} onChange={set('triggerOp')} options={TRIGGER_OPS} error={fe['options.triggerOp']} />
            {f.triggerOp !== 'change' ? <Field label={f.triggerOp === 'range' ? 'From' : 'Value'} value={f.triggerValue} onChange={set('triggerValue')} error={fe['options.triggerValue']} /> : null}
            {f.triggerOp === 'range' ? <Field label="To" value={f.triggerValue2} onChange={set('triggerValue2')} error={fe['options.triggerValue2']} /> : null}
          </div>
        ) : null}
        <fieldset className="fieldset">
          <legend>Schedule and interlock (optional)</legend>
          <div className="days" role="group" aria-label="Days">
            {DAYS.map((d, i) => (
              <CheckField
                key={d}
                label={d}
                checked={f.scheduleDays.includes(i)}
                onChange={(e) => setF((x) => ({ ...x, scheduleDays: e.target.checked ? [...x.scheduleDays, i] : x.scheduleDays.filter((y) => y !== i) }))}
              />
            ))}
          </div>
          {fe['options.scheduleDays'] ? <div className="field__error">{fe['options.scheduleDays']}</div> : null}
          <div className="row">
            <Field label="From (HH:MM)" value={f.scheduleFrom} placeholder="07:00" onChange={set('scheduleFrom')} error={fe['options.scheduleFrom']} />
            <Field label="To (HH:MM)" value={f.scheduleTo} placeholder="18:00" onChange={set('scheduleTo')} error={fe['options.scheduleTo']} />
            <SelectField label="Log only while this tag is on" value={f.interlockTagId} onChange={set('interlockTagId')} options={tagOptions} error={fe['options.interlockTagId']} />
          </div>
          {fe.options ? <div className="field__error">{fe.options}</div> : null}
        </fieldset>
        <CheckField label="Logging on" checked={f.enabled} onChange={(e) => setF((x) => ({ ...x, enabled: e.target.checked }))} />

        <h3 className="card__title">Columns</h3>
        {fe.columns ? <div className="field__error">{fe.columns}</div> : null}
        <ErrorNotice error={plant.error} prefix="The tags could not be read." />
        {f.columns.length > 0 ? (
          <ListTable
            rows={f.columns.map((c) => ({ c, i: rowKey(c), ce: c.include && positionOf(c) >= 0 ? columnErrors(fe, positionOf(c)) : {} }))}
            rowKey={({ c }) => (c.id ? `c${c.id}` : `t${c.tagId}`)}
            rowClass={({ c }) => (c.include ? undefined : 'row--inactive')}
            columns={[
              {
                header: 'Tag',
                cell: ({ c, ce }) => (
                  <>
                    {c.label}
                    {ce.tagId ? <div className="field__error">{ce.tagId}</div> : null}
                    {!c.include ? <div className="muted small">not logged; its values stay</div> : null}
                  </>
                ),
              },
              {
                header: 'Column',
                cell: ({ c, i, ce }) => <Field label={`Column name of ${c.label}`} value={c.columnName} onChange={(e) => setCol(i, 'columnName', e.target.value)} error={ce.columnName ?? ce.id} />,
              },
              { header: 'Type', className: 'mono small', title: ({ c }) => (c.columnType ? `Column type ${c.columnType}` : undefined), cell: ({ c }) => tagType(c.tagId) || '—' },
              ...(interval
                ? [
                    {
                      header: 'Own interval (ms)',
                      cell: ({ c, i, ce }: ColumnRow) => (
                        <Field label={`Interval of ${c.label}`} inputMode="numeric" value={c.intervalMs} placeholder="table's" onChange={(e) => setCol(i, 'intervalMs', e.target.value)} error={ce.intervalMs} />
                      ),
                    },
                  ]
                : []),
            ]}
            actions={({ c, i }) =>
              c.id ? (
                <>
                  {c.include ? (
                    <button type="button" className="btn btn--small btn--ghost" onClick={() => setInclude(i, false)}>
                      Stop logging
                    </button>
                  ) : c.tagId !== null ? (
                    <button type="button" className="btn btn--small btn--ghost" onClick={() => setInclude(i, true)}>
                      Log again
                    </button>
                  ) : null}
                  <button type="button" className="btn btn--small btn--ghost" onClick={() => setDropping(c.id)}>
                    Drop column
                  </button>
                </>
              ) : (
                <button type="button" className="btn btn--small btn--ghost" onClick={() => setF((x) => ({ ...x, columns: dropRow(x.columns, i) }))}>
                  Remove
                </button>
              )
            }
            wrap={false}
          />
        ) : (
          <p className="muted">No columns yet: add the tags to log.</p>
        )}
        <div className="row row--end">
          <SelectField
            label="Add a tag"
            value={pick}
            onChange={(e) => setPick(e.target.value)}
            options={[['', plant.isPending ? 'Loading tags…' : 'Choose a tag'], ...tags.filter((t) => !used.has(t.id)).map((t) => [String(t.id), tagLabel(t)] as const)]}
          />
          <button type="button" className="btn" disabled={!pick} onClick={addTag}>
            Add column
          </button>
        </div>
        <div className="form__actions">
          <button
            type="button"
            className="btn"
            disabled={preview.isPending}
            onClick={() => {
              const body = build();
              if (body) preview.mutate(body);
            }}
          >
            Show the SQL
          </button>
          <SaveButton pending={save.isPending}>{id ? 'Save' : 'Create table'}</SaveButton>
        </div>
      </form>
      {dropping !== null ? (
        <Dialog title="Drop the column?" onClose={() => setDropping(null)}>
          <ErrorNotice error={drop.error} />
          <p>The column and every value stored in it are deleted from the table. This cannot be undone.</p>
          <div className="form__actions">
            <button type="button" className="btn btn--ghost" onClick={() => setDropping(null)}>
              Cancel
            </button>
            <button type="button" className="btn btn--danger" disabled={drop.isPending} onClick={() => drop.mutate(dropping)}>
              Drop column
            </button>
          </div>
        </Dialog>
      ) : null}
    </div>
  );
}
