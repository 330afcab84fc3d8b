// Report definitions with their runs and signatures, and report dashboards with their
// library, versions, saved copies and PDF, as the server's routes answer them.
import { queryString, type ApiClient } from '../api/client';

export interface ReportColumn {
  tagId: number;
  fn: string;
  label: string;
  decimals: number;
}

export interface Branding {
  company?: string;
  address?: string;
  footer?: string;
  color?: string;
  orientation?: string;
  title?: string;
  subtitle?: string;
  align?: string;
  chart?: string;
  [key: string]: unknown;
}

export interface TagTrigger {
  tagId: number;
  when: string;
  maxHours?: number;
}

export interface Report {
  id: number;
  name: string;
  period: string;
  rowsPer: string;
  columns: ReportColumn[];
  schedule: boolean;
  email: string[];
  enabled: boolean;
  brand: Branding;
  attach?: string[];
  failEmail?: string[];
  trigger?: TagTrigger;
  requiresApproval?: boolean;
  share?: { roles: string[]; users: string[] };
  // Sections and forms the editor does not change travel back as they came.
  [key: string]: unknown;
}

export interface ReportTable {
  title: string;
  header: string[];
  rows: string[][];
  empty?: string;
}

export interface ReportResult {
  report: string;
  from: string;
  to: string;
  title: string;
  header: string[];
  rows: (number | null)[][];
  labels: string[];
  total: (number | null)[];
  decimals: number[];
  missing?: string[];
  // The first notLoggedRows rows lie wholly before logging began, at loggingBegan.
  notLoggedRows?: number;
  loggingBegan?: string;
  tables?: ReportTable[];
  draft?: boolean;
}

export interface Signature {
  id: number;
  runId: number;
  username: string;
  meaning: string;
  reason?: string;
  fileHash: string;
  signedAt: string;
  valid: boolean;
}

export interface Run {
  id: number;
  reportId: number;
  periodStart: string;
  periodEnd: string;
  createdAt: string;
  file: string;
  emailed: boolean;
  error?: string;
  signatures?: Signature[];
  status?: 'done' | 'approved' | 'waiting_review' | 'waiting_approval' | string;
}

export interface TagItem {
  id: number;
  name: string;
  fullName: string;
  machineName: string;
  unit?: string;
  dataType?: string;
  scaled?: boolean;
}

const act = { activity: true };

export const reportsApi = {
  list: (api: ApiClient) => api.get<Report[]>('/admin/reports'),
  create: (api: ApiClient, r: Report) => api.post<Report>('/admin/reports', r, act),
  update: (api: ApiClient, r: Report) => api.put<Report>(`/admin/reports/${r.id}`, r, act),
  remove: (api: ApiClient, id: number) => api.del<void>(`/admin/reports/${id}`, act),
  previewUnsaved: (api: ApiClient, r: Report, range: { from?: string; to?: string } = {}) => api.post<ReportResult>(`/admin/reports/preview${queryString(range)}`, r, act),
  previewFile: (api: ApiClient, r: Report, format: 'pdf' | 'xlsx' | 'csv', range: { from?: string; to?: string } = {}) =>
    api.download('POST', `/admin/reports/preview${queryString({ format, ...range })}`, r, act),
  // The typed inputs of the report's form travel as the body, when there are any.
  run: (api: ApiClient, id: number, range: { from?: string; to?: string } = {}, inputs?: Record<string, unknown>) =>
    api.post<Run>(`/admin/reports/${id}/run${queryString(range)}`, inputs, act),
  runs: (api: ApiClient, id: number) => api.get<Run[]>(`/admin/reports/${id}/runs`),
  file: (api: ApiClient, runId: number, format: 'pdf' | 'xlsx' | 'csv') => api.download('GET', `/admin/reports/runs/${runId}/file${queryString({ format })}`, undefined, act),
  sign: (api: ApiClient, runId: number, body: { password: string; meaning: string; reason: string }) =>
    api.post<Signature>(`/admin/reports/runs/${runId}/sign`, body, act),
  tags: (api: ApiClient) => api.get<TagItem[]>('/admin/tags'),
};

export interface Widget {
  id: string;
  kind: string;
  x: number;
  y: number;
  w: number;
  h: number;
  title: string;
  props?: Record<string, unknown>;
}

export interface Tab {
  id: string;
  name: string;
  widgets: Widget[];
}

