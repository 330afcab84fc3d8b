// Administrators: the stored rows of one data table, newest first, page by page over a
// chosen period, with readings of bad or stale quality marked; the period as CSV at once,
// or written in the background for large periods, with the job's progress.
import { useMutation, useQuery, useQueryClient } from '@tanstack/react-query';
import { useCallback, useEffect, useState } from 'react';
import { Link, useParams } from 'react-router';
import { dataTablesApi, type DataColumn } from '../api/datatables';
import { jobRunning, periodOf, rowsApi, type Cell, type ExportJob, type Period, type RowsPage, type TableView } from '../api/rows';
import { formatValue, plural } from '../format';
import { saveBlob } from '../machines/files';
import { CheckField, DateTimeField, ErrorNotice, Field, Notice, PageHead, SelectField, Spinner } from '../ui/controls';
import { SpacerRow, useWindowedRows } from '../ui/virtual';
import { formatInstant } from '../alarms/AlarmList';
import { useShell } from '../shell/context';

const SIZES = [
  ['50', '50 rows'],
  ['100', '100 rows'],
  ['500', '500 rows'],
  ['1000', '1,000 rows'],
] as const;

export function cellText(c: Cell, type: string): string {
  if (type === 'timestamptz' && typeof c === 'string') return formatInstant(c);
  return formatValue(c);
}

// A page can hold 1,000 rows and more (rows sharing the last time stamp are added).
function RowsBody({ page: p }: { page: RowsPage }) {
  const w = useWindowedRows(p.rows.length);
  return (
    <tbody ref={w.ref}>
      <SpacerRow height={w.padTop} columns={p.columns.length} />
      {p.rows.slice(w.start, w.end).map((r, j) => {
        const i = w.start + j;
        const q = p.quality[i];
        return (
          <tr key={`${String(r[0])}-${i}`}>
            {r.map((c, k) => {
              const col = p.columns[k];
              const bad = q?.[col.name];
              return (
                <td key={col.name} className={bad ? `cell--${bad}` : col.type === 'timestamptz' ? 'mono small' : 'num'} title={bad ? `Quality: ${bad}` : undefined}>
                  {cellText(c, col.type)}
                </td>
              );
            })}
          </tr>
        );
      })}
      <SpacerRow height={w.padBottom} columns={p.columns.length} />
    </tbody>
  );
}

// A column is headed by the tag it logs (machine.tag, with its unit), not the name of the
// database column made from it.
export function columnLabel(name: string, defs: DataColumn[] | undefined): string {
  if (name === 'ts') return 'Time';
  const d = defs?.find((x) => x.columnName === name);
  if (!d?.tagName) return name;
  const tag = d.machineName ? `${d.machineName}.${d.tagName}` : d.tagName;
  return d.unit ? `${tag} (${d.unit})` : tag;
}

