// Administrators: the data tables with their logging state and stored size; switch
// logging on and off, clear a period, delete.
import { plural } from '../format';
import { useMutation, useQuery, useQueryClient } from '@tanstack/react-query';
import { useState, type FormEvent } from 'react';
import { Link } from 'react-router';
import { dataTablesApi, type DataTableItem } from '../api/datatables';
import { ApiError, fieldErrors } from '../api/client';
import { localToISO } from '../alarms/history';
import { formatBytes } from '../datatables/form';
import { Dialog } from '../ui/dialog';
import { CheckField, DateTimeField, ErrorNotice, Notice, PageHead, Spinner } from '../ui/controls';
import { formatInstant } from './AlarmList';
import { useShell } from './context';

export const STATUS_LABEL: Record<string, string> = {
  logging: 'Logging',
  no_columns: 'No columns',
  error: 'Error',
  disabled: 'Off',
  detached: 'No definition',
};

export function DataTables() {
  const { api } = useShell();
  const qc = useQueryClient();
  const list = useQuery({ queryKey: ['data-tables'], queryFn: () => dataTablesApi.list(api), refetchInterval: 15_000 });
  const [clearing, setClearing] = useState<DataTableItem | null>(null);
  const [deleting, setDeleting] = useState<DataTableItem | null>(null);
  const toggle = useMutation({
    mutationFn: (t: DataTableItem) => dataTablesApi.setEnabled(api, t.id, !t.enabled),
    onSuccess: () => void qc.invalidateQueries({ queryKey: ['data-tables'] }),
  });

  return (
    <div className="page">
      <PageHead title="Data tables" meta="Tag values logged into tables of their own">
        <Link className="btn btn--primary" to="/admin/data-tables/new">
          New data table
        </Link>
      </PageHead>
      {list.isPending ? <Spinner label="Loading…" /> : null}
      <ErrorNotice error={list.error} />
      <ErrorNotice error={toggle.error} />
      {list.data && list.data.length === 0 ? (
        <div className="empty">
          <h3>No data tables yet</h3>
          <p>A data table logs chosen tags at an interval, on change or on a trigger.</p>
        </div>
      ) : null}
      {list.data && list.data.length > 0 ? (
        <div className="table-wrap">
          <table className="grid">
            <thead>
              <tr>
                <th scope="col">Name</th>
                <th scope="col">State</th>
                <th scope="col">Mode</th>
                <th scope="col" className="num">
                  Columns
                </th>
                <th scope="col" className="num">
                  Rows
                </th>
                <th scope="col" className="num">
                  Size
                </th>
                <th scope="col">Last row</th>
                <th scope="col" className="col-actions">
                  <span className="sr-only">Actions</span>
                </th>
              </tr>
            </thead>
            <tbody>
              {list.data.map((t) => (
                <tr key={t.detached ? `detached:${t.name}` : t.id} data-table-name={t.name}>
                  <td>
                    {t.detached ? t.name : <Link to={`/admin/data-tables/${t.id}`}>{t.name}</Link>}
                    {t.description ? <div className="muted small">{t.description}</div> : null}
                  </td>
                  <td>
                    <span className={`pill pill--${t.status}`}>{STATUS_LABEL[t.status] ?? t.status}</span>
                    {t.lastError ? <div className="small bad">{t.lastError}</div> : null}
                  </td>
                  <td>{t.detached ? '—' : t.logMode}</td>
                  <td className="num">{t.columns.length}</td>
                  <td className="num">{t.rowCount.toLocaleString()}</td>
                  <td className="num">{formatBytes(t.sizeBytes)}</td>
                  <td className="small mono">{formatInstant(t.lastWrite)}</td>
                  <td className="col-actions">
                    {t.detached ? null : (
                      <>
                        <button type="button" className="btn btn--small" disabled={toggle.isPending} onClick={() => toggle.mutate(t)}>
                          {t.enabled ? 'Switch off' : 'Switch on'}
                        </button>
                        <Link className="btn btn--small btn--ghost" to={`/admin/data-tables/${t.id}/rows`}>
                          Rows
                        </Link>
                        <button type="button" className="btn btn--small btn--ghost" onClick={() => setClearing(t)}>
                          Clear rows
                        </button>
                        <button type="button" className="btn btn--small btn--ghost" onClick={() => setDeleting(t)}>
                          Delete
                        </button>
                      </>
                    )}
                  </td>
                </tr>
              ))}
            </tbody>
          </table>
        </div>
      ) : null}
      {clearing ? <ClearDialog table={clearing} onClose={() => setClearing(null)} /> : null}
      {deleting ? <DeleteTableDialog table={deleting} onClose={() => setDeleting(null)} /> : null}
    </div>
  );
}

