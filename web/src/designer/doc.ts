// Changes to a page document, each giving a new document (the old one stays as it was,
// so the history can hold every step as it stood).
import type { Binding, Component, PageDocument, Parameter } from '../runtime/document';
import { defaultProps, defaultSize } from './palette';

export const MIN_SIZE = 4;
export const MAX_COORD = 20000;

export function snap(v: number, grid: number): number {
  if (!(grid > 1)) return Math.round(v);
  return Math.round(v / grid) * grid;
}

const clampCoord = (v: number) => Math.max(-MAX_COORD, Math.min(MAX_COORD, v));
const clampSize = (v: number) => Math.max(MIN_SIZE, Math.min(MAX_COORD, v));

export function gridOf(doc: PageDocument): number {
  const g = doc.canvas?.grid;
  return typeof g === 'number' && g >= 1 ? g : 1;
}

export function topLevel(doc: PageDocument): Component[] {
  return (doc.components ?? []).filter((c): c is Component => !!c && typeof c === 'object');
}

export function findComponent(doc: PageDocument, id: string): Component | undefined {
  return topLevel(doc).find((c) => c.id === id);
}

// A component id not yet used in the document: the type's short name and a number.
export function newComponentId(doc: PageDocument, type: string): string {
  const used = new Set<string>();
  const walk = (list: (Component | null)[] | undefined, depth: number) => {
    if (!list || depth > 16) return;
    for (const c of list) {
      if (!c) continue;
      used.add(c.id);
      walk(c.children, depth + 1);
    }
  };
  walk(doc.components, 0);
  const base = (type.slice(type.indexOf('.') + 1).replace(/[^A-Za-z0-9_-]/g, '') || 'c').slice(0, 56);
  for (let n = 1; ; n++) {
    const id = `${base}${n}`;
    if (!used.has(id)) return id;
  }
}

function mapTop(doc: PageDocument, ids: ReadonlySet<string>, fn: (c: Component) => Component): PageDocument {
  let changed = false;
  const components = (doc.components ?? []).map((c) => {
    if (!c || !ids.has(c.id)) return c;
    const n = fn(c);
    if (n !== c) changed = true;
    return n;
  });
  return changed ? { ...doc, components } : doc;
}

export function addComponent(doc: PageDocument, type: string, x: number, y: number): { doc: PageDocument; id: string } {
  const id = newComponentId(doc, type);
  const [w, h] = defaultSize(type, doc.canvas?.width);
  const grid = gridOf(doc);
  const c: Component = { id, type, x: clampCoord(snap(x, grid)), y: clampCoord(snap(y, grid)), w, h };
  const props = defaultProps(type);
  if (props) c.props = props;
  return { doc: { ...doc, components: [...(doc.components ?? []), c] }, id };
}

// Moves the components by the pointer's travel; the first of them lands on the grid
// and the others keep their distance to it.
export function moveComponents(doc: PageDocument, ids: string[], dx: number, dy: number): PageDocument {
  const set = new Set(ids);
  const lead = topLevel(doc).find((c) => set.has(c.id));
  if (!lead) return doc;
  const grid = gridOf(doc);
  const sx = snap(lead.x + dx, grid) - lead.x;
  const sy = snap(lead.y + dy, grid) - lead.y;
  if (sx === 0 && sy === 0) return doc;
  return mapTop(doc, set, (c) => ({ ...c, x: clampCoord(c.x + sx), y: clampCoord(c.y + sy) }));
}

// A handle names the edges it moves: "n", "s", "e", "w" and the corners "ne", "nw", "se", "sw".
export type Handle = 'n' | 's' | 'e' | 'w' | 'ne' | 'nw' | 'se' | 'sw';
export const HANDLES: Handle[] = ['nw', 'n', 'ne', 'e', 'se', 's', 'sw', 'w'];

