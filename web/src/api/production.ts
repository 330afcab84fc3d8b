// Production records: energy, OEE, maintenance, the shift logbook and record tables.
import { queryString, type ApiClient } from './client';
import type { Cell, Problem, RecordColumn, RecordOptions } from '../production/values';

// --- energy

export interface EnergyMeter {
  id: number;
  name: string;
  tagId: number;
  utility: string;
  unit: string;
  method: string;
  factor: number;
  machineId?: number | null;
  lineId?: number | null;
  area: string;
  parentId?: number | null;
  partTagId?: number | null;
  dailyTarget?: number | null;
  alert: boolean;
  description: string;
  sortOrder: number;
  tagPath?: string;
  machineName?: string;
  lineName?: string;
}

export interface Band {
  name: string;
  from: number;
  to: number;
  price: number;
}

export interface Tariff {
  utility: string;
  price: number;
  bands: Band[];
  updatedAt?: string;
}

export interface EnergyPoint {
  start: string;
  label: string;
  consumption: number | null;
  cost: number | null;
  over?: boolean;
}

export interface MeterSummary extends EnergyMeter {
  consumption: number | null;
  cost: number | null;
  parts?: number | null;
  perPart?: number | null;
  target?: number | null;
  over: boolean;
  overDays: number;
  problem?: string;
  series: EnergyPoint[];
}

export interface EnergySummary {
  period: string;
  label: string;
  from: string;
  to: string;
  bucket: string;
  cost: number | null;
  // The currency of the costs: the plant's, else the browser language's; empty when neither is known.
  currency: string;
  utilities: { utility: string; name: string; unit: string; consumption: number | null; cost: number | null; meters: number }[];
  meters: MeterSummary[];
  [k: string]: unknown;
}

// The alert settings and the plant's currency (its three-letter code; empty while none is set).
export interface EnergySettings {
  alertEmails: string[];
  systemRules: boolean;
  currency: string;
}

export interface EnergyOption {
  id: number;
  name: string;
  unit?: string;
  machineId?: number;
  lineId?: number;
  logged?: boolean;
}

export interface TargetEvent {
  meterId: number;
  meterName: string;
  day: string;
  consumption: number;
  target: number;
  unit: string;
  notified: boolean;
}

export const UTILITIES = [
  ['electricity', 'Electricity'],
  ['water', 'Water'],
  ['gas', 'Gas'],
  ['steam', 'Steam'],
  ['air', 'Compressed air'],
  ['other', 'Other'],
] as const;

export const energyApi = {
  meters: (api: ApiClient) => api.get<EnergyMeter[]>('/energy/meters'),
  tariffs: (api: ApiClient) => api.get<Tariff[]>('/energy/tariffs'),
  summary: (api: ApiClient, q: Record<string, string>) => api.get<EnergySummary>(`/energy/summary${queryString(q)}`),
  exportCSV: (api: ApiClient, q: Record<string, string>) => api.download('GET', `/energy/export.csv${queryString(q)}`),
  events: (api: ApiClient) => api.get<TargetEvent[]>('/energy/events'),
  options: (api: ApiClient) => api.get<{ tags: EnergyOption[]; machines: EnergyOption[]; lines: EnergyOption[] }>('/energy/options'),
  saveMeter: (api: ApiClient, m: Partial<EnergyMeter>) =>
    m.id ? api.put<EnergyMeter>(`/energy/meters/${m.id}`, m, { activity: true }) : api.post<EnergyMeter>('/energy/meters', m, { activity: true }),
  deleteMeter: (api: ApiClient, id: number) => api.del<void>(`/energy/meters/${id}`, { activity: true }),
  putTariff: (api: ApiClient, t: Tariff) => api.put<Tariff>(`/energy/tariffs/${encodeURIComponent(t.utility)}`, { price: t.price, bands: t.bands }, { activity: true }),
  settings: (api: ApiClient) => api.get<EnergySettings>('/energy/settings'),
  // Keys left out keep their stored values only for the currency.
  putSettings: (api: ApiClient, s: Partial<EnergySettings> & Omit<EnergySettings, 'currency'>) => api.put<EnergySettings>('/energy/settings', s, { activity: true }),
  // The ready-made monthly utility report (administrators); answers the report as stored.
  reportTemplate: (api: ApiClient) => api.post<{ id: number; name: string }>('/energy/report-template', undefined, { activity: true }),
};

