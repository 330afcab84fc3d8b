// The panel of the selected component, generated from the page schema's component: its
// members, its look, the settings of its type, the bindings of its properties, its dynamics and
// its actions. Every type is edited through the same panel.
import { useId, useMemo, useState } from 'react';
import type { Binding, Component, Dynamic, PageDocument, Parameter } from '../runtime/document';
import { ActionsEditor, newActionId } from './Actions';
import { commonStyle, setBinding, setGeometry, setProp, type PagePatch } from './doc';
import { BindingEditor } from './editor/Binding';
import { CommitInput, Section } from './editor/fields';
import { inSentence, settingsOf, slotsOf } from './editor/catalogue';
import { ColourInput, jsonProblem, SettingsEditor } from './editor/Settings';
import { PEN_LISTS, PensEditor } from './editor/Pens';
import { SchemaFields, withMember } from './editor/SchemaForm';
import { def, problem } from './editor/schema';
import { typeLabel } from './palette';
import { designTextFloor, referenceScale } from '../runtime/readable';
import { PAGE_BACKGROUND } from '../runtime/look';
import { carryKey, entryKey } from '../ui/rowkey';

export { BindingEditor } from './editor/Binding';
export { matchTags, TagPicker } from './editor/TagPicker';

// Component members with panels of their own below.
const OWN_SECTIONS = ['id', 'type', 'name', 'x', 'y', 'w', 'h', 'style', 'props', 'bindings', 'dynamics', 'actions', 'children', 'symbolId', 'symbolVersion', 'params'] as const;

export const MAX_DYNAMICS = 50;
export const MAX_BINDINGS = 100;
export { MAX_PROPS } from './editor/Settings';
export const MAX_PARAMETERS = 20;

export function PropertyPanel({ c, editable, onChange }: { c: Component; editable: boolean; onChange(next: Component): void }) {
  const pens = PEN_LISTS[c.type];
  // A chart's series have an editor of their own.
  const skip = useMemo(() => (pens ? [pens.key] : []), [pens]);
  const asObj = c as unknown as Record<string, unknown>;
  return (
    <fieldset className="dz-props" disabled={!editable} aria-label="Properties">
      <div className="dz-props__type">
        {typeLabel(c.type)} <span className="mono muted">{c.id}</span>
      </div>
      {c.type === 'data.recipe' ? (
        <div className="field__hint" role="note">
          Supervisors and operators see a recipe template here only when a screen they may open also shows its machine (a value, lamp or trend of one of its tags). This component alone does not give them that machine.
        </div>
      ) : null}
      <TextProp label="Name" value={c.name ?? ''} onCommit={(v) => onChange(v ? { ...c, name: v } : withoutKey(c, 'name'))} />
      <div className="dz-pair">
        {(['x', 'y', 'w', 'h'] as const).map((k) => (
          <TextProp key={k} label={k.toUpperCase()} value={String(c[k])} numeric onCommit={(v) => onChange(setGeometry(c, k, Number(v)))} />
        ))}
      </div>
      <Section title="Component">
        <SchemaFields node={def('component')} value={asObj} skip={OWN_SECTIONS} onChange={(v) => onChange(v as unknown as Component)} />
      </Section>
      <Section title="Look">
        <SchemaFields node={def('style')} value={(c.style ?? {}) as Record<string, unknown>} onChange={(v) => onChange(withMember(asObj, 'style', Object.keys(v).length ? v : undefined) as unknown as Component)} />
      </Section>
      <SettingsEditor c={c} skip={skip} onChange={onChange} />
      {pens ? <PensEditor type={c.type} value={c.props?.[pens.key]} onChange={(v) => onChange(setProp(c, pens.key, v))} /> : null}
      {c.type === 'symbol' ? <SymbolFields c={c} onChange={onChange} /> : null}
      <BindingsEditor c={c} onChange={onChange} />
      <DynamicsEditor c={c} onChange={onChange} />
      <ActionsEditor c={c} onChange={onChange} />
    </fieldset>
  );
}

