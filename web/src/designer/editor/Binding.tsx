// The binding of one property: a tag, an expression (checked as the server checks it,
// the fault marked where it lies), a map from a tag's values to the property's values,
// a page parameter or a fixed value.
import { useId, useState } from 'react';
import type { Binding, MapCase } from '../../runtime/document';
import { MAX_EXPR_BYTES } from '../../runtime/expr';
import { usePageInfo } from './context';
import { exprProblem } from './expr';
import { CommitInput, FieldHint, scalarOf, textOf } from './fields';
import { def, problem } from './schema';
import { TagPicker } from './TagPicker';
import { carryKey, entryKey } from '../../ui/rowkey';

export const MAX_MAP_CASES = 64;

type Kind = 'none' | Binding['kind'];

const KINDS: [Kind, string][] = [
  ['none', 'None'],
  ['tag', 'Tag'],
  ['expr', 'Expression'],
  ['map', 'Map of a tag'],
  ['static', 'Fixed value'],
  ['param', 'Page parameter'],
];

// A binding of the new kind, keeping the tag or expression where it still applies.
export function bindingOf(kind: Kind, old: Binding | undefined): Binding | undefined {
  switch (kind) {
    case 'none':
      return undefined;
    case 'tag':
      return { kind, tag: old?.tag ?? '' };
    case 'expr':
      return { kind, expr: old?.expr ?? (old?.tag ? `{${old.tag}}` : '') };
    case 'map':
      return { kind, tag: old?.tag ?? '', cases: old?.cases ?? [] };
    case 'param':
      return { kind, name: old?.name ?? '' };
    case 'static':
      return { kind, value: old?.value ?? '' };
  }
}

// Any JSON typed as JSON, or as plain text when it is not.
export function anyValue(v: string): unknown {
  const t = v.trim();
  if (t === '') return undefined;
  try {
    return JSON.parse(t);
  } catch {
    return t;
  }
}

// The main binding (by default the value) labels its fields plainly; others name their
// property, by its title where the type gives one.
export function BindingEditor({
  name,
  title = name,
  b,
  main = name === 'value',
  required,
  hint,
  onChange,
}: {
  name: string;
  title?: string;
  b: Binding | undefined;
  main?: boolean;
  // The component shows nothing useful without it.
  required?: boolean;
  hint?: string;
  onChange(b: Binding | undefined): void;
}) {
  const kind: Kind = b?.kind ?? 'none';
  const id = useId();
  const tagLabel = main ? 'Tag' : `Tag of ${title}`;
  return (
    <div className="dz-binding">
      <div className="field">
        <div className="dz-label-row">
          <label htmlFor={id}>Binding of {title}</label>
          {required ? <span className="dz-req">Required</span> : null}
        </div>
        <select id={id} value={kind} aria-required={required || undefined} aria-describedby={hint ? `${id}-hint` : undefined} onChange={(e) => onChange(bindingOf(e.target.value as Kind, b))}>
          {KINDS.map(([k, l]) => (
            <option key={k} value={k}>
              {l}
            </option>
          ))}
        </select>
        <FieldHint id={id} hint={hint} />
      </div>
      {kind === 'tag' || kind === 'map' ? <TagPicker label={tagLabel} value={b?.tag ?? ''} onPick={(tag) => onChange({ ...b!, tag })} /> : null}
      {kind === 'expr' ? <ExprField label={main ? 'Expression' : `Expression of ${title}`} value={b?.expr ?? ''} onCommit={(expr) => onChange({ kind: 'expr', expr })} /> : null}
      {kind === 'static' ? <CommitInput label="Value" value={textOf(b?.value)} onCommit={(v) => onChange({ kind: 'static', value: anyValue(v) ?? '' })} /> : null}
      {kind === 'param' ? <ParamChoice value={b?.name ?? ''} onPick={(n) => onChange({ kind: 'param', name: n })} /> : null}
      {kind === 'map' ? <MapCases b={b!} onChange={onChange} /> : null}
    </div>
  );
}

