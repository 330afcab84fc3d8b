// Bindings of a component evaluated against the live values: tag references resolved
// through the page's tag map and parameters, expressions compiled once per binding, and
// one quality for what a component shows.
import type { ValueStore } from '../live/store';
import { evaluate, parseExpr, PARAM_REF_RE, type ExprResult, type Scalar } from './expr';
import type { Binding, Component, Dynamic } from './document';

// What a component shows about its inputs, from best to worst.
export type ShownQuality = 'good' | 'stale' | 'bad' | 'offline';
const RANK: Record<ShownQuality, number> = { good: 0, stale: 1, bad: 2, offline: 3 };

export function worse(a: ShownQuality, b: ShownQuality): ShownQuality {
  return RANK[b] > RANK[a] ? b : a;
}

// The concrete tag path of a reference: "$machine.speed" takes the machine from the
// parameter "machine", "$valve" takes the whole path from the parameter "valve".
// "$sys." paths are the server's own tags and are never parameters.
export function resolveRef(ref: string, params: Record<string, Scalar | undefined>): string | null {
  if (ref.startsWith('$sys.')) return ref;
  const whole = PARAM_REF_RE.exec(ref);
  if (whole) {
    const v = params[whole[1]];
    if (typeof v !== 'string' || v === '' || v.startsWith('$')) return null;
    return v;
  }
  if (ref.startsWith('$')) {
    const dot = ref.indexOf('.');
    if (dot < 0) return null;
    const m = params[ref.slice(1, dot)];
    if (typeof m !== 'string' || m === '' || m.startsWith('$')) return null;
    return m + ref.slice(dot);
  }
  return ref;
}

export interface Scope {
  store: ValueStore;
  connected: boolean;
  params: Record<string, Scalar | undefined>;
  // Tag id of a concrete path, undefined when the page knows no such tag.
  tagId(path: string): number | undefined;
  // The designer's stand-in for what a tag would show, so that a component looks there
  // as it does at run time; none at run time.
  sample?(c: Component, name: string): unknown;
}

export interface Reading {
  v: unknown;
  // null: the value does not come from a tag.
  q: ShownQuality | null;
}

export function tagIdOf(scope: Scope, ref: string | undefined): number | undefined {
  if (!ref) return undefined;
  const p = resolveRef(ref, scope.params);
  return p === null ? undefined : scope.tagId(p);
}

function readTag(scope: Scope, ref: string | undefined): Reading {
  const id = tagIdOf(scope, ref);
  if (id === undefined) return { v: null, q: 'bad' };
  const tv = scope.store.get(id);
  if (!tv) return { v: null, q: 'offline' };
  const q: ShownQuality = !scope.connected ? 'offline' : tv.q === 'good' ? 'good' : tv.q === 'stale' ? 'stale' : 'bad';
  return { v: tv.v, q };
}

const compiled = new WeakMap<Binding, ExprResult>();

export function compile(b: Binding): ExprResult {
  let r = compiled.get(b);
  if (!r) {
    r = parseExpr(typeof b.expr === 'string' ? b.expr : '');
    compiled.set(b, r);
  }
  return r;
}

function scalarOf(v: unknown): Scalar {
  return v === null || typeof v === 'number' || typeof v === 'string' || typeof v === 'boolean' ? v : null;
}

function mapEq(a: unknown, b: unknown): boolean {
  if (a === b) return true;
  // A numeric state read as text or a boolean read as 0/1 still selects its case.
  if (typeof a === 'number' && typeof b === 'boolean') return a === (b ? 1 : 0);
  if (typeof a === 'boolean' && typeof b === 'number') return b === (a ? 1 : 0);
  if (typeof a === 'number' && typeof b === 'string') return b.trim() !== '' && Number(b) === a;
  if (typeof a === 'string' && typeof b === 'number') return a.trim() !== '' && Number(a) === b;
  return false;
}

