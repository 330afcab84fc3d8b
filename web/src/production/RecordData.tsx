// One record table as the people who fill it in use it: the entry form with every value
// checked as the server checks it, the rows with search, filters and paging, the row
// actions, a row's history and the import of a file. The runtime's record table,
// checklist and manual-reading components are made of these pieces.
import { keepPreviousData, useMutation, useQuery, useQueryClient } from '@tanstack/react-query';
import { useState, type FormEvent } from 'react';
import { ApiError, fieldErrors, type ApiClient } from '../api/client';
import { recordsApi, type ImportAnswer, type RecordPerms, type RecordRow, type RecordTable } from '../api/production';
import { toBase64 } from '../machines/files';
import { formatDateTime } from '../format';
import { CloseRow, Dialog } from '../ui/dialog';
import { CheckField, DateTimeField, ErrorNotice, Field, Notice, SelectField, Spinner } from '../ui/controls';
import { checkEntry, columnName, type Cell, type Problem, type RecordColumn } from './values';
import { Tabs, when } from './ui';

const PAGE = 50;
const STATUS_LABEL: Record<string, string> = { draft: 'Draft', approved: 'Approved', deleted: 'Deleted' };

export function useRecordTable(api: ApiClient, id: number) {
  return useQuery({ queryKey: ['record-table', id], queryFn: () => recordsApi.table(api, id), enabled: id > 0 });
}

// What a person may type into: not computed, and editable for their role.
export function entryColumns(t: RecordTable, perms: RecordPerms): RecordColumn[] {
  return t.columns.filter((c) => !c.formula && perms.editable.includes(c.key));
}

function cellText(c: RecordColumn, v: Cell | undefined): string {
  if (v === null || v === undefined) return '';
  if (c.type === 'bool') return v === true ? 'Yes' : v === false ? 'No' : String(v);
  if (c.type === 'datetime' && typeof v === 'string') return when(v);
  return c.unit && typeof v === 'number' ? `${v} ${c.unit}` : String(v);
}

// A stored value as its input holds it: yes/no for the select, local time for a time.
function editText(c: RecordColumn, v: Cell | undefined): string {
  if (v === null || v === undefined) return '';
  if (c.type === 'bool') return v === true ? 'yes' : v === false ? 'no' : String(v);
  if (c.type === 'datetime' && typeof v === 'string') {
    const d = new Date(v);
    return Number.isNaN(d.getTime()) ? v : formatDateTime(d, false);
  }
  return String(v);
}

// One input per column, of the kind its type needs; the message under it is the check's.
export function ValueInput({ c, value, onChange, error }: { c: RecordColumn; value: string; onChange: (v: string) => void; error?: string }) {
  const label = `${columnName(c)}${c.unit ? ` (${c.unit})` : ''}${c.required ? ' *' : ''}`;
  if (c.type === 'bool')
    return (
      <SelectField
        label={label}
        value={value}
        options={[
          ['', '—'],
          ['yes', 'Yes'],
          ['no', 'No'],
        ]}
        onChange={(e) => onChange(e.target.value)}
        error={error}
      />
    );
  if (c.type === 'choice') return <SelectField label={label} value={value} options={[['', '—'], ...(c.choices ?? []).map((x) => [x, x] as const)]} onChange={(e) => onChange(e.target.value)} error={error} />;
  const fill = defaultText(c);
  if (c.type === 'datetime') return <DateTimeField label={label} value={value} onChange={(e) => onChange(e.target.value)} error={error} hint={fill} />;
  const hint = [c.type === 'date' ? 'e.g. 2026-12-31' : c.min !== undefined || c.max !== undefined ? `${c.min ?? '…'} to ${c.max ?? '…'}` : undefined, fill].filter(Boolean).join('. ') || undefined;
  return <Field label={label} value={value} placeholder={fill ? defaultShort(c) : undefined} inputMode={c.type === 'number' || c.type === 'integer' ? 'decimal' : undefined} onChange={(e) => onChange(e.target.value)} error={error} hint={hint} />;
}

// What the server puts in a column left empty, in words ("now", "today", "user" and
// "next" are filled in when the row is saved).
const DEFAULT_WORDS: Record<string, [string, string]> = {
  now: ['Now', 'Left empty: the time the row is saved'],
  today: ['Today', 'Left empty: the day the row is saved'],
  user: ['You', 'Left empty: your user name'],
  next: ['Next number', 'Left empty: the next number'],
};

