// Administration: runtime settings, help, backups, updates, outside SQL databases, the
// system diagnostics, remote access and the support account.
import { queryString, type ApiClient } from './client';

export interface RuntimeSettings {
  appearance: string;
  animations: boolean;
  idleMinutes: number;
  idleEnabled: boolean;
  siteName: string;
  allowedUrls: string[];
  colorTokens: { name: string; value: string; label?: string }[];
  header: { hidden: string[]; fill: string; text: string; logo: string; logoHeight: number; page: string; sidebarPage: string };
  alarmAudio?: unknown;
  writesEnabled: boolean;
}

export interface Help {
  built: string;
  computer: string;
  contact: { name: string; phone: string; whatsapp: string; email: string; hours: string; website: string; address: string };
  role: string;
  site: string;
  user: string;
  version: string;
}

export interface BackupSettings {
  enabled: boolean;
  time: string;
  keep: number;
  dir: string;
  archive: boolean;
}

export interface Backup {
  name: string;
  created: string;
  size: number;
  files: string[];
}

export interface BackupStatus {
  running: boolean;
  lastOk: string;
  lastError?: string;
  lastTry: string;
  dir: string;
  pgDump: string;
  settings: BackupSettings;
}

export interface UpdateStatus {
  current: string;
  folder: string;
  onlineConfigured: boolean;
  blocked?: string;
  available: { version: string; source: string; file: string; size: number; notes?: string } | null;
  rejected: { file: string; reason: string }[];
  checkedAt?: string;
  onlineError?: string;
  installing: boolean;
  target?: string;
  last?: Record<string, unknown>;
  pair: boolean;
}

export interface SQLConnection {
  id: number;
  name: string;
  engine: string;
  host: string;
  port: number;
  database: string;
  username: string;
  password?: string;
  passwordSet?: boolean;
  tls: string;
  allowWrite: boolean;
  writeRole: string;
  [k: string]: unknown;
}

// A connection as the users' routes show it: whether this user may change rows through it.
export interface SQLConnectionView {
  id: number;
  name: string;
  engine: string;
  canWrite: boolean;
}

export interface SQLTable {
  schema: string;
  name: string;
  kind?: string;
  [k: string]: unknown;
}

export interface SQLColumn {
  name: string;
  type: string;
  nullable?: boolean;
  key?: boolean;
  [k: string]: unknown;
}

export interface SQLRead {
  columns: (SQLColumn | string)[];
  rows: unknown[][] | Record<string, unknown>[];
  total?: number;
  page?: number;
  pageSize?: number;
  [k: string]: unknown;
}

// The remote-access switch, the outside-access rules and the tunnel's state.
export interface RemoteView {
  configured: boolean;
  adminTwoStep: boolean;
  remoteControl: 'off' | 'supervisors' | 'all';
  viaRelay?: boolean;
  enabled: boolean;
  paused: boolean;
  connected: boolean;
  publicUrl?: string;
  since?: string;
  lastError?: string;
}

export interface RemoteChange {
  on?: boolean;
  adminTwoStep?: boolean;
  remoteControl?: string;
}

export interface SupportView {
  active: boolean;
  until?: string;
  username: string;
  lastLogin?: string;
  address: string;
}

// The pair as the redundancy API answers it; a single server answers enabled false alone.
export interface PairServer {
  server: string;
  version: string;
  role: string;
  term: number;
  healthy: boolean;
  plantReachable: boolean;
  preferred: boolean;
  sentAt: number;
}

export interface PairEvent {
  at: string;
  kind: string;
  text: string;
  level: string;
}

export interface PairStatus {
  self: PairServer;
  partner?: PairServer;
  partnerOk: boolean;
  links: { url: string; lastSeen: string; error?: string }[];
  reason: string;
  replication: { primary: boolean; streaming: boolean; lagBytes: number; lagMs?: number; partner?: string };
  replicationError?: string;
  heartbeatMs: number;
  failoverTimeoutMs: number;
  autoFailback: boolean;
  warmStandby: boolean;
  syncLink: boolean;
  roleSince: string;
  switching: boolean;
  events: PairEvent[];
}

export interface RedundancyView {
  enabled: boolean;
  status?: PairStatus;
  history?: PairEvent[];
}

