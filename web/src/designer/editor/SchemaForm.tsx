// A panel generated from a node of the page schema: one input per member, chosen by the
// member's form (choices, yes/no, numbers, texts, nested objects, lists, bindings), so
// every member of every component, look, dynamic and command is editable without a form
// written for it. An absent member stays absent until it is given a value.
import { useId } from 'react';
import type { Binding } from '../../runtime/document';
import { anyValue, BindingEditor } from './Binding';
import { Choice, CommitInput, labelOf, scalarOf, Section, textOf } from './fields';
import { branches, fieldsOf, kindOf, problem, resolve, type Field, type SchemaNode } from './schema';
import { carryKey, entryKey } from '../../ui/rowkey';

type Obj = Record<string, unknown>;

const MAX_DEPTH = 6;

// The object with one member set; undefined removes it.
export function withMember(o: Obj, key: string, v: unknown): Obj {
  const out = { ...o };
  if (v === undefined) delete out[key];
  else out[key] = v;
  return out;
}

export function SchemaFields({
  node,
  value,
  onChange,
  skip = [],
  depth = 0,
  prefix = '',
}: {
  node: SchemaNode;
  value: Obj;
  onChange(v: Obj): void;
  skip?: readonly string[];
  depth?: number;
  // Nested members are labelled with their parent's name ("Pivot x"), so that no two
  // inputs of one panel share a label.
  prefix?: string;
}) {
  return (
    <>
      {fieldsOf(node, skip).map((f) => (
        <FieldInput key={f.key} f={f} value={value[f.key]} depth={depth} prefix={prefix} onChange={(v) => onChange(withMember(value, f.key, v))} />
      ))}
    </>
  );
}

function FieldInput({ f, value, onChange, depth, prefix }: { f: Field; value: unknown; onChange(v: unknown): void; depth: number; prefix: string }) {
  const label = prefix ? `${prefix} ${labelOf(f.key).toLowerCase()}` : labelOf(f.key);
  const n = f.node;
  switch (f.kind) {
    case 'enum': {
      const opts = (n.enum as (string | number | boolean)[]).map((v) => [v, String(v)] as const);
      return <Choice label={label} value={value as string | undefined} options={opts} unset={f.required ? undefined : 'Not set'} onChange={onChange} />;
    }
    case 'boolean':
      return (
        <Choice
          label={label}
          value={typeof value === 'boolean' ? value : undefined}
          options={[
            [true, 'Yes'],
            [false, 'No'],
          ]}
          unset="Not set"
          onChange={onChange}
        />
      );
    case 'number':
    case 'integer':
      return (
        <CommitInput
          label={label}
          numeric
          value={textOf(value)}
          check={(t) => (t.trim() === '' ? undefined : problem(n, Number(t.trim())))}
          onCommit={(t) => onChange(t.trim() === '' ? undefined : Number(t.trim()))}
        />
      );
    case 'string':
      return (
        <CommitInput
          label={label}
          value={typeof value === 'string' ? value : textOf(value)}
          multiline={typeof n.maxLength === 'number' && n.maxLength > 200}
          check={(t) => (t === '' && !f.required ? undefined : problem(n, t))}
          onCommit={(t) => onChange(t === '' && !f.required ? undefined : t)}
        />
      );
    case 'scalar':
      return (
        <CommitInput
          label={label}
          value={textOf(value)}
          check={(t) => problem(n, scalarOf(t, true))}
          onCommit={(t) => onChange(scalarOf(t, (n.type as string[]).includes('null')))}
        />
      );
    case 'binding':
      return <BindingEditor name={label.toLowerCase()} b={value as Binding | undefined} onChange={onChange} />;
    case 'object':
      if (depth >= MAX_DEPTH) return <JsonInput label={label} node={n} value={value} onChange={onChange} />;
      return (
        <Section title={label} open={value !== undefined}>
          <SchemaFields
            node={n}
            value={value && typeof value === 'object' ? (value as Obj) : {}}
            depth={depth + 1}
            prefix={label}
            onChange={(v) => onChange(Object.keys(v).length ? v : undefined)}
          />
        </Section>
      );
    case 'list':
      return <ListInput label={label} node={n} value={value} onChange={onChange} depth={depth} />;
    case 'choice':
      return <ChoiceInput label={label} node={n} value={value} onChange={onChange} depth={depth} />;
    default:
      return <JsonInput label={label} node={n} value={value} onChange={onChange} />;
  }
}