export function defaultText(c: RecordColumn): string | undefined {
  const d = (c.default ?? '').trim();
  if (!d || c.formula) return undefined;
  return DEFAULT_WORDS[d.toLowerCase()]?.[1] ?? `Left empty: ${d}`;
}

function defaultShort(c: RecordColumn): string {
  const d = (c.default ?? '').trim();
  return DEFAULT_WORDS[d.toLowerCase()]?.[0] ?? d;
}

// The entry form: a new row, or a change of one row. Problems found here stop the save;
// the server's refusal is shown at its field the same way.
export function EntryForm({
  api,
  table,
  perms,
  row,
  columns,
  title,
  onSaved,
  onCancel,
}: {
  api: ApiClient;
  table: RecordTable;
  perms: RecordPerms;
  row?: RecordRow;
  columns?: RecordColumn[];
  title?: string;
  onSaved?: (r: RecordRow) => void;
  onCancel?: () => void;
}) {
  const qc = useQueryClient();
  const cols = columns ?? entryColumns(table, perms);
  const start = () => Object.fromEntries(cols.map((c) => [c.key, row ? editText(c, row.data[c.key]) : ''])) as Record<string, string>;
  const [typed, setTyped] = useState<Record<string, string>>(start);
  const [problems, setProblems] = useState<Problem[]>([]);
  const [reason, setReason] = useState('');
  const [needReason, setNeedReason] = useState(false);
  const [saved, setSaved] = useState(false);
  const save = useMutation({
    mutationFn: (body: Parameters<typeof recordsApi.saveRows>[2]) => recordsApi.saveRows(api, table.id, body),
    onSuccess: (ans) => {
      setSaved(true);
      setNeedReason(false);
      setReason('');
      if (!row) setTyped(Object.fromEntries(cols.map((c) => [c.key, ''])));
      void qc.invalidateQueries({ queryKey: ['record-rows', table.id] });
      if (ans.rows[0]) onSaved?.(ans.rows[0]);
    },
    onError: (err) => {
      if (err instanceof ApiError && err.code === 'CONFIRMATION_REQUIRED') setNeedReason(true);
    },
  });
  const server = fieldErrors(save.error);
  const warningsOnly = save.error instanceof ApiError && save.error.code === 'CONFIRMATION_REQUIRED';
  const local = Object.fromEntries(problems.filter((p) => p.severity === 'error').map((p) => [p.field, p.message]));
  const shown = { ...server, ...local };
  const submit = (e: FormEvent) => {
    e.preventDefault();
    setSaved(false);
    const input: Record<string, Cell> = {};
    for (const c of cols) {
      const t = typed[c.key] ?? '';
      input[c.key] = c.type === 'bool' ? (t === 'yes' ? true : t === 'no' ? false : null) : t;
    }
    const got = checkEntry(cols, table.options, input);
    setProblems(got.problems);
    if (got.problems.some((p) => p.severity === 'error')) return;
    const warned = got.problems.length > 0;
    if (warned && !needReason) {
      setNeedReason(true);
      return;
    }
    const body = row
      ? { changes: [{ id: row.id, version: row.version, data: got.values }], acceptWarnings: warned || needReason, reason: reason.trim() }
      : { creates: [got.values], acceptWarnings: warned || needReason, reason: reason.trim() };
    save.mutate(body);
  };
  const warnings = [...problems.filter((p) => p.severity === 'warning')];
  return (
    <form onSubmit={submit} noValidate aria-label={title ?? (row ? `Change row ${row.id}` : `New row of ${table.name}`)}>
      {save.error && !warningsOnly && Object.keys(server).length === 0 ? <ErrorNotice error={save.error} /> : null}
      {saved ? <Notice kind="info">Saved.</Notice> : null}
      {cols.length === 0 ? <Notice kind="info">Your role cannot fill in any column of this table.</Notice> : null}
      <div className="row" style={{ flexWrap: 'wrap' }}>
        {cols.map((c) => (
          <ValueInput key={c.key} c={c} value={typed[c.key] ?? ''} onChange={(v) => setTyped({ ...typed, [c.key]: v })} error={shown[c.key]} />
        ))}
      </div>
      {needReason ? (
        <>
          <Notice kind="warning">
            {warningsOnly ? (save.error as ApiError).message : 'Some values are outside the usual limits. Give a reason to save them anyway.'}
            {warnings.length ? (
              <ul>
                {warnings.map((w) => (
                  <li key={w.field + w.message}>{w.message}</li>
                ))}
              </ul>
            ) : null}
          </Notice>
          <Field label="Reason" value={reason} onChange={(e) => setReason(e.target.value)} error={server.reason} />
        </>
      ) : null}
      <div className="form__actions">
        {onCancel ? (
          <button type="button" className="btn" onClick={onCancel}>
            Cancel
          </button>
        ) : null}
        <button type="submit" className="btn btn--primary" disabled={save.isPending || cols.length === 0}>
          {needReason ? 'Save anyway' : row ? 'Save changes' : 'Save row'}
        </button>
      </div>
    </form>
  );
}

