// The tags editor's rules: a machine's groups and tags as editable rows, back into the
// configuration the server replaces in one request, and where its field paths
// ("groups[1].startAddress", "groups[0].tags[2].address") are shown.
import type { Group, Tag } from '../api/machines';
import { rowKey } from '../ui/rowkey';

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

export const isTextType = (dataType: string) => dataType === 'STRING' || dataType === 'WSTRING';

// The characters a text tag holds when its device does not say; the person can change it.
export const DEFAULT_STRING_LENGTH = 82;

// A tag given another data type: a text keeps its length or gets the default one, any
// other type has none (the server refuses a length there).
export function withType(t: Tag, dataType: string): Tag {
  return { ...t, dataType, stringLength: isTextType(dataType) ? (t.stringLength ?? DEFAULT_STRING_LENGTH) : null };
}

// What the tags editor calls a field, for the sentences that name it.
const FIELD_LABELS: Record<string, string> = {
  name: 'Name',
  registerType: 'Register type',
  startAddress: 'Start address',
  endAddress: 'End address',
  address: 'Address',
  item: 'Item',
  dataType: 'Type',
  byteOrder: 'Byte order',
  stringLength: 'Length',
  scale: 'Scale',
  offset: 'Offset',
  unit: 'Unit',
  deadband: 'Deadband',
  writable: 'Writable',
  writeMin: 'Min',
  writeMax: 'Max',
};

export interface SaveProblems {
  // "<row>.<field>": the refusal shown at the field of that row (a group or a tag).
  byRow: Record<string, string>;
  // Every refusal as a sentence that names its row and field.
  sentences: string[];
}

// The refusals of a save at the rows they name. The server's field paths count positions
// in the body that was sent ("groups[1].tags[2].address"), so they are read against that
// body, whose rows keep the identities of the rows on screen.
export function saveProblems(errors: Record<string, string>, sent: readonly Group[]): SaveProblems {
  const byRow: Record<string, string> = {};
  const sentences: string[] = [];
  for (const [path, message] of Object.entries(errors)) {
    const m = /^groups\[(\d+)\](?:\.tags\[(\d+)\])?\.([A-Za-z]+)/.exec(path);
    const g = m ? sent[Number(m[1])] : undefined;
    const t = m && m[2] !== undefined ? g?.tags[Number(m[2])] : undefined;
    const row = m && m[2] !== undefined ? t : g;
    if (!m || !row) {
      sentences.push(message);
      continue;
    }
    const field = m[3];
    byRow[`${rowKey(row)}.${field}`] = message;
    const who = t ? t.name || `Tag ${Number(m[2]) + 1}` : g!.name || `Group ${Number(m[1]) + 1}`;
    sentences.push(`${who}, ${FIELD_LABELS[field] ?? field}: ${message}`);
  }
  return { byRow, sentences };
}

// Sort orders follow the order on screen.
export function configBody(groups: readonly Group[]): Group[] {
  return groups.map((g, i) => ({ ...g, sortOrder: i }));
}

// The write limits a writable number tag lacks, each at its own field, so one save shows
// them all (the server names only the first of a tag). Writable places are coils, holding
// registers and named items; a tag elsewhere gets the server's own refusal.
export function missingLimits(groups: readonly Group[]): { tag: Tag; index: number; field: 'writeMin' | 'writeMax'; message: string }[] {
  const out: { tag: Tag; index: number; field: 'writeMin' | 'writeMax'; message: string }[] = [];
  for (const g of groups) {
    if (g.registerType !== 'coil' && g.registerType !== 'holding_register' && g.registerType !== 'items') continue;
    g.tags.forEach((t, index) => {
      if (!t.writable || t.dataType === 'BOOL' || t.dataType === 'DATETIME' || isTextType(t.dataType)) return;
      if (t.writeMin === null) out.push({ tag: t, index, field: 'writeMin', message: 'Enter the lowest value operators may write' });
      if (t.writeMax === null) out.push({ tag: t, index, field: 'writeMax', message: 'Enter the highest value operators may write' });
    });
  }
  return out;
}
