// What an approval card would change, as rows of before and after, so the person sees the
// difference before saying yes. Pure: the card fetches the current state itself (for a
// change of something that exists) and hands it in.
import type { Item } from './chat';

type Approval = Extract<Item, { kind: 'approval' }>;

export interface ChangeRow {
  what: string;
  // null: not there (before: it is new; after: it goes).
  before: string | null;
  after: string | null;
}

export interface ProposedChange {
  rows: ChangeRow[];
  // Fields the change sends that keep their value.
  same: number;
  // Rows left out to keep the card short.
  more: number;
  // The value now could not be read, so the before column is unknown.
  unknownBefore: boolean;
}

export const MAX_ROWS = 40;

// The names the builder tools' summaries use, in the person's words.
const BUILDER_WORDS: Record<string, string> = {
  machines: 'Machines',
  tags: 'Simulated tags',
  screens: 'Menu entries',
  folder: 'Menu folder',
};

const text = (v: unknown): string => (typeof v === 'string' ? v : v === null ? 'none' : JSON.stringify(v));

// Nested fields as dotted paths (lists by position), each with its plain value.
export function flatten(v: unknown, prefix = '', out = new Map<string, string>()): Map<string, string> {
  if (Array.isArray(v)) {
    if (v.length === 0 && prefix) out.set(prefix, 'empty list');
    else if (v.every((x) => x === null || typeof x !== 'object')) {
      if (prefix) out.set(prefix, v.map(text).join(', '));
    } else v.forEach((x, i) => flatten(x, `${prefix}[${i}]`, out));
  } else if (typeof v === 'object' && v !== null) {
    const keys = Object.keys(v);
    if (keys.length === 0 && prefix) out.set(prefix, 'nothing');
    for (const k of keys) flatten((v as Record<string, unknown>)[k], prefix ? `${prefix}.${k}` : k, out);
  } else if (prefix) out.set(prefix, text(v));
  else out.set('value', text(v));
  return out;
}

function parse(body: string): unknown {
  if (body.trim() === '') return undefined;
  try {
    return JSON.parse(body);
  } catch {
    return undefined;
  }
}

function capped(rows: ChangeRow[], same: number, unknownBefore: boolean): ProposedChange {
  return { rows: rows.slice(0, MAX_ROWS), same, more: Math.max(0, rows.length - MAX_ROWS), unknownBefore };
}

// Whether the card is about something that exists now, whose current state it needs.
export function needsCurrent(card: Approval): boolean {
  if (card.write || !card.path || card.path.includes('{')) return false;
  return card.method === 'PUT' || card.method === 'PATCH' || card.method === 'DELETE';
}

// current: the state now, as GET of the card's path answers it; undefined when not read
// (or not readable).
export function proposedChange(card: Approval, tool: string, current?: unknown): ProposedChange | null {
  if (card.write) {
    const w = card.write;
    const unit = (v: string) => (w.unit && v !== 'unknown' ? `${v} ${w.unit}` : v);
    return capped([{ what: `${w.label} (${w.tag})`, before: unit(w.current), after: unit(w.value) }], 0, w.current === 'unknown');
  }
  const sent = parse(card.body);
  // A builder tool's summary: everything in it is made new.
  if (!card.path) {
    if (typeof sent !== 'object' || sent === null || Array.isArray(sent)) return null;
    const rows = Object.entries(sent as Record<string, unknown>).map(([k, v]) => ({
      what: BUILDER_WORDS[k] ?? k,
      before: null,
      after: k === 'tags' && tool === 'create_equipment' ? text(v).replace(/^(\d+): /, '$1 new: ') : text(v),
    }));
    return rows.length ? capped(rows, 0, false) : null;
  }
  if (card.method === 'DELETE') {
    if (current === undefined) return capped([{ what: card.path, before: 'as it is now', after: null }], 0, true);
    const now = flatten(current);
    const rows = [...now].filter(([k]) => !k.includes('[') && !k.includes('.')).map(([k, v]) => ({ what: k, before: v, after: null }));
    return capped(rows.length ? rows : [{ what: card.path, before: 'as it is now', after: null }], 0, false);
  }
  if (sent === undefined) return null;
  const after = flatten(sent);
  if (card.method === 'POST' || !needsCurrent(card)) {
    return capped([...after].map(([k, v]) => ({ what: k, before: null, after: v })), 0, false);
  }
  // PUT and PATCH: only the fields sent; what the answer has besides (ids, times) stays.
  const now = current === undefined ? null : flatten(current);
  const rows: ChangeRow[] = [];
  let same = 0;
  for (const [k, v] of after) {
    const b = now ? (now.get(k) ?? null) : null;
    if (now && b === v) {
      same++;
      continue;
    }
    rows.push({ what: k, before: b, after: v });
  }
  // A list that gets shorter: its last entries go.
  if (now) {
    for (const [k, v] of now) {
      const list = k.match(/^(.*)\[(\d+)\]/);
      if (!list || after.has(k)) continue;
      const head = list[1];
      const sentList = head === '' ? sent : head.split('.').reduce<unknown>((o, p) => (o && typeof o === 'object' ? (o as Record<string, unknown>)[p] : undefined), sent);
      if (Array.isArray(sentList)) rows.push({ what: k, before: v, after: null });
    }
  }
  return capped(rows, same, now === null);
}
