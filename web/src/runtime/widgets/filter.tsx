// The data filter: a bar of fields that narrows the data tables and record details of
// the same page to a period and to chosen column values. Props: "filters" (up to 8,
// each { tableId, column, label, kind: "select" (values listed by the server) or "text"
// (a part of the value) }), "showPeriod" (default true), "period" (the preset chosen at
// first: "1h", "8h", "24h", "7d" or "all", default "all").
import { useQuery } from '@tanstack/react-query';
import { useEffect, useState, useSyncExternalStore } from 'react';
import { queryString } from '../../api/client';
import { useShell } from '../../shell/context';
import { num, text, textStyle } from '../look';
import { Unavailable, useRuntime, type WidgetProps } from '../context';

export interface WhereCond {
  column: string;
  op: string;
  values: string[];
}

export interface TableFilter {
  from?: string;
  to?: string;
  where: WhereCond[];
}

export interface FilterDef {
  tableId: number;
  column: string;
  label: string;
  kind: 'select' | 'text';
}

const MAX_FILTERS = 8;
const MAX_VALUE = 200;
const COLUMN = /^[A-Za-z_][A-Za-z0-9_]{0,62}$/;

export const PERIODS: [string, string, number][] = [
  ['all', 'Everything', 0],
  ['1h', 'Last hour', 3_600_000],
  ['8h', 'Last 8 hours', 8 * 3_600_000],
  ['24h', 'Last 24 hours', 86_400_000],
  ['7d', 'Last 7 days', 7 * 86_400_000],
];

export function filterDefs(raw: unknown): FilterDef[] {
  if (!Array.isArray(raw)) return [];
  return raw.slice(0, MAX_FILTERS).flatMap((f): FilterDef[] => {
    if (!f || typeof f !== 'object') return [];
    const x = f as Record<string, unknown>;
    const tableId = Math.trunc(num(x.tableId, 0));
    const column = text(x.column);
    if (tableId <= 0 || !COLUMN.test(column)) return [];
    return [{ tableId, column, label: text(x.label, column).slice(0, 100), kind: x.kind === 'text' ? 'text' : 'select' }];
  });
}

// The conditions of one table from the values chosen: a chosen list value must match
// exactly, a typed text must be part of the value; empty fields filter nothing.
export function whereOf(defs: FilterDef[], chosen: Record<number, string>, tableId: number): WhereCond[] {
  const out: WhereCond[] = [];
  defs.forEach((d, i) => {
    const v = (chosen[i] ?? '').trim().slice(0, MAX_VALUE);
    if (d.tableId !== tableId || v === '') return;
    out.push({ column: d.column, op: d.kind === 'text' ? 'contains' : '=', values: [v] });
  });
  return out;
}

export function periodOf(preset: string, now: number): { from?: string; to?: string } {
  const span = PERIODS.find((p) => p[0] === preset)?.[2] ?? 0;
  return span > 0 ? { from: new Date(now - span).toISOString(), to: new Date(now).toISOString() } : {};
}

// The filters set on each page's tables, by page and table; a table without one reads
// everything.
const filters = new Map<string, TableFilter>();
const listeners = new Set<() => void>();
const NONE: TableFilter = { where: [] };

function keyOf(pageId: string, tableId: number): string {
  return `${pageId}|${tableId}`;
}

export function setTableFilter(pageId: string, tableId: number, f: TableFilter | null): void {
  if (f && (f.from || f.to || f.where.length)) filters.set(keyOf(pageId, tableId), f);
  else filters.delete(keyOf(pageId, tableId));
  for (const fn of listeners) fn();
}

function subscribe(fn: () => void): () => void {
  listeners.add(fn);
  return () => listeners.delete(fn);
}

// The filter a data filter of this page set on the table, as query parameters.
export function useTableFilter(tableId: number): { from?: string; to?: string; where?: string } {
  const rt = useRuntime();
  const f = useSyncExternalStore(subscribe, () => filters.get(keyOf(rt.pageId, tableId)) ?? NONE);
  return { from: f.from, to: f.to, where: f.where.length ? JSON.stringify(f.where) : undefined };
}