// The rows with search, status filter, deleted rows, paging and the row actions.
export function RowsView({ api, table, perms, compact }: { api: ApiClient; table: RecordTable; perms: RecordPerms; compact?: boolean }) {
  const [search, setSearch] = useState('');
  const [status, setStatus] = useState('');
  const [deleted, setDeleted] = useState(false);
  const [offset, setOffset] = useState(0);
  const [picked, setPicked] = useState<number[]>([]);
  const [action, setAction] = useState<'delete' | 'restore' | 'approve' | 'revise' | null>(null);
  const [history, setHistory] = useState<RecordRow | null>(null);
  const [editing, setEditing] = useState<RecordRow | null>(null);
  const limit = compact ? 10 : PAGE;
  const q = { search, status, deleted, offset, limit, sort: [{ column: 'id', dir: 'desc' as const }] };
  const rows = useQuery({ queryKey: ['record-rows', table.id, q], queryFn: () => recordsApi.query(api, table.id, q), placeholderData: keepPreviousData });
  const shownCols = table.columns.slice(0, compact ? 6 : 12);
  const total = rows.data?.total ?? 0;
  const toggle = (id: number) => setPicked((p) => (p.includes(id) ? p.filter((x) => x !== id) : [...p, id]));
  return (
    <>
      <div className="ptoolbar">
        <Field
          label="Search"
          type="search"
          value={search}
          onChange={(e) => {
            setSearch(e.target.value);
            setOffset(0);
          }}
        />
        {table.options.approval ? (
          <SelectField
            label="Status"
            value={status}
            options={[
              ['', 'Any'],
              ['draft', 'Draft'],
              ['approved', 'Approved'],
            ]}
            onChange={(e) => {
              setStatus(e.target.value);
              setOffset(0);
            }}
          />
        ) : null}
        {perms.canDelete ? (
          <CheckField
            label="Deleted rows"
            checked={deleted}
            onChange={(e) => {
              setDeleted(e.target.checked);
              setPicked([]);
              setOffset(0);
            }}
          />
        ) : null}
        {picked.length > 0 ? (
          <div className="prow-actions" role="group" aria-label={`Actions on ${picked.length} rows`}>
            {perms.canDelete && !deleted ? (
              <button type="button" className="btn btn--danger btn--small" onClick={() => setAction('delete')}>
                Delete {picked.length}
              </button>
            ) : null}
            {perms.canEdit && deleted ? (
              <button type="button" className="btn btn--small" onClick={() => setAction('restore')}>
                Restore {picked.length}
              </button>
            ) : null}
            {perms.canApprove && table.options.approval && !deleted ? (
              <>
                <button type="button" className="btn btn--small" onClick={() => setAction('approve')}>
                  Approve {picked.length}
                </button>
                <button type="button" className="btn btn--small" onClick={() => setAction('revise')}>
                  Revise {picked.length}
                </button>
              </>
            ) : null}
          </div>
        ) : null}
      </div>
      <ErrorNotice error={rows.error} />
      {rows.isPending ? <Spinner label="Loading rows…" /> : null}
      {rows.data ? (
        <div className="table-wrap">
          <table className="grid" aria-label={`Rows of ${table.name}`}>
            <thead>
              <tr>
                <th scope="col" className="col-check">
                  <span className="sr-only">Pick</span>
                </th>
                <th scope="col">No.</th>
                {shownCols.map((c) => (
                  <th key={c.key} scope="col">
                    {columnName(c)}
                  </th>
                ))}
                {table.options.approval ? <th scope="col">Status</th> : null}
                <th scope="col">Changed</th>
                <th scope="col">
                  <span className="sr-only">Row</span>
                </th>
              </tr>
            </thead>
            <tbody>
              {rows.data.rows.length === 0 ? (
                <tr>
                  <td colSpan={shownCols.length + 5} className="muted">
                    No rows.
                  </td>
                </tr>
              ) : null}
              {rows.data.rows.map((r) => (
                <tr key={r.id} data-row={r.id}>
                  <td className="col-check">
                    <input type="checkbox" aria-label={`Pick row ${r.id}`} checked={picked.includes(r.id)} onChange={() => toggle(r.id)} />
                  </td>
                  <td>{r.id}</td>
                  {shownCols.map((c) => (
                    <td key={c.key}>{cellText(c, r.data[c.key])}</td>
                  ))}
                  {table.options.approval ? <td>{STATUS_LABEL[r.status] ?? r.status}</td> : null}
                  <td>
                    {when(r.updatedAt)} {r.updatedBy}
                  </td>
                  <td className="prow-actions">
                    {perms.canEdit && r.status !== 'approved' && !r.deletedAt ? (
                      <button type="button" className="btn btn--small" onClick={() => setEditing(r)}>
                        Change row {r.id}
                      </button>
                    ) : null}
                    <button type="button" className="btn btn--ghost btn--small" onClick={() => setHistory(r)}>
                      History of row {r.id}
                    </button>
                  </td>
                </tr>
              ))}
            </tbody>
          </table>
        </div>
      ) : null}
      {total > limit ? (
        <div className="toolbar" style={{ marginTop: 8 }}>
          <span className="muted">
            Rows {offset + 1} to {Math.min(total, offset + limit)} of {total}
          </span>
          <span>
            <button type="button" className="btn btn--small" disabled={offset === 0} onClick={() => setOffset(Math.max(0, offset - limit))}>
              Previous
            </button>{' '}
            <button type="button" className="btn btn--small" disabled={offset + limit >= total} onClick={() => setOffset(offset + limit)}>
              Next
            </button>
          </span>
        </div>
      ) : null}
      {action ? (
        <ActionDialog
          api={api}
          table={table}
          action={action}
          ids={picked}
          onClose={(done) => {
            setAction(null);
            if (done) setPicked([]);
          }}
        />
      ) : null}
      {history ? <HistoryDialog api={api} table={table} row={history} onClose={() => setHistory(null)} /> : null}
      {editing ? (
        <Dialog title={`Change row ${editing.id}`} onClose={() => setEditing(null)} wide>
          <EntryForm api={api} table={table} perms={perms} row={editing} onSaved={() => setEditing(null)} onCancel={() => setEditing(null)} />
        </Dialog>
      ) : null}
    </>
  );
}

