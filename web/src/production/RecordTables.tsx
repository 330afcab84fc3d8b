// Administrators: the record tables (definitions, columns, checks, approval) and each
// table's rows as the people who fill them in see them.
import { useMutation, useQuery, useQueryClient } from '@tanstack/react-query';
import { useState, type FormEvent } from 'react';
import { Link, useNavigate, useParams } from 'react-router';
import { fieldErrors } from '../api/client';
import { recordsApi, type RecordTable } from '../api/production';
import { useShell } from '../shell/context';
import { dropRow, patchRow, rowKey, sentIndex } from '../ui/rowkey';
import { Dialog } from '../ui/dialog';
import { ListTable } from '../ui/list';
import { CheckField, ErrorNotice, Field, FormError, Notice, PageHead, SelectField, Spinner, TextAreaField } from '../ui/controls';
import { RecordTableView } from './RecordData';
import type { RecordColumn, RecordRule } from './values';

const TYPES = [
  ['text', 'Text'],
  ['number', 'Number'],
  ['integer', 'Whole number'],
  ['bool', 'Yes / no'],
  ['date', 'Date'],
  ['datetime', 'Date and time'],
  ['choice', 'Choice'],
] as const;

const ROLES = [
  ['', 'Default'],
  ['viewer', 'Viewer'],
  ['user', 'Operator'],
  ['supervisor', 'Supervisor'],
  ['admin', 'Administrator'],
] as const;

const OPS = [
  ['<', 'less than'],
  ['<=', 'at most'],
  ['>', 'more than'],
  ['>=', 'at least'],
  ['=', 'equal to'],
  ['!=', 'different from'],
] as const;

export function RecordTables() {
  const { api } = useShell();
  const list = useQuery({ queryKey: ['record-tables'], queryFn: () => recordsApi.list(api) });
  const navigate = useNavigate();
  return (
    <div className="page">
      <PageHead title="Record tables" meta="Tables that people fill in: test results, checklists, readings">
        <button type="button" className="btn btn--primary" onClick={() => navigate('/admin/record-tables/new')}>
          New record table
        </button>
      </PageHead>
      <ErrorNotice error={list.error} />
      {list.isPending ? <Spinner label="Loading…" /> : null}
      {list.data ? (
        <ListTable
          rows={list.data}
          rowKey={(t) => t.id}
          rowData={(t) => ({ 'data-table': t.name })}
          emptyText="No record tables yet."
          columns={[
            {
              header: 'Name',
              cell: (t) => (
                <>
                  <Link to={`/admin/record-tables/${t.id}`}>{t.name}</Link>
                  {t.description ? <div className="muted small">{t.description}</div> : null}
                </>
              ),
            },
            { header: 'Columns', cell: (t) => t.columns.map((c) => c.label || c.key).join(', ') },
            { header: 'Rows', num: true, cell: (t) => t.rows ?? 0 },
            { header: 'Approval', cell: (t) => (t.options.approval ? 'Yes' : 'No') },
            {
              header: <span className="sr-only">Open</span>,
              cell: (t) => (
                <Link className="btn btn--small" to={`/admin/record-tables/${t.id}/rows`}>
                  Rows of {t.name}
                </Link>
              ),
            },
          ]}
        />
      ) : null}
    </div>
  );
}

export function RecordTableRows() {
  const { api } = useShell();
  const id = Number(useParams().id);
  return (
    <div className="page">
      <PageHead title="Record rows" meta={<Link to="/admin/record-tables">All record tables</Link>} />
      <RecordTableView api={api} id={id} />
    </div>
  );
}

const blankColumn = (): RecordColumn => ({ key: '', label: '', type: 'text' });

export function RecordTableEdit() {
  const { api } = useShell();
  const params = useParams();
  const id = params.id ? Number(params.id) : 0;
  const got = useQuery({ queryKey: ['record-table-admin', id], queryFn: () => recordsApi.getAdmin(api, id), enabled: id > 0 });
  if (id > 0 && !got.data)
    return (
      <div className="page">
        <PageHead title="Record table" />
        {got.error ? <ErrorNotice error={got.error} /> : <Spinner label="Loading…" />}
      </div>
    );
  return <Editor key={id} start={got.data ?? { id: 0, name: '', description: '', columns: [blankColumn()], options: {} }} />;
}

