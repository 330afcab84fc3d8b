// Records as the server sends them, for the unit tests: every field set to a plain value,
// the ones a case is about given in `over`.
import type { Alarm } from '../api/alarms';
import type { Machine } from '../api/machines';
import type { PageDocument } from '../runtime/document';

// An active, unacknowledged alarm of press_01 raised at 08:00 on 16 December 2026.
export const alarmRecord = (key: string, over: Partial<Alarm> = {}): Alarm => ({
  key,
  kind: 'tag',
  machineId: 1,
  source: 'press_01',
  name: key,
  message: '',
  priority: 2,
  category: 'alarm',
  active: true,
  acked: false,
  activeAt: '2026-12-16T08:00:00Z',
  value: 1,
  shelved: false,
  canAck: true,
  ...over,
});

// An enabled Modbus TCP machine, online, with no groups.
export const machineRecord = (over: Partial<Machine> = {}): Machine => ({
  id: 1,
  name: 'press_01',
  lineId: null,
  protocol: 'modbus_tcp',
  ip: '127.0.0.1',
  port: 502,
  unitId: 1,
  scanMs: 1000,
  timeoutMs: 1000,
  addressBase: 0,
  supportsMaskWrite: false,
  enabled: true,
  simulated: false,
  internal: false,
  description: '',
  createdAt: '',
  updatedAt: '',
  groups: null,
  status: 'online',
  lastSeen: null,
  latencyMs: null,
  errorCode: '',
  secretsSet: [],
  ...over,
});

// A page of the given components, 1280 x 720 on an 8-pixel grid, with no parameters or popups.
export const pageRecord = (components: PageDocument['components'], over: Partial<PageDocument> = {}): PageDocument => ({
  schemaVersion: 1,
  id: 'pg_Test000001',
  name: 'Test',
  slug: 'test',
  kind: 'page',
  canvas: { width: 1280, height: 720, grid: 8, scaleMode: 'fit' },
  parameters: [],
  components,
  popups: [],
  ...over,
});