function ParamChoice({ value, onPick }: { value: string; onPick(name: string): void }) {
  const { parameters } = usePageInfo();
  const id = useId();
  const names = parameters.map((p) => p.name);
  return (
    <div className="field">
      <label htmlFor={id}>Parameter</label>
      <select id={id} value={value} onChange={(e) => onPick(e.target.value)}>
        {names.includes(value) ? null : <option value={value}>{value ? `${value} (not a parameter of this page)` : 'Choose…'}</option>}
        {names.map((n) => (
          <option key={n} value={n}>
            {n}
          </option>
        ))}
      </select>
    </div>
  );
}

// The value the tag must equal, as the schema takes it: a number, a text or a boolean.
function eqOf(v: string): MapCase['eq'] | undefined {
  const s = scalarOf(v);
  return s === null ? undefined : s;
}

function MapCases({ b, onChange }: { b: Binding; onChange(b: Binding): void }) {
  const cases = Array.isArray(b.cases) ? b.cases : [];
  const set = (next: MapCase[]) => onChange({ ...b, cases: next });
  return (
    <div role="group" aria-label="Map cases">
      {cases.map((c, i) => (
        <div className="dz-pair dz-case" key={c && typeof c === 'object' ? entryKey(c) : i}>
          <CommitInput
            label={`When the tag is (${i + 1})`}
            value={textOf(c.eq)}
            check={(v) => (eqOf(v) === undefined ? 'A number, a text or true or false.' : undefined)}
            onCommit={(v) => set(cases.map((x, j) => (j === i ? carryKey(x, { ...x, eq: eqOf(v)! }) : x)))}
          />
          <CommitInput label={`Show (${i + 1})`} value={textOf(c.value)} onCommit={(v) => set(cases.map((x, j) => (j === i ? carryKey(x, { ...x, value: anyValue(v) ?? '' }) : x)))} />
          <button type="button" className="btn btn--small btn--ghost" aria-label={`Remove case ${i + 1}`} onClick={() => set(cases.filter((_, j) => j !== i))}>
            ×
          </button>
        </div>
      ))}
      <button type="button" className="btn btn--small" disabled={cases.length >= MAX_MAP_CASES} onClick={() => set([...cases, { eq: cases.length, value: '' }])}>
        Add a case
      </button>
      <CommitInput
        label="Otherwise"
        value={textOf(b.default)}
        onCommit={(v) => {
          const d = anyValue(v);
          const { default: _old, ...rest } = b;
          onChange(d === undefined ? rest : { ...rest, default: d });
        }}
      />
    </div>
  );
}

// The expression with the checker's sentence and the place it points at marked.
export function ExprField({ value, onCommit, label = 'Expression' }: { value: string; onCommit(v: string): void; label?: string }) {
  const id = useId();
  const [text, setText] = useState(value);
  const [seen, setSeen] = useState(value);
  if (seen !== value) {
    setSeen(value);
    setText(value);
  }
  const p = text.trim() === '' && value === '' ? undefined : exprProblem(text);
  const tooLong = problem(def('expression'), text);
  const commit = () => {
    if (text !== value) onCommit(text);
  };
  return (
    <div className="field">
      <label htmlFor={id}>{label}</label>
      <textarea
        id={id}
        className="mono"
        rows={2}
        value={text}
        maxLength={MAX_EXPR_BYTES * 2}
        spellCheck={false}
        aria-invalid={p ? true : undefined}
        aria-describedby={p ? `${id}-err` : undefined}
        onChange={(e) => setText(e.target.value)}
        onBlur={commit}
        onKeyDown={(e) => {
          if (e.key === 'Enter' && !e.shiftKey) {
            e.preventDefault();
            commit();
          }
        }}
      />
      {p ? (
        <div className="field__error" id={`${id}-err`} role="alert">
          <span>{p.message}</span>
          <pre className="dz-expr-at" aria-hidden="true">
            {text.slice(0, p.index)}
            <mark>{text.slice(p.index, p.index + 1) || ' '}</mark>
            {text.slice(p.index + 1)}
          </pre>
        </div>
      ) : tooLong && text !== '' ? (
        <div className="field__error">{tooLong}</div>
      ) : null}
    </div>
  );
}
