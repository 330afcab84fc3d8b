// The settings ("props") of a component: one input per setting its type has, of the kind
// the setting takes, under the setting's section; then the settings a stored component
// holds that its type does not name, and a free name for one the panel does not offer.
import { useQuery } from '@tanstack/react-query';
import { useEffect, useId, useRef, useState } from 'react';
import { recipesApi } from '../../api/recipes';
import { useShell } from '../../shell/context';
import type { Component } from '../../runtime/document';
import { setProp } from '../doc';
import { choicesOf, componentDef, type SettingDef } from './catalogue';
import { CommitInput, FieldHint, Section, textOf } from './fields';
import { def, problem } from './schema';

export const MAX_PROPS = 100;

const PLAIN_KINDS = new Set(['number', 'text', 'textarea', 'color', 'select', 'boolean', 'page', 'machine', 'asset', 'recipeTemplate']);
const TEXT_KINDS = new Set(['text', 'textarea', 'color', 'page', 'machine', 'asset']);

// Whether the input of the setting's kind can show what the component holds; a value of
// another form is shown as it is rather than lost in an input that cannot hold it.
function fits(s: SettingDef, v: unknown): boolean {
  if (v === undefined || v === null) return true;
  if (!PLAIN_KINDS.has(s.kind)) return true;
  if (s.kind === 'number') return typeof v === 'number';
  if (s.kind === 'boolean') return typeof v === 'boolean';
  if (s.kind === 'select') return ['string', 'number', 'boolean'].includes(typeof v);
  return typeof v === 'string';
}

export function SettingsEditor({ c, skip, onChange }: { c: Component; skip: readonly string[]; onChange(next: Component): void }) {
  const entry = componentDef(c.type);
  const settings = (entry?.settings ?? []).filter((s) => !skip.includes(s.key));
  const named = new Set([...(entry?.settings ?? []).map((s) => s.key), ...skip]);
  // Settings given a free name here but no value yet.
  const [extra, setExtra] = useState<string[]>([]);
  const others = [...new Set([...Object.keys(c.props ?? {}), ...extra])].filter((k) => !named.has(k));
  const sections = [...new Set(['Component', ...settings.map((s) => s.section)])].filter((t) => settings.some((s) => s.section === t));
  const set = (k: string, v: unknown) => onChange(setProp(c, k, v));
  return (
    <div className="dz-binding" role="group" aria-label="Settings">
      <div className="dz-props__type">Settings</div>
      {sections.map((title) => (
        <div key={title} role={title === 'Component' ? undefined : 'group'} aria-label={title === 'Component' ? undefined : title}>
          {/* The component's own settings need no heading: the panel is the component's. */}
          {title === 'Component' ? null : <div className="dz-settings__head">{title}</div>}
          {settings
            .filter((s) => s.section === title)
            .map((s) => (
              <SettingField key={s.key} s={s} value={c.props?.[s.key]} fallback={entry?.defaults[s.key]} bound={!!c.bindings?.[s.key]} onChange={(v) => set(s.key, v)} />
            ))}
        </div>
      ))}
      {others.length ? (
        <div role="group" aria-label="Other settings">
          {settings.length ? <div className="dz-settings__head">Other settings</div> : null}
          {others.map((k) => (
            <FreeField key={k} label={k} value={c.props?.[k]} onChange={(v) => set(k, v)} />
          ))}
        </div>
      ) : null}
      <NewSetting
        open={settings.length === 0}
        taken={(k) => others.includes(k) || named.has(k)}
        offered={(k) => settings.find((s) => s.key === k)?.label}
        full={Object.keys(c.props ?? {}).length >= MAX_PROPS}
        onAdd={(k) => setExtra([...extra, k])}
      />
    </div>
  );
}

function NewSetting({ open, taken, offered, full, onAdd }: { open: boolean; taken(k: string): boolean; offered(k: string): string | undefined; full: boolean; onAdd(k: string): void }) {
  const id = useId();
  const [name, setName] = useState('');
  const shown = name ? offered(name) : undefined;
  const hint = shown ? `Offered above as “${shown}”.` : undefined;
  return (
    <Section title="Other setting" open={open}>
      <div className="dz-pair">
        <div className="field">
          <label htmlFor={id}>Setting name</label>
          <input id={id} value={name} maxLength={64} aria-describedby={hint ? `${id}-hint` : undefined} onChange={(e) => setName(e.target.value.trim())} />
          <FieldHint id={id} hint={hint} />
        </div>
        <button
          type="button"
          className="btn btn--small"
          disabled={!name || taken(name) || full}
          onClick={() => {
            onAdd(name);
            setName('');
          }}
        >
          Add the setting
        </button>
      </div>
    </Section>
  );
}