export function resizeComponent(doc: PageDocument, id: string, handle: Handle, dx: number, dy: number): PageDocument {
  const grid = gridOf(doc);
  return mapTop(doc, new Set([id]), (c) => {
    let { x, y, w, h } = c;
    const right = x + w;
    const bottom = y + h;
    if (handle.includes('e')) w = clampSize(snap(right + dx, grid) - x);
    if (handle.includes('s')) h = clampSize(snap(bottom + dy, grid) - y);
    if (handle.includes('w')) {
      x = clampCoord(Math.min(snap(x + dx, grid), right - MIN_SIZE));
      w = right - x;
    }
    if (handle.includes('n')) {
      y = clampCoord(Math.min(snap(y + dy, grid), bottom - MIN_SIZE));
      h = bottom - y;
    }
    if (x === c.x && y === c.y && w === c.w && h === c.h) return c;
    return { ...c, x, y, w, h };
  });
}

export function removeComponents(doc: PageDocument, ids: string[]): PageDocument {
  const set = new Set(ids);
  const components = (doc.components ?? []).filter((c) => !c || !set.has(c.id));
  return components.length === (doc.components ?? []).length ? doc : { ...doc, components };
}

export function updateComponent(doc: PageDocument, id: string, fn: (c: Component) => Component): PageDocument {
  return mapTop(doc, new Set([id]), fn);
}

// Sets one member of the component's props (undefined removes it); empty props go away.
export function setProp(c: Component, key: string, value: unknown): Component {
  const props = { ...(c.props ?? {}) };
  if (value === undefined || value === '') delete props[key];
  else props[key] = value;
  const { props: _old, ...rest } = c;
  return Object.keys(props).length === 0 ? rest : { ...rest, props };
}

export function setBinding(c: Component, key: string, b: Binding | undefined): Component {
  const bindings = { ...(c.bindings ?? {}) };
  if (!b) delete bindings[key];
  else bindings[key] = b;
  const { bindings: _old, ...rest } = c;
  return Object.keys(bindings).length === 0 ? rest : { ...rest, bindings };
}

// Geometry typed into the panel: whole numbers within the document's bounds.
export function setGeometry(c: Component, key: 'x' | 'y' | 'w' | 'h', value: number): Component {
  if (!Number.isFinite(value)) return c;
  const v = Math.round(key === 'w' || key === 'h' ? clampSize(value) : clampCoord(value));
  return v === c[key] ? c : { ...c, [key]: v };
}

// Components whose box lies inside the rectangle (for the selection frame).
export function inside(doc: PageDocument, r: { x: number; y: number; w: number; h: number }): string[] {
  return topLevel(doc)
    .filter((c) => c.x >= r.x && c.y >= r.y && c.x + c.w <= r.x + r.w && c.y + c.h <= r.y + r.h)
    .map((c) => c.id);
}

// Stacking: the components go to the end (front) or the start (back) of the list and
// take the highest or lowest "z" in use, so that they land above or below every other.
export function restack(doc: PageDocument, ids: string[], front: boolean): PageDocument {
  const set = new Set(ids);
  const all = doc.components ?? [];
  const moved = all.filter((c) => c && set.has(c.id)) as Component[];
  if (moved.length === 0) return doc;
  const rest = all.filter((c) => !c || !set.has(c.id));
  const zs = topLevel(doc).map((c) => (typeof c.z === 'number' ? c.z : 0));
  const edge = front ? Math.max(...zs) : Math.min(...zs);
  const placed = moved.map((c) => {
    const z = typeof c.z === 'number' ? c.z : 0;
    if (z === edge) return c;
    if (edge === 0) {
      const { z: _z, ...plain } = c;
      return plain;
    }
    return { ...c, z: edge };
  });
  return { ...doc, components: front ? [...rest, ...placed] : [...placed, ...rest] };
}