// --- OEE

export interface OEEFigures {
  start: string;
  end: string;
  label: string;
  plannedHours: number;
  runHours: number | null;
  parts: number | null;
  rejects: number | null;
  good: number | null;
  availability: number | null;
  performance: number | null;
  quality: number | null;
  oee: number | null;
}

export interface OEEMachine extends OEEFigures {
  machineId: number;
  name: string;
  lineId?: number | null;
  lineName?: string;
  state: string;
  status: string;
  missing: string[];
  stoppedMinutes?: number | null;
}

export interface OEEStop {
  start: string;
  end: string;
  minutes: number;
  ongoing: boolean;
  reason: string;
  code?: number | string | null;
  machine?: string;
  machineId?: number;
}

export interface OEEPeriod {
  kind: string;
  start: string;
  end: string;
  label: string;
  shift?: string;
}

export interface OEEOverview {
  period: OEEPeriod;
  settings: { good: number; fair: number };
  machines: OEEMachine[];
  lines: ({ lineId: number; name: string; machines: number[] } & OEEFigures)[];
  now: string;
  canConfigure: boolean;
}

export interface OEEDetail {
  period: OEEPeriod;
  settings: { good: number; fair: number };
  name: string;
  summary: OEEFigures;
  machines: OEEMachine[];
  hours: OEEFigures[];
  stops: OEEStop[];
  hasReasons: boolean;
  now: string;
}

export interface OEEConfig {
  machineId: number;
  runningTagId: number;
  countTagId: number;
  countIsGood: boolean;
  rejectTagId: number;
  idealPerHour: number;
  plannedShifts: string[] | null;
  reasonTagId: number;
  reasonCodes: Record<string, string> | null;
  minStopMinutes: number;
  updatedBy?: string;
}

export interface OEEConfigPage {
  configs: OEEConfig[];
  settings: { good: number; fair: number };
  machines: { id: number; name: string; lineName: string }[];
  tags: { id: number; machine: string; name: string; dataType: string; unit: string; logged: boolean }[];
  shifts: { name: string; start: string }[];
}

export const oeeApi = {
  overview: (api: ApiClient, q: Record<string, string>) => api.get<OEEOverview>(`/app/oee${queryString(q)}`),
  machine: (api: ApiClient, id: number, q: Record<string, string>) => api.get<OEEDetail>(`/app/oee/machines/${id}${queryString(q)}`),
  line: (api: ApiClient, id: number, q: Record<string, string>) => api.get<OEEDetail>(`/app/oee/lines/${id}${queryString(q)}`),
  config: (api: ApiClient) => api.get<OEEConfigPage>('/app/oee/config'),
  putConfig: (api: ApiClient, c: OEEConfig) => api.put<{ config: OEEConfig; warnings: string[] }>(`/app/oee/config/${c.machineId}`, c, { activity: true }),
  deleteConfig: (api: ApiClient, id: number) => api.del<{ deleted: boolean }>(`/app/oee/config/${id}`, { activity: true }),
  putSettings: (api: ApiClient, s: { good: number; fair: number }) => api.put<{ good: number; fair: number }>('/app/oee/settings', s, { activity: true }),
};

// --- maintenance

export interface DueState {
  state: string;
  reason: string;
  nextDueAt?: string | null;
  hoursLeft?: number | null;
  countLeft?: number | null;
}

