// Outside SQL databases: connections per dialect (the password is kept by the server and
// never shown again), a connection test, and browsing each one as its users do.
import { useMutation, useQuery, useQueryClient } from '@tanstack/react-query';
import { useState, type FormEvent } from 'react';
import { fieldErrors } from '../api/client';
import { adminApi, type SQLConnection } from '../api/admin';
import { Browser } from './SqlBrowser';
import { isAdmin, useShell } from '../shell/context';
import { Dialog } from '../ui/dialog';
import { ListTable } from '../ui/list';
import { CheckField, ErrorNotice, Field, Notice, PageHead, SelectField, Spinner } from '../ui/controls';

const ENGINES = [
  ['postgres', 'PostgreSQL'],
  ['mysql', 'MySQL / MariaDB'],
  ['sqlserver', 'SQL Server'],
  ['oracle', 'Oracle'],
] as const;
const DEFAULT_PORT: Record<string, number> = { postgres: 5432, mysql: 3306, sqlserver: 1433, oracle: 1521 };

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
        <ListTable
          label="Connections"
          rows={conns.data}
          rowKey={(c) => c.id}
          rowData={(c) => ({ 'data-connection': c.name })}
          emptyText="No connections yet."
          columns={[
            { header: 'Name', cell: (c) => c.name },
            { header: 'Database', cell: (c) => `${ENGINES.find(([e]) => e === c.engine)?.[1] ?? c.engine}: ${c.database}` },
            { header: 'Server', className: 'mono', cell: (c) => `${c.username}@${c.host}:${c.port}` },
            { header: 'Writes', cell: (c) => (c.allowWrite ? `Single rows, from ${c.writeRole}` : 'Read only') },
            {
              header: <span className="sr-only">Actions</span>,
              className: 'prow-actions',
              cell: (c) => (
                <>
                  <button type="button" className="btn btn--small" onClick={() => setBrowsing(c)}>
                    Browse {c.name}
                  </button>
                  <button type="button" className="btn btn--ghost btn--small" onClick={() => setEditing(c)}>
                    Change {c.name}
                  </button>
                </>
              ),
            },
          ]}
        />
      ) : conns.isPending ? (
        <Spinner label="Loading…" />
      ) : null}
      {editing ? <ConnectionDialog start={editing} onClose={() => setEditing(null)} /> : null}
      {browsing ? <Browser key={browsing.id} conn={{ id: browsing.id, name: browsing.name, engine: browsing.engine, canWrite: browsing.allowWrite }} /> : null}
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