// Copies put into the document under fresh ids (children too), moved by the offset.
export function pasteComponents(doc: PageDocument, list: unknown, dx: number, dy: number): { doc: PageDocument; ids: string[] } {
  if (!Array.isArray(list)) return { doc, ids: [] };
  let cur = doc;
  const ids: string[] = [];
  const out: Component[] = [];
  const fresh = (c: Component, depth: number): Component => {
    const id = newComponentId({ ...cur, components: [...(cur.components ?? []), ...out] }, c.type);
    const copy: Component = { ...c, id };
    out.push(copy);
    if (Array.isArray(c.children) && depth < 16) copy.children = c.children.map((k) => (k && typeof k === 'object' ? fresh(k, depth + 1) : k));
    return copy;
  };
  const tops: Component[] = [];
  for (const c of list.slice(0, 5000)) {
    if (!c || typeof c !== 'object' || typeof (c as Component).type !== 'string') continue;
    const src = c as Component;
    const n = fresh({ ...src, x: clampCoord(num(src.x) + dx), y: clampCoord(num(src.y) + dy), w: clampSize(num(src.w)), h: clampSize(num(src.h)) }, 0);
    tops.push(n);
    ids.push(n.id);
  }
  cur = { ...cur, components: [...(cur.components ?? []), ...tops] };
  return { doc: cur, ids };
}

const num = (v: unknown) => (typeof v === 'number' && Number.isFinite(v) ? v : 0);

export interface PagePatch {
  name?: string;
  slug?: string;
  width?: number;
  height?: number;
  grid?: number;
  background?: string;
  scaleMode?: 'fit' | 'fitWidth' | 'none';
  parameters?: Parameter[];
}

// The page's own settings, with sizes held to what a page document may have.
export function setPage(doc: PageDocument, p: PagePatch): PageDocument {
  const canvas = { ...doc.canvas };
  const whole = (v: number, lo: number, hi: number) => Math.max(lo, Math.min(hi, Math.round(v)));
  if (p.width !== undefined && Number.isFinite(p.width)) canvas.width = whole(p.width, 40, 7680);
  if (p.height !== undefined && Number.isFinite(p.height)) canvas.height = whole(p.height, 40, 4320);
  if (p.grid !== undefined && Number.isFinite(p.grid)) canvas.grid = whole(p.grid, 1, 200);
  if (p.background !== undefined) canvas.background = p.background;
  if (p.scaleMode !== undefined) canvas.scaleMode = p.scaleMode;
  const out = { ...doc, canvas };
  if (p.name !== undefined) out.name = p.name;
  if (p.slug !== undefined) out.slug = p.slug;
  if (p.parameters !== undefined) out.parameters = p.parameters;
  return out;
}

export type Alignment = 'left' | 'center' | 'right' | 'top' | 'middle' | 'bottom';

// Lines the components up on the edge or centre of the box around all of them.
export function align(doc: PageDocument, ids: string[], how: Alignment): PageDocument {
  const set = new Set(ids);
  const list = topLevel(doc).filter((c) => set.has(c.id));
  if (list.length < 2) return doc;
  const x0 = Math.min(...list.map((c) => c.x));
  const y0 = Math.min(...list.map((c) => c.y));
  const x1 = Math.max(...list.map((c) => c.x + c.w));
  const y1 = Math.max(...list.map((c) => c.y + c.h));
  return mapTop(doc, set, (c) => {
    let { x, y } = c;
    if (how === 'left') x = x0;
    else if (how === 'right') x = x1 - c.w;
    else if (how === 'center') x = Math.round((x0 + x1 - c.w) / 2);
    else if (how === 'top') y = y0;
    else if (how === 'bottom') y = y1 - c.h;
    else y = Math.round((y0 + y1 - c.h) / 2);
    return x === c.x && y === c.y ? c : { ...c, x, y };
  });
}