export interface MaintenancePlan {
  id: number;
  machineId: number;
  machineName: string;
  task: string;
  instructions: string;
  priority: string;
  enabled: boolean;
  intervalCount: number | null;
  intervalUnit: string | null;
  runHours: number | null;
  runTagId: number | null;
  runTagName: string;
  countLimit: number | null;
  countTagId: number | null;
  countTagName: string;
  leadDays: number;
  leadHours: number;
  leadCount: number;
  assignTo: number | null;
  assignToName: string;
  // Null only when the stored date lies outside what the server can read.
  lastDoneAt: string | null;
  hoursUsed: number;
  countUsed: number;
  usageError: string;
  due: DueState;
  openWorkOrderId: number | null;
}

export interface WorkOrder {
  id: number;
  machineId: number;
  machineName: string;
  planId: number | null;
  title: string;
  kind: string;
  priority: string;
  status: string;
  reason: string;
  assignedTo: number | null;
  assignedToName: string;
  dueAt: string | null;
  instructions: string;
  notes: string;
  remarks: string;
  minutesSpent: number | null;
  spareParts: string[];
  createdBy: string;
  // Null only when the stored date lies outside what the server can read.
  createdAt: string | null;
  updatedAt: string | null;
  startedAt: string | null;
  completedAt: string | null;
  completedBy: string;
  overdue: boolean;
}

export interface MaintenanceOverview {
  open: number;
  inProgress: number;
  overdue: number;
  mine: number;
  dueSoon: number;
  canManage: boolean;
  canWork: boolean;
  [k: string]: unknown;
}

export interface MaintenanceOptions {
  machines: { id: number; name: string; tags: { id: number; name: string; dataType: string }[] }[];
  users: { id: number; name: string; role: string }[];
}

export const maintenanceApi = {
  overview: (api: ApiClient) => api.get<MaintenanceOverview>('/maintenance/overview'),
  options: (api: ApiClient) => api.get<MaintenanceOptions>('/maintenance/options'),
  plans: (api: ApiClient) => api.get<MaintenancePlan[]>('/maintenance/plans'),
  savePlan: (api: ApiClient, id: number, body: unknown) =>
    id ? api.put<MaintenancePlan>(`/maintenance/plans/${id}`, body, { activity: true }) : api.post<MaintenancePlan>('/maintenance/plans', body, { activity: true }),
  deletePlan: (api: ApiClient, id: number) => api.del<void>(`/maintenance/plans/${id}`, { activity: true }),
  report: (api: ApiClient, q: Record<string, string>) => api.get<{ start: string; label: string; raised: number; done: number; doneLate: number; overdue: number; cancelled: number; minutes: number }[]>(`/maintenance/report${queryString(q)}`),
  workOrders: (api: ApiClient, q: Record<string, string>) => api.get<WorkOrder[]>(`/maintenance/work-orders${queryString(q)}`),
  exportWorkOrders: (api: ApiClient, q: Record<string, string>) => api.download('GET', `/maintenance/work-orders.csv${queryString(q)}`),
  createWorkOrder: (api: ApiClient, body: unknown) => api.post<WorkOrder>('/maintenance/work-orders', body, { activity: true }),
  updateWorkOrder: (api: ApiClient, id: number, body: unknown) => api.put<WorkOrder>(`/maintenance/work-orders/${id}`, body, { activity: true }),
};

// --- shift logbook

export interface LogbookEntry {
  id: number;
  ts: string;
  username: string;
  category: string;
  source: string;
  note: string;
}

export interface LogbookConfig {
  types: { value: string; label: string }[];
  retentionDays: number;
  exportRoles: string[];
  canExport?: boolean;
}

export const logbookApi = {
  list: (api: ApiClient, q: Record<string, string>) => api.get<LogbookEntry[]>(`/app/logbook${queryString(q)}`),
  add: (api: ApiClient, e: { category: string; source: string; note: string }) => api.post<LogbookEntry>('/app/logbook', e, { activity: true }),
  config: (api: ApiClient) => api.get<LogbookConfig>('/app/logbook/config'),
  putConfig: (api: ApiClient, c: LogbookConfig) => api.put<LogbookConfig>('/admin/logbook/config', c, { activity: true }),
  sources: (api: ApiClient) => api.get<string[]>('/app/logbook/sources'),
  pdf: (api: ApiClient, q: Record<string, string>) => api.download('GET', `/app/logbook/export.pdf${queryString(q)}`),
};