export interface Definition {
  tabs: Tab[];
  time?: string;
  refresh?: number;
  company?: string;
  logo?: string;
  page?: Record<string, unknown>;
  share?: DashboardShare;
  filters?: unknown[];
  [key: string]: unknown;
}

// Who besides administrators and supervisors may see a dashboard: the roles "user"
// (operators) and "viewer", and named users. Empty lists are left out.
export interface DashboardShare {
  roles?: string[];
  users?: string[];
}

export interface DashboardSummary {
  id: number;
  folderId: number | null;
  name: string;
  version: number;
  updatedAt: string;
  updatedBy: string;
  favourite: boolean;
  // Listed for administrators and supervisors only.
  share?: DashboardShare;
}

export interface Dashboard extends DashboardSummary {
  definition: Definition;
}

export interface Folder {
  id: number;
  parentId: number | null;
  name: string;
}

export interface Version {
  version: number;
  savedAt: string;
  savedBy: string;
}

export interface DashboardCopy {
  title: string;
  from: string;
  to: string;
  values?: Record<string, unknown>;
  filters?: Record<string, { op: string; value: string }>;
}

export interface DashDocument {
  id: number;
  dashboardId: number;
  title: string;
  from: string;
  to: string;
  values?: Record<string, unknown>;
  createdAt: string;
  createdBy: string;
}

export const dashboardsApi = {
  documents: (api: ApiClient, id: number) => api.get<DashDocument[]>(`/report-dashboards/${id}/documents`),
  saveDocument: (api: ApiClient, id: number, copy: DashboardCopy) => api.post<DashDocument>(`/report-dashboards/${id}/documents`, copy, act),
  document: (api: ApiClient, docId: number) => api.get<DashDocument>(`/report-dashboards/documents/${docId}`),
  library: (api: ApiClient) => api.get<{ folders: Folder[]; dashboards: DashboardSummary[] }>('/report-dashboards'),
  get: (api: ApiClient, id: number) => api.get<Dashboard>(`/report-dashboards/${id}`),
  favourite: (api: ApiClient, id: number, on: boolean) => (on ? api.put<void>(`/report-dashboards/${id}/favourite`, undefined, act) : api.del<void>(`/report-dashboards/${id}/favourite`, act)),
  pdf: (api: ApiClient, id: number, copy: DashboardCopy) => api.download('POST', `/report-dashboards/${id}/pdf`, copy, act),
  email: (api: ApiClient, id: number, copy: DashboardCopy & { recipients: string[]; subject: string }) => api.post<void>(`/report-dashboards/${id}/email`, copy, act),
  rows: (api: ApiClient, id: number, tableId: number, p: { from: string; to: string; limit: number; cursor: string | null; where?: string }) =>
    api.get<import('../api/rows').RowsPage>(`/report-dashboards/${id}/tables/${tableId}/rows${queryString({ from: p.from, to: p.to, limit: p.limit, cursor: p.cursor, where: p.where })}`),
  values: (api: ApiClient, id: number, tableId: number, column: string) => api.get<{ values: string[] }>(`/report-dashboards/${id}/tables/${tableId}/values${queryString({ column })}`),
  create: (api: ApiClient, body: { folderId: number | null; name: string; definition: Definition }) => api.post<Dashboard>('/admin/dashboards', body, act),
  save: (api: ApiClient, id: number, body: { folderId: number | null; name: string; version: number; definition: Definition }) => api.put<Dashboard>(`/admin/dashboards/${id}`, body, act),
  remove: (api: ApiClient, id: number) => api.del<void>(`/admin/dashboards/${id}`, act),
  versions: (api: ApiClient, id: number) => api.get<Version[]>(`/admin/dashboards/${id}/versions`),
  version: (api: ApiClient, id: number, v: number) => api.get<Definition>(`/admin/dashboards/${id}/versions/${v}`),
  saveFolder: (api: ApiClient, f: { id?: number; parentId: number | null; name: string }) =>
    f.id ? api.put<Folder>(`/admin/dashboard-folders/${f.id}`, f, act) : api.post<Folder>('/admin/dashboard-folders', f, act),
  removeFolder: (api: ApiClient, id: number) => api.del<void>(`/admin/dashboard-folders/${id}`, act),
  dataTables: (api: ApiClient) => api.get<{ id: number; name: string; columns?: { name: string }[] }[]>('/admin/data-tables'),
};