export const adminApi = {
  settings: (api: ApiClient) => api.get<RuntimeSettings>('/admin/settings'),
  putSettings: (api: ApiClient, s: RuntimeSettings) => api.put<RuntimeSettings>('/admin/settings', s, { activity: true }),
  help: (api: ApiClient) => api.get<Help>('/app/help'),
  backups: (api: ApiClient) => api.get<{ backups: Backup[]; status: BackupStatus }>('/admin/backups'),
  backupNow: (api: ApiClient) => api.post<Backup>('/admin/backups', undefined, { activity: true }),
  putBackupSettings: (api: ApiClient, s: BackupSettings) => api.put<BackupSettings>('/admin/backups/settings', s, { activity: true }),
  backupFile: (api: ApiClient, name: string) => api.download('GET', `/admin/backups/${encodeURIComponent(name)}/file`),
  update: (api: ApiClient) => api.get<UpdateStatus>('/admin/update'),
  updateCheck: (api: ApiClient) => api.post<UpdateStatus>('/admin/update/check', undefined, { activity: true }),
  updateInstall: (api: ApiClient, body: { version: string; skipBackup: boolean }) => api.post<UpdateStatus>('/admin/update/install', body, { activity: true }),
  sqlConnections: (api: ApiClient) => api.get<SQLConnection[]>('/admin/sql-connections'),
  saveSQL: (api: ApiClient, c: Partial<SQLConnection>) =>
    c.id ? api.put<SQLConnection>(`/admin/sql-connections/${c.id}`, c, { activity: true }) : api.post<SQLConnection>('/admin/sql-connections', c, { activity: true }),
  deleteSQL: (api: ApiClient, id: number) => api.del<void>(`/admin/sql-connections/${id}`, { activity: true }),
  testSQL: (api: ApiClient, c: Partial<SQLConnection>) => api.post<{ ok: boolean; message?: string; [k: string]: unknown }>('/admin/sql-connections/test', c, { activity: true }),
  sqlViews: (api: ApiClient) => api.get<SQLConnectionView[]>('/sql/connections'),
  sqlTables: (api: ApiClient, id: number) => api.get<SQLTable[] | { tables: SQLTable[] }>(`/sql/connections/${id}/tables`),
  sqlColumns: (api: ApiClient, id: number, schema: string, table: string) => api.get<SQLColumn[] | { columns: SQLColumn[] }>(`/sql/connections/${id}/columns${queryString({ schema, table })}`),
  sqlRead: (api: ApiClient, id: number, q: { schema: string; table: string; page: number; pageSize: number; sort?: string; desc?: boolean; filters?: { column: string; op: string; value: unknown }[] }) =>
    api.post<SQLRead>(`/sql/connections/${id}/read`, q),
  sqlPreview: (api: ApiClient, id: number, body: unknown) => api.post<Record<string, unknown>>(`/sql/connections/${id}/preview-write`, body, { activity: true }),
  sqlWrite: (api: ApiClient, id: number, body: unknown) => api.post<Record<string, unknown>>(`/sql/connections/${id}/write`, body, { activity: true }),
  system: (api: ApiClient) => api.get<Record<string, unknown>>('/admin/system'),
  systemEvents: (api: ApiClient, q: Record<string, string>) => api.get<unknown>(`/admin/system/events${queryString(q)}`),
  systemLogs: (api: ApiClient, q: Record<string, string>) => api.get<unknown>(`/admin/system/logs${queryString(q)}`),
  serviceAction: (api: ApiClient, id: string, action: string) => api.post<unknown>(`/admin/system/services/${encodeURIComponent(id)}/${action}`, { confirm: true }, { activity: true }),
  restart: (api: ApiClient) => api.post<unknown>('/admin/system/restart', { confirm: true }, { activity: true }),
  // The bundle is a zip for support; the health report is JSON on screen or its PDF.
  diagnosticsBundle: (api: ApiClient) => api.download('GET', '/admin/diagnostics'),
  healthReport: (api: ApiClient, q: Record<string, string>) => api.get<Record<string, unknown>>(`/admin/diagnostics/report${queryString(q)}`),
  healthReportPDF: (api: ApiClient, q: Record<string, string>) => api.download('GET', `/admin/diagnostics/report${queryString({ ...q, format: 'pdf' })}`),
  redundancy: (api: ApiClient) => api.get<RedundancyView>('/admin/redundancy'),
  switchover: (api: ApiClient) => api.post<void>('/admin/redundancy/switchover', undefined, { activity: true }),
  remoteAccess: (api: ApiClient) => api.get<RemoteView>('/admin/remote-access'),
  putRemoteAccess: (api: ApiClient, c: RemoteChange) => api.put<RemoteView>('/admin/remote-access', c, { activity: true }),
  support: (api: ApiClient) => api.get<SupportView>('/admin/support'),
  allowSupport: (api: ApiClient, hours: number) => api.post<{ support: SupportView; password: string }>('/admin/support', { hours }, { activity: true }),
  endSupport: (api: ApiClient) => api.del<void>('/admin/support', { activity: true }),
};
