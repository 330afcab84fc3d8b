// Administrators: the data tables with their logging state and stored size; switch
// logging on and off, clear a period, delete.
import { plural } from '../format';
import { useMutation, useQuery, useQueryClient } from '@tanstack/react-query';
import { useState, type FormEvent } from 'react';
import { Link } from 'react-router';
import { dataTablesApi, type DataTableItem } from '../api/datatables';
import { ApiError, fieldErrors } from '../api/client';
import { localToISO } from '../alarms/history';
import { formatBytes } from './form';
import { Dialog } from '../ui/dialog';
import { EmptyState, FormActions, ListView, type Column } from '../ui/list';
import { CheckField, DateTimeField, ErrorNotice, Notice, PageHead } from '../ui/controls';
import { formatInstant } from '../alarms/AlarmList';
import { useShell } from '../shell/context';

export const STATUS_LABEL: Record<string, string> = {
  logging: 'Logging',
  no_columns: 'No columns',
  error: 'Error',
  disabled: 'Off',
  detached: 'No definition',
};

const TABLE_COLUMNS: Column<DataTableItem>[] = [
  {
    header: 'Name',
    cell: (t) => (
      <>
        {t.detached ? t.name : <Link to={`/admin/data-tables/${t.id}`}>{t.name}</Link>}
        {t.description ? <div className="muted small">{t.description}</div> : null}
      </>
    ),
  },
  {
    header: 'State',
    cell: (t) => (
      <>
        <span className={`pill pill--${t.status}`}>{STATUS_LABEL[t.status] ?? t.status}</span>
        {t.lastError ? <div className="small bad">{t.lastError}</div> : null}
      </>
    ),
  },
  { header: 'Mode', cell: (t) => (t.detached ? '—' : t.logMode) },
  { header: 'Columns', num: true, cell: (t) => t.columns.length },
  { header: 'Rows', num: true, cell: (t) => t.rowCount.toLocaleString() },
  { header: 'Size', num: true, cell: (t) => formatBytes(t.sizeBytes) },
  { header: 'Last row', className: 'small mono', cell: (t) => formatInstant(t.lastWrite) },
];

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
      <ListView
        query={list}
        errors={[toggle.error]}
        empty={<EmptyState title="No data tables yet" text="A data table logs chosen tags at an interval, on change or on a trigger." />}
        columns={TABLE_COLUMNS}
        rowKey={(t) => (t.detached ? `detached:${t.name}` : t.id)}
        rowData={(t) => ({ 'data-table-name': t.name })}
        actions={(t) =>
          t.detached ? null : (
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
          )
        }
      />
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
    // A bound the field refused would leave the old one (or none) in force: delete nothing.
    if (!(e.currentTarget as HTMLFormElement).checkValidity()) return;
    clear.mutate();
  };
  return (
    <Dialog title={`Clear rows of ${table.name}`} onClose={onClose}>
      {clear.data ? (
        <>
          <Notice kind="info">{plural(clear.data.rowsDeleted, 'row')} deleted.</Notice>
          <FormActions label="Done" onClick={onClose} />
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
          <FormActions onCancel={onClose} label="Delete rows" pending={clear.isPending} kind="danger" />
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
      <FormActions onCancel={onClose} label="Delete" pending={del.isPending} kind="danger" onClick={() => del.mutate()} />
    </Dialog>
  );
}
