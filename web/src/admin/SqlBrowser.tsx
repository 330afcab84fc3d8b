// Browsing an outside SQL database through one connection: its tables and columns, rows
// page by page with a filter and a sort, and a guarded change of one row (the server
// shows the change first, then writes it once confirmed). Supervisors reach it from their
// own screen; administrators from the connections they manage.
import { keepPreviousData, useMutation, useQuery, useQueryClient } from '@tanstack/react-query';
import { useState } from 'react';
import { fieldErrors } from '../api/client';
import { adminApi, type SQLColumn, type SQLConnectionView, type SQLTable } from '../api/admin';
import { useShell } from '../shell/context';
import { Dialog } from '../ui/dialog';
import { ErrorNotice, Field, Notice, PageHead, SelectField, Spinner } from '../ui/controls';

const PAGE = 50;


const ENGINE_NAME: Record<string, string> = { postgres: 'PostgreSQL', mysql: 'MySQL / MariaDB', sqlserver: 'SQL Server', oracle: 'Oracle' };

const OPS = [
  ['contains', 'contains'],
  ['eq', 'is'],
  ['ne', 'is not'],
  ['gt', 'is more than'],
  ['gte', 'is at least'],
  ['lt', 'is less than'],
  ['lte', 'is at most'],
  ['null', 'is empty'],
  ['notnull', 'is not empty'],
] as const;

const listOf = <T,>(v: T[] | Record<string, T[]> | undefined, key: string): T[] => (Array.isArray(v) ? v : ((v as Record<string, T[]> | undefined)?.[key] ?? []));

const shown = (v: unknown) => (v === null || v === undefined ? '' : typeof v === 'object' ? JSON.stringify(v) : String(v));

// Supervisors' screen: the connections the administrators set up, to read and, where a
// connection allows their role, to change single rows.
export function OutsideData() {
  const { api } = useShell();
  const conns = useQuery({ queryKey: ['sql-views'], queryFn: () => adminApi.sqlViews(api) });
  const [chosen, setChosen] = useState<number | null>(null);
  const list = conns.data ?? [];
  const conn = list.find((c) => c.id === chosen) ?? (list.length === 1 ? list[0] : undefined);
  return (
    <div className="page">
      <PageHead title="Outside data" meta="Tables of other SQL databases the administrators connected">
        {list.length > 1 ? (
          <SelectField
            label="Database"
            value={conn ? String(conn.id) : ''}
            options={[['', 'Choose a database'], ...list.map((c) => [String(c.id), c.name] as const)]}
            onChange={(e) => setChosen(e.target.value ? Number(e.target.value) : null)}
          />
        ) : null}
      </PageHead>
      <ErrorNotice error={conns.error} />
      {conns.isPending ? <Spinner label="Loading…" /> : null}
      {conns.data && list.length === 0 ? <p className="muted">No outside database is connected yet. An administrator adds them under Administer, Outside databases.</p> : null}
      {conn ? <Browser key={conn.id} conn={conn} /> : null}
    </div>
  );
}

export function Browser({ conn }: { conn: SQLConnectionView }) {
  const { api } = useShell();
  const tables = useQuery({ queryKey: ['sql-tables', conn.id], queryFn: () => adminApi.sqlTables(api, conn.id) });
  const [table, setTable] = useState<SQLTable | null>(null);
  const list = listOf<SQLTable>(tables.data as SQLTable[] | Record<string, SQLTable[]>, 'tables');
  return (
    <section className="card" aria-labelledby="sql-browse" style={{ marginTop: 16 }}>
      <h3 className="card__title" id="sql-browse">
        {conn.name} <span className="muted small">{ENGINE_NAME[conn.engine] ?? conn.engine} · {conn.canWrite ? 'you may change single rows' : 'read only'}</span>
      </h3>
      <ErrorNotice error={tables.error} />
      {tables.isPending ? <Spinner label="Reading the tables…" /> : null}
      <div className="pcols" style={{ gridTemplateColumns: '240px minmax(0, 1fr)' }}>
        <ul className="browse__list" aria-label="Tables">
          {tables.data && list.length === 0 ? <li className="muted">This database shows no tables to this connection.</li> : null}
          {list.map((t) => (
            <li key={`${t.schema}.${t.name}`}>
              <button type="button" className={table?.name === t.name && table.schema === t.schema ? 'btn btn--small btn--primary' : 'btn btn--ghost btn--small'} onClick={() => setTable(t)}>
                {t.schema ? `${t.schema}.` : ''}
                {t.name}
                {t.view ? ' (view)' : ''}
              </button>
            </li>
          ))}
        </ul>
        <div style={{ minWidth: 0 }}>{table ? <Rows key={`${table.schema}.${table.name}`} conn={conn} table={table} /> : <p className="muted">Choose a table.</p>}</div>
      </div>
    </section>
  );
}

interface Filter {
  column: string;
  op: string;
  value: string;
}