export function DataTableRows() {
  const { api } = useShell();
  const id = Number(useParams().id);
  const table = useQuery({ queryKey: ['data-table', id], queryFn: () => dataTablesApi.get(api, id) });
  const [fromText, setFrom] = useState('');
  const [toText, setTo] = useState('');
  const [period, setPeriod] = useState<Period>({});
  const [limit, setLimit] = useState(100);
  // Cursors of the pages seen, so "Newer" can go back.
  const [cursors, setCursors] = useState<(string | null)[]>([null]);
  const cursor = cursors[cursors.length - 1];
  const page = useQuery({ queryKey: ['rows', id, period, limit, cursor], queryFn: () => rowsApi.page(api, id, period, limit, cursor) });
  const csv = useMutation({
    mutationFn: () => rowsApi.csv(api, id, period),
    onSuccess: (f) => saveBlob(f.blob, f.filename),
  });
  const name = table.data?.name ?? `table ${id}`;
  const apply = () => {
    setPeriod(periodOf(fromText, toText));
    setCursors([null]);
  };
  const pickView = useCallback((v: Record<string, unknown>) => {
    const from = typeof v.from === 'string' ? v.from : '';
    const to = typeof v.to === 'string' ? v.to : '';
    setFrom(from);
    setTo(to);
    if (typeof v.limit === 'number' && SIZES.some(([n]) => Number(n) === v.limit)) setLimit(v.limit);
    setPeriod(periodOf(from, to));
    setCursors([null]);
  }, []);
  const p = page.data;
  return (
    <div className="page">
      <PageHead title={`Rows of ${name}`} meta={<Link to="/admin/data-tables">All data tables</Link>} />
      <LoggingStatus tableId={id} />
      <SavedViews
        tableId={id}
        current={{ from: fromText, to: toText, limit }}
        onPick={pickView}
      />
      <section className="card" aria-label="Period">
        <div className="row">
          <DateTimeField label="From" value={fromText} onChange={(e) => setFrom(e.target.value)} />
          <DateTimeField label="To" value={toText} onChange={(e) => setTo(e.target.value)} />
          <SelectField label="Page size" value={String(limit)} onChange={(e) => (setLimit(Number(e.target.value)), setCursors([null]))} options={SIZES} />
          <button type="button" className="btn" onClick={apply}>
            Show
          </button>
          <button type="button" className="btn" disabled={csv.isPending} onClick={() => csv.mutate()}>
            {csv.isPending ? 'Preparing…' : 'Download CSV'}
          </button>
        </div>
        <ErrorNotice error={csv.error} prefix="The CSV could not be made." />
      </section>
      <ExportJobs tableId={id} title={name} period={period} />
      <section className="card" aria-label="Rows">
        <ErrorNotice error={page.error} />
        {page.isPending ? <Spinner label="Reading rows…" /> : null}
        {p ? (
          p.rows.length === 0 ? (
            <p className="muted">No rows in this period.</p>
          ) : (
            <div className="table-wrap">
              <table className="grid rows">
                <thead>
                  <tr>
                    {p.columns.map((c) => (
                      <th key={c.name} scope="col" className={c.active ? undefined : 'muted'} title={`${c.name}: ${c.active ? c.type : `${c.type}, no longer logged`}`}>
                        {columnLabel(c.name, table.data?.columns)}
                      </th>
                    ))}
                  </tr>
                </thead>
                <RowsBody page={p} />
              </table>
            </div>
          )
        ) : null}
        <div className="row">
          <button type="button" className="btn btn--small" disabled={cursors.length < 2} onClick={() => setCursors((c) => c.slice(0, -1))}>
            Newer
          </button>
          <button type="button" className="btn btn--small" disabled={!p?.nextCursor} onClick={() => p?.nextCursor && setCursors((c) => [...c, p.nextCursor])}>
            Older
          </button>
          <span className="muted small">Page {cursors.length}</span>
        </div>
      </section>
    </div>
  );
}

function ExportJobs({ tableId, title, period }: { tableId: number; title: string; period: Period }) {
  const { api } = useShell();
  const qc = useQueryClient();
  const jobs = useQuery({
    queryKey: ['export-jobs'],
    queryFn: () => rowsApi.jobs(api),
    refetchInterval: (q) => ((q.state.data ?? []).some(jobRunning) ? 2000 : false),
  });
  const start = useMutation({
    mutationFn: () => rowsApi.startExport(api, tableId, title, period),
    onSuccess: () => void qc.invalidateQueries({ queryKey: ['export-jobs'] }),
  });
  const download = useMutation({
    mutationFn: (j: ExportJob) => rowsApi.downloadJob(api, j.id),
    onSuccess: (f) => saveBlob(f.blob, f.filename),
  });
  const mine = (jobs.data ?? []).filter((j) => j.tableId === tableId);
  return (
    <section className="card" aria-label="Background exports">
      <h3 className="card__title">Background exports</h3>
      <p className="muted small">For long periods: the server writes the file while you carry on, and keeps it for a day.</p>
      <ErrorNotice error={start.error ?? download.error ?? jobs.error} />
      <button type="button" className="btn btn--small" disabled={start.isPending} onClick={() => start.mutate()}>
        Export this period in the background
      </button>
      {mine.length ? (
        <ul className="jobs">
          {mine.map((j) => (
            <li key={j.id} data-job={j.id} data-status={j.status}>
              <strong>{j.title || `Export ${j.id}`}</strong> <span className="muted small">{formatInstant(j.createdAt)}</span>{' '}
              {jobRunning(j) ? (
                <span role="status">
                  {j.status === 'queued' ? 'Waiting to start…' : `Writing… ${plural(j.rows, 'row')} so far`}
                </span>
              ) : j.status === 'done' ? (
                <>
                  <span>
                    {plural(j.rows, 'row')}, {(j.sizeBytes / 1024).toFixed(1)} KiB
                  </span>{' '}
                  <button type="button" className="btn btn--small" onClick={() => download.mutate(j)}>
                    Download
                  </button>
                </>
              ) : (
                <Notice kind="error">{j.error || 'The export failed.'}</Notice>
              )}
            </li>
          ))}
        </ul>
      ) : null}
    </section>
  );
}

