// Rows edited in a table carry an identity of their own, so that what belongs to a row
// (a number half typed, a refusal at one of its fields, a preview of it) stays with it when
// rows are removed, inserted, sorted or imported. The identity is a symbol-keyed
// property: it goes along with every spread copy of the row and never into JSON.
const KEY = Symbol('row');
let last = 0;

type Keyed = { [KEY]?: string };
// Identities kept beside the objects: those of documents, which are compared and stored
// as they are and so carry nothing of the screen's, and of rows that cannot take a
// property (frozen ones).
const beside = new WeakMap<object, string>();

function besideKey(o: object): string {
  let k = beside.get(o);
  if (!k) beside.set(o, (k = `r${++last}`));
  return k;
}

// The row's identity, given on first use.
export function rowKey(row: object): string {
  const r = row as Keyed;
  if (r[KEY]) return r[KEY];
  if (beside.has(row) || !Object.isExtensible(row)) return besideKey(row);
  return (r[KEY] = `r${++last}`);
}

// The identity of an entry of a document's list (a pen, a case, a dynamic), kept beside
// it; an edit hands it on to the entry's next version with `carryKey`.
export function entryKey(entry: object): string {
  const r = entry as Keyed;
  return r[KEY] ?? besideKey(entry);
}

// `next`, the edited version of `entry`, under the same identity.
export function carryKey<T extends object>(entry: object, next: T): T {
  if (next !== entry && typeof next === 'object' && next !== null) beside.set(next, entryKey(entry));
  return next;
}

// A copy of the row that is a row of its own (a duplicate, a row made from another).
export function freshRow<T extends object>(row: T): T {
  const copy = { ...row } as T & Keyed;
  copy[KEY] = `r${++last}`;
  return copy;
}

// The row of a list with the given identity, and where it is.
export function findRow<T extends object>(rows: readonly T[], key: string): { row: T; index: number } | null {
  const index = rows.findIndex((r) => rowKey(r) === key);
  return index < 0 ? null : { row: rows[index], index };
}

// A list's rows with one of them changed, found by its identity.
export function patchRow<T extends object>(rows: readonly T[], key: string, patch: Partial<T> | ((row: T) => T)): T[] {
  return rows.map((r) => (rowKey(r) === key ? (typeof patch === 'function' ? patch(r) : { ...r, ...patch }) : r));
}

// A list without the row of the given identity.
export function dropRow<T extends object>(rows: readonly T[], key: string): T[] {
  return rows.filter((r) => rowKey(r) !== key);
}

// Entries of a record keyed "<row>.<field>" (or "<row>.<anything>") that belong to rows
// still in the list; the others are dropped with their rows.
export function keepRowEntries<V>(entries: Record<string, V>, keys: Iterable<string>): Record<string, V> {
  const alive = new Set(keys);
  return Object.fromEntries(Object.entries(entries).filter(([k]) => alive.has(k.slice(0, k.indexOf('.')))));
}

// Where a row stood in the list a request was made of, -1 when it was not in it. The
// server's refusals count positions in that list ("fields[2].min"), so they are found for
// a row on screen through this, wherever the row is now.
export function sentIndex(sent: readonly object[], row: object): number {
  const key = rowKey(row);
  return sent.findIndex((r) => rowKey(r) === key);
}