function SymbolFields({ c, onChange }: { c: Component; onChange(next: Component): void }) {
  const asObj = c as unknown as Record<string, unknown>;
  const node = def('component');
  const members = typeof node === 'object' ? ((node.properties ?? {}) as Record<string, never>) : {};
  return (
    <div className="dz-binding" role="group" aria-label="Symbol">
      <div className="dz-props__type">Symbol</div>
      <CommitInput label="Symbol id" value={c.symbolId ?? ''} check={(t) => (t ? problem(members.symbolId, t) : undefined)} onCommit={(t) => onChange(withMember(asObj, 'symbolId', t || undefined) as unknown as Component)} />
      <CommitInput
        label="Symbol version"
        numeric
        value={c.symbolVersion ? String(c.symbolVersion) : ''}
        check={(t) => (t ? problem(members.symbolVersion, Number(t)) : undefined)}
        onCommit={(t) => onChange(withMember(asObj, 'symbolVersion', t && Number(t) !== 0 ? Number(t) : undefined) as unknown as Component)}
      />
      <CommitInput
        label="Parameter values"
        multiline
        value={c.params ? JSON.stringify(c.params) : ''}
        check={(t) => jsonProblem(t) ?? (t.trim() ? problem(members.params, JSON.parse(t)) : undefined)}
        onCommit={(t) => onChange(withMember(asObj, 'params', t.trim() && t.trim() !== '{}' ? JSON.parse(t) : undefined) as unknown as Component)}
      />
    </div>
  );
}

// An input control does nothing without a write action: binding its value to a tag gives
// it the write of that tag at once (an entered value, or a switch that toggles), which the
// person can change under Actions. A control with actions of its own is left alone.
const VALUE_CONTROLS = new Set(['control.numericEntry', 'control.textEntry', 'control.slider', 'control.stepper', 'control.knob', 'control.dropdown', 'control.multistate']);
const SWITCH_CONTROLS = new Set(['control.toggle', 'control.checkbox', 'control.powerButton']);

const boundTag = (c: Component): string => {
  const b = c.bindings?.value;
  return b && (b.kind === 'tag' || b.kind === 'map') ? (b.tag ?? '').trim() : '';
};

export function withWriteAction(c: Component, before?: Component): Component {
  const tag = boundTag(c);
  const acts = c.actions ?? [];
  // The one write of the tag bound before follows the binding to its new tag.
  const old = before ? boundTag(before) : '';
  if (tag && old && old !== tag && acts.length === 1 && acts[0].command?.type === 'writeTag' && acts[0].command.tag === old)
    return { ...c, actions: [{ ...acts[0], command: { ...acts[0].command, tag } }] };
  if (!tag || acts.length > 0) return c;
  if (VALUE_CONTROLS.has(c.type))
    return { ...c, actions: [{ id: newActionId([]), trigger: 'valueCommit', timing: 'onUp', command: { type: 'writeTag', tag, op: 'value' } }] };
  if (SWITCH_CONTROLS.has(c.type))
    return { ...c, actions: [{ id: newActionId([]), trigger: 'click', timing: 'onUp', command: { type: 'writeTag', tag, op: 'toggle' } }] };
  return c;
}

const BINDING_NAME_RE = /^[A-Za-z][A-Za-z0-9_.]{0,63}$/;