function DataFilter({ c, p }: WidgetProps) {
  const rt = useRuntime();
  const defs = filterDefs(p.filters);
  const [chosen, setChosen] = useState<Record<number, string>>({});
  const [period, setPeriod] = useState(() => (PERIODS.some((x) => x[0] === p.period) ? String(p.period) : 'all'));
  const own = Math.trunc(num(p.tableId, 0));
  const tables = [...new Set([...defs.map((d) => d.tableId), ...(own > 0 ? [own] : [])])];
  const tablesKey = tables.join(',');
  const apply = (pr: string, ch: Record<number, string>) => {
    const span = periodOf(pr, Date.now());
    for (const t of tables) setTableFilter(rt.pageId, t, { ...span, where: whereOf(defs, ch, t) });
  };
  // The first period applies at once; leaving the page takes the filter away with it.
  useEffect(() => {
    const span = periodOf(period, Date.now());
    const ids = tablesKey ? tablesKey.split(',').map(Number) : [];
    if (span.from) for (const t of ids) setTableFilter(rt.pageId, t, { ...span, where: [] });
    return () => {
      for (const t of ids) setTableFilter(rt.pageId, t, null);
    };
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [rt.pageId, tablesKey]);
  if (tables.length === 0) return <Unavailable c={c} why="No data table chosen" />;
  return (
    <form
      className="rt-filter"
      style={textStyle(c.style)}
      aria-label={c.name || 'Data filter'}
      onSubmit={(e) => {
        e.preventDefault();
        apply(period, chosen);
      }}
    >
      {p.showPeriod !== false ? (
        <label className="rt-filter__field">
          <span>Period</span>
          <select className="rt-select" value={period} onChange={(e) => setPeriod(e.target.value)}>
            {PERIODS.map(([k, l]) => (
              <option key={k} value={k}>
                {l}
              </option>
            ))}
          </select>
        </label>
      ) : null}
      {defs.map((d, i) => (
        <label key={i} className="rt-filter__field">
          <span>{d.label}</span>
          {d.kind === 'text' ? (
            <input type="search" maxLength={MAX_VALUE} value={chosen[i] ?? ''} onChange={(e) => setChosen((m) => ({ ...m, [i]: e.target.value }))} />
          ) : (
            <ValueChoice def={d} value={chosen[i] ?? ''} onChange={(v) => setChosen((m) => ({ ...m, [i]: v }))} />
          )}
        </label>
      ))}
      <button type="submit" className="rt-framebtn">
        Apply
      </button>
      <button
        type="button"
        className="rt-framebtn"
        onClick={() => {
          setChosen({});
          setPeriod('all');
          for (const t of tables) setTableFilter(rt.pageId, t, null);
        }}
      >
        Clear
      </button>
    </form>
  );
}

// The values a column holds, as the server lists them (at most 500).
function ValueChoice({ def, value, onChange }: { def: FilterDef; value: string; onChange(v: string): void }) {
  const { api } = useShell();
  const q = useQuery({
    queryKey: ['app-values', def.tableId, def.column],
    retry: false,
    staleTime: 60_000,
    queryFn: ({ signal }) =>
      api.get<unknown>(`/app/data-tables/${def.tableId}/values${queryString({ column: def.column })}`, { signal }).then((r) => {
        const list = r && typeof r === 'object' ? (r as { values?: unknown }).values : undefined;
        return Array.isArray(list) ? list.slice(0, 500).filter((v): v is string => typeof v === 'string') : [];
      }),
  });
  return (
    <select className="rt-select" value={value} onChange={(e) => onChange(e.target.value)} title={q.error ? (q.error as Error).message : undefined}>
      <option value="">{q.isLoading ? 'Loading…' : q.error ? 'Values could not be read' : 'All'}</option>
      {(q.data ?? []).map((v) => (
        <option key={v} value={v}>
          {v}
        </option>
      ))}
    </select>
  );
}

export const FILTER = {
  'data.dataFilter': DataFilter,
};
