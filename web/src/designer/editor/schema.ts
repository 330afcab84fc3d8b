// The page schema the server validates against, read at build time, and what the editor
// needs of it: the form of each member (so every panel is generated rather than written
// by hand per type) and the same limits the server checks, to warn while typing.
import pageSchemaText from '../../../../internal/pages/schema/page.v1.schema.json?raw';

export type SchemaNode = boolean | { [k: string]: unknown };

interface Obj {
  [k: string]: unknown;
}

const schema = JSON.parse(pageSchemaText) as Obj;
const defs = (schema.$defs ?? {}) as Record<string, SchemaNode>;

// Follows "$ref" to the definition it names (only this document's own "#/$defs/...").
export function resolve(n: SchemaNode | undefined, depth = 0): SchemaNode {
  if (n === undefined) return true;
  if (typeof n === 'boolean' || depth > 16) return n;
  const ref = n.$ref;
  if (typeof ref === 'string' && ref.startsWith('#/$defs/')) return resolve(defs[ref.slice(8)], depth + 1);
  return n;
}

export function def(name: string): SchemaNode {
  return resolve(defs[name]);
}

// The name of the definition a node refers to, if any ("binding", "colour", ...).
export function refName(n: SchemaNode | undefined): string | undefined {
  if (!n || typeof n !== 'object' || typeof n.$ref !== 'string') return undefined;
  return n.$ref.startsWith('#/$defs/') ? n.$ref.slice(8) : undefined;
}

export type FieldKind = 'enum' | 'boolean' | 'number' | 'integer' | 'string' | 'scalar' | 'object' | 'map' | 'list' | 'choice' | 'binding' | 'json';

export interface Field {
  key: string;
  kind: FieldKind;
  node: Obj;
  ref?: string;
  required: boolean;
}

const types = (n: Obj): string[] => (Array.isArray(n.type) ? (n.type as string[]) : typeof n.type === 'string' ? [n.type] : []);

// What kind of input a member takes.
export function kindOf(raw: SchemaNode | undefined): FieldKind {
  if (refName(raw as SchemaNode) === 'binding') return 'binding';
  const n = resolve(raw);
  if (typeof n === 'boolean') return 'json';
  if (Array.isArray(n.enum)) return 'enum';
  if (Array.isArray(n.oneOf)) return 'choice';
  const t = types(n);
  if (t.length > 1) return 'scalar';
  switch (t[0]) {
    case 'boolean':
      return 'boolean';
    case 'number':
      return 'number';
    case 'integer':
      return 'integer';
    case 'string':
      return 'string';
    case 'array':
      return 'list';
    case 'object':
      return n.properties ? 'object' : 'map';
    default:
      return 'json';
  }
}

// The members of an object node in the schema's order, as fields.
export function fieldsOf(raw: SchemaNode | undefined, skip: readonly string[] = []): Field[] {
  const n = resolve(raw);
  if (typeof n === 'boolean') return [];
  const props = (n.properties ?? {}) as Record<string, SchemaNode>;
  const req = new Set(Array.isArray(n.required) ? (n.required as string[]) : []);
  return Object.entries(props)
    .filter(([k]) => !skip.includes(k))
    .map(([key, p]) => {
      const r = resolve(p);
      return { key, kind: kindOf(p), node: typeof r === 'object' ? r : {}, ref: refName(p), required: req.has(key) };
    });
}

// The branches of a "oneOf" keyed by the value its discriminating member holds
// ("kind" of a binding, "type" of a command).
export function branches(raw: SchemaNode | undefined, key: string): Map<string, Obj> {
  const out = new Map<string, Obj>();
  const n = resolve(raw);
  if (typeof n === 'boolean' || !Array.isArray(n.oneOf)) return out;
  for (const b of n.oneOf as Obj[]) {
    const d = ((b.properties ?? {}) as Record<string, Obj>)[key];
    if (!d) continue;
    if (typeof d.const === 'string') out.set(d.const, b);
    else if (Array.isArray(d.enum)) for (const v of d.enum) if (typeof v === 'string') out.set(v, b);
  }
  return out;
}

const patterns = new Map<string, RegExp | null>();
function patternOf(p: string): RegExp | null {
  if (!patterns.has(p)) {
    try {
      patterns.set(p, new RegExp(p, 'u'));
    } catch {
      patterns.set(p, null);
    }
  }
  return patterns.get(p)!;
}

const utf16Len = (s: string) => [...s].length;

// The first way a value breaks the node's rules, as a sentence; undefined when it keeps them.
// Only the simple keywords the panels edit are checked here; the server's check decides.
export function problem(raw: SchemaNode | undefined, v: unknown): string | undefined {
  const n = resolve(raw);
  if (typeof n === 'boolean') return n ? undefined : 'Not allowed here.';
  if (v === undefined) return undefined;
  if (Array.isArray(n.enum) && !n.enum.includes(v)) return `One of ${n.enum.map(String).join(', ')}.`;
  if ('const' in n && n.const !== v) return `Must be ${String(n.const)}.`;
  const t = types(n);
  if (t.length > 0) {
    const ok = t.some((x) =>
      x === 'number' ? typeof v === 'number' && Number.isFinite(v)
      : x === 'integer' ? Number.isInteger(v)
      : x === 'string' ? typeof v === 'string'
      : x === 'boolean' ? typeof v === 'boolean'
      : x === 'null' ? v === null
      : x === 'array' ? Array.isArray(v)
      : x === 'object' ? !!v && typeof v === 'object' && !Array.isArray(v)
      : false,
    );
    if (!ok) return t.includes('integer') ? 'A whole number.' : t.length === 1 && t[0] === 'number' ? 'A number.' : `A ${t.join(' or ')}.`;
  }
  if (typeof v === 'number') {
    if (typeof n.minimum === 'number' && v < n.minimum) return `At least ${n.minimum}.`;
    if (typeof n.maximum === 'number' && v > n.maximum) return `At most ${n.maximum}.`;
  }
  if (typeof v === 'string') {
    if (typeof n.minLength === 'number' && utf16Len(v) < n.minLength) return n.minLength === 1 ? 'Required.' : `At least ${n.minLength} characters.`;
    if (typeof n.maxLength === 'number' && utf16Len(v) > n.maxLength) return `At most ${n.maxLength} characters.`;
    if (typeof n.pattern === 'string') {
      const re = patternOf(n.pattern);
      if (re && !re.test(v)) return 'Not in the form this setting takes.';
    }
  }
  if (v && typeof v === 'object' && !Array.isArray(v)) {
    const entries = Object.entries(v as Obj);
    if (typeof n.maxProperties === 'number' && entries.length > n.maxProperties) return `At most ${n.maxProperties} entries.`;
    const names = n.propertyNames as SchemaNode | undefined;
    const values = n.additionalProperties as SchemaNode | undefined;
    for (const [k, x] of entries.slice(0, 200)) {
      if (names !== undefined && problem(names, k)) return `${k}: not a name this setting takes.`;
      const p = values !== undefined && typeof values === 'object' && !n.properties ? problem(values, x) : undefined;
      if (p) return `${k}: ${p}`;
    }
  }
  if (Array.isArray(v)) {
    if (typeof n.maxItems === 'number' && v.length > n.maxItems) return `At most ${n.maxItems} entries.`;
    if (typeof n.minItems === 'number' && v.length < n.minItems) return `At least ${n.minItems} entries.`;
  }
  return undefined;
}

export const componentNode = (): SchemaNode => def('component');