// The type's binding slots (its main binding first), then its settings that may be bound,
// then any other property the component binds; a property none of these name is bound
// through its name.
function BindingsEditor({ c, onChange }: { c: Component; onChange(next: Component): void }) {
  const id = useId();
  const [adding, setAdding] = useState('');
  const slots = slotsOf(c.type);
  const rows: { key: string; title: string; required?: boolean; hint?: string }[] = slots.map((s) => ({ key: s.key, title: inSentence(s.label), required: s.required, hint: s.hint }));
  for (const s of settingsOf(c.type)) if (s.bindable && !rows.some((r) => r.key === s.key)) rows.push({ key: s.key, title: inSentence(s.label) });
  const offered = rows.length;
  for (const k of Object.keys(c.bindings ?? {})) if (!rows.some((r) => r.key === k)) rows.push({ key: k, title: k });
  const count = Object.keys(c.bindings ?? {}).length;
  const bad = adding !== '' && !BINDING_NAME_RE.test(adding);
  const known = rows.slice(0, offered).find((r) => r.key === adding);
  return (
    <div className="dz-binding" role="group" aria-label="Bindings">
      <div className="dz-props__type">Bindings</div>
      {rows.map((r, i) => (
        <BindingEditor
          key={r.key}
          name={r.key}
          title={r.title}
          required={r.required}
          hint={r.hint}
          main={i === 0}
          b={c.bindings?.[r.key]}
          onChange={(b) => onChange(i === 0 ? withWriteAction(setBinding(c, r.key, b), c) : setBinding(c, r.key, b))}
        />
      ))}
      <Section title="Other binding">
        <div className="dz-pair">
          <div className="field">
            <label htmlFor={id}>Property name</label>
            <input id={id} value={adding} maxLength={64} aria-invalid={bad || undefined} onChange={(e) => setAdding(e.target.value.trim())} />
            {bad ? <div className="field__error">A letter, then letters, digits, "_" or ".".</div> : known ? <div className="field__hint">{`Offered above as “${known.title}”.`}</div> : null}
          </div>
          <button
            type="button"
            className="btn btn--small"
            disabled={!adding || bad || rows.some((r) => r.key === adding) || count >= MAX_BINDINGS}
            onClick={() => {
              onChange(setBinding(c, adding, { kind: 'tag', tag: '' } as Binding));
              setAdding('');
            }}
          >
            Bind it
          </button>
        </div>
      </Section>
    </div>
  );
}

const DYNAMIC_TYPES: [Dynamic['type'], string][] = [
  ['color', 'Colour'],
  ['visibility', 'Visibility'],
  ['disable', 'Disable'],
  ['size', 'Size'],
  ['move', 'Move'],
  ['rotate', 'Rotate'],
  ['blink', 'Blink'],
  ['stateStyle', 'State style'],
];

function DynamicsEditor({ c, onChange }: { c: Component; onChange(next: Component): void }) {
  const list = Array.isArray(c.dynamics) ? c.dynamics : [];
  const id = useId();
  const [kind, setKind] = useState<Dynamic['type']>('color');
  const set = (next: Dynamic[]) => {
    const { dynamics: _old, ...rest } = c;
    onChange(next.length ? { ...rest, dynamics: next } : rest);
  };
  return (
    <div className="dz-binding" role="group" aria-label="Dynamics">
      <div className="dz-props__type">Dynamics</div>
      {list.map((d, i) => (
        <details key={d && typeof d === 'object' ? entryKey(d) : i} className="dz-action" open>
          <summary>
            {DYNAMIC_TYPES.find(([t]) => t === d?.type)?.[1] ?? String(d?.type)} {i + 1}
          </summary>
          <SchemaFields node={def('dynamic')} value={(d ?? {}) as Record<string, unknown>} onChange={(v) => set(list.map((x, j) => (j === i ? carryKey(x, v as Dynamic) : x)))} />
          <button type="button" className="btn btn--small btn--ghost" onClick={() => set(list.filter((_, j) => j !== i))}>
            Remove this dynamic
          </button>
        </details>
      ))}
      <div className="dz-pair">
        <div className="field">
          <label htmlFor={id}>New dynamic</label>
          <select id={id} value={kind} onChange={(e) => setKind(e.target.value as Dynamic['type'])}>
            {DYNAMIC_TYPES.map(([t, l]) => (
              <option key={t} value={t}>
                {l}
              </option>
            ))}
          </select>
        </div>
        <button type="button" className="btn btn--small" disabled={list.length >= MAX_DYNAMICS} onClick={() => set([...list, { type: kind }])}>
          Add the dynamic
        </button>
      </div>
    </div>
  );
}

