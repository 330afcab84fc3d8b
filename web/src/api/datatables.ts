// The administrators' data tables: definitions, their SQL, columns and stored rows.
import type { ApiClient } from './client';

export type LogMode = 'interval' | 'on_change' | 'trigger' | 'hybrid';

export interface LogOptions {
  deadbandAbs?: number;
  deadbandPct?: number;
  heartbeatMs?: number;
  fastTagId?: number;
  fastIntervalMs?: number;
  triggerTagId?: number;
  triggerOp?: string;
  triggerValue?: string;
  triggerValue2?: string;
  triggerOnBatch?: boolean;
  triggerOnShift?: boolean;
  scheduleDays?: number[];
  scheduleFrom?: string;
  scheduleTo?: string;
  interlockTagId?: number;
}

export interface DataColumn {
  id: number;
  tagId: number | null;
  columnName: string;
  columnType: string;
  active: boolean;
  sortOrder: number;
  intervalMs?: number;
  tagName?: string;
  machineId?: number;
  machineName?: string;
  dataType?: string;
  unit?: string;
}

export interface DataTable {
  id: number;
  name: string;
  description: string;
  logMode: LogMode | string;
  intervalMs: number;
  retentionDays: number;
  rollupRetentionDays: number;
  options: LogOptions;
  enabled: boolean;
  createdAt: string;
  updatedAt: string;
  columns: DataColumn[];
}

export interface DataTableItem extends DataTable {
  detached: boolean;
  rowCount: number;
  sizeBytes: number;
  lastWrite: string | null;
  status: 'logging' | 'no_columns' | 'error' | 'disabled' | 'detached' | string;
  lastError?: string;
}

export interface ColumnRequest {
  id?: number;
  tagId?: number;
  columnName: string;
  intervalMs?: number;
}

export interface DataTableRequest {
  name: string;
  description: string;
  logMode: string;
  intervalMs: number;
  retentionDays: number;
  rollupRetentionDays: number;
  options: LogOptions;
  enabled: boolean;
  columns: ColumnRequest[];
}

export interface SaveAnswer {
  table: DataTable;
  ddl: string[];
}

const act = { activity: true };

export const dataTablesApi = {
  list: (api: ApiClient) => api.get<DataTableItem[]>('/admin/data-tables'),
  get: (api: ApiClient, id: number) => api.get<DataTable>(`/admin/data-tables/${id}`),
  create: (api: ApiClient, r: DataTableRequest) => api.post<SaveAnswer>('/admin/data-tables', r, act),
  update: (api: ApiClient, id: number, r: DataTableRequest) => api.put<SaveAnswer>(`/admin/data-tables/${id}`, r, act),
  previewDDL: (api: ApiClient, id: number, r: DataTableRequest) =>
    api.post<{ ddl: string[] }>(id ? `/admin/data-tables/${id}/preview-ddl` : '/admin/data-tables/preview-ddl', r),
  dropColumn: (api: ApiClient, id: number, colId: number) =>
    api.post<SaveAnswer>(`/admin/data-tables/${id}/columns/${colId}/drop`, undefined, act),
  remove: (api: ApiClient, id: number, dropTable: boolean) =>
    api.del<{ tableDropped: boolean; ddl: string[] }>(`/admin/data-tables/${id}${dropTable ? '?dropTable=true' : ''}`, act),
  clear: (api: ApiClient, id: number, body: { all?: boolean; from?: string | null; to?: string | null }) =>
    api.post<{ rowsDeleted: number }>(`/admin/data-tables/${id}/clear`, body, act),
  snapshot: (api: ApiClient, id: number) => api.post<void>(`/admin/data-tables/${id}/snapshot`, undefined, act),
  setEnabled: (api: ApiClient, id: number, on: boolean) =>
    api.post<DataTable>(`/admin/data-tables/${id}/${on ? 'enable' : 'disable'}`, undefined, act),
};
