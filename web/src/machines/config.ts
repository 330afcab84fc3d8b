// The tags editor's rules: a machine's groups and tags as editable rows, back into the
// configuration the server replaces in one request, and where its field paths
// ("groups[1].startAddress", "groups[0].tags[2].address") are shown.
import type { Group, Tag } from '../api/machines';

export const REGISTER_TYPES = [
  ['holding_register', 'Holding registers (FC3)'],
  ['input_register', 'Input registers (FC4)'],
  ['coil', 'Coils (FC1)'],
  ['discrete_input', 'Discrete inputs (FC2)'],
] as const;

export const DATA_TYPES = ['BOOL', 'INT16', 'UINT16', 'INT32', 'UINT32', 'FLOAT32', 'INT64', 'UINT64', 'FLOAT64', 'BCD16', 'BCD32', 'STRING'] as const;
export const BYTE_ORDERS = ['ABCD', 'CDAB', 'BADC', 'DCBA'] as const;

export function newTag(name: string, address: number): Tag {
  return {
    name,
    address,
    dataType: 'UINT16',
    bitIndex: null,
    byteOrder: 'ABCD',
    stringLength: null,
    scale: 1,
    offset: 0,
    unit: '',
    description: '',
    deadband: 0,
    writable: false,
    writeMin: null,
    writeMax: null,
    writeStep: null,
    confirmRequired: '',
    bitWriteMode: '',
    stringPadding: '',
    writeRole: '',
  };
}

// A group of tags by address has no address range (the server refuses one).
export function newGroup(i: number, items: boolean): Group {
  return { name: `Group ${i + 1}`, registerType: items ? 'items' : 'holding_register', startAddress: 0, endAddress: items ? 0 : 9, sortOrder: i, tags: [] };
}

// A typed number field: empty is null when the field may be absent, else the text must read.
export function readNumber(text: string, nullable: boolean): { value: number | null; ok: boolean } {
  const t = text.trim();
  if (t === '') return { value: nullable ? null : 0, ok: nullable };
  const n = Number(t);
  return Number.isFinite(n) ? { value: n, ok: true } : { value: null, ok: false };
}

// Errors of one group (its own fields) and of its tags, keyed by the tag's position.
export function groupErrors(errors: Record<string, string>, g: number): { own: Record<string, string>; tags: Record<number, Record<string, string>> } {
  const own: Record<string, string> = {};
  const tags: Record<number, Record<string, string>> = {};
  const prefix = `groups[${g}].`;
  for (const [k, v] of Object.entries(errors)) {
    if (!k.startsWith(prefix)) continue;
    const rest = k.slice(prefix.length);
    const m = /^tags\[(\d+)\]\.(.+)$/.exec(rest);
    if (m) (tags[Number(m[1])] ??= {})[m[2]] = v;
    else if (!rest.startsWith('tags[')) own[rest] = v;
  }
  return { own, tags };
}

// Sort orders follow the order on screen.
export function configBody(groups: readonly Group[]): Group[] {
  return groups.map((g, i) => ({ ...g, sortOrder: i }));
}