function withoutKey<T extends object>(o: T, k: keyof T): T {
  const out = { ...o };
  delete out[k];
  return out;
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
      <ColourInput label="Background" value={c.background ?? ''} drawn={PAGE_BACKGROUND} hint="Empty: the screen's own dark grey." onChange={(v) => onChange({ background: v ?? '' })} />
      <div className="field">
        <label htmlFor={id}>Scaling</label>
        <select id={id} value={c.scaleMode} onChange={(e) => onChange({ scaleMode: e.target.value as PagePatch['scaleMode'] })}>
          <option value="fit">Fit the screen</option>
          <option value="fitWidth">Fit the width</option>
          <option value="none">Actual size</option>
        </select>
        <ScreenNote canvas={c} />
      </div>
      <ParametersEditor list={doc.parameters ?? []} onChange={(parameters) => onChange({ parameters })} />
    </fieldset>
  );
}

// How the operator's 1280 x 800 screen draws the page, which the canvas here shows too.
function ScreenNote({ canvas }: { canvas: { width?: number; height?: number; scaleMode?: string } }) {
  const pct = Math.round(referenceScale(canvas) * 100);
  const floor = Math.ceil(designTextFloor(canvas));
  return (
    <div className="field__hint">
      {`A 1280 × 800 screen draws this page at ${pct} %; text set smaller than ${floor} px is drawn at ${floor} px there, and here too.`}
    </div>
  );
}

// The page's parameters (what a navigation or a symbol instance hands in), each edited
// through the schema's own form of a parameter.
function ParametersEditor({ list, onChange }: { list: Parameter[]; onChange(next: Parameter[]): void }) {
  const [name, setName] = useState('');
  const bad = name !== '' && problem(def('paramName'), name) !== undefined;
  const taken = list.some((p) => p.name === name);
  return (
    <div className="dz-binding" role="group" aria-label="Parameters">
      <div className="dz-props__type">Parameters</div>
      {list.map((p, i) => (
        <Section key={`${i}-${p.name}`} className="dz-action" title={p.name || `Parameter ${i + 1}`}>
          <SchemaFields node={def('parameter')} value={p as unknown as Record<string, unknown>} onChange={(v) => onChange(list.map((x, j) => (j === i ? (v as unknown as Parameter) : x)))} />
          <button type="button" className="btn btn--small btn--ghost" onClick={() => onChange(list.filter((_, j) => j !== i))}>
            Remove this parameter
          </button>
        </Section>
      ))}
      <div className="dz-pair">
        <div className="field">
          <label htmlFor="dz-newparam">New parameter</label>
          <input id="dz-newparam" value={name} maxLength={32} aria-invalid={bad || undefined} onChange={(e) => setName(e.target.value.trim())} />
          {bad ? <div className="field__error">A letter, then up to 31 letters, digits or "_".</div> : taken ? <div className="field__error">The page has this parameter already.</div> : null}
        </div>
        <button
          type="button"
          className="btn btn--small"
          disabled={!name || bad || taken || list.length >= MAX_PARAMETERS}
          onClick={() => {
            onChange([...list, { name, type: 'string' }]);
            setName('');
          }}
        >
          Add the parameter
        </button>
      </div>
    </div>
  );
}

// Several components selected: the look they share, changed on all of them at once.
export function MultiPanel({ doc, ids, editable, onChange }: { doc: PageDocument; ids: string[]; editable: boolean; onChange(patch: Record<string, unknown>): void }) {
  const shared = useMemo(() => commonStyle(doc, ids), [doc, ids]);
  return (
    <fieldset className="dz-props" disabled={!editable} aria-label="Properties">
      <div className="dz-props__type">{ids.length} components selected.</div>
      <Section title="Look of all of them" open>
        <SchemaFields
          node={def('style')}
          value={shared}
          onChange={(v) => {
            // Only the member the input changed goes to every component.
            const patch: Record<string, unknown> = {};
            for (const k of new Set([...Object.keys(v), ...Object.keys(shared)])) if (v[k] !== shared[k]) patch[k] = v[k];
            onChange(patch);
          }}
        />
      </Section>
    </fieldset>
  );
}
