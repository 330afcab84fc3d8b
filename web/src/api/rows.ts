// Stored rows of a data table: the paged read (newest first), the CSV of a period, and
// background exports that write large periods to a file for download.
import { queryString, type ApiClient } from './client';

export interface RowColumn {
  id?: number;
  tagId?: number;
  name: string;
  type: string;
  active: boolean;
}

export type Cell = number | boolean | string | null;

export interface RowsPage {
  columns: RowColumn[];
  rows: Cell[][];
  quality: (Record<string, string> | null)[];
  nextCursor: string | null;
}

export interface ExportJob {
  id: number;
  tableId: number;
  title: string;
  status: 'queued' | 'running' | 'done' | 'failed' | string;
  rows: number;
  sizeBytes: number;
  error?: string;
  createdAt: string;
  finishedAt?: string;
}

export interface Period {
  from?: string;
  to?: string;
}

const act = { activity: true };

export interface TableStatus {
  status: string;
  logMode: string;
  intervalMs: number;
  enabled: boolean;
  lastInsert: string | null;
  lastError?: string;
  backlogRows: number;
  paused: boolean;
}

// A saved view of a table screen: what the person chose (here the period texts and the
// page size), kept under the screen's key, their own or shared.
export interface TableView {
  id: number;
  key: string;
  name: string;
  mine: boolean;
  shared: boolean;
  role: string;
  isDefault: boolean;
  layout: Record<string, unknown>;
  createdBy: string;
  updatedAt: string;
}

export const rowsApi = {
  status: (api: ApiClient, id: number) => api.get<TableStatus>(`/app/data-tables/${id}/status`),
  views: (api: ApiClient, key: string) => api.get<TableView[]>(`/app/table-views${queryString({ key })}`),
  saveView: (api: ApiClient, v: { key: string; name: string; shared: boolean; isDefault: boolean; layout: Record<string, unknown> }) =>
    api.post<{ id: number }>('/app/table-views', v, act),
  deleteView: (api: ApiClient, id: number) => api.del<void>(`/app/table-views/${id}`, act),
  page: (api: ApiClient, id: number, p: Period, limit: number, cursor: string | null) =>
    api.get<RowsPage>(`/admin/data-tables/${id}/rows${queryString({ from: p.from, to: p.to, limit, cursor })}`),
  csv: (api: ApiClient, id: number, p: Period) => api.download('GET', `/admin/data-tables/${id}/export.csv${queryString({ from: p.from, to: p.to })}`, undefined, act),
  startExport: (api: ApiClient, id: number, title: string, p: Period) =>
    api.post<ExportJob>(`/app/data-tables/${id}/export-jobs`, { title, ...(p.from ? { from: p.from } : {}), ...(p.to ? { to: p.to } : {}) }, act),
  jobs: (api: ApiClient) => api.get<ExportJob[] | null>('/app/export-jobs'),
  downloadJob: (api: ApiClient, id: number) => api.download('GET', `/app/export-jobs/${id}/download`, undefined, act),
};

// A period typed in local time (datetime-local inputs) as the instants the server reads.
export function periodOf(from: string, to: string): Period {
  const iso = (s: string) => (s ? new Date(s).toISOString() : undefined);
  return { from: iso(from), to: iso(to) };
}

export const jobRunning = (j: ExportJob) => j.status === 'queued' || j.status === 'running';