// Spreads three or more components so that the gaps between them are equal; the two
// outermost stay where they are.
export function distribute(doc: PageDocument, ids: string[], horizontal: boolean): PageDocument {
  const set = new Set(ids);
  const list = topLevel(doc).filter((c) => set.has(c.id));
  if (list.length < 3) return doc;
  const pos = (c: Component) => (horizontal ? c.x : c.y);
  const size = (c: Component) => (horizontal ? c.w : c.h);
  const sorted = [...list].sort((a, b) => pos(a) - pos(b));
  const first = sorted[0];
  const last = sorted[sorted.length - 1];
  const used = sorted.reduce((s, c) => s + size(c), 0);
  const gap = (pos(last) + size(last) - pos(first) - used) / (sorted.length - 1);
  const at = new Map<string, number>();
  let p = pos(first);
  for (const c of sorted) {
    at.set(c.id, Math.round(p));
    p += size(c) + gap;
  }
  return mapTop(doc, set, (c) => {
    const v = at.get(c.id)!;
    if (v === pos(c)) return c;
    return horizontal ? { ...c, x: v } : { ...c, y: v };
  });
}

// Rotation in whole degrees within what a document may hold (-360 to 360), snapped to the
// step (15° while dragging, 1° for a free turn); 0 leaves no member behind.
export const ROTATE_STEP = 15;

export function normaliseAngle(deg: number, step: number): number {
  if (!Number.isFinite(deg)) return 0;
  const s = step > 1 ? step : 1;
  let a = Math.round(deg / s) * s;
  a = ((a % 360) + 360) % 360;
  if (a > 180) a -= 360;
  return a === 0 ? 0 : a;
}

export function rotateComponent(doc: PageDocument, id: string, deg: number, step: number): PageDocument {
  const a = normaliseAngle(deg, step);
  return mapTop(doc, new Set([id]), (c) => {
    if ((c.rotation ?? 0) === a) return c;
    if (a === 0) {
      const { rotation: _r, ...rest } = c;
      return rest;
    }
    return { ...c, rotation: a };
  });
}

// Turns each of the components by the same step from where it stands.
export function turnComponents(doc: PageDocument, ids: string[], by: number): PageDocument {
  return mapTop(doc, new Set(ids), (c) => {
    const a = normaliseAngle((c.rotation ?? 0) + by, Math.abs(by));
    if ((c.rotation ?? 0) === a) return c;
    if (a === 0) {
      const { rotation: _r, ...rest } = c;
      return rest;
    }
    return { ...c, rotation: a };
  });
}

// The angle of the pointer around the component's pivot, 0 straight above it.
export function angleAt(c: Component, px: number, py: number): number {
  const [cx, cy] = pivotOf(c);
  return (Math.atan2(py - cy, px - cx) * 180) / Math.PI + 90;
}

function pivotOf(c: Component): [number, number] {
  const fx = typeof c.pivot?.x === 'number' ? c.pivot.x : 0.5;
  const fy = typeof c.pivot?.y === 'number' ? c.pivot.y : 0.5;
  return [c.x + c.w * fx, c.y + c.h * fy];
}

export const GROUP_TYPE = 'basic.group';

// Puts two or more top-level components into a new group around them, at the place of the
// frontmost of them; the children keep their order and are placed relative to the group.
export function group(doc: PageDocument, ids: string[]): { doc: PageDocument; id: string } | null {
  const set = new Set(ids);
  const all = doc.components ?? [];
  const members = all.filter((c): c is Component => !!c && set.has(c.id));
  if (members.length < 2) return null;
  const x0 = Math.min(...members.map((c) => c.x));
  const y0 = Math.min(...members.map((c) => c.y));
  const x1 = Math.max(...members.map((c) => c.x + c.w));
  const y1 = Math.max(...members.map((c) => c.y + c.h));
  const id = newComponentId(doc, GROUP_TYPE);
  const g: Component = {
    id,
    type: GROUP_TYPE,
    x: x0,
    y: y0,
    w: clampSize(x1 - x0),
    h: clampSize(y1 - y0),
    children: members.map((c) => ({ ...c, x: c.x - x0, y: c.y - y0 })),
  };
  const last = all.reduce((at, c, i) => (c && set.has(c.id) ? i : at), -1);
  const components: (Component | null)[] = [];
  all.forEach((c, i) => {
    if (!c || !set.has(c.id)) components.push(c);
    if (i === last) components.push(g);
  });
  return { doc: { ...doc, components }, id };
}