// Free JSON, and lists of numbers or texts, as typed JSON.
function JsonInput({ label, node, value, onChange }: { label: string; node: SchemaNode; value: unknown; onChange(v: unknown): void }) {
  return (
    <CommitInput
      label={label}
      value={textOf(value)}
      check={(t) => problem(node, anyValue(t))}
      onCommit={(t) => onChange(anyValue(t))}
    />
  );
}

function ListInput({ label, node, value, onChange, depth }: { label: string; node: Record<string, unknown>; value: unknown; onChange(v: unknown): void; depth: number }) {
  const items = resolve(node.items as SchemaNode | undefined);
  const list = Array.isArray(value) ? value : [];
  const max = typeof node.maxItems === 'number' ? node.maxItems : 100;
  // Lists of plain values (or of pairs, as a path's points) are typed as JSON.
  if (typeof items !== 'object' || kindOf(items) !== 'object' || depth >= MAX_DEPTH) return <JsonInput label={label} node={node} value={value} onChange={onChange} />;
  const set = (next: unknown[]) => onChange(next.length ? next : undefined);
  return (
    <Section title={`${label} (${list.length})`} open={list.length > 0}>
      {list.map((it, i) => (
        <div className="dz-item" key={it && typeof it === 'object' ? entryKey(it) : i} role="group" aria-label={`${label} ${i + 1}`}>
          <SchemaFields node={items} value={it && typeof it === 'object' ? (it as Obj) : {}} depth={depth + 1} prefix={`${label} ${i + 1}`} onChange={(v) => set(list.map((x, j) => (j === i ? (x && typeof x === 'object' ? carryKey(x, v) : v) : x)))} />
          <button type="button" className="btn btn--small btn--ghost" onClick={() => set(list.filter((_, j) => j !== i))}>
            Remove
          </button>
        </div>
      ))}
      <button type="button" className="btn btn--small" disabled={list.length >= max} onClick={() => set([...list, {}])}>
        Add
      </button>
    </Section>
  );
}

// A member with several shapes told apart by one member ("type" or "kind").
export function discriminator(node: SchemaNode): string | undefined {
  const n = resolve(node);
  if (typeof n !== 'object' || !Array.isArray(n.oneOf)) return undefined;
  for (const k of ['type', 'kind']) if (branches(n, k).size > 0) return k;
  return undefined;
}

export function ChoiceInput({ label, node, value, onChange, depth }: { label: string; node: SchemaNode; value: unknown; onChange(v: unknown): void; depth: number }) {
  const id = useId();
  const key = discriminator(node);
  if (!key) return <JsonInput label={label} node={node} value={value} onChange={onChange} />;
  const shapes = branches(node, key);
  const o = value && typeof value === 'object' ? (value as Obj) : {};
  const cur = typeof o[key] === 'string' ? (o[key] as string) : '';
  const shape = shapes.get(cur);
  return (
    <div className="dz-sub" role="group" aria-label={label}>
      <div className="field">
        <label htmlFor={id}>{label}</label>
        <select id={id} value={cur} onChange={(e) => onChange(e.target.value ? { [key]: e.target.value } : undefined)}>
          <option value="">Not set</option>
          {[...shapes.keys()].map((k) => (
            <option key={k} value={k}>
              {labelOf(k)}
            </option>
          ))}
        </select>
      </div>
      {shape ? <SchemaFields node={shape} value={o} skip={[key]} depth={depth + 1} prefix={label} onChange={onChange} /> : null}
    </div>
  );
}
