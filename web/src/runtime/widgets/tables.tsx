// The data table: the logged rows of one data table, newest first, a page at a time
// (the server's cursor pages back), read again every few seconds while the first page
// is shown. Props: "tableId", "columns" (names to show, else all), "limit" (rows per
// page, 1 to 1000, default 50), "refreshS" (default 10), "decimals".
import { useQuery } from '@tanstack/react-query';
import { useEffect, useState } from 'react';
import { ApiError, queryString } from '../../api/client';
import { useShell } from '../../shell/context';
import { Unavailable, type WidgetProps } from '../context';
import { formatValue, num, text, textStyle } from '../look';
import { useTableFilter } from './filter';
import { formatIso } from '../../format';

export interface RowColumn {
  name: string;
  type: string;
}

export interface RowsPage {
  columns: RowColumn[];
  rows: unknown[][];
  quality: (Record<string, string> | null)[];
  nextCursor: string | null;
}

const MAX_ROWS = 2000;
const MAX_COLUMNS = 200;
const MAX_PAGES = 100;

// The rows answer as this table draws it; anything malformed is dropped, not shown.
export function cleanRows(raw: unknown): RowsPage {
  const r = raw && typeof raw === 'object' ? (raw as Record<string, unknown>) : {};
  const columns = (Array.isArray(r.columns) ? r.columns : [])
    .slice(0, MAX_COLUMNS)
    .map((c) => ({ name: text((c as RowColumn)?.name), type: text((c as RowColumn)?.type) }));
  const rows = (Array.isArray(r.rows) ? r.rows : []).slice(0, MAX_ROWS).filter((x): x is unknown[] => Array.isArray(x));
  const quality = (Array.isArray(r.quality) ? r.quality : []).slice(0, rows.length).map((q) => (q && typeof q === 'object' ? (q as Record<string, string>) : null));
  const nextCursor = typeof r.nextCursor === 'string' && /^\d{1,20}$/.test(r.nextCursor) ? r.nextCursor : null;
  return { columns, rows, quality, nextCursor };
}

// The indexes of the columns shown: the time first, then those the props name (in
// their order) or every column.
export function shownColumns(cols: RowColumn[], wanted: unknown): number[] {
  const names = Array.isArray(wanted) ? wanted.filter((x): x is string => typeof x === 'string').slice(0, MAX_COLUMNS) : [];
  if (names.length === 0) return cols.map((_, i) => i);
  const out = cols.length && cols[0].name === 'ts' ? [0] : [];
  for (const n of names) {
    const i = cols.findIndex((c) => c.name.toLowerCase() === n.toLowerCase());
    if (i > 0 && !out.includes(i)) out.push(i);
  }
  return out;
}

export function cellText(v: unknown, type: string, decimals: unknown): string {
  if (type === 'timestamptz' && typeof v === 'string') {
    return formatIso(v);
  }
  return formatValue(v, decimals);
}

function DataTable({ c, p }: WidgetProps) {
  const { api } = useShell();
  const id = Math.trunc(num(p.tableId, 0));
  const limit = Math.max(1, Math.min(1000, Math.trunc(num(p.limit, 50))));
  // The cursors of the pages before the one shown; empty on the first page.
  const [trail, setTrail] = useState<string[]>([]);
  const cursor = trail[trail.length - 1];
  // A data filter of the page narrows the rows; a new filter starts at the newest page.
  const filter = useTableFilter(id);
  const filterKey = `${filter.from ?? ''}|${filter.to ?? ''}|${filter.where ?? ''}`;
  useEffect(() => setTrail([]), [filterKey]);
  const q = useQuery({
    queryKey: ['app-rows', id, limit, cursor ?? '', filterKey],
    enabled: id > 0,
    retry: false,
    refetchInterval: cursor ? false : Math.max(2, Math.min(3600, num(p.refreshS, 10))) * 1000,
    queryFn: ({ signal }) => api.get<unknown>(`/app/data-tables/${id}/rows${queryString({ limit, cursor, ...filter })}`, { signal }).then(cleanRows),
  });
  if (id <= 0) return <Unavailable c={c} why="No data table chosen" />;
  const page = q.data;
  const cols = page ? shownColumns(page.columns, p.columns) : [];
  return (
    <div className="rt-table rt-datatable" style={textStyle(c.style)}>
      <table aria-label={c.name || 'Data table'}>
        <thead>
          <tr>
            {cols.map((i) => (
              <th key={i}>{page!.columns[i].name === 'ts' ? 'Time' : page!.columns[i].name}</th>
            ))}
          </tr>
        </thead>
        <tbody>
          {(page?.rows ?? []).map((row, r) => (
            <tr key={r}>
              {cols.map((i) => {
                const col = page!.columns[i];
                const qual = page!.quality[r]?.[col.name];
                return (
                  <td key={i} className={qual ? `rt-cell--${qual === 'bad' ? 'bad' : 'stale'}` : undefined} title={qual ? `Quality: ${qual}` : undefined}>
                    {cellText(row[i], col.type, p.decimals)}
                  </td>
                );
              })}
            </tr>
          ))}
          {page && page.rows.length === 0 ? (
            <tr>
              <td colSpan={Math.max(1, cols.length)}>No rows in this period</td>
            </tr>
          ) : null}
        </tbody>
      </table>
      <div className="rt-datatable__foot">
        {q.error ? <span role="alert">{(q.error as Error).message}</span> : q.isLoading ? <span>Loading…</span> : <span />}
        <span>
          <button type="button" className="rt-framebtn" disabled={trail.length === 0} onClick={() => setTrail((t) => t.slice(0, -1))}>
            Newer
          </button>
          <button
            type="button"
            className="rt-framebtn"
            disabled={!page?.nextCursor || trail.length >= MAX_PAGES}
            onClick={() => page?.nextCursor && setTrail((t) => [...t, page.nextCursor!])}
          >
            Older
          </button>
        </span>
      </div>
    </div>
  );
}

