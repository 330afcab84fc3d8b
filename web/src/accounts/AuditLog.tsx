// Administrators: the audit log, newest first, filtered and paged by the server, and the
// check of its hash chain.
import { useInfiniteQuery, useMutation } from '@tanstack/react-query';
import { useState, type FormEvent } from 'react';
import { accounts, type AuditEntry, type AuditFilter } from '../api/accounts';
import { localToISO } from '../alarms/history';
import { DateTimeField, ErrorNotice, Field, Notice, PageHead, Spinner } from '../ui/controls';
import { SpacerRow, useWindowedRows } from '../ui/virtual';
import { formatInstant } from '../alarms/AlarmList';
import { useShell } from '../shell/context';

const PAGE = 100;

// The details object as one short line.
export function detailsText(d: unknown): string {
  if (d === null || d === undefined) return '';
  if (typeof d !== 'object') return String(d);
  const parts: string[] = [];
  for (const [k, v] of Object.entries(d as Record<string, unknown>)) {
    parts.push(`${k}: ${typeof v === 'object' && v !== null ? JSON.stringify(v) : String(v)}`);
  }
  return parts.join(', ');
}

// "Older entries" keeps adding pages: the list can grow to thousands of entries.
function AuditRows({ items }: { items: AuditEntry[] }) {
  const w = useWindowedRows(items.length);
  return (
    <tbody ref={w.ref}>
      <SpacerRow height={w.padTop} columns={5} />
      {items.slice(w.start, w.end).map((e) => (
        <tr key={e.id} data-audit-action={e.action}>
          <td className="mono small">{formatInstant(e.ts)}</td>
          <td>{e.username}</td>
          <td>{e.action}</td>
          <td>
            {e.entity}
            {e.entityId ? <span className="muted"> {e.entityId}</span> : null}
          </td>
          <td className="small details">{detailsText(e.details)}</td>
        </tr>
      ))}
      <SpacerRow height={w.padBottom} columns={5} />
    </tbody>
  );
}

export function AuditLog() {
  const { api } = useShell();
  const [form, setForm] = useState({ user: '', action: '', entity: '', from: '', to: '' });
  const [filter, setFilter] = useState<AuditFilter>({});
  const log = useInfiniteQuery({
    queryKey: ['audit', filter],
    queryFn: ({ pageParam }) => accounts.listAudit(api, { ...filter, cursor: pageParam, limit: PAGE }),
    initialPageParam: null as string | null,
    getNextPageParam: (last) => last.nextCursor,
  });
  const verify = useMutation({ mutationFn: () => accounts.verifyAudit(api) });
  const set = (k: keyof typeof form) => (e: { target: { value: string } }) => setForm((f) => ({ ...f, [k]: e.target.value }));
  const submit = (e: FormEvent) => {
    e.preventDefault();
    setFilter({
      user: form.user.trim(),
      action: form.action.trim(),
      entity: form.entity.trim(),
      from: localToISO(form.from),
      to: localToISO(form.to),
    });
  };
  const items: AuditEntry[] = log.data?.pages.flatMap((p) => p.items) ?? [];

  return (
    <div className="page">
      <PageHead title="Audit log" meta="Every change, who made it and when">
        <button type="button" className="btn" disabled={verify.isPending} onClick={() => verify.mutate()}>
          {verify.isPending ? 'Checking…' : 'Verify the chain'}
        </button>
      </PageHead>
      <ErrorNotice error={verify.error} />
      {verify.data ? (
        <Notice kind={verify.data.ok ? 'info' : 'error'}>
          <strong>{verify.data.ok ? 'The log is intact.' : 'The log was changed.'}</strong> {verify.data.message} ({verify.data.rows} entries checked
          {verify.data.brokenAt ? `, broken at entry ${verify.data.brokenAt}` : ''})
        </Notice>
      ) : null}
      <form className="filters" onSubmit={submit}>
        <Field label="User" value={form.user} onChange={set('user')} />
        <Field label="Action" value={form.action} onChange={set('action')} />
        <Field label="Entity" value={form.entity} onChange={set('entity')} />
        <DateTimeField label="From" value={form.from} onChange={set('from')} />
        <DateTimeField label="To" value={form.to} onChange={set('to')} />
        <button type="submit" className="btn">
          Filter
        </button>
      </form>
      {log.isPending ? <Spinner label="Loading…" /> : null}
      <ErrorNotice error={log.error} />
      {log.data && items.length === 0 ? (
        <div className="empty">
          <h3>No entries</h3>
          <p>Nothing matches these filters.</p>
        </div>
      ) : null}
      {items.length > 0 ? (
        <div className="table-wrap">
          <table className="grid audit">
            <thead>
              <tr>
                <th scope="col">Time</th>
                <th scope="col">User</th>
                <th scope="col">Action</th>
                <th scope="col">Entity</th>
                <th scope="col">Details</th>
              </tr>
            </thead>
            <AuditRows items={items} />
          </table>
        </div>
      ) : null}
      {log.hasNextPage ? (
        <div className="more">
          <button type="button" className="btn" disabled={log.isFetchingNextPage} onClick={() => void log.fetchNextPage()}>
            {log.isFetchingNextPage ? 'Loading…' : 'Older entries'}
          </button>
        </div>
      ) : null}
    </div>
  );
}