function Rows({ conn, table }: { conn: SQLConnectionView; table: SQLTable }) {
  const { api } = useShell();
  const [page, setPage] = useState(1);
  const [sort, setSort] = useState<{ column: string; desc: boolean } | null>(null);
  const [draft, setDraft] = useState<Filter>({ column: '', op: 'contains', value: '' });
  const [filter, setFilter] = useState<Filter | null>(null);
  // The row being changed; an empty object for a new row.
  const [editing, setEditing] = useState<Record<string, unknown> | null>(null);
  const cols = useQuery({ queryKey: ['sql-columns', conn.id, table.schema, table.name], queryFn: () => adminApi.sqlColumns(api, conn.id, table.schema, table.name) });
  const filters = filter ? [{ column: filter.column, op: filter.op, value: filter.op === 'null' || filter.op === 'notnull' ? null : filter.value }] : [];
  const rows = useQuery({
    queryKey: ['sql-read', conn.id, table.schema, table.name, page, sort, filter],
    queryFn: () => adminApi.sqlRead(api, conn.id, { schema: table.schema, table: table.name, page, pageSize: PAGE, ...(sort ? { sort: sort.column, desc: sort.desc } : {}), filters }),
    placeholderData: keepPreviousData,
  });
  const columns = listOf<SQLColumn>(cols.data as SQLColumn[] | Record<string, SQLColumn[]>, 'columns');
  const read = rows.data;
  const names = (read?.columns ?? []).map((c) => (typeof c === 'string' ? c : c.name));
  const hasKey = columns.some((c) => c.key);
  const canWrite = conn.canWrite && hasKey && !table.view;
  const fe = fieldErrors(rows.error);
  const filterError = fe['filters[0].value'] ?? fe['filters[0].op'] ?? fe['filters[0].column'];
  const pages = read?.total !== undefined ? Math.max(1, Math.ceil(read.total / PAGE)) : undefined;
  return (
    <>
      <details>
        <summary>Columns ({columns.length})</summary>
        <table className="grid" aria-label={`Columns of ${table.name}`}>
          <tbody>
            {columns.map((c) => (
              <tr key={c.name}>
                <td className="mono">{c.name}</td>
                <td>{c.type}</td>
                <td>{c.key ? 'key' : ''}</td>
                <td>{c.nullable ? 'may be empty' : ''}</td>
              </tr>
            ))}
          </tbody>
        </table>
      </details>
      <form
        className="ptoolbar"
        aria-label="Filter the rows"
        onSubmit={(e) => {
          e.preventDefault();
          setPage(1);
          setFilter(draft.column ? { ...draft } : null);
        }}
      >
        <SelectField label="Column" value={draft.column} options={[['', 'Any row'], ...columns.map((c) => [c.name, c.name] as const)]} onChange={(e) => setDraft({ ...draft, column: e.target.value })} />
        <SelectField label="Condition" value={draft.op} options={OPS} onChange={(e) => setDraft({ ...draft, op: e.target.value })} />
        {draft.op !== 'null' && draft.op !== 'notnull' ? <Field label="Value" value={draft.value} onChange={(e) => setDraft({ ...draft, value: e.target.value })} error={filterError} /> : null}
        <button type="submit" className="btn">
          Show rows
        </button>
        {canWrite ? (
          <button type="button" className="btn" onClick={() => setEditing({})}>
            New row
          </button>
        ) : null}
      </form>
      {rows.error && !filterError ? <ErrorNotice error={rows.error} /> : null}
      {read ? (
        <>
          <div className="table-wrap">
            <table className="grid" aria-label={`Rows of ${table.name}`}>
              <thead>
                <tr>
                  {names.map((n) => (
                    <th key={n} scope="col" aria-sort={sort?.column === n ? (sort.desc ? 'descending' : 'ascending') : undefined}>
                      <button type="button" className="btn btn--ghost btn--small" title={`Sort by ${n}`} onClick={() => (setPage(1), setSort({ column: n, desc: sort?.column === n ? !sort.desc : false }))}>
                        {n}
                        {sort?.column === n ? (sort.desc ? ' ▼' : ' ▲') : ''}
                      </button>
                    </th>
                  ))}
                  {canWrite ? (
                    <th scope="col">
                      <span className="sr-only">Change</span>
                    </th>
                  ) : null}
                </tr>
              </thead>
              <tbody>
                {(read.rows as unknown[][]).length === 0 ? (
                  <tr>
                    <td colSpan={names.length + 1} className="muted">
                      No rows.
                    </td>
                  </tr>
                ) : null}
                {(read.rows as unknown[][]).map((r, i) => (
                  <tr key={i}>
                    {r.map((v, j) => (
                      <td key={j}>{v === null ? <span className="muted">empty</span> : shown(v)}</td>
                    ))}
                    {canWrite ? (
                      <td>
                        <button type="button" className="btn btn--small" onClick={() => setEditing(Object.fromEntries(names.map((n, j) => [n, r[j]])))}>
                          Change row {(page - 1) * PAGE + i + 1}
                        </button>
                      </td>
                    ) : null}
                  </tr>
                ))}
              </tbody>
            </table>
          </div>
          <div className="toolbar" style={{ marginTop: 8 }}>
            <span className="muted">
              Page {read.page ?? page}
              {pages ? ` of ${pages}` : ''} · {read.total ?? '?'} rows
            </span>
            <span>
              <button type="button" className="btn btn--small" disabled={page <= 1} onClick={() => setPage(page - 1)}>
                Previous
              </button>{' '}
              <button type="button" className="btn btn--small" disabled={read.total !== undefined && page * PAGE >= read.total} onClick={() => setPage(page + 1)}>
                Next
              </button>
            </span>
          </div>
        </>
      ) : rows.isPending ? (
        <Spinner label="Reading rows…" />
      ) : null}
      {editing ? <WriteDialog conn={conn} table={table} columns={columns} row={Object.keys(editing).length ? editing : null} onClose={() => setEditing(null)} /> : null}
    </>
  );
}