const STATUS_TEXT: Record<string, string> = { logging: 'Logging', disabled: 'Off', error: 'Error', no_columns: 'No columns', unknown: 'Not reported yet' };

function LoggingStatus({ tableId }: { tableId: number }) {
  const { api } = useShell();
  const st = useQuery({ queryKey: ['table-status', tableId], queryFn: () => rowsApi.status(api, tableId), refetchInterval: 10_000 });
  const s = st.data;
  if (st.error) return <ErrorNotice error={st.error} prefix="The logging status could not be read." />;
  if (!s) return null;
  return (
    <p className="small" aria-label="Logging status">
      <span className={`pill pill--${s.status}`}>{STATUS_TEXT[s.status] ?? s.status}</span> {s.logMode}
      {s.logMode === 'interval' || s.logMode === 'hybrid' ? ` every ${plural(s.intervalMs / 1000, 'second')}` : ''} · last row {s.lastInsert ? formatInstant(s.lastInsert) : 'none yet'}
      {s.backlogRows > 0 ? ` · ${plural(s.backlogRows, 'row')} waiting for the database` : ''}
      {s.paused ? ' · logging paused: the disk is nearly full' : ''}
      {s.lastError ? <span className="bad"> · {s.lastError}</span> : null}
    </p>
  );
}

// Periods a person uses again: saved under the table's key, their own or shared.
function SavedViews({ tableId, current, onPick }: { tableId: number; current: Record<string, unknown>; onPick: (layout: Record<string, unknown>) => void }) {
  const { api } = useShell();
  const qc = useQueryClient();
  const key = `data-table-rows:${tableId}`;
  const views = useQuery({ queryKey: ['table-views', key], queryFn: () => rowsApi.views(api, key) });
  const [name, setName] = useState('');
  const [shared, setShared] = useState(false);
  const [picked, setPicked] = useState('');
  const [applied, setApplied] = useState(false);
  const refresh = () => void qc.invalidateQueries({ queryKey: ['table-views', key] });
  const save = useMutation({
    mutationFn: () => rowsApi.saveView(api, { key, name: name.trim(), shared, isDefault: false, layout: current }),
    onSuccess: () => {
      setName('');
      refresh();
    },
  });
  const remove = useMutation({ mutationFn: (v: TableView) => rowsApi.deleteView(api, v.id), onSuccess: refresh });
  const list = views.data ?? [];
  // A default view opens with the screen, once: the parent's period is set after this
  // render, not during it.
  const def = list.find((v) => v.isDefault);
  useEffect(() => {
    if (!def || applied) return;
    setApplied(true);
    setPicked(String(def.id));
    onPick(def.layout);
  }, [def, applied, onPick]);
  const chosen = list.find((v) => String(v.id) === picked);
  return (
    <section className="card" aria-label="Saved views">
      <div className="row">
        <SelectField
          label="Saved view"
          value={picked}
          onChange={(e) => {
            setPicked(e.target.value);
            const v = list.find((x) => String(x.id) === e.target.value);
            if (v) onPick(v.layout);
          }}
          options={[['', list.length ? 'Choose a view' : 'No saved views'] as const, ...list.map((v) => [String(v.id), `${v.name}${v.shared ? ' (shared)' : ''}`] as const)]}
        />
        {chosen && (chosen.mine || chosen.shared) ? (
          <button type="button" className="btn btn--ghost" disabled={remove.isPending} onClick={() => remove.mutate(chosen)}>
            Delete view
          </button>
        ) : null}
        <Field label="Save this period as" value={name} onChange={(e) => setName(e.target.value)} placeholder="Name of the view" />
        <CheckField label="Shared with everyone" checked={shared} onChange={(e) => setShared(e.target.checked)} />
        <button type="button" className="btn" disabled={!name.trim() || save.isPending} onClick={() => save.mutate()}>
          Save view
        </button>
      </div>
      <ErrorNotice error={views.error ?? save.error ?? remove.error} />
    </section>
  );
}
