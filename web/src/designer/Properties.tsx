// The panel of the selected component: its name and geometry, the look, the settings it
// already carries and the binding of its value (a tag from the tag list, an expression or
// a fixed value).
import { useQuery } from '@tanstack/react-query';
import { useId, useMemo, useState } from 'react';
import type { Binding, Component, PageDocument } from '../runtime/document';
import { TAG_PATH_RE } from '../runtime/expr';
import { useShell } from '../screens/context';
import { ActionsEditor } from './Actions';
import { designerApi, type PickerTag } from './api';
import { setBinding, setGeometry, setProp, type PagePatch } from './doc';
import { typeLabel } from './palette';

const PICK_MAX = 50;

// The settings offered for every type beside the ones a component already has.
const COMMON_PROPS: Record<string, string[]> = {
  'basic.text': ['text'],
  'control.button': ['label'],
  'display.value': ['label', 'decimals', 'unit'],
  'display.tank': ['min', 'max'],
  'display.gauge': ['min', 'max', 'decimals'],
  'display.bar': ['min', 'max'],
};

const NUMERIC = new Set(['min', 'max', 'decimals', 'step']);

export function matchTags(tags: PickerTag[], query: string, max = PICK_MAX): PickerTag[] {
  const q = query.trim().toLowerCase();
  const out: PickerTag[] = [];
  for (const t of tags) {
    if (!q || t.fullName.toLowerCase().includes(q)) out.push(t);
    if (out.length >= max) break;
  }
  return out;
}

export function PropertyPanel({ c, editable, onChange }: { c: Component; editable: boolean; onChange(next: Component): void }) {
  const keys = useMemo(() => {
    const s = new Set([...(COMMON_PROPS[c.type] ?? []), ...Object.keys(c.props ?? {})]);
    return [...s].filter((k) => {
      const v = c.props?.[k];
      return v === undefined || v === null || ['string', 'number', 'boolean'].includes(typeof v);
    });
  }, [c]);
  return (
    <fieldset className="dz-props" disabled={!editable} aria-label="Properties">
      <div className="dz-props__type">
        {typeLabel(c.type)} <span className="mono muted">{c.id}</span>
      </div>
      <TextProp label="Name" value={c.name ?? ''} onCommit={(v) => onChange(v ? { ...c, name: v } : withoutKey(c, 'name'))} />
      <div className="dz-pair">
        {(['x', 'y', 'w', 'h'] as const).map((k) => (
          <TextProp key={k} label={k.toUpperCase()} value={String(c[k])} numeric onCommit={(v) => onChange(setGeometry(c, k, Number(v)))} />
        ))}
      </div>
      {keys.map((k) => (
        <TextProp
          key={k}
          label={k}
          value={c.props?.[k] === undefined || c.props?.[k] === null ? '' : String(c.props[k])}
          numeric={NUMERIC.has(k) || typeof c.props?.[k] === 'number'}
          onCommit={(v) => onChange(setProp(c, k, propValue(v, NUMERIC.has(k) || typeof c.props?.[k] === 'number')))}
        />
      ))}
      <div className="dz-pair">
        <TextProp label="Fill" value={c.style?.fill ?? ''} onCommit={(v) => onChange(setStyle(c, 'fill', v))} />
        <TextProp label="Text colour" value={c.style?.textColor ?? ''} onCommit={(v) => onChange(setStyle(c, 'textColor', v))} />
      </div>
      <BindingEditor name="value" b={c.bindings?.value} onChange={(b) => onChange(setBinding(c, 'value', b))} />
      <ActionsEditor c={c} onChange={onChange} />
    </fieldset>
  );
}

function withoutKey<T extends object>(o: T, k: keyof T): T {
  const out = { ...o };
  delete out[k];
  return out;
}

function setStyle(c: Component, key: 'fill' | 'textColor', v: string): Component {
  const style = { ...(c.style ?? {}) };
  if (v) style[key] = v;
  else delete style[key];
  const { style: _old, ...rest } = c;
  return Object.keys(style).length === 0 ? rest : { ...rest, style };
}

function propValue(v: string, numeric: boolean): unknown {
  if (v.trim() === '') return undefined;
  if (numeric && Number.isFinite(Number(v))) return Number(v);
  if (v === 'true') return true;
  if (v === 'false') return false;
  return v;
}

// A text input that hands its value on when it is left or Enter is pressed, so one
// change is one history step rather than one per key.
function TextProp({ label, value, numeric, onCommit, list }: { label: string; value: string; numeric?: boolean; onCommit(v: string): void; list?: string }) {
  const id = useId();
  const [text, setText] = useState(value);
  const [seen, setSeen] = useState(value);
  if (seen !== value) {
    setSeen(value);
    setText(value);
  }
  const commit = () => {
    if (text !== value) onCommit(text.trim());
  };
  return (
    <div className="field">
      <label htmlFor={id}>{label}</label>
      <input
        id={id}
        value={text}
        list={list}
        inputMode={numeric ? 'decimal' : undefined}
        onChange={(e) => setText(e.target.value)}
        onBlur={commit}
        onKeyDown={(e) => {
          if (e.key === 'Enter') commit();
        }}
      />
    </div>
  );
}

type Kind = 'none' | Binding['kind'];