export function readBinding(scope: Scope, b: Binding | undefined): Reading {
  if (!b || typeof b !== 'object') return { v: undefined, q: null };
  switch (b.kind) {
    case 'static':
      return { v: b.value, q: null };
    case 'param':
      return { v: b.name ? scope.params[b.name] ?? null : null, q: null };
    case 'tag':
      return readTag(scope, b.tag);
    case 'map': {
      const r = readTag(scope, b.tag);
      const hit = Array.isArray(b.cases) ? b.cases.find((c) => mapEq(c.eq, r.v)) : undefined;
      return { v: hit ? hit.value : b.default ?? null, q: r.q };
    }
    case 'expr': {
      const ex = compile(b);
      if (!ex.ok || !ex.tree) return { v: null, q: 'bad' };
      let q: ShownQuality | null = null;
      const v = evaluate(ex.tree, {
        tag: (ref) => {
          const r = readTag(scope, ref);
          q = q === null ? r.q : worse(q, r.q ?? 'good');
          return scalarOf(r.v);
        },
        param: (name) => scalarOf(scope.params[name] ?? null),
      });
      return { v, q };
    }
  }
  return { v: undefined, q: null };
}

// Every tag id a binding reads (for the subscription and the re-render of a component).
export function bindingTagIds(scope: Scope, b: Binding | undefined, out: Set<number>): void {
  if (!b || typeof b !== 'object') return;
  if (b.kind === 'tag' || b.kind === 'map') {
    const id = tagIdOf(scope, b.tag);
    if (id !== undefined) out.add(id);
  } else if (b.kind === 'expr') {
    const ex = compile(b);
    for (const ref of ex.tags) {
      const id = tagIdOf(scope, ref);
      if (id !== undefined) out.add(id);
    }
  }
}

export function dynamicBindings(d: Dynamic): Binding[] {
  const out: Binding[] = [];
  if (d.input) out.push(d.input);
  if (d.when) out.push(d.when);
  if (Array.isArray(d.cases)) for (const c of d.cases) if (c && c.when) out.push(c.when);
  return out;
}

const KINDS = new Set(['static', 'tag', 'expr', 'map', 'param']);
const MAX_SCAN_DEPTH = 4;
const MAX_SCAN_ITEMS = 200;

function isBinding(v: unknown): v is Binding {
  return !!v && typeof v === 'object' && !Array.isArray(v) && KINDS.has((v as { kind?: unknown }).kind as string);
}

// Bindings written inside "props" (a trend's pens, a timeline's rows), by path.
const scanned = new WeakMap<object, [string, Binding][]>();
const NONE: [string, Binding][] = [];

export function propBindings(props: Record<string, unknown> | undefined): [string, Binding][] {
  if (!props) return NONE;
  // Documents are never changed in place, so the scan of one props object holds.
  let cached = scanned.get(props);
  if (!cached) {
    cached = scanProps(props);
    scanned.set(props, cached);
  }
  return cached;
}

function scanProps(props: Record<string, unknown>): [string, Binding][] {
  const out: [string, Binding][] = [];
  const walk = (v: unknown, path: string, depth: number) => {
    if (out.length >= MAX_SCAN_ITEMS || depth > MAX_SCAN_DEPTH || !v || typeof v !== 'object') return;
    if (isBinding(v)) {
      out.push([path, v]);
      return;
    }
    if (Array.isArray(v)) v.slice(0, MAX_SCAN_ITEMS).forEach((x, i) => walk(x, `${path}[${i}]`, depth + 1));
    else for (const [k, x] of Object.entries(v)) walk(x, path ? `${path}.${k}` : k, depth + 1);
  };
  walk(props, '', 0);
  return out;
}

// The tags some types read from their props rather than from bindings: a machine's
// status, the machines of a grid, the references written in an info card's text.
const INFO_REF = /\{([A-Za-z0-9_$][A-Za-z0-9_.$-]*\.[A-Za-z0-9_$][A-Za-z0-9_.$-]*)\}/g;

const implicit = new WeakMap<Component, Record<string, Binding>>();
const NO_BINDINGS: Record<string, Binding> = {};

export function implicitBindings(c: Component): Record<string, Binding> {
  if (c.type !== 'display.machineStatus' && c.type !== 'display.machineGrid' && c.type !== 'display.infoCard') return NO_BINDINGS;
  let cached = implicit.get(c);
  if (!cached) {
    cached = findImplicit(c);
    implicit.set(c, cached);
  }
  return cached;
}