function WriteDialog({ conn, table, columns, row, onClose }: { conn: SQLConnectionView; table: SQLTable; columns: SQLColumn[]; row: Record<string, unknown> | null; onClose: () => void }) {
  const { api } = useShell();
  const qc = useQueryClient();
  const keyCols = columns.filter((c) => c.key);
  const [keyText, setKeyText] = useState<Record<string, string>>({});
  const key = row ? Object.fromEntries(keyCols.map((c) => [c.name, row[c.name]])) : Object.fromEntries(keyCols.map((c) => [c.name, keyText[c.name] ?? '']));
  const [values, setValues] = useState<Record<string, string>>({});
  const body = () => ({ schema: table.schema, table: table.name, key, values: Object.fromEntries(Object.entries(values).map(([k, v]) => [k, v === '' ? null : v])) });
  const preview = useMutation({ mutationFn: () => adminApi.sqlPreview(api, conn.id, body()) });
  const write = useMutation({
    mutationFn: () => adminApi.sqlWrite(api, conn.id, { ...body(), version: preview.data?.version ?? '', confirm: true }),
    onSuccess: () => void qc.invalidateQueries({ queryKey: ['sql-read', conn.id] }),
  });
  const fe = { ...fieldErrors(preview.error), ...fieldErrors(write.error) };
  const generic = [write.error, preview.error].find((e) => e && !Object.keys(fieldErrors(e)).length);
  const before = (preview.data?.before ?? null) as Record<string, unknown> | null;
  const after = (preview.data?.after ?? null) as Record<string, unknown> | null;
  const changed = after ? Object.keys(after).filter((k) => shown(before?.[k]) !== shown(after[k]) || k in values) : [];
  const edited = () => {
    preview.reset();
    write.reset();
  };
  return (
    <Dialog title={row ? `Change one row of ${table.name}` : `New row of ${table.name}`} onClose={onClose} wide>
      <p className="muted">
        {row
          ? `Row ${keyCols.map((c) => `${c.name} = ${shown(row[c.name])}`).join(', ')}. Only the values you change are written; the change is shown before it is written to ${conn.name}.`
          : `The key finds the row: a key already in the table changes that row. The change is shown before it is written to ${conn.name}.`}
      </p>
      {generic ? <ErrorNotice error={generic} /> : null}
      {write.isSuccess ? <Notice kind="info">Written, and recorded in the audit log.</Notice> : null}
      {!row ? (
        <div className="row" style={{ flexWrap: 'wrap' }}>
          {keyCols.map((c) => (
            <Field
              key={c.name}
              label={`${c.name} (${c.type}, key)`}
              value={keyText[c.name] ?? ''}
              onChange={(e) => (setKeyText({ ...keyText, [c.name]: e.target.value }), edited())}
              error={fe[`key.${c.name}`] ?? (fe.key && c === keyCols[0] ? fe.key : undefined)}
            />
          ))}
        </div>
      ) : null}
      <div className="row" style={{ flexWrap: 'wrap' }}>
        {columns
          .filter((c) => !c.key)
          .map((c) => (
            <Field
              key={c.name}
              label={`${c.name} (${c.type})`}
              value={values[c.name] ?? (row ? shown(row[c.name]) : '')}
              onChange={(e) => (setValues({ ...values, [c.name]: e.target.value }), edited())}
              error={fe[`values.${c.name}`] ?? fe[c.name]}
            />
          ))}
      </div>
      {preview.data ? (
        <table className="grid" aria-label="The change">
          <thead>
            <tr>
              <th scope="col">Column</th>
              <th scope="col">Now</th>
              <th scope="col">After the change</th>
            </tr>
          </thead>
          <tbody>
            {changed.map((k) => (
              <tr key={k}>
                <td className="mono">{k}</td>
                <td>{before ? shown(before[k]) : <span className="muted">new row</span>}</td>
                <td>{shown(after?.[k])}</td>
              </tr>
            ))}
          </tbody>
        </table>
      ) : null}
      <div className="form__actions">
        <button type="button" className="btn" onClick={onClose}>
          Close
        </button>
        <button type="button" className="btn" disabled={Object.keys(values).length === 0 || preview.isPending} onClick={() => preview.mutate()}>
          Show the change
        </button>
        <button type="button" className="btn btn--danger" disabled={!preview.data || write.isPending || write.isSuccess} onClick={() => write.mutate()}>
          Write it to {conn.name}
        </button>
      </div>
    </Dialog>
  );
}
