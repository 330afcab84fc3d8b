// Commissioning aids that talk to the device directly with the settings as typed: the
// connection test, the read preview with every byte order side by side, browsing the
// tags an item device offers, and scanning a subnet for devices.
import type { ApiClient } from '../api/client';
import type { Group, MachineInput, Tag } from '../api/machines';
import { newTag, withType } from './config';

export interface ConnRequest {
  protocol: string;
  ip: string;
  port: number;
  unitId: number;
  timeoutMs: number;
  addressBase: number;
  settings: Record<string, string>;
  // The saved machine whose stored secrets fill the ones left empty; 0 for a new one.
  machineId: number;
}

export interface TestResult {
  ok: boolean;
  latencyMs: number;
  errorCode?: string;
  message: string;
  // What was read at the address or tag asked for: a register's word, a bit's state.
  value?: number | boolean;
}

export interface RawValue {
  address: number;
  dec: number;
  hex?: string;
}

export type Decoded = number | boolean | string | null;

export interface TagValue {
  name: string;
  value: Decoded;
  error: string | null;
  allByteOrders?: Record<string, Decoded>;
}

export interface GroupResult {
  groupKey: string;
  ok: boolean;
  error: string | null;
  errorCode?: string;
  raw: RawValue[];
  tags: TagValue[];
}

export interface PreviewResult {
  ok: boolean;
  readAt: string;
  latencyMs: number;
  groups: GroupResult[];
}

export interface BrowseNode {
  address: string;
  name: string;
  dataType?: string;
  folder?: boolean;
  writable?: boolean;
  stringLength?: number;
}

export interface Device {
  ip: string;
  port: number;
  protocol: string;
  detail?: string;
}

export interface DiscoverResult {
  scanned: number;
  devices: Device[] | null;
}

export const BYTE_ORDER_NAMES = ['ABCD', 'CDAB', 'BADC', 'DCBA'] as const;

const act = { activity: true };

export function connOf(m: MachineInput, machineId = 0): ConnRequest {
  return { protocol: m.protocol, ip: m.ip, port: m.port, unitId: m.unitId, timeoutMs: m.timeoutMs, addressBase: m.addressBase, settings: m.settings, machineId };
}

// The groups as the preview takes them: addresses in the machine's numbering, keyed by
// their position so the answers find their group again.
export function previewGroups(groups: readonly Group[], base: number) {
  return groups.map((g, i) => ({
    key: `g${i + 1}`,
    registerType: g.registerType,
    startAddress: g.startAddress + base,
    endAddress: g.endAddress + base,
    tags: g.tags.map((t) => ({ ...t, address: t.address + base })),
  }));
}

export const commissionApi = {
  test: (api: ApiClient, c: ConnRequest, what: { registerType?: string; address?: number; item?: string }) =>
    api.post<TestResult>('/admin/test-connection', { ...c, ...what }, act),
  preview: (api: ApiClient, c: ConnRequest, groups: readonly Group[]) =>
    api.post<PreviewResult>('/admin/preview', { ...c, groups: previewGroups(groups, c.addressBase) }, act),
  browse: (api: ApiClient, c: ConnRequest, path: string) => api.post<{ nodes: BrowseNode[] | null }>('/admin/browse', { ...c, path }, act),
  discover: (api: ApiClient, subnet: string) => api.post<DiscoverResult>('/admin/discover', { subnet }, act),
};

// The byte orders that give a usable number, for the operator to pick from.
export function readableOrders(v: TagValue): string[] {
  if (!v.allByteOrders) return [];
  return BYTE_ORDER_NAMES.filter((o) => {
    const x = v.allByteOrders?.[o];
    return typeof x === 'number' && Number.isFinite(x);
  });
}

// A browsed tag as a new item tag of the group, writable where the device says so. A text
// holds the characters the device declares, else the default, which its Length shows.
export function tagOfNode(n: BrowseNode): Tag {
  const t = withType(newTag(n.name || n.address, 0), n.dataType || 'UINT16');
  return { ...t, item: n.address, stringLength: t.stringLength === null ? null : (n.stringLength || t.stringLength), writable: n.writable === true };
}

// The rough time a scan can take, for the progress shown: the server stops after 120 s.
export const DISCOVER_LIMIT_S = 120;

export function subnetSize(subnet: string): number | null {
  const m = /^\s*(\d{1,3})(?:\.(\d{1,3})){3}\/(\d{1,2})\s*$/.exec(subnet);
  if (!m) return null;
  const bits = Number(m[3]);
  if (bits < 22 || bits > 32) return null;
  const n = 2 ** (32 - bits);
  return bits <= 30 && n > 2 ? n - 2 : n;
}
