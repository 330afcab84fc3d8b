// Operator-screen components of the production records: the shift logbook, a record
// table, an inspection checklist and manual readings. Checklists and readings are entry
// forms over a record table (props.tableId): a checklist offers the table's yes/no and
// choice columns, manual readings its number columns. They are the same pieces as the
// Logbook and Record tables screens, so each value is checked as the server checks it.
import { useState, type ReactNode } from 'react';
import { LogbookPanel } from '../../production/Logbook';
import { EntryForm, entryColumns, RecordTableView, useRecordTable } from '../../production/RecordData';
import { useShell } from '../../shell/context';
import { ErrorNotice, Spinner } from '../../ui/controls';
import type { WidgetProps } from '../context';
import { formatIso } from '../../format';

const tableIdOf = (p: Record<string, unknown>) => (typeof p.tableId === 'number' && p.tableId > 0 ? p.tableId : typeof p.tableId === 'string' && /^\d+$/.test(p.tableId) ? Number(p.tableId) : 0);

function Box({ c, title, children }: { c: WidgetProps['c']; title: string; children: ReactNode }) {
  return (
    <section className="rt-prod" aria-label={c.name || title}>
      <h3>{c.name || title}</h3>
      {children}
    </section>
  );
}

function NoTable({ c, title }: { c: WidgetProps['c']; title: string }) {
  return (
    <Box c={c} title={title}>
      <p className="muted">No record table is chosen for this component (its tableId).</p>
    </Box>
  );
}

function LogbookWidget({ c, p, enabled }: WidgetProps) {
  const source = typeof p.source === 'string' && p.source.trim() ? p.source.trim() : undefined;
  return (
    <Box c={c} title="Shift logbook">
      <LogbookPanel compact source={source} readOnly={!enabled} />
    </Box>
  );
}

function RecordTableWidget({ c, p }: WidgetProps) {
  const { api } = useShell();
  const id = tableIdOf(p);
  if (!id) return <NoTable c={c} title="Record table" />;
  return (
    <section className="rt-prod" aria-label={c.name || 'Record table'}>
      <RecordTableView api={api} id={id} compact />
    </section>
  );
}

// A form of some of the table's columns, for one new row at a time.
function EntryWidget({ c, p, title, pick, enabled }: WidgetProps & { title: string; pick: (type: string) => boolean }) {
  const { api } = useShell();
  const id = tableIdOf(p);
  const t = useRecordTable(api, id);
  const [savedAt, setSavedAt] = useState<string | null>(null);
  if (!id) return <NoTable c={c} title={title} />;
  if (!t.data)
    return (
      <Box c={c} title={title}>
        {t.error ? <ErrorNotice error={t.error} /> : <Spinner label="Loading…" />}
      </Box>
    );
  const { table, perms } = t.data;
  const all = entryColumns(table, perms);
  // The picked columns first; the others the row needs (required ones) after them.
  const cols = [...all.filter((x) => pick(x.type)), ...all.filter((x) => !pick(x.type) && x.required)];
  return (
    <Box c={c} title={title}>
      {!perms.canAdd || !enabled ? (
        <p className="muted">You can view this page but not fill in {table.name}.</p>
      ) : (
        <>
          <EntryForm api={api} table={table} perms={perms} columns={cols} title={`${c.name || title}: ${table.name}`} onSaved={(r) => setSavedAt(r.createdAt)} />
          {savedAt ? <p className="muted small">Last saved row: {formatIso(savedAt)}</p> : null}
        </>
      )}
    </Box>
  );
}

export const PRODUCTION: Record<string, (w: WidgetProps) => ReactNode> = {
  'data.logbook': LogbookWidget,
  'data.recordTable': RecordTableWidget,
  'data.checklist': (w) => <EntryWidget {...w} title="Inspection checklist" pick={(t) => t === 'bool' || t === 'choice'} />,
  'data.manualEntry': (w) => <EntryWidget {...w} title="Manual readings" pick={(t) => t === 'number' || t === 'integer'} />,
};