function Editor({ start }: { start: RecordTable }) {
  const { api } = useShell();
  const qc = useQueryClient();
  const navigate = useNavigate();
  const [t, setT] = useState<RecordTable>(start);
  const [deleting, setDeleting] = useState(false);
  const save = useMutation({
    mutationFn: () => recordsApi.save(api, t),
    onSuccess: (x) => {
      void qc.invalidateQueries({ queryKey: ['record-tables'] });
      qc.setQueryData(['record-table-admin', x.id], x);
      void qc.invalidateQueries({ queryKey: ['record-table', x.id] });
      setT(x);
      if (!start.id) navigate(`/admin/record-tables/${x.id}`, { replace: true });
    },
  });
  const fe = fieldErrors(save.error);
  const col = (key: string, patch: Partial<RecordColumn>) => setT({ ...t, columns: patchRow(t.columns, key, patch) });
  const rules = t.options.rules ?? [];
  const rule = (key: string, patch: Partial<RecordRule>) => setT({ ...t, options: { ...t.options, rules: patchRow(rules, key, patch) } });
  const numOrUndef = (s: string) => (s.trim() === '' ? undefined : Number(s));
  // The rows the last save sent: its refusals count positions in them, and are shown on
  // those rows wherever they are now.
  const [sent, setSent] = useState<{ columns: RecordColumn[]; rules: RecordRule[] }>({ columns: [], rules: [] });
  const pathOf = (list: 'columns' | 'options.rules', row: RecordColumn | RecordRule) => {
    const at = sentIndex(list === 'columns' ? sent.columns : sent.rules, row);
    return at < 0 ? '-' : `${list}[${at}]`;
  };
  const submit = (e: FormEvent) => {
    e.preventDefault();
    setSent({ columns: t.columns, rules });
    save.mutate();
  };
  const otherErrors = Object.entries(fe).filter(([k]) => !/^(name|description|columns\[\d+\]\.\w+|options\.rules\[\d+\]\.\w+)$/.test(k));
  return (
    <div className="page">
      <PageHead title={start.id ? `Record table ${start.name}` : 'New record table'} meta={<Link to="/admin/record-tables">All record tables</Link>}>
        {start.id ? (
          <Link className="btn" to={`/admin/record-tables/${start.id}/rows`}>
            Open its rows
          </Link>
        ) : null}
      </PageHead>
      <form onSubmit={submit} noValidate>
        {save.isSuccess ? <Notice kind="info">Saved. Screens that show the table use the new definition at once.</Notice> : null}
        <FormError error={save.error} />
        {otherErrors.length ? (
          <Notice kind="error">
            <ul>
              {otherErrors.map(([k, m]) => (
                <li key={k}>{m}</li>
              ))}
            </ul>
          </Notice>
        ) : null}
        <section className="card">
          <div className="row">
            <Field label="Name" value={t.name} onChange={(e) => setT({ ...t, name: e.target.value })} error={fe.name} />
          </div>
          <TextAreaField label="Description" value={t.description} onChange={(e) => setT({ ...t, description: e.target.value })} error={fe.description} />
        </section>
        <section className="card" aria-labelledby="rt-cols">
          <h3 className="card__title" id="rt-cols">
            Columns
          </h3>
          {t.columns.map((c, i) => {
            const ck = rowKey(c);
            const at = pathOf('columns', c);
            const n = i + 1;
            return (
              <fieldset className="fieldset" key={ck} aria-label={`Column ${n}`}>
                <legend>Column {n}</legend>
                <div className="row">
                  <Field label={`Key of column ${n}`} value={c.key} onChange={(e) => col(ck, { key: e.target.value })} error={fe[`${at}.key`]} hint="a-z, 0-9 and _" />
                  <Field label={`Label of column ${n}`} value={c.label} onChange={(e) => col(ck, { label: e.target.value })} error={fe[`${at}.label`]} />
                  <SelectField label={`Type of column ${n}`} value={c.type} options={TYPES} onChange={(e) => col(ck, { type: e.target.value })} error={fe[`${at}.type`]} />
                  <Field label={`Unit of column ${n}`} value={c.unit ?? ''} onChange={(e) => col(ck, { unit: e.target.value || undefined })} error={fe[`${at}.unit`]} />
                </div>
                <div className="row">
                  {c.type === 'number' || c.type === 'integer' ? (
                    <>
                      <Field label={`Minimum of column ${n}`} inputMode="decimal" value={c.min ?? ''} onChange={(e) => col(ck, { min: numOrUndef(e.target.value) })} error={fe[`${at}.min`]} />
                      <Field label={`Maximum of column ${n}`} inputMode="decimal" value={c.max ?? ''} onChange={(e) => col(ck, { max: numOrUndef(e.target.value) })} error={fe[`${at}.max`]} />
                    </>
                  ) : null}
                  {c.type === 'text' ? <Field label={`Longest text of column ${n}`} inputMode="numeric" value={c.maxLength ?? ''} onChange={(e) => col(ck, { maxLength: numOrUndef(e.target.value) })} error={fe[`${at}.maxLength`]} /> : null}
                  {c.type === 'choice' ? (
                    <Field label={`Choices of column ${n} (comma between)`} value={(c.choices ?? []).join(', ')} onChange={(e) => col(ck, { choices: e.target.value.split(',').map((x) => x.trim()).filter(Boolean) })} error={fe[`${at}.choices`]} />
                  ) : null}
                  <Field label={`Default of column ${n}`} value={c.default ?? ''} onChange={(e) => col(ck, { default: e.target.value || undefined })} error={fe[`${at}.default`]} hint="a value, or today, now, user, next" />
                  <Field label={`Formula of column ${n}`} value={c.formula ?? ''} onChange={(e) => col(ck, { formula: e.target.value || undefined })} error={fe[`${at}.formula`]} hint="computed: =[a]*[b]" />
                </div>
                <div className="row">
                  <CheckField label={`Column ${n} is required`} checked={!!c.required} onChange={(e) => col(ck, { required: e.target.checked || undefined })} />
                  <CheckField label={`Column ${n} is unique`} checked={!!c.unique} onChange={(e) => col(ck, { unique: e.target.checked || undefined })} />
                  <SelectField label={`Who fills in column ${n}`} value={c.editRole ?? ''} options={ROLES} onChange={(e) => col(ck, { editRole: e.target.value || undefined })} error={fe[`${at}.editRole`]} />
                  <SelectField label={`Who sees column ${n}`} value={c.viewRole ?? ''} options={ROLES} onChange={(e) => col(ck, { viewRole: e.target.value || undefined })} error={fe[`${at}.viewRole`]} />
                  <button type="button" className="btn btn--ghost" onClick={() => setT({ ...t, columns: dropRow(t.columns, ck) })}>
                    Remove column {n}
                  </button>
                </div>
              </fieldset>
            );
          })}
          {fe.columns ? <div className="field__error">{fe.columns}</div> : null}
          <button type="button" className="btn" onClick={() => setT({ ...t, columns: [...t.columns, blankColumn()] })}>
            Add a column
          </button>
        </section>
        <section className="card" aria-labelledby="rt-checks">
          <h3 className="card__title" id="rt-checks">
            Checks between values
          </h3>
          {rules.map((r, i) => {
            const rk = rowKey(r);
            const at = pathOf('options.rules', r);
            const n = i + 1;
            return (
              <div className="row" key={rk}>
                <SelectField label={`Check ${n}: column`} value={r.left} options={[['', 'Choose'], ...t.columns.map((c) => [c.key, c.label || c.key] as const)]} onChange={(e) => rule(rk, { left: e.target.value })} error={fe[`${at}.left`]} />
                <SelectField label={`Check ${n}: must be`} value={r.op} options={OPS} onChange={(e) => rule(rk, { op: e.target.value })} error={fe[`${at}.op`]} />
                <Field label={`Check ${n}: than (column key or number)`} value={r.right} onChange={(e) => rule(rk, { right: e.target.value })} error={fe[`${at}.right`]} />
                <Field label={`Check ${n}: message`} value={r.message ?? ''} onChange={(e) => rule(rk, { message: e.target.value || undefined })} error={fe[`${at}.message`]} />
                <SelectField
                  label={`Check ${n}: when broken`}
                  value={r.severity ?? 'error'}
                  options={[
                    ['error', 'Refuse the row'],
                    ['warning', 'Warn, save with a reason'],
                  ]}
                  onChange={(e) => rule(rk, { severity: e.target.value })}
                />
                <button type="button" className="btn btn--ghost" onClick={() => setT({ ...t, options: { ...t.options, rules: dropRow(rules, rk) } })}>
                  Remove check {n}
                </button>
              </div>
            );
          })}
          <button type="button" className="btn" onClick={() => setT({ ...t, options: { ...t.options, rules: [...rules, { left: '', op: '<', right: '' }] } })}>
            Add a check
          </button>
        </section>
        <section className="card" aria-labelledby="rt-opts">
          <h3 className="card__title" id="rt-opts">
            Who changes rows
          </h3>
          <div className="row">
            <SelectField label="Who adds and changes rows" value={t.options.editRole ?? ''} options={ROLES} onChange={(e) => setT({ ...t, options: { ...t.options, editRole: e.target.value || undefined } })} error={fe['options.editRole']} />
            <CheckField label="Rows are approved (and then locked)" checked={!!t.options.approval} onChange={(e) => setT({ ...t, options: { ...t.options, approval: e.target.checked || undefined } })} />
            {t.options.approval ? (
              <SelectField label="Who approves" value={t.options.approveRole ?? ''} options={ROLES} onChange={(e) => setT({ ...t, options: { ...t.options, approveRole: e.target.value || undefined } })} error={fe['options.approveRole']} />
            ) : null}
          </div>
          <Field
            label="Unique together (column keys, comma between)"
            value={(t.options.uniqueKey ?? []).join(', ')}
            onChange={(e) => setT({ ...t, options: { ...t.options, uniqueKey: e.target.value.split(',').map((x) => x.trim()).filter(Boolean) } })}
            error={fe['options.uniqueKey']}
          />
        </section>
        <div className="form__actions">
          {start.id ? (
            <button type="button" className="btn btn--danger" onClick={() => setDeleting(true)}>
              Delete table
            </button>
          ) : null}
          <button type="submit" className="btn btn--primary" disabled={save.isPending}>
            Save record table
          </button>
        </div>
      </form>
      {deleting ? <DeleteDialog table={start} onClose={() => setDeleting(false)} /> : null}
    </div>
  );
}

function DeleteDialog({ table, onClose }: { table: RecordTable; onClose: () => void }) {
  const { api } = useShell();
  const qc = useQueryClient();
  const navigate = useNavigate();
  const [typed, setTyped] = useState('');
  const del = useMutation({
    mutationFn: () => recordsApi.remove(api, table.id, typed),
    onSuccess: () => {
      void qc.invalidateQueries({ queryKey: ['record-tables'] });
      navigate('/admin/record-tables');
    },
  });
  return (
    <Dialog title={`Delete ${table.name}`} onClose={onClose}>
      <p>This deletes the table with all its rows and their history. Type the table's name to confirm.</p>
      <ErrorNotice error={del.error} />
      <Field label="Table name" value={typed} onChange={(e) => setTyped(e.target.value)} />
      <div className="form__actions">
        <button type="button" className="btn" onClick={onClose}>
          Cancel
        </button>
        <button type="button" className="btn btn--danger" disabled={typed !== table.name || del.isPending} onClick={() => del.mutate()}>
          Delete with all rows
        </button>
      </div>
    </Dialog>
  );
}