// Why a group cannot be taken apart without losing something, or undefined.
export function ungroupBlocker(c: Component): string | undefined {
  if (c.type !== GROUP_TYPE) return 'Only groups can be taken apart.';
  if (c.bindings || c.dynamics || c.actions) return `The group ${c.id} has bindings, dynamics or actions of its own; remove them first.`;
  return undefined;
}

// Takes groups apart: their children go to the top level in the group's place, where
// they were drawn (the group's turn carried over to each of them).
export function ungroup(doc: PageDocument, ids: string[]): { doc: PageDocument; ids: string[] } {
  const set = new Set(ids);
  const out: (Component | null)[] = [];
  const freed: string[] = [];
  for (const c of doc.components ?? []) {
    if (!c || !set.has(c.id) || ungroupBlocker(c)) {
      out.push(c);
      continue;
    }
    const rot = typeof c.rotation === 'number' ? c.rotation : 0;
    const [px, py] = pivotOf(c);
    const rad = (rot * Math.PI) / 180;
    const cos = Math.cos(rad);
    const sin = Math.sin(rad);
    for (const k of c.children ?? []) {
      if (!k || typeof k !== 'object') continue;
      let x = c.x + k.x;
      let y = c.y + k.y;
      const n: Component = { ...k };
      if (rot !== 0) {
        const mx = x + k.w / 2 - px;
        const my = y + k.h / 2 - py;
        x = px + mx * cos - my * sin - k.w / 2;
        y = py + mx * sin + my * cos - k.h / 2;
        const r = normaliseAngle((k.rotation ?? 0) + rot, 1);
        if (r === 0) delete n.rotation;
        else n.rotation = r;
      }
      n.x = clampCoord(Math.round(x));
      n.y = clampCoord(Math.round(y));
      out.push(n);
      freed.push(n.id);
    }
  }
  return freed.length === 0 ? { doc, ids: [] } : { doc: { ...doc, components: out }, ids: freed };
}

// The look members every one of the components shares (for editing several at once).
export function commonStyle(doc: PageDocument, ids: string[]): Record<string, unknown> {
  const set = new Set(ids);
  const list = topLevel(doc).filter((c) => set.has(c.id));
  if (list.length === 0) return {};
  const first = (list[0].style ?? {}) as Record<string, unknown>;
  const out: Record<string, unknown> = {};
  for (const [k, v] of Object.entries(first)) if (list.every((c) => (c.style as Record<string, unknown> | undefined)?.[k] === v)) out[k] = v;
  return out;
}

// Sets (or with undefined removes) look members on every one of the components.
export function setStyleAll(doc: PageDocument, ids: string[], patch: Record<string, unknown>): PageDocument {
  const keys = Object.keys(patch);
  if (keys.length === 0) return doc;
  return mapTop(doc, new Set(ids), (c) => {
    const style: Record<string, unknown> = { ...(c.style ?? {}) };
    for (const k of keys) {
      if (patch[k] === undefined) delete style[k];
      else style[k] = patch[k];
    }
    const { style: _old, ...rest } = c;
    return Object.keys(style).length ? { ...rest, style: style as Component['style'] } : rest;
  });
}

// A change made to an older copy of a component, carried onto its newest one: the members
// the change touched take their new values, the others keep what the newest copy holds
// (a panel may show a component a frame behind a drop on a large page).
export function rebaseChange(before: Component, after: Component, cur: Component): Component {
  if (cur === before) return after;
  const out: Record<string, unknown> = { ...cur };
  const b = before as unknown as Record<string, unknown>;
  const a = after as unknown as Record<string, unknown>;
  for (const k of new Set([...Object.keys(b), ...Object.keys(a)])) {
    if (b[k] === a[k]) continue;
    if (k in a) out[k] = a[k];
    else delete out[k];
  }
  return out as unknown as Component;
}