const ACTION_WORDS = {
  delete: { title: 'Delete rows', button: 'Delete', needs: true },
  restore: { title: 'Restore rows', button: 'Restore', needs: false },
  approve: { title: 'Approve rows', button: 'Approve', needs: false },
  revise: { title: 'Revise approved rows', button: 'Revise', needs: true },
} as const;

function ActionDialog({ api, table, action, ids, onClose }: { api: ApiClient; table: RecordTable; action: keyof typeof ACTION_WORDS; ids: number[]; onClose: (done: boolean) => void }) {
  const qc = useQueryClient();
  const words = ACTION_WORDS[action];
  const [reason, setReason] = useState('');
  const run = useMutation({
    mutationFn: () => recordsApi.action(api, table.id, action, ids, reason.trim()),
    onSuccess: () => void qc.invalidateQueries({ queryKey: ['record-rows', table.id] }),
  });
  const fe = fieldErrors(run.error);
  return (
    <Dialog title={words.title} onClose={() => onClose(run.isSuccess)}>
      <p>
        {words.button} {ids.length} row{ids.length === 1 ? '' : 's'} of {table.name}: {ids.join(', ')}.
      </p>
      {run.error && !fe.reason ? <ErrorNotice error={run.error} /> : null}
      {run.data ? (
        <Notice kind="info">
          {run.data.rows.length} changed.
          {run.data.skipped.length ? (
            <ul>
              {run.data.skipped.map((s) => (
                <li key={s.id}>
                  Row {s.id} skipped: {s.reason}
                </li>
              ))}
            </ul>
          ) : null}
        </Notice>
      ) : (
        <form
          onSubmit={(e) => {
            e.preventDefault();
            run.mutate();
          }}
          noValidate
        >
          <Field label={words.needs ? 'Reason (kept in the history)' : 'Comment (optional)'} value={reason} onChange={(e) => setReason(e.target.value)} error={fe.reason} />
          <div className="form__actions">
            <button type="button" className="btn" onClick={() => onClose(false)}>
              Cancel
            </button>
            <button type="submit" className={action === 'delete' ? 'btn btn--danger' : 'btn btn--primary'} disabled={run.isPending}>
              {words.button}
            </button>
          </div>
        </form>
      )}
      {run.data ? (
        <div className="form__actions">
          <button type="button" className="btn btn--primary" onClick={() => onClose(true)}>
            Close
          </button>
        </div>
      ) : null}
    </Dialog>
  );
}

