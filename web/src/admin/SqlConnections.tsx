// Outside SQL databases: connections per dialect (the password is kept by the server and
// never shown again), a connection test, browsing tables and columns, reading rows page
// by page, and a guarded change of one row (preview, then a confirmed write).
import { useMutation, useQuery, useQueryClient } from '@tanstack/react-query';
import { useState, type FormEvent } from 'react';
import { fieldErrors } from '../api/client';
import { adminApi, type SQLColumn, type SQLConnection, type SQLTable } from '../api/admin';
import { isAdmin, useShell } from '../screens/context';
import { Dialog } from '../ui/dialog';
import { CheckField, ErrorNotice, Field, Notice, PageHead, SelectField, Spinner } from '../ui/controls';

const ENGINES = [
  ['postgres', 'PostgreSQL'],
  ['mysql', 'MySQL / MariaDB'],
  ['sqlserver', 'SQL Server'],
  ['oracle', 'Oracle'],
] as const;
const DEFAULT_PORT: Record<string, number> = { postgres: 5432, mysql: 3306, sqlserver: 1433, oracle: 1521 };
const PAGE = 50;

const listOf = <T,>(v: T[] | Record<string, T[]> | undefined, key: string): T[] => (Array.isArray(v) ? v : ((v as Record<string, T[]> | undefined)?.[key] ?? []));

export function SqlConnections() {
  const { api, me } = useShell();
  const conns = useQuery({ queryKey: ['sql-connections'], queryFn: () => adminApi.sqlConnections(api), enabled: isAdmin(me) });
  const [editing, setEditing] = useState<Partial<SQLConnection> | null>(null);
  const [browsing, setBrowsing] = useState<SQLConnection | null>(null);
  return (
    <div className="page">
      <PageHead title="Outside databases" meta="Read other SQL databases; change single rows where a connection allows it">
        <button type="button" className="btn btn--primary" onClick={() => setEditing({ engine: 'postgres', port: 5432, tls: 'require', allowWrite: false, writeRole: 'admin' })}>
          New connection
        </button>
      </PageHead>
      <ErrorNotice error={conns.error} />
      {conns.data ? (
        <div className="table-wrap">
          <table className="grid" aria-label="Connections">
            <thead>
              <tr>
                <th scope="col">Name</th>
                <th scope="col">Database</th>
                <th scope="col">Server</th>
                <th scope="col">Writes</th>
                <th scope="col">
                  <span className="sr-only">Actions</span>
                </th>
              </tr>
            </thead>
            <tbody>
              {conns.data.length === 0 ? (
                <tr>
                  <td colSpan={5} className="muted">
                    No connections yet.
                  </td>
                </tr>
              ) : null}
              {conns.data.map((c) => (
                <tr key={c.id} data-connection={c.name}>
                  <td>{c.name}</td>
                  <td>
                    {ENGINES.find(([e]) => e === c.engine)?.[1] ?? c.engine}: {c.database}
                  </td>
                  <td className="mono">
                    {c.username}@{c.host}:{c.port}
                  </td>
                  <td>{c.allowWrite ? `Single rows, from ${c.writeRole}` : 'Read only'}</td>
                  <td className="prow-actions">
                    <button type="button" className="btn btn--small" onClick={() => setBrowsing(c)}>
                      Browse {c.name}
                    </button>
                    <button type="button" className="btn btn--ghost btn--small" onClick={() => setEditing(c)}>
                      Change {c.name}
                    </button>
                  </td>
                </tr>
              ))}
            </tbody>
          </table>
        </div>
      ) : conns.isPending ? (
        <Spinner label="Loading…" />
      ) : null}
      {editing ? <ConnectionDialog start={editing} onClose={() => setEditing(null)} /> : null}
      {browsing ? <Browser conn={browsing} /> : null}
    </div>
  );
}

// The errors whose field still holds the value that was refused.
export function standing(errors: Record<string, string>, sent: Partial<SQLConnection>, now: Partial<SQLConnection>): Record<string, string> {
  const out: Record<string, string> = {};
  for (const [k, v] of Object.entries(errors)) {
    const key = k as keyof SQLConnection;
    if (!(key in sent) && !(key in now)) out[k] = v;
    else if (JSON.stringify(sent[key] ?? null) === JSON.stringify(now[key] ?? null)) out[k] = v;
  }
  return out;
}