export function BindingEditor({ name, b, onChange }: { name: string; b: Binding | undefined; onChange(b: Binding | undefined): void }) {
  const kind: Kind = b?.kind ?? 'none';
  const id = useId();
  return (
    <div className="dz-binding">
      <div className="field">
        <label htmlFor={id}>Binding of {name}</label>
        <select
          id={id}
          value={kind}
          onChange={(e) => {
            const k = e.target.value as Kind;
            if (k === 'none') onChange(undefined);
            else if (k === 'tag') onChange({ kind: 'tag', tag: b?.tag ?? '' });
            else if (k === 'expr') onChange({ kind: 'expr', expr: b?.expr ?? '' });
            else if (k === 'static') onChange({ kind: 'static', value: '' });
            else if (k === 'param') onChange({ kind: 'param', name: b?.name ?? '' });
          }}
        >
          <option value="none">None</option>
          <option value="tag">Tag</option>
          <option value="expr">Expression</option>
          <option value="static">Fixed value</option>
          <option value="param">Page parameter</option>
          {kind === 'map' ? <option value="map">Map</option> : null}
        </select>
      </div>
      {kind === 'tag' || kind === 'map' ? <TagPicker value={b?.tag ?? ''} onPick={(tag) => onChange({ ...b!, tag })} /> : null}
      {kind === 'expr' ? <TextProp label="Expression" value={b?.expr ?? ''} onCommit={(expr) => onChange({ kind: 'expr', expr })} /> : null}
      {kind === 'static' ? (
        <TextProp label="Value" value={b?.value === undefined ? '' : String(b.value)} onCommit={(v) => onChange({ kind: 'static', value: propValue(v, true) ?? '' })} />
      ) : null}
      {kind === 'param' ? <TextProp label="Parameter" value={b?.name ?? ''} onCommit={(v) => onChange({ kind: 'param', name: v })} /> : null}
    </div>
  );
}

export function TagPicker({ value, onPick }: { value: string; onPick(tag: string): void }) {
  const { api } = useShell();
  const listId = useId();
  const [text, setText] = useState(value);
  const [seen, setSeen] = useState(value);
  if (seen !== value) {
    setSeen(value);
    setText(value);
  }
  const q = useQuery({ queryKey: ['designer-tags'], queryFn: ({ signal }) => designerApi.tags(api, '', signal), staleTime: 60_000 });
  const shown = matchTags(q.data ?? [], text);
  const known = (q.data ?? []).some((t) => t.fullName === text);
  const commit = (v: string) => {
    const t = v.trim();
    if (t !== value) onPick(t);
  };
  return (
    <div className="field">
      <label htmlFor={`${listId}-in`}>Tag</label>
      <input
        id={`${listId}-in`}
        value={text}
        list={listId}
        placeholder="machine.tag"
        onChange={(e) => {
          setText(e.target.value);
          // Picking from the list ends the choice at once.
          if ((q.data ?? []).some((t) => t.fullName === e.target.value)) commit(e.target.value);
        }}
        onBlur={() => commit(text)}
        onKeyDown={(e) => {
          if (e.key === 'Enter') commit(text);
        }}
      />
      <datalist id={listId}>
        {shown.map((t) => (
          <option key={t.id} value={t.fullName}>
            {t.unit ? `${t.fullName} (${t.unit})` : t.fullName}
          </option>
        ))}
      </datalist>
      {text && !known && !TAG_PATH_RE.test(text) ? <div className="field__hint">Not a tag path: machine name, a dot and the tag name.</div> : null}
      {q.error ? <div className="field__error">{(q.error as Error).message}</div> : null}
    </div>
  );
}

// The page's own settings, shown while no component is selected.
export function PagePanel({ doc, editable, onChange }: { doc: PageDocument; editable: boolean; onChange(p: PagePatch): void }) {
  const id = useId();
  const c = doc.canvas ?? { width: 0, height: 0, scaleMode: 'fit' };
  return (
    <fieldset className="dz-props" disabled={!editable} aria-label="Page settings">
      <div className="dz-props__type">Page</div>
      <TextProp label="Page name" value={doc.name ?? ''} onCommit={(v) => onChange({ name: v })} />
      <TextProp label="Address (URL slug)" value={doc.slug ?? ''} onCommit={(v) => onChange({ slug: v })} />
      <div className="dz-pair">
        <TextProp label="Width" numeric value={String(c.width)} onCommit={(v) => onChange({ width: Number(v) })} />
        <TextProp label="Height" numeric value={String(c.height)} onCommit={(v) => onChange({ height: Number(v) })} />
        <TextProp label="Grid" numeric value={String(c.grid ?? 1)} onCommit={(v) => onChange({ grid: Number(v) })} />
      </div>
      <TextProp label="Background" value={c.background ?? ''} onCommit={(v) => onChange({ background: v })} />
      <div className="field">
        <label htmlFor={id}>Scaling</label>
        <select id={id} value={c.scaleMode} onChange={(e) => onChange({ scaleMode: e.target.value as PagePatch['scaleMode'] })}>
          <option value="fit">Fit the screen</option>
          <option value="fitWidth">Fit the width</option>
          <option value="none">Actual size</option>
        </select>
      </div>
    </fieldset>
  );
}