function HistoryDialog({ api, table, row, onClose }: { api: ApiClient; table: RecordTable; row: RecordRow; onClose: () => void }) {
  const h = useQuery({ queryKey: ['record-history', table.id, row.id], queryFn: () => recordsApi.history(api, table.id, row.id) });
  const name = (k?: string) => (k ? columnName(table.columns.find((c) => c.key === k) ?? { key: k, label: k, type: 'text' }) : '');
  return (
    <Dialog title={`History of row ${row.id}`} onClose={onClose} wide>
      <ErrorNotice error={h.error} />
      {h.data ? (
        <table className="grid">
          <thead>
            <tr>
              <th scope="col">When</th>
              <th scope="col">Who</th>
              <th scope="col">What</th>
              <th scope="col">Column</th>
              <th scope="col">Before</th>
              <th scope="col">After</th>
              <th scope="col">Reason</th>
            </tr>
          </thead>
          <tbody>
            {h.data.map((c, i) => (
              <tr key={i}>
                <td>{when(c.ts)}</td>
                <td>{c.username}</td>
                <td>{c.action}</td>
                <td>{name(c.field)}</td>
                <td>{c.old === undefined || c.old === null ? '' : String(c.old)}</td>
                <td>{c.new === undefined || c.new === null ? '' : String(c.new)}</td>
                <td>{c.reason ?? ''}</td>
              </tr>
            ))}
          </tbody>
        </table>
      ) : (
        <Spinner label="Loading…" />
      )}
      <CloseRow onClose={onClose} />
    </Dialog>
  );
}

// The import: a trial run that lists the problems by line, then the real one.
export function ImportForm({ api, table }: { api: ApiClient; table: RecordTable }) {
  const qc = useQueryClient();
  const [file, setFile] = useState<{ name: string; data: string } | null>(null);
  const [mode, setMode] = useState('skip');
  const [reason, setReason] = useState('');
  const [answer, setAnswer] = useState<{ a: ImportAnswer; trial: boolean } | null>(null);
  const run = useMutation({
    mutationFn: (dryRun: boolean) => recordsApi.importFile(api, table.id, { fileName: file!.name, file: file!.data, mode, dryRun, reason: reason.trim() }),
    onSuccess: (a, dryRun) => {
      setAnswer({ a, trial: dryRun });
      if (a.saved) void qc.invalidateQueries({ queryKey: ['record-rows', table.id] });
    },
  });
  const fe = fieldErrors(run.error);
  return (
    <div className="card">
      <p className="muted">A CSV or Excel (.xlsx) file with a heading row; each heading names a column (its name or key).</p>
      <div className="field">
        <label htmlFor="rec-import-file">File to import</label>
        <input
          id="rec-import-file"
          type="file"
          accept=".csv,.xlsx,text/csv,application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"
          onChange={async (e) => {
            const f = e.target.files?.[0];
            setAnswer(null);
            run.reset();
            if (!f) return setFile(null);
            setFile({ name: f.name, data: toBase64(new Uint8Array(await f.arrayBuffer())) });
          }}
        />
        {fe.file ? <div className="field__error">{fe.file}</div> : null}
      </div>
      <div className="row">
        <SelectField
          label="Rows already in the table"
          value={mode}
          options={[
            ['skip', 'Skip them'],
            ['update', 'Update them'],
            ['fail', 'Refuse the file'],
          ]}
          onChange={(e) => setMode(e.target.value)}
        />
        <Field label="Reason (for values outside the usual limits)" value={reason} onChange={(e) => setReason(e.target.value)} />
      </div>
      {run.error && !fe.file ? <ErrorNotice error={run.error} /> : null}
      {answer ? <ImportResult a={answer.a} trial={answer.trial} columns={table.columns} /> : null}
      <div className="form__actions">
        <button type="button" className="btn" disabled={!file || run.isPending} onClick={() => run.mutate(true)}>
          Check the file
        </button>
        <button type="button" className="btn btn--primary" disabled={!file || run.isPending} onClick={() => run.mutate(false)}>
          Import
        </button>
      </div>
    </div>
  );
}