function ConnectionDialog({ start, onClose }: { start: Partial<SQLConnection>; onClose: () => void }) {
  const { api } = useShell();
  const qc = useQueryClient();
  const [c, setC] = useState<Partial<SQLConnection>>({ ...start, password: '' });
  const done = () => {
    void qc.invalidateQueries({ queryKey: ['sql-connections'] });
    onClose();
  };
  // The values each refusal was about: a field's error goes as soon as the field is changed,
  // and a passing test takes away what the last test or save said about the fields it sent.
  const [saveFor, setSaveFor] = useState<Partial<SQLConnection>>({});
  const [testFor, setTestFor] = useState<Partial<SQLConnection>>({});
  const save = useMutation({ mutationFn: (v: Partial<SQLConnection>) => adminApi.saveSQL(api, withoutEmptyPassword(v)), onMutate: setSaveFor, onSuccess: done });
  const test = useMutation({
    mutationFn: (v: Partial<SQLConnection>) => adminApi.testSQL(api, withoutEmptyPassword(v)),
    onMutate: setTestFor,
    onSuccess: (r) => {
      if (r.ok) save.reset();
    },
  });
  const remove = useMutation({ mutationFn: () => adminApi.deleteSQL(api, start.id!), onSuccess: done });
  const fe = { ...standing(fieldErrors(test.error), testFor, c), ...standing(fieldErrors(save.error), saveFor, c) };
  const submit = (e: FormEvent) => {
    e.preventDefault();
    save.mutate(c);
  };
  return (
    <Dialog title={start.id ? `Connection ${start.name}` : 'New connection'} onClose={onClose} wide>
      <form onSubmit={submit} noValidate>
        {save.error && !Object.keys(fieldErrors(save.error)).length ? <ErrorNotice error={save.error} /> : null}
        {test.error && !Object.keys(fieldErrors(test.error)).length ? <ErrorNotice error={test.error} /> : null}
        {test.data ? <Notice kind={test.data.ok ? 'info' : 'error'}>{test.data.ok ? 'The database answered.' : test.data.message}</Notice> : null}
        <div className="row">
          <Field label="Name" value={c.name ?? ''} onChange={(e) => setC({ ...c, name: e.target.value })} error={fe.name} />
          <SelectField label="Kind of database" value={c.engine ?? 'postgres'} options={ENGINES} onChange={(e) => setC({ ...c, engine: e.target.value, port: DEFAULT_PORT[e.target.value] ?? c.port })} error={fe.engine} />
        </div>
        <div className="row">
          <Field label="Server (host)" value={c.host ?? ''} onChange={(e) => setC({ ...c, host: e.target.value })} error={fe.host} />
          <Field label="Port" type="number" value={c.port ?? 0} onChange={(e) => setC({ ...c, port: Number(e.target.value) })} error={fe.port} />
          <Field label="Database" value={c.database ?? ''} onChange={(e) => setC({ ...c, database: e.target.value })} error={fe.database} />
        </div>
        <div className="row">
          <Field label="User name" value={c.username ?? ''} autoComplete="off" onChange={(e) => setC({ ...c, username: e.target.value })} error={fe.username} />
          <Field
            label="Password"
            type="password"
            autoComplete="new-password"
            value={c.password ?? ''}
            onChange={(e) => setC({ ...c, password: e.target.value })}
            error={fe.password}
            hint={start.passwordSet ? 'Kept by the server; type a new one to replace it' : undefined}
          />
          <SelectField
            label="Encryption (TLS)"
            value={c.tls ?? 'require'}
            options={[
              ['off', 'Off'],
              ['require', 'Required'],
              ['verify', 'Required, certificate checked'],
            ]}
            onChange={(e) => setC({ ...c, tls: e.target.value })}
            error={fe.tls}
          />
        </div>
        <div className="row">
          <CheckField label="Allow single-row changes" checked={!!c.allowWrite} onChange={(e) => setC({ ...c, allowWrite: e.target.checked })} />
          {c.allowWrite ? (
            <SelectField
              label="Least role that changes rows"
              value={c.writeRole ?? 'admin'}
              options={[
                ['supervisor', 'Supervisor'],
                ['admin', 'Administrator'],
              ]}
              onChange={(e) => setC({ ...c, writeRole: e.target.value })}
              error={fe.writeRole}
            />
          ) : null}
        </div>
        {remove.error ? <ErrorNotice error={remove.error} /> : null}
        <div className="form__actions">
          {start.id ? (
            <button type="button" className="btn btn--danger" disabled={remove.isPending} onClick={() => remove.mutate()}>
              Delete connection
            </button>
          ) : null}
          <button type="button" className="btn" disabled={test.isPending} onClick={() => test.mutate(c)}>
            {test.isPending ? 'Testing…' : 'Test connection'}
          </button>
          <button type="button" className="btn" onClick={onClose}>
            Cancel
          </button>
          <button type="submit" className="btn btn--primary" disabled={save.isPending}>
            Save connection
          </button>
        </div>
      </form>
    </Dialog>
  );
}

function withoutEmptyPassword(c: Partial<SQLConnection>): Partial<SQLConnection> {
  const out = { ...c };
  if (!out.password) delete out.password;
  return out;
}

