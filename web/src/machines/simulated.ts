// Machines the server hosts itself: a simulated Modbus TCP machine with the simulator's
// standard tags, or a machine of internal tags whose values live in the server (memory or
// a signal). Both are added through the simulator routes, not the machine routes: the
// server picks their address and port.
import type { ApiClient } from '../api/client';
import type { MachineResult, Tag } from '../api/machines';
import { newTag, readNumber } from './config';

export interface SimulatorStatus {
  enabled: boolean;
  suggestedName: string;
}

export const PATTERNS = [
  ['memory', 'Memory (holds what is written)'],
  ['sine', 'Sine'],
  ['ramp', 'Ramp'],
  ['triangle', 'Triangle'],
  ['square', 'Square'],
  ['random', 'Random'],
  ['counter', 'Counter'],
  ['list', 'List of values'],
  ['follow', 'Follow another tag'],
  ['calc', 'Calculated (expression)'],
] as const;

// The periodic patterns and "list" have a period; the server checks 1 to 86400 s.
const PERIODIC = new Set(['sine', 'ramp', 'triangle', 'square', 'list']);
export const hasPeriod = (pattern: string) => PERIODIC.has(pattern);

// Types an internal tag may hold; text tags hold a value or step through a list.
export const INTERNAL_TYPES = ['FLOAT32', 'FLOAT64', 'INT16', 'UINT16', 'INT32', 'UINT32', 'INT64', 'BOOL', 'STRING'] as const;

export interface InternalTagRow {
  name: string;
  dataType: string;
  unit: string;
  pattern: string;
  min: string;
  max: string;
  periodS: string;
  values: string; // "list": comma-separated
  source: string; // "follow": another tag's name
  expr: string; // "calc"
  // null: the server's default (writable unless calculated).
  writable: boolean | null;
}

export interface SimulatedForm {
  internal: boolean;
  name: string;
  lineId: string;
  scanMs: string;
  tags: InternalTagRow[];
}

export function newInternalTag(i: number): InternalTagRow {
  return { name: `tag_${i + 1}`, dataType: 'FLOAT32', unit: '', pattern: 'memory', min: '0', max: '100', periodS: '60', values: '', source: '', expr: '', writable: null };
}

export function newSimulatedForm(status?: SimulatorStatus): SimulatedForm {
  return { internal: !(status?.enabled ?? false), name: status?.suggestedName ?? '', lineId: '', scanMs: '', tags: [newInternalTag(0)] };
}

// What the writable box shows: the person's choice, else the server's default.
export const writableShown = (t: InternalTagRow) => t.writable ?? t.pattern !== 'calc';

export interface SimulatedBody {
  name: string;
  lineId: number | null;
  scanMs: number;
  internal: boolean;
  tags?: Tag[];
}

// A list value: a number when it reads as one, else the text itself.
function listValue(s: string): number | string {
  const n = Number(s);
  return s !== '' && Number.isFinite(n) ? n : s;
}

// The request body, or the fields that cannot be sent as typed (keyed like the server's
// paths: "name", "scanMs", "tags[1].simulation.min").
export function simulatedBody(f: SimulatedForm): { body?: SimulatedBody; errors: Record<string, string> } {
  const errors: Record<string, string> = {};
  const name = f.name.trim();
  if (name === '') errors.name = 'Enter a name';
  const scan = readNumber(f.scanMs, true);
  if (!scan.ok || (scan.value !== null && (!Number.isInteger(scan.value) || scan.value < 0))) errors.scanMs = 'Enter the scan period in whole milliseconds';
  const body: SimulatedBody = { name, lineId: f.lineId === '' ? null : Number(f.lineId), scanMs: scan.value ?? 0, internal: f.internal };
  if (f.internal) {
    if (f.tags.length === 0) errors.tags = 'Add at least one tag';
    body.tags = f.tags.map((t, i) => {
      const p = `tags[${i}]`;
      const min = readNumber(t.min, false);
      const max = readNumber(t.max, false);
      if (!min.ok || !max.ok) errors[`${p}.simulation.min`] = 'Minimum and maximum must be numbers';
      const sim: Record<string, unknown> = { pattern: t.pattern, min: min.value ?? 0, max: max.value ?? 0, periodS: 0 };
      if (hasPeriod(t.pattern)) {
        const per = readNumber(t.periodS, false);
        if (!per.ok) errors[`${p}.simulation.periodS`] = 'Period must be 1–86400 seconds';
        sim.periodS = per.value ?? 0;
      }
      if (t.pattern === 'list') sim.values = t.values.split(',').map((v) => v.trim()).filter((v) => v !== '').map(listValue);
      if (t.pattern === 'follow') sim.source = t.source.trim();
      if (t.pattern === 'calc') sim.expr = t.expr.trim();
      const tag: Tag = { ...newTag(t.name.trim(), 0), dataType: t.dataType, unit: t.unit.trim(), simulation: sim };
      // Left out, the server decides: writable unless the tag is calculated.
      if (t.writable === null) delete (tag as Partial<Tag>).writable;
      else tag.writable = t.writable;
      return tag;
    });
  }
  return Object.keys(errors).length ? { errors } : { body, errors };
}

// The server checks the machine after laying the tags out in one group, so a tag's
// errors come back as "groups[0].tags[i].…"; both that and "tags[i].…" land on row i.
export function internalTagErrors(errors: Record<string, string>): { own: Record<string, string>; rows: Record<number, Record<string, string>> } {
  const own: Record<string, string> = {};
  const rows: Record<number, Record<string, string>> = {};
  for (const [k, v] of Object.entries(errors)) {
    const m = /^(?:groups\[\d+\]\.)?tags\[(\d+)\]\.(.+)$/.exec(k);
    if (m) (rows[Number(m[1])] ??= {})[m[2]] = v;
    else own[k] = v;
  }
  return { own, rows };
}

const act = { activity: true };

export const simulatorApi = {
  status: (api: ApiClient) => api.get<SimulatorStatus>('/admin/simulator'),
  create: (api: ApiClient, body: SimulatedBody) => api.post<MachineResult>('/admin/simulator/machines', body, act),
};