export interface ReportResult {
  title: string;
  header: string[];
  labels: string[];
  rows: (number | null)[][];
  total: (number | null)[];
  decimals: number[];
  missing: string[];
}

const MAX_REPORT_ROWS = 1000;

// A report's computed result as the report table draws it: the period column, one column
// per heading, a total line.
export function cleanReport(raw: unknown): ReportResult | null {
  if (!raw || typeof raw !== 'object') return null;
  const r = raw as Record<string, unknown>;
  const texts = (v: unknown, max: number) => (Array.isArray(v) ? v.slice(0, max).map((x) => text(x)) : []);
  const nums = (v: unknown, max: number) => (Array.isArray(v) ? v.slice(0, max).map((x) => (typeof x === 'number' && Number.isFinite(x) ? x : null)) : []);
  const header = texts(r.header, MAX_COLUMNS);
  const width = Math.max(0, header.length - 1);
  return {
    title: text(r.title, text(r.report)),
    header,
    labels: texts(r.labels, MAX_REPORT_ROWS),
    rows: (Array.isArray(r.rows) ? r.rows : []).slice(0, MAX_REPORT_ROWS).map((row) => nums(row, width)),
    total: nums(r.total, width),
    decimals: Array.isArray(r.decimals) ? r.decimals.slice(0, width).map((d) => Math.max(0, Math.min(10, Math.trunc(num(d, 1))))) : [],
    missing: texts(r.missing, 50),
  };
}

interface ReportEntry {
  id: number;
  name: string;
}

// Reports: the reports shared with the person, one of them computed for its last whole
// period, with its files to download. Props: "reportId" (the one shown first).
function Reports({ c, p }: WidgetProps) {
  const { api } = useShell();
  const list = useQuery({
    queryKey: ['app-reports'],
    retry: false,
    staleTime: 60_000,
    queryFn: ({ signal }) =>
      api.get<unknown>('/app/reports', { signal }).then((v) =>
        (Array.isArray(v) ? v : []).slice(0, 500).flatMap((x): ReportEntry[] => (x && typeof x === 'object' && typeof x.id === 'number' && x.id > 0 ? [{ id: x.id, name: text(x.name, `Report ${x.id}`) }] : [])),
      ),
  });
  const [chosen, setChosen] = useState<number | null>(null);
  const reports = list.data ?? [];
  const wanted = Math.trunc(num(p.reportId, 0));
  const id = chosen ?? (reports.some((r) => r.id === wanted) ? wanted : reports[0]?.id ?? 0);
  const res = useQuery({
    queryKey: ['app-report-preview', id],
    enabled: id > 0,
    retry: false,
    staleTime: 60_000,
    queryFn: ({ signal }) => api.get<unknown>(`/app/reports/${id}/preview`, { signal }).then(cleanReport),
  });
  // A server without reports has no such route at all.
  if (list.error instanceof ApiError && list.error.status === 404) return <Unavailable c={c} why="Reports are not available on this server" />;
  if (list.isSuccess && reports.length === 0) return <Unavailable c={c} why="No report is shared with you" />;
  const r = res.data;
  const file = (f: string) => `/api/v1/app/reports/${id}/preview?format=${f}`;
  return (
    <div className="rt-table rt-datatable rt-report" style={textStyle(c.style)}>
      <div className="rt-datatable__foot">
        <select className="rt-select" aria-label="Report" value={id || ''} onChange={(e) => setChosen(Number(e.target.value))}>
          {reports.map((x) => (
            <option key={x.id} value={x.id}>
              {x.name}
            </option>
          ))}
        </select>
        {id > 0 ? (
          <span>
            {['csv', 'xlsx', 'pdf'].map((f) => (
              <a key={f} className="rt-framebtn" href={file(f)} download>
                {f.toUpperCase()}
              </a>
            ))}
          </span>
        ) : null}
      </div>
      {r ? (
        <table aria-label={r.title || c.name || 'Report'}>
          <caption>{r.title}</caption>
          <thead>
            <tr>
              {r.header.map((h, i) => (
                <th key={i}>{h}</th>
              ))}
            </tr>
          </thead>
          <tbody>
            {r.rows.map((row, i) => (
              <tr key={i}>
                <td>{r.labels[i] ?? ''}</td>
                {row.map((v, k) => (
                  <td key={k}>{formatValue(v, r.decimals[k])}</td>
                ))}
              </tr>
            ))}
          </tbody>
          {r.total.length ? (
            <tfoot>
              <tr>
                <th>Total</th>
                {r.total.map((v, k) => (
                  <th key={k}>{formatValue(v, r.decimals[k])}</th>
                ))}
              </tr>
            </tfoot>
          ) : null}
        </table>
      ) : null}
      {r?.missing.length ? <div className="rt-chart__note">No history for {r.missing.join(', ')}</div> : null}
      {res.error || list.error ? <div role="alert">{((res.error ?? list.error) as Error).message}</div> : res.isLoading ? <div>Loading…</div> : null}
    </div>
  );
}

export const TABLES = {
  'data.table': DataTable,
  'data.report': Reports,
};
