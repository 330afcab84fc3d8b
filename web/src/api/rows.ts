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

export const rowsApi = {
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
