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

export function componentTagIds(scope: Scope, c: Component, out: Set<number>): void {
  for (const b of Object.values(c.bindings ?? {})) bindingTagIds(scope, b, out);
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
}

// The component's properties: its "props" overlaid by the values of its bindings.
export function evaluateComponent(scope: Scope, c: Component): Evaluated {
  const props: Record<string, unknown> = { ...(c.props ?? {}) };
  let q: ShownQuality | null = null;
  for (const [name, b] of Object.entries(c.bindings ?? {})) {
    const r = readBinding(scope, b);
    props[name] = r.v;
    if (r.q !== null) q = q === null ? r.q : worse(q, r.q);
  }
  return { props, q };
}
