// Administrators: the API keys of outside programs. A new key is shown once, with a copy
// button; the server keeps only its hash.
import { useMutation, useQuery, useQueryClient } from '@tanstack/react-query';
import { useState, type FormEvent } from 'react';
import { accounts, type APIKey } from '../api/accounts';
import { ApiError, fieldErrors } from '../api/client';
import { localToISO } from '../alarms/history';
import { ErrorNotice, Field, Notice, PageHead, Spinner } from '../ui/controls';
import { formatInstant } from './AlarmList';
import { useShell } from './context';
import { CopyButton } from './copy';

export function keyState(k: APIKey, now = Date.now()): string {
  if (k.revokedAt) return 'Revoked';
  if (k.expiresAt && Date.parse(k.expiresAt) <= now) return 'Expired';
  return 'Active';
}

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
        <Field label="Expires (optional)" type="datetime-local" value={expires} onChange={(e) => setExpires(e.target.value)} error={fe.expiresAt} />
        <button type="submit" className="btn btn--primary" disabled={create.isPending}>
          Create key
        </button>
      </form>
      {keys.isPending ? <Spinner label="Loading…" /> : null}
      <ErrorNotice error={keys.error} />
      <ErrorNotice error={revoke.error} prefix="Revoking failed." />
      {keys.data && keys.data.length > 0 ? (
        <div className="table-wrap">
          <table className="grid">
            <thead>
              <tr>
                <th scope="col">Name</th>
                <th scope="col">Key starts</th>
                <th scope="col">State</th>
                <th scope="col">Created</th>
                <th scope="col">Expires</th>
                <th scope="col">Last used</th>
                <th scope="col">
                  <span className="sr-only">Actions</span>
                </th>
              </tr>
            </thead>
            <tbody>
              {keys.data.map((k) => (
                <tr key={k.id}>
                  <td>{k.name}</td>
                  <td className="mono">{k.prefix}…</td>
                  <td>{keyState(k)}</td>
                  <td className="small">
                    {formatInstant(k.createdAt)} <span className="muted">by {k.createdBy}</span>
                  </td>
                  <td className="small">{k.expiresAt ? formatInstant(k.expiresAt) : 'Never'}</td>
                  <td className="small">{formatInstant(k.lastUsedAt)}</td>
                  <td className="col-actions">
                    {!k.revokedAt ? (
                      <button type="button" className="btn btn--small btn--ghost" disabled={revoke.isPending} onClick={() => revoke.mutate(k.id)}>
                        Revoke
                      </button>
                    ) : null}
                  </td>
                </tr>
              ))}
            </tbody>
          </table>
        </div>
      ) : keys.data ? (
        <p className="muted">No API keys yet.</p>
      ) : null}
    </div>
  );
}