function ClearDialog({ table, onClose }: { table: DataTableItem; onClose: () => void }) {
  const { api } = useShell();
  const qc = useQueryClient();
  const [all, setAll] = useState(false);
  const [from, setFrom] = useState('');
  const [to, setTo] = useState('');
  const clear = useMutation({
    mutationFn: () => dataTablesApi.clear(api, table.id, all ? { all: true } : { from: localToISO(from) ?? null, to: localToISO(to) ?? null }),
    onSuccess: () => void qc.invalidateQueries({ queryKey: ['data-tables'] }),
  });
  const fe = fieldErrors(clear.error);
  const submit = (e: FormEvent) => {
    e.preventDefault();
    clear.mutate();
  };
  return (
    <Dialog title={`Clear rows of ${table.name}`} onClose={onClose}>
      {clear.data ? (
        <>
          <Notice kind="info">{plural(clear.data.rowsDeleted, 'row')} deleted.</Notice>
          <div className="form__actions">
            <button type="button" className="btn btn--primary" onClick={onClose}>
              Done
            </button>
          </div>
        </>
      ) : (
        <form onSubmit={submit} noValidate>
          {clear.error && !fe.from && !fe.to ? <Notice kind="error">{(clear.error as ApiError).message}</Notice> : null}
          <CheckField label="All rows" checked={all} onChange={(e) => setAll(e.target.checked)} />
          {all ? null : (
            <>
              <DateTimeField label="From" value={from} onChange={(e) => setFrom(e.target.value)} error={fe.from} />
              <DateTimeField label="To" value={to} onChange={(e) => setTo(e.target.value)} error={fe.to} />
            </>
          )}
          <div className="form__actions">
            <button type="button" className="btn btn--ghost" onClick={onClose}>
              Cancel
            </button>
            <button type="submit" className="btn btn--danger" disabled={clear.isPending}>
              Delete rows
            </button>
          </div>
        </form>
      )}
    </Dialog>
  );
}

function DeleteTableDialog({ table, onClose }: { table: DataTableItem; onClose: () => void }) {
  const { api } = useShell();
  const qc = useQueryClient();
  const [drop, setDrop] = useState(false);
  const del = useMutation({
    mutationFn: () => dataTablesApi.remove(api, table.id, drop),
    onSuccess: () => {
      void qc.invalidateQueries({ queryKey: ['data-tables'] });
      onClose();
    },
  });
  return (
    <Dialog title={`Delete ${table.name}?`} onClose={onClose}>
      <ErrorNotice error={del.error} />
      <p>Logging into this table stops and its definition is removed.</p>
      <CheckField label="Also delete the stored rows" checked={drop} onChange={(e) => setDrop(e.target.checked)} />
      {!drop ? <p className="muted small">Without this the rows stay, listed as a table without definition.</p> : null}
      <div className="form__actions">
        <button type="button" className="btn btn--ghost" onClick={onClose}>
          Cancel
        </button>
        <button type="button" className="btn btn--danger" disabled={del.isPending} onClick={() => del.mutate()}>
          Delete
        </button>
      </div>
    </Dialog>
  );
}