// --- record tables

export interface RecordTable {
  id: number;
  name: string;
  description: string;
  columns: RecordColumn[];
  options: RecordOptions;
  createdAt?: string;
  updatedAt?: string;
  rows?: number;
  pages?: string[];
}

export interface RecordPerms {
  canAdd: boolean;
  canEdit: boolean;
  canDelete: boolean;
  canApprove: boolean;
  canImport: boolean;
  editable: string[];
  role: string;
}

export interface RecordRow {
  id: number;
  data: Record<string, Cell>;
  status: string;
  revision: number;
  version: number;
  createdAt: string;
  createdBy: string;
  updatedAt: string;
  updatedBy: string;
  approvedAt?: string;
  approvedBy?: string;
  deletedAt?: string;
  deletedBy?: string;
  deleteReason?: string;
}

export interface RecordChange {
  ts: string;
  username: string;
  action: string;
  field?: string;
  old?: Cell;
  new?: Cell;
  reason?: string;
  revision: number;
}

export interface RecordQuery {
  search?: string;
  status?: string;
  deleted?: boolean;
  offset?: number;
  limit?: number;
  filters?: { column: string; op: string; value: unknown }[];
  sort?: { column: string; dir: 'asc' | 'desc' }[];
}

export interface ImportAnswer {
  matched: Record<string, string>;
  unmatched: string[];
  rows: number;
  created: number;
  updated: number;
  skipped: number;
  problems: (Problem & { line?: number; rowId?: number })[];
  dryRun: boolean;
  saved: boolean;
}

export const recordsApi = {
  list: (api: ApiClient) => api.get<RecordTable[]>('/admin/record-tables'),
  getAdmin: (api: ApiClient, id: number) => api.get<RecordTable>(`/admin/record-tables/${id}`),
  save: (api: ApiClient, t: RecordTable) =>
    t.id ? api.put<RecordTable>(`/admin/record-tables/${t.id}`, t, { activity: true }) : api.post<RecordTable>('/admin/record-tables', t, { activity: true }),
  remove: (api: ApiClient, id: number, confirm: string) => api.del<void>(`/admin/record-tables/${id}${queryString({ confirm })}`, { activity: true }),
  table: (api: ApiClient, id: number) => api.get<{ table: RecordTable; perms: RecordPerms }>(`/app/record-tables/${id}`),
  query: (api: ApiClient, id: number, q: RecordQuery) => api.post<{ rows: RecordRow[]; total: number; offset: number }>(`/app/record-tables/${id}/query`, q),
  saveRows: (api: ApiClient, id: number, body: { creates?: Record<string, Cell>[]; changes?: { id: number; version: number; data: Record<string, Cell> }[]; acceptWarnings?: boolean; reason?: string }) =>
    api.post<{ rows: RecordRow[] }>(`/app/record-tables/${id}/save`, body, { activity: true }),
  action: (api: ApiClient, id: number, action: 'delete' | 'restore' | 'approve' | 'revise', ids: number[], reason: string) =>
    api.post<{ rows: RecordRow[]; skipped: { id: number; reason: string }[] }>(`/app/record-tables/${id}/${action}`, { ids, reason }, { activity: true }),
  history: (api: ApiClient, id: number, rowId: number) => api.get<RecordChange[]>(`/app/record-tables/${id}/rows/${rowId}/history`),
  importFile: (api: ApiClient, id: number, body: { fileName: string; file: string; mode: string; dryRun: boolean; reason?: string }) =>
    api.post<ImportAnswer>(`/app/record-tables/${id}/import`, body, { activity: true }),
};
