// The machines grouped under their lines, and the machine form's rules: which fields a
// protocol asks for, and which secrets are set.
import type { Line, Machine, MachineInput, Protocol } from '../api/machines';
import { SECRET_SETTINGS } from '../api/machines';

export interface LineNode {
  id: number | null;
  name: string;
  machines: Machine[];
}

// Lines in their order, each with its machines by name; machines without a line last.
export function machineTree(lines: readonly Line[], machines: readonly Machine[]): LineNode[] {
  const byLine = new Map<number | null, Machine[]>();
  for (const m of machines) {
    const k = m.lineId !== null && lines.some((l) => l.id === m.lineId) ? m.lineId : null;
    const list = byLine.get(k) ?? [];
    list.push(m);
    byLine.set(k, list);
  }
  const sortM = (l: Machine[]) => l.sort((a, b) => a.name.localeCompare(b.name));
  const out: LineNode[] = [...lines]
    .sort((a, b) => a.sortOrder - b.sortOrder || a.name.localeCompare(b.name))
    .map((l) => ({ id: l.id, name: l.name, machines: sortM(byLine.get(l.id) ?? []) }));
  const loose = byLine.get(null);
  if (loose?.length) out.push({ id: null, name: 'No line', machines: sortM(loose) });
  return out;
}

export const isSecret = (key: string) => SECRET_SETTINGS.includes(key);

export const SETTING_LABEL: Record<string, string> = {
  serialPort: 'Serial port',
  baud: 'Baud rate',
  dataBits: 'Data bits',
  parity: 'Parity',
  stopBits: 'Stop bits',
  rack: 'Rack',
  slot: 'Slot',
  endpoint: 'Endpoint address',
  securityPolicy: 'Security policy',
  securityMode: 'Security mode',
  username: 'User name',
  password: 'Password',
  subscribe: 'Subscribe',
  serverThumbprint: 'Server certificate thumbprint',
  path: 'Path',
  network: 'Network',
  station: 'Station',
  destNode: 'Destination node',
  srcNode: 'Source node',
  clientId: 'Client ID',
  sparkplug: 'Sparkplug',
  version: 'Version',
  community: 'Community',
  authProtocol: 'Authentication protocol',
  authPassword: 'Authentication password',
  privProtocol: 'Privacy protocol',
  privPassword: 'Privacy password',
  authType: 'Authentication',
  token: 'Token',
  apiKeyHeader: 'API key header',
  apiKey: 'API key',
  headers: 'Headers',
  amsNetId: 'AMS Net ID',
  amsPort: 'AMS port',
  sourceNetId: 'Source Net ID',
  commonAddress: 'Common address',
};

export interface MachineForm {
  name: string;
  lineId: string;
  protocol: string;
  ip: string;
  backupIp: string;
  port: string;
  unitId: string;
  scanMs: string;
  timeoutMs: string;
  description: string;
  enabled: boolean;
  settings: Record<string, string>;
}

export function newMachineForm(p?: Protocol): MachineForm {
  return {
    name: '',
    lineId: '',
    protocol: p?.id ?? '',
    ip: '',
    backupIp: '',
    port: p?.defaultPort ? String(p.defaultPort) : '',
    unitId: '1',
    scanMs: '1000',
    timeoutMs: '1000',
    description: '',
    enabled: true,
    settings: {},
  };
}

export function machineToForm(m: Machine): MachineForm {
  return {
    name: m.name,
    lineId: m.lineId === null ? '' : String(m.lineId),
    protocol: m.protocol,
    ip: m.ip,
    backupIp: m.backupIp ?? '',
    port: String(m.port),
    unitId: String(m.unitId),
    scanMs: String(m.scanMs),
    timeoutMs: String(m.timeoutMs),
    description: m.description,
    enabled: m.enabled,
    // Secrets come back empty: an empty one keeps what is stored.
    settings: { ...(m.settings ?? {}) },
  };
}

// The body. Only the protocol's own settings are sent, and a secret left empty is left
// out so the server keeps the stored one (or asks for it again when the address changed).
export function formToMachine(f: MachineForm, p: Protocol | undefined, addressBase = 0): { machine?: MachineInput; errors: Record<string, string> } {
  const errors: Record<string, string> = {};
  const int = (field: string, text: string): number => {
    const t = text.trim();
    const n = t === '' ? 0 : Number(t);
    if (!Number.isInteger(n)) errors[field] = 'Enter a whole number';
    return n;
  };
  const settings: Record<string, string> = {};
  for (const k of p?.settings ?? []) {
    const v = (f.settings[k] ?? '').trim();
    if (v !== '' || !isSecret(k)) settings[k] = v;
  }
  const tcp = p?.transport === 'tcp';
  const machine: MachineInput = {
    name: f.name.trim(),
    lineId: f.lineId === '' ? null : Number(f.lineId),
    protocol: f.protocol,
    ip: tcp ? f.ip.trim() : '',
    port: tcp ? int('port', f.port) : 0,
    unitId: p?.unitId ? int('unitId', f.unitId) : 0,
    scanMs: int('scanMs', f.scanMs),
    timeoutMs: int('timeoutMs', f.timeoutMs),
    addressBase,
    enabled: f.enabled,
    description: f.description,
    settings,
  };
  if (tcp && f.backupIp.trim()) machine.backupIp = f.backupIp.trim();
  if (Object.keys(errors).length) return { errors };
  return { machine, errors };
}
