// The administrators' machines, lines and protocols.
import type { ApiClient } from './client';
import { queryString } from './client';

export interface Protocol {
  id: string;
  name: string;
  detail: string;
  available: boolean;
  itemHint?: string;
  browse?: boolean;
  transport: 'tcp' | 'serial' | 'endpoint' | string;
  items: boolean;
  unitId: boolean;
  defaultPort?: number;
  settings?: string[];
  readOnly?: boolean;
}

export interface Tag {
  id?: number;
  name: string;
  address: number;
  item?: string;
  dataType: string;
  bitIndex: number | null;
  byteOrder: string;
  stringLength: number | null;
  scale: number;
  offset: number;
  unit: string;
  description: string;
  deadband: number;
  writable: boolean;
  writeMin: number | null;
  writeMax: number | null;
  writeStep: number | null;
  // none, confirm, confirm_with_reason or confirm_with_password; empty is none.
  confirmRequired: string;
  bitWriteMode: string;
  stringPadding: string;
  formula?: string;
  writeRole: string;
  [key: string]: unknown;
}

export interface Group {
  id?: number;
  key?: string;
  name: string;
  registerType: string;
  startAddress: number;
  endAddress: number;
  sortOrder: number;
  tags: Tag[];
}

export interface Machine {
  id: number;
  name: string;
  lineId: number | null;
  lineName?: string;
  protocol: string;
  ip: string;
  settings?: Record<string, string>;
  backupIp?: string;
  port: number;
  unitId: number;
  scanMs: number;
  timeoutMs: number;
  addressBase: number;
  supportsMaskWrite: boolean;
  enabled: boolean;
  simulated: boolean;
  internal: boolean;
  description: string;
  createdAt: string;
  updatedAt: string;
  groups: Group[] | null;
  status: string;
  lastSeen: string | null;
  latencyMs: number | null;
  errorCode: string;
  secretsSet: string[];
  tagCount?: number;
}

export type MachineInput = Pick<
  Machine,
  'name' | 'lineId' | 'protocol' | 'ip' | 'port' | 'unitId' | 'scanMs' | 'timeoutMs' | 'addressBase' | 'enabled' | 'description'
> & { settings: Record<string, string>; backupIp?: string; supportsMaskWrite?: boolean };

export interface MachineResult {
  machine: Machine;
  warnings: string[] | null;
  notices?: string[];
}

export interface Line {
  id: number;
  name: string;
  slug: string;
  description: string;
  sortOrder: number;
  machineCount: number;
}

// Settings the server never sends back; it says only whether they are set.
export const SECRET_SETTINGS = ['password', 'token', 'apiKey', 'authPassword', 'privPassword', 'community', 'headers'];

const act = { activity: true };

// The record of a loaded demo plant: what it created, so removal takes exactly that.
export interface DemoPlantRecord {
  createdAt: string;
  createdBy: string;
  lineId?: number;
  machineIds: number[];
  tableId?: number;
  alarmIds: number[];
  pageId?: number;
  pageSlug?: string;
  reportId?: number;
}
export interface DemoPlantStatus {
  loaded: boolean;
  available: boolean;
  plant?: DemoPlantRecord;
}

export const machinesApi = {
  protocols: (api: ApiClient) => api.get<Protocol[]>('/admin/protocols'),
  list: (api: ApiClient) => api.get<Machine[]>('/admin/machines'),
  nameAvailable: (api: ApiClient, name: string, exceptId: number) =>
    api.get<{ available: boolean; valid: boolean; message: string }>(`/admin/machines/name-available${queryString({ name, exceptId: exceptId || undefined })}`),
  get: (api: ApiClient, id: number) => api.get<Machine>(`/admin/machines/${id}`),
  create: (api: ApiClient, m: MachineInput & { groups?: Group[] }) => api.post<MachineResult>('/admin/machines', m, act),
  update: (api: ApiClient, id: number, m: MachineInput) => api.put<MachineResult>(`/admin/machines/${id}`, m, act),
  replaceConfig: (api: ApiClient, id: number, groups: Group[], deleteTagsOutsideGroups = false) =>
    api.put<MachineResult>(`/admin/machines/${id}/config`, { groups, deleteTagsOutsideGroups }, act),
  remove: (api: ApiClient, id: number, detachFromTables = false) =>
    api.del<void>(`/admin/machines/${id}${detachFromTables ? '?detachFromTables=true' : ''}`, act),
  setEnabled: (api: ApiClient, id: number, on: boolean) =>
    api.post<Machine>(`/admin/machines/${id}/${on ? 'enable' : 'disable'}`, undefined, act),
  retry: (api: ApiClient, id: number) => api.post<void>(`/admin/machines/${id}/retry`, undefined, act),
  lines: (api: ApiClient) => api.get<Line[]>('/admin/lines'),
  createLine: (api: ApiClient, name: string) => api.post<Line>('/admin/lines', { name }, act),
  demoPlant: (api: ApiClient) => api.get<DemoPlantStatus>('/admin/demo-plant'),
  loadDemoPlant: (api: ApiClient) => api.post<DemoPlantStatus>('/admin/demo-plant', undefined, act),
  removeDemoPlant: (api: ApiClient) => api.del<DemoPlantStatus>('/admin/demo-plant', act),
};
