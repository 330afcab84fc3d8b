// Administrators: the API keys of outside programs. A new key is shown once, with a copy
// button; the server keeps only its hash.
import { useMutation, useQuery, useQueryClient } from '@tanstack/react-query';
import { useState, type FormEvent } from 'react';
import { accounts, type APIKey } from '../api/accounts';
import { ApiError, fieldErrors } from '../api/client';
import { localToISO } from '../alarms/history';
import { DateTimeField, ErrorNotice, Field, Notice, PageHead } from '../ui/controls';
import { ListView, type Column } from '../ui/list';
import { formatInstant } from '../alarms/AlarmList';
import { useShell } from '../shell/context';
import { CopyButton } from '../ui/copy';

export function keyState(k: APIKey, now = Date.now()): string {
  if (k.revokedAt) return 'Revoked';
  if (k.expiresAt && Date.parse(k.expiresAt) <= now) return 'Expired';
  return 'Active';
}

const KEY_COLUMNS: Column<APIKey>[] = [
  { header: 'Name', cell: (k) => k.name },
  { header: 'Key starts', className: 'mono', cell: (k) => `${k.prefix}…` },
  { header: 'State', cell: (k) => keyState(k) },
  {
    header: 'Created',
    className: 'small',
    cell: (k) => (
      <>
        {formatInstant(k.createdAt)} <span className="muted">by {k.createdBy}</span>
      </>
    ),
  },
  { header: 'Expires', className: 'small', cell: (k) => (k.expiresAt ? formatInstant(k.expiresAt) : 'Never') },
  { header: 'Last used', className: 'small', cell: (k) => formatInstant(k.lastUsedAt) },
];

export function ApiKeys() {
  const { api } = useShell();
  const qc = useQueryClient();
  const keys = useQuery({ queryKey: ['api-keys'], queryFn: () => accounts.listKeys(api) });
  const [name, setName] = useState('');
  const [expires, setExpires] = useState('');
  const [made, setMade] = useState<APIKey | null>(null);
  const create = useMutation({
    mutationFn: () => accounts.createKey(api, name, localToISO(expires)),
    onSuccess: (k) => {
      setMade(k);
      setName('');
      setExpires('');
      void qc.invalidateQueries({ queryKey: ['api-keys'] });
    },
  });
  const revoke = useMutation({
    mutationFn: (id: number) => accounts.revokeKey(api, id),
    onSuccess: () => void qc.invalidateQueries({ queryKey: ['api-keys'] }),
  });
  const fe = fieldErrors(create.error);
  const submit = (e: FormEvent) => {
    e.preventDefault();
    // An expiry the field could not read stays at the field: no key without the end meant.
    if (!(e.currentTarget as HTMLFormElement).checkValidity()) return;
    setMade(null);
    create.mutate();
  };
  return (
    <div className="page">
      <PageHead title="API keys" meta="Read-only access for outside programs (Authorization: Bearer …)" />
      {made?.key ? (
        <Notice kind="info">
          <p>
            <strong>The key for {made.name}.</strong> Copy it now: it is not shown again.
          </p>
          <div className="secret">
            <code className="secret__text" data-testid="new-key">
              {made.key}
            </code>
            <CopyButton text={made.key} />
          </div>
        </Notice>
      ) : null}
      <form className="card row" onSubmit={submit} noValidate>
        {create.error && !fe.name && !fe.expiresAt ? <Notice kind="error">{(create.error as ApiError).message}</Notice> : null}
        <Field label="Name of the program" value={name} maxLength={60} onChange={(e) => setName(e.target.value)} error={fe.name} />
        <DateTimeField label="Expires (optional)" value={expires} onChange={(e) => setExpires(e.target.value)} error={fe.expiresAt} />
        <button type="submit" className="btn btn--primary" disabled={create.isPending}>
          Create key
        </button>
      </form>
      <ListView
        query={keys}
        empty={<p className="muted">No API keys yet.</p>}
        columns={KEY_COLUMNS}
        rowKey={(k) => k.id}
        actions={(k) =>
          !k.revokedAt ? (
            <button type="button" className="btn btn--small btn--ghost" disabled={revoke.isPending} onClick={() => revoke.mutate(k.id)}>
              Revoke
            </button>
          ) : null
        }
      >
        <ErrorNotice error={revoke.error} prefix="Revoking failed." />
      </ListView>
    </div>
  );
}