const NUMBER_RE = /^[-+]?(\d+\.?\d*|\.\d+)([eE][-+]?\d+)?$/;

function hintOf(s: SettingDef, bound: boolean): string | undefined {
  const parts = [s.help, bound ? 'Its binding gives it while the page runs.' : undefined].filter(Boolean);
  return parts.length ? parts.join(' ') : undefined;
}

// One setting of the type. An emptied input removes the setting, so the component falls
// back to its default.
function SettingField({ s, value, fallback, bound, onChange }: { s: SettingDef; value: unknown; fallback: unknown; bound: boolean; onChange(v: unknown): void }) {
  const hint = hintOf(s, bound);
  if (!fits(s, value)) return <FreeField label={s.label} hint={hint} value={value} onChange={onChange} />;
  switch (s.kind) {
    case 'number':
      return (
        <CommitInput
          label={s.label}
          hint={hint}
          numeric
          live
          placeholder={typeof fallback === 'number' ? `Default ${fallback}` : 'Default'}
          value={textOf(value ?? undefined)}
          check={(t) => numberProblem(s, t)}
          onCommit={(t) => onChange(t.trim() === '' ? undefined : Number(t.trim()))}
        />
      );
    case 'select':
      return <SettingChoice s={s} hint={hint} value={value ?? undefined} onChange={onChange} />;
    case 'boolean':
      return <SettingCheck label={s.label} hint={hint} value={value as boolean | undefined} fallback={typeof fallback === 'boolean' ? fallback : undefined} onChange={onChange} />;
    case 'color':
      return <ColourInput label={s.label} hint={hint} value={typeof value === 'string' ? value : ''} onChange={onChange} />;
    case 'recipeTemplate':
      return <TemplateChoice label={s.label} hint={hint} value={typeof value === 'string' ? value : ''} onChange={onChange} />;
    default:
      if (TEXT_KINDS.has(s.kind)) return <CommitInput label={s.label} hint={hint} multiline={s.kind === 'textarea'} value={typeof value === 'string' ? value : ''} onCommit={(t) => onChange(t === '' ? undefined : t)} />;
      // The structured settings of one family are written as JSON.
      return <FreeField label={s.label} hint={hint} value={value} json onChange={onChange} />;
  }
}

// A recipe template from the plant's list, kept by its name as the runtime finds it. A
// name no template has any more stays shown as such until another is chosen.
function TemplateChoice({ label, hint, value, onChange }: { label: string; hint?: string; value: string; onChange(v: unknown): void }) {
  const id = useId();
  const { api } = useShell();
  const list = useQuery({ queryKey: ['admin-recipe-templates'], queryFn: () => recipesApi.adminTemplates(api) });
  const names = (list.data ?? []).map((t) => t.name);
  const gone = value !== '' && list.data !== undefined && !names.includes(value) && !list.data.some((t) => String(t.id) === value);
  const described = [hint ? `${id}-hint` : '', list.error ? `${id}-err` : ''].filter(Boolean).join(' ');
  return (
    <div className="field">
      <label htmlFor={id}>{label}</label>
      <select id={id} value={value} aria-describedby={described || undefined} onChange={(e) => onChange(e.target.value === '' ? undefined : e.target.value)}>
        <option value="">{list.isPending ? 'Loading templates…' : 'The first one the person may see'}</option>
        {gone ? <option value={value}>{`${value} (no such template)`}</option> : null}
        {(list.data ?? []).map((t) => (
          <option key={t.id} value={/^\d+$/.test(value) && String(t.id) === value ? value : t.name}>
            {t.machine ? `${t.name} · ${t.machine}` : t.name}
          </option>
        ))}
      </select>
      <FieldHint id={id} hint={hint} />
      {list.error ? (
        <div className="field__error" id={`${id}-err`}>
          {(list.error as Error).message}
        </div>
      ) : null}
    </div>
  );
}

export function numberProblem(s: Pick<SettingDef, 'min' | 'max'>, t: string): string | undefined {
  const x = t.trim();
  if (x === '') return undefined;
  if (!NUMBER_RE.test(x) || !Number.isFinite(Number(x))) return 'A number, such as 12.5.';
  return problem({ type: 'number', minimum: s.min, maximum: s.max }, Number(x));
}