function Browser({ conn }: { conn: SQLConnection }) {
  const { api } = useShell();
  const tables = useQuery({ queryKey: ['sql-tables', conn.id], queryFn: () => adminApi.sqlTables(api, conn.id) });
  const [table, setTable] = useState<SQLTable | null>(null);
  const list = listOf<SQLTable>(tables.data as SQLTable[] | Record<string, SQLTable[]>, 'tables');
  return (
    <section className="card" aria-labelledby="sql-browse" style={{ marginTop: 16 }}>
      <h3 className="card__title" id="sql-browse">
        {conn.name}
      </h3>
      <ErrorNotice error={tables.error} />
      {tables.isPending ? <Spinner label="Reading the tables…" /> : null}
      <div className="pcols" style={{ gridTemplateColumns: '240px minmax(0, 1fr)' }}>
        <ul className="browse__list" aria-label="Tables">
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
        <div>{table ? <Rows key={`${table.schema}.${table.name}`} conn={conn} table={table} /> : <p className="muted">Choose a table.</p>}</div>
      </div>
    </section>
  );
}

function Rows({ conn, table }: { conn: SQLConnection; table: SQLTable }) {
  const { api } = useShell();
  const [page, setPage] = useState(1);
  const [editing, setEditing] = useState<Record<string, unknown> | null>(null);
  const cols = useQuery({ queryKey: ['sql-columns', conn.id, table.schema, table.name], queryFn: () => adminApi.sqlColumns(api, conn.id, table.schema, table.name) });
  const rows = useQuery({
    queryKey: ['sql-read', conn.id, table.schema, table.name, page],
    queryFn: () => adminApi.sqlRead(api, conn.id, { schema: table.schema, table: table.name, page, pageSize: PAGE }),
  });
  const columns = listOf<SQLColumn>(cols.data as SQLColumn[] | Record<string, SQLColumn[]>, 'columns');
  const read = rows.data;
  const names = (read?.columns ?? []).map((c) => (typeof c === 'string' ? c : c.name));
  const hasKey = columns.some((c) => c.key);
  const canWrite = conn.allowWrite && hasKey && !table.view;
  return (
    <>
      <details>
        <summary>Columns ({columns.length})</summary>
        <table className="grid">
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
      <ErrorNotice error={rows.error} />
      {read ? (
        <>
          <div className="table-wrap">
            <table className="grid" aria-label={`Rows of ${table.name}`}>
              <thead>
                <tr>
                  {names.map((n) => (
                    <th key={n} scope="col">
                      {n}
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
                {(read.rows as unknown[][]).map((r, i) => (
                  <tr key={i}>
                    {r.map((v, j) => (
                      <td key={j}>{v === null ? <span className="muted">null</span> : typeof v === 'object' ? JSON.stringify(v) : String(v)}</td>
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
              Page {read.page ?? page} · {read.total ?? '?'} rows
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
      {editing ? <WriteDialog conn={conn} table={table} columns={columns} row={editing} onClose={() => setEditing(null)} /> : null}
    </>
  );
}

function WriteDialog({ conn, table, columns, row, onClose }: { conn: SQLConnection; table: SQLTable; columns: SQLColumn[]; row: Record<string, unknown>; onClose: () => void }) {
  const { api } = useShell();
  const qc = useQueryClient();
  const keyCols = columns.filter((c) => c.key);
  const key = Object.fromEntries(keyCols.map((c) => [c.name, row[c.name]]));
  const [values, setValues] = useState<Record<string, string>>({});
  const body = () => ({ schema: table.schema, table: table.name, key, values: Object.fromEntries(Object.entries(values).map(([k, v]) => [k, v === '' ? null : v])) });
  const preview = useMutation({ mutationFn: () => adminApi.sqlPreview(api, conn.id, body()) });
  const write = useMutation({
    mutationFn: () => adminApi.sqlWrite(api, conn.id, { ...body(), version: preview.data?.version, confirm: true }),
    onSuccess: () => void qc.invalidateQueries({ queryKey: ['sql-read', conn.id] }),
  });
  const fe = { ...fieldErrors(preview.error), ...fieldErrors(write.error) };
  const generic = [preview.error, write.error].find((e) => e && !Object.keys(fieldErrors(e)).length);
  return (
    <Dialog title={`Change one row of ${table.name}`} onClose={onClose} wide>
      <p className="muted">
        Row {keyCols.map((c) => `${c.name} = ${String(row[c.name])}`).join(', ')}. Only the values you change are written; the server shows the change before it writes.
      </p>
      {generic ? <ErrorNotice error={generic} /> : null}
      {write.isSuccess ? <Notice kind="info">Written, and recorded in the audit log.</Notice> : null}
      <div className="row" style={{ flexWrap: 'wrap' }}>
        {columns
          .filter((c) => !c.key)
          .map((c) => (
            <Field
              key={c.name}
              label={`${c.name} (${c.type})`}
              value={values[c.name] ?? (row[c.name] === null || row[c.name] === undefined ? '' : String(row[c.name]))}
              onChange={(e) => setValues({ ...values, [c.name]: e.target.value })}
              error={fe[`values.${c.name}`] ?? fe[c.name]}
            />
          ))}
      </div>
      {preview.data ? (
        <div className="pcols">
          <div>
            <h4>Now</h4>
            <pre className="pjson">{JSON.stringify(preview.data.before, null, 2)}</pre>
          </div>
          <div>
            <h4>After the change</h4>
            <pre className="pjson">{JSON.stringify(preview.data.after, null, 2)}</pre>
          </div>
        </div>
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