function findImplicit(c: Component): Record<string, Binding> {
  const p = c.props ?? {};
  const out: Record<string, Binding> = {};
  if (c.type === 'display.machineStatus' && typeof p.machine === 'string' && p.machine.trim() !== '') {
    out.status = { kind: 'tag', tag: `${p.machine}.$status` };
  } else if (c.type === 'display.machineGrid' && Array.isArray(p.machines)) {
    p.machines.slice(0, 200).forEach((m, i) => {
      if (typeof m === 'string' && m.trim() !== '') out[`machine.${i}`] = { kind: 'tag', tag: `${m.trim()}.$status` };
    });
  } else if (c.type === 'display.infoCard' && typeof p.text === 'string') {
    for (const m of p.text.slice(0, 5000).matchAll(INFO_REF)) {
      if (Object.keys(out).length >= 50) break;
      out[`ref.${m[1]}`] = { kind: 'tag', tag: m[1] };
    }
  }
  return out;
}

// The bindings of a 3D scene's objects (their value, live rules and data box lines) lie
// deeper than the props scan looks, and a scene may hold hundreds; the bounds are those
// the scene itself reads.
const sceneCache = new WeakMap<Component, Binding[]>();
const NO_SCENE: Binding[] = [];

export function sceneBindings(c: Component): Binding[] {
  if (c.type !== 'display.scene3d') return NO_SCENE;
  let cached = sceneCache.get(c);
  if (cached) return cached;
  cached = [];
  const scene = c.props?.scene as { objects?: unknown } | undefined;
  const objects = scene && typeof scene === 'object' && Array.isArray(scene.objects) ? scene.objects.slice(0, 500) : [];
  for (const o of objects) {
    if (!o || typeof o !== 'object') continue;
    const x = o as { value?: unknown; dynamics?: unknown; rows?: unknown };
    if (isBinding(x.value)) cached.push(x.value);
    for (const d of Array.isArray(x.dynamics) ? x.dynamics.slice(0, 16) : []) if (d && isBinding(d.binding)) cached.push(d.binding);
    for (const r of Array.isArray(x.rows) ? x.rows.slice(0, 12) : []) if (r && isBinding(r.binding)) cached.push(r.binding);
  }
  sceneCache.set(c, cached);
  return cached;
}

export function componentTagIds(scope: Scope, c: Component, out: Set<number>): void {
  for (const b of Object.values(implicitBindings(c))) bindingTagIds(scope, b, out);
  for (const b of sceneBindings(c)) bindingTagIds(scope, b, out);
  for (const b of Object.values(c.bindings ?? {})) bindingTagIds(scope, b, out);
  for (const [, b] of propBindings(c.props)) bindingTagIds(scope, b, out);
  for (const d of c.dynamics ?? []) for (const b of dynamicBindings(d)) bindingTagIds(scope, b, out);
  for (const a of c.actions ?? []) {
    if (a?.command?.type === 'writeTag') {
      const id = tagIdOf(scope, a.command.tag);
      if (id !== undefined) out.add(id);
    }
  }
}

export interface Evaluated {
  props: Record<string, unknown>;
  q: ShownQuality | null;
  // Values of bindings written inside props, by their path ("pens[0].value").
  inner: Record<string, Reading>;
}

// The component's properties: its "props" overlaid by the values of its bindings.
export function evaluateComponent(scope: Scope, c: Component): Evaluated {
  const props: Record<string, unknown> = { ...(c.props ?? {}) };
  let q: ShownQuality | null = null;
  const take = (r: Reading) => {
    if (r.q !== null) q = q === null ? r.q : worse(q, r.q);
  };
  for (const [name, b] of Object.entries(implicitBindings(c))) {
    const r = readBinding(scope, b);
    props[name] = r.v;
    take(r);
  }
  for (const [name, b] of Object.entries(c.bindings ?? {})) {
    if (scope.sample && b && typeof b === 'object' && b.kind !== 'static' && b.kind !== 'param') {
      props[name] = scope.sample(c, name);
      continue;
    }
    const r = readBinding(scope, b);
    props[name] = r.v;
    take(r);
  }
  // A component not bound yet shows the stand-in for its value too.
  if (scope.sample && props.value === undefined) props.value = scope.sample(c, 'value');
  const inner: Record<string, Reading> = {};
  for (const [path, b] of propBindings(c.props)) {
    const r = readBinding(scope, b);
    inner[path] = r;
    take(r);
  }
  return { props, q, inner };
}
