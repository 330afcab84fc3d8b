// The operator menu as a tree edited in place: entries addressed by their index path,
// folders nested at most three deep, and the request form the server stores.
import type { NavItem, NavKind } from './api';

export const MAX_MENU_DEPTH = 3;
// A bound for trees read from the server or built by hand.
export const MAX_MENU_ITEMS = 2000;

export type ItemPath = number[];

// Built-in screens a "view" entry may open, keyed as the server keys them.
export const VIEWS: [string, string][] = [
  ['alarms/active', 'Active alarms'],
  ['alarms/historical', 'Historical alarms'],
  ['alarms/log', 'Complete log'],
  ['alarms/analytics', 'Alarm analytics'],
  ['faults/active', 'Active faults'],
  ['faults/statistics', 'Fault statistics'],
  ['faults/log', 'Fault log'],
  ['faults/analytics', 'Fault analytics'],
  ['logbook/list', 'Logbook'],
  ['maintenance/list', 'Maintenance'],
  ['reports/list', 'Reports'],
  ['energy/dashboard', 'Energy & utilities'],
];

export const KIND_LABEL: Record<NavKind, string> = {
  folder: 'Folder',
  page: 'Page',
  view: 'Built-in screen',
  heading: 'Heading',
  divider: 'Divider',
};

export function newItem(kind: NavKind): NavItem {
  const base: NavItem = { kind, label: '', icon: '' };
  if (kind === 'folder') return { ...base, label: 'New folder', children: [] };
  if (kind === 'heading') return { ...base, label: 'Heading' };
  if (kind === 'view') return { ...base, view: VIEWS[0][0], label: VIEWS[0][1] };
  if (kind === 'page') return { ...base, pageId: '' };
  return base;
}

function listAt(items: NavItem[], parent: ItemPath): NavItem[] | null {
  let list = items;
  for (const i of parent) {
    const it = list[i];
    if (!it || it.kind !== 'folder') return null;
    list = it.children ?? [];
  }
  return list;
}

export function itemAt(items: NavItem[], path: ItemPath): NavItem | null {
  if (path.length === 0) return null;
  const list = listAt(items, path.slice(0, -1));
  return list?.[path[path.length - 1]] ?? null;
}

// The list at parent replaced by fn's result; the rest of the tree keeps its objects.
function withList(items: NavItem[], parent: ItemPath, fn: (list: NavItem[]) => NavItem[]): NavItem[] {
  if (parent.length === 0) return fn(items);
  const [head, ...rest] = parent;
  return items.map((it, i) => (i === head ? { ...it, children: withList(it.children ?? [], rest, fn) } : it));
}

// How many levels an entry takes: 1 for a link, 1 + its deepest child for a folder.
export function height(it: NavItem): number {
  if (it.kind !== 'folder' || !it.children?.length) return 1;
  return 1 + Math.max(...it.children.map(height));
}

export function countItems(items: NavItem[]): number {
  let n = 0;
  for (const it of items) n += 1 + countItems(it.children ?? []);
  return n;
}

export function update(items: NavItem[], path: ItemPath, fn: (it: NavItem) => NavItem): NavItem[] {
  const i = path[path.length - 1];
  return withList(items, path.slice(0, -1), (list) => list.map((it, j) => (j === i ? fn(it) : it)));
}

export function remove(items: NavItem[], path: ItemPath): NavItem[] {
  const i = path[path.length - 1];
  return withList(items, path.slice(0, -1), (list) => list.filter((_, j) => j !== i));
}

// Whether a new entry can go into the folder at parent (the top level is []).
export function canAddInto(items: NavItem[], parent: ItemPath): boolean {
  if (parent.length >= MAX_MENU_DEPTH) return false;
  if (countItems(items) >= MAX_MENU_ITEMS) return false;
  return listAt(items, parent) !== null;
}

export function add(items: NavItem[], parent: ItemPath, item: NavItem): NavItem[] {
  if (!canAddInto(items, parent) || parent.length + height(item) > MAX_MENU_DEPTH) return items;
  return withList(items, parent, (list) => [...list, item]);
}

// One place up or down among its siblings.
export function move(items: NavItem[], path: ItemPath, delta: -1 | 1): NavItem[] {
  const i = path[path.length - 1];
  const j = i + delta;
  return withList(items, path.slice(0, -1), (list) => {
    if (j < 0 || j >= list.length) return list;
    const out = [...list];
    [out[i], out[j]] = [out[j], out[i]];
    return out;
  });
}

// Into the folder just above it, as its last entry, when the depth allows.
export function canIndent(items: NavItem[], path: ItemPath): boolean {
  const i = path[path.length - 1];
  if (i === 0) return false;
  const it = itemAt(items, path);
  const prev = itemAt(items, [...path.slice(0, -1), i - 1]);
  return !!it && !!prev && prev.kind === 'folder' && path.length + height(it) <= MAX_MENU_DEPTH;
}

export function indent(items: NavItem[], path: ItemPath): NavItem[] {
  if (!canIndent(items, path)) return items;
  const i = path[path.length - 1];
  const it = itemAt(items, path)!;
  const parent = path.slice(0, -1);
  return withList(items, parent, (list) => {
    const out = list.filter((_, j) => j !== i);
    const folder = out[i - 1];
    out[i - 1] = { ...folder, children: [...(folder.children ?? []), it] };
    return out;
  });
}

// Out of its folder, placed just after it.
export function outdent(items: NavItem[], path: ItemPath): NavItem[] {
  if (path.length < 2) return items;
  const it = itemAt(items, path);
  if (!it) return items;
  const folderPath = path.slice(0, -1);
  const without = remove(items, path);
  const at = folderPath[folderPath.length - 1] + 1;
  return withList(without, folderPath.slice(0, -1), (list) => [...list.slice(0, at), it, ...list.slice(at)]);
}

// The server's path of an entry, as its refusals name it: items[0].children[1].
export function fieldPath(path: ItemPath): string {
  return path.map((i, d) => (d === 0 ? `items[${i}]` : `children[${i}]`)).join('.');
}

// The request form: only the keys that the entry's kind uses, empty ones left out.
export function cleanMenu(items: NavItem[]): NavItem[] {
  return items.map((it) => {
    const out: NavItem = { kind: it.kind, label: it.kind === 'divider' ? '' : it.label.trim(), icon: it.icon.trim() };
    if (it.kind === 'page' && it.pageId) out.pageId = it.pageId;
    if (it.kind === 'view' && it.view) out.view = it.view;
    if (it.kind === 'page' && it.params && Object.keys(it.params).length > 0) out.params = it.params;
    if (it.kind === 'folder' && it.children?.length) out.children = cleanMenu(it.children);
    if (it.lines?.length) out.lines = it.lines;
    return out;
  });
}

// Every entry with its path, depth first, as the editor lists them.
export function flatten(items: NavItem[], parent: ItemPath = []): { item: NavItem; path: ItemPath }[] {
  const out: { item: NavItem; path: ItemPath }[] = [];
  items.forEach((item, i) => {
    const path = [...parent, i];
    out.push({ item, path });
    if (item.kind === 'folder' && path.length < MAX_MENU_DEPTH + 1) out.push(...flatten(item.children ?? [], path));
  });
  return out;
}