function SettingChoice({ s, hint, value, onChange }: { s: SettingDef; hint?: string; value: unknown; onChange(v: unknown): void }) {
  const id = useId();
  const choices = choicesOf(s);
  const at = choices.findIndex((c) => c.value === value);
  const off = value !== undefined && at < 0;
  return (
    <div className="field">
      <label htmlFor={id}>{s.label}</label>
      <select
        id={id}
        value={off ? 'kept' : at < 0 ? '' : String(at)}
        aria-describedby={hint ? `${id}-hint` : undefined}
        onChange={(e) => {
          const v = e.target.value;
          if (v === 'kept') return;
          onChange(v === '' ? undefined : choices[Number(v)].value);
        }}
      >
        <option value="">Default</option>
        {off ? <option value="kept">{`${textOf(value)} (not one of the choices)`}</option> : null}
        {choices.map((c, i) => (
          <option key={String(c.value)} value={String(i)}>
            {c.label}
          </option>
        ))}
      </select>
      <FieldHint id={id} hint={hint} />
    </div>
  );
}

// Yes or no. Not set, it shows the type's default, or neither when the type names none.
function SettingCheck({ label, hint, value, fallback, onChange }: { label: string; hint?: string; value: boolean | undefined; fallback: boolean | undefined; onChange(v: boolean | undefined): void }) {
  const id = useId();
  const ref = useRef<HTMLInputElement>(null);
  const shown = value ?? fallback;
  useEffect(() => {
    if (ref.current) ref.current.indeterminate = shown === undefined;
  }, [shown]);
  return (
    <div className="field field--check">
      <input ref={ref} id={id} type="checkbox" checked={shown ?? false} aria-describedby={hint ? `${id}-hint` : undefined} onChange={(e) => onChange(e.target.checked)} />
      <label htmlFor={id}>{label}</label>
      {value !== undefined ? (
        <button type="button" className="btn btn--small btn--ghost dz-reset" aria-label={`${label}: back to the default`} onClick={() => onChange(undefined)}>
          Default
        </button>
      ) : null}
      <FieldHint id={id} hint={hint} />
    </div>
  );
}

const HEX_RE = /^#([0-9a-f]{3}|[0-9a-f]{6})$/i;

function hexOf(v: string): string {
  if (!HEX_RE.test(v)) return '#000000';
  const h = v.toLowerCase();
  return h.length === 4 ? `#${h[1]}${h[1]}${h[2]}${h[2]}${h[3]}${h[3]}` : h;
}

// A colour picked, or typed in any form the page takes (#rgb, rgb(), token:name).
// `drawn`: the colour used while none is set, where it is known; the swatch and the empty
// box then show it.
export function ColourInput({ label, hint, value, drawn, onChange }: { label: string; hint?: string; value: string; drawn?: string; onChange(v: string | undefined): void }) {
  // Not set and with no known default, the swatch is dimmed: its black is no colour the
  // component draws.
  const unset = !value && !drawn;
  const picker = <input type="color" className={unset ? 'dz-colour--unset' : undefined} aria-label={`${label} picker`} value={hexOf(value || drawn || '')} onChange={(e) => onChange(e.target.value)} />;
  return (
    <CommitInput
      label={label}
      hint={hint}
      value={value}
      before={picker}
      placeholder={drawn ? `Default, ${drawn}` : 'Default'}
      check={(t) => (t === '' ? undefined : problem(def('colour'), t))}
      onCommit={(t) => onChange(t === '' ? undefined : t)}
    />
  );
}

export function jsonProblem(t: string): string | undefined {
  if (t.trim() === '') return undefined;
  try {
    JSON.parse(t);
    return undefined;
  } catch {
    return 'Not JSON: lists in [ ], objects in { }, texts in double quotes.';
  }
}

// A setting the panel has no input of its own for: plain values typed as text (numbers,
// true and false read as such), lists and objects as JSON.
function FreeField({ label, hint, value, json, onChange }: { label: string; hint?: string; value: unknown; json?: boolean; onChange(v: unknown): void }) {
  const plain = !json && (value === undefined || value === null || ['string', 'number', 'boolean'].includes(typeof value));
  if (plain)
    return <CommitInput label={label} hint={hint} numeric={typeof value === 'number'} value={value === undefined || value === null ? '' : String(value)} onCommit={(t) => onChange(freeValue(t, typeof value === 'number'))} />;
  return <CommitInput label={label} hint={hint} multiline value={value === undefined ? '' : JSON.stringify(value)} check={jsonProblem} onCommit={(t) => onChange(t.trim() ? JSON.parse(t) : undefined)} />;
}

function freeValue(t: string, numeric: boolean): unknown {
  const v = t.trim();
  if (v === '') return undefined;
  if (numeric && Number.isFinite(Number(v))) return Number(v);
  if (v === 'true') return true;
  if (v === 'false') return false;
  return v;
}
