// The data table: the logged rows of one data table, newest first, a page at a time
// (the server's cursor pages back), read again every few seconds while the first page
// is shown. Props: "tableId", "columns" (names to show, else all), "limit" (rows per
// page, 1 to 1000, default 50), "refreshS" (default 10), "decimals".
import { useQuery } from '@tanstack/react-query';
import { useState } from 'react';
import { queryString } from '../../api/client';
import { useShell } from '../../screens/context';
import { Unavailable, type WidgetProps } from '../Renderer';
import { formatValue, num, text, textStyle } from '../look';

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
    const d = new Date(v);
    return Number.isNaN(d.getTime()) ? v : d.toLocaleString();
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
  const q = useQuery({
    queryKey: ['app-rows', id, limit, cursor ?? ''],
    enabled: id > 0,
    retry: false,
    refetchInterval: cursor ? false : Math.max(2, Math.min(3600, num(p.refreshS, 10))) * 1000,
    queryFn: ({ signal }) => api.get<unknown>(`/app/data-tables/${id}/rows${queryString({ limit, cursor })}`, { signal }).then(cleanRows),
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

export const TABLES = {
  'data.table': DataTable,
};