// What the server did with the file, in a sentence, and its problems by line.
export function importSummary(a: ImportAnswer, trial: boolean): string {
  const counts = `${a.rows} ${a.rows === 1 ? 'line' : 'lines'}, ${a.created} new, ${a.updated} updated, ${a.skipped} skipped.`;
  const unmatched = a.unmatched.length ? ` Headings without a column: ${a.unmatched.join(', ')}.` : '';
  const errors = a.problems.some((p) => p.severity !== 'warning');
  let head: string;
  if (a.saved) head = 'Imported: ';
  else if (trial) head = 'Trial run: ';
  else if (!errors && a.problems.length) head = 'Nothing was saved yet: some values are outside the usual limits. Give a reason, then import again. ';
  else head = 'Nothing was saved: ';
  return head + counts + unmatched;
}

function ImportResult({ a, trial, columns }: { a: ImportAnswer; trial: boolean; columns: RecordColumn[] }) {
  const name = (key: string) => {
    const c = columns.find((x) => x.key === key);
    return c ? columnName(c) : key;
  };
  return (
    <div role="status">
      <p>{importSummary(a, trial)}</p>
      {a.problems.length ? (
        <table className="grid" aria-label="Problems by line">
          <thead>
            <tr>
              <th scope="col">Line</th>
              <th scope="col">Column</th>
              <th scope="col">Problem</th>
            </tr>
          </thead>
          <tbody>
            {a.problems.slice(0, 200).map((p, i) => (
              <tr key={i} className={p.severity === 'warning' ? undefined : 'row--bad'}>
                <td>{p.line ?? '—'}</td>
                <td>{p.field ? name(p.field) : ''}</td>
                <td>{p.message}</td>
              </tr>
            ))}
          </tbody>
        </table>
      ) : null}
      {a.problems.length > 200 ? <p className="muted">The first 200 of {a.problems.length} problems are shown.</p> : null}
    </div>
  );
}

// The whole table: entry form, rows and import, by tab.
export function RecordTableView({ api, id, compact }: { api: ApiClient; id: number; compact?: boolean }) {
  const t = useRecordTable(api, id);
  const [tab, setTab] = useState<'rows' | 'new' | 'import'>(compact ? 'new' : 'rows');
  if (!t.data) return t.error ? <ErrorNotice error={t.error} /> : <Spinner label="Loading the table…" />;
  const { table, perms } = t.data;
  const tabs: ['rows' | 'new' | 'import', string][] = [['rows', 'Rows']];
  if (perms.canAdd) tabs.unshift(['new', 'New row']);
  if (perms.canImport) tabs.push(['import', 'Import']);
  return (
    <div className="precords">
      <div className="toolbar">
        <strong>{table.name}</strong>
        <Tabs label={`${table.name} views`} value={tab} options={tabs} onChange={setTab} />
      </div>
      {tab === 'new' ? <EntryForm api={api} table={table} perms={perms} /> : tab === 'import' ? <ImportForm api={api} table={table} /> : <RowsView api={api} table={table} perms={perms} compact={compact} />}
    </div>
  );
}

