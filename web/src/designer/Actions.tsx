// The actions of a component: what a click (or another trigger) does: write a tag (with
// the checks the server makes of a write that need no tag), go to a page, open or close a
// popup, go back, log out, set a page parameter, open an address or drive a recipe.
import { parseWriteValue } from '../writes/TestWrite';
import { useQuery } from '@tanstack/react-query';
import { useId } from 'react';
import type { Action, Command, Component, Trigger } from '../runtime/document';
import { useShell } from '../shell/context';
import { designerApi } from './api';
import { Section } from './editor/fields';
import { SchemaFields } from './editor/SchemaForm';
import { branches, def } from './editor/schema';
import { TagPicker } from './editor/TagPicker';

export const MAX_ACTIONS = 20;

type Obj = Record<string, unknown>;

// The members of a write the panel shows itself; the schema's form gives the rest.
const WRITE_OWN = ['type', 'tag', 'op', 'value', 'step', 'pressValue', 'releaseValue', 'min', 'max'];

const shapeOf = (type: string) => branches(def('command'), 'type').get(type) ?? true;

const TRIGGERS: [Trigger, string][] = [
  ['click', 'Click'],
  ['doubleClick', 'Double click'],
  ['pointerEnter', 'Pointer enters'],
  ['pointerLeave', 'Pointer leaves'],
  ['checked', 'Checked'],
  ['unchecked', 'Unchecked'],
  ['valueCommit', 'Value entered'],
];

const COMMANDS: [Command['type'], string][] = [
  ['writeTag', 'Write a tag'],
  ['navigate', 'Go to a page'],
  ['openPopup', 'Open a popup'],
  ['closePopup', 'Close the popup'],
  ['navigateBack', 'Go back'],
  ['setParameter', 'Set a page parameter'],
  ['openUrl', 'Open an address'],
  ['recipe', 'Recipe command'],
  ['logout', 'Sign out'],
];

// The longest hold when a momentary write names none.
export const DEFAULT_MAX_HOLD_MS = 10_000;

export interface WriteProblem {
  path: string;
  message: string;
}

const present = (v: unknown) => v !== undefined && v !== null;

// The checks of a write action that need no tag, in the server's words.
export function writeProblems(a: Action): WriteProblem[] {
  const c = a.command;
  if (!c || c.type !== 'writeTag') return [];
  const out: WriteProblem[] = [];
  if (a.timing === 'momentary' && c.op !== 'momentary') out.push({ path: '', message: 'A momentary action needs the momentary write operation.' });
  if (c.op === 'momentary' && a.timing !== 'momentary') out.push({ path: '', message: 'The momentary write operation needs momentary timing.' });
  if (typeof c.pulseMs === 'number' && c.pulseMs >= 1) {
    if (c.op !== 'momentary') out.push({ path: 'command.pulseMs', message: 'A pulse needs the momentary write operation.' });
    else if (c.pulseMs > (c.maxHoldMs || DEFAULT_MAX_HOLD_MS)) out.push({ path: 'command.pulseMs', message: 'The pulse cannot be longer than the maximum hold time.' });
  }
  const missing =
    (c.op === 'set' && !present(c.value)) ||
    (c.op === 'increment' && !(typeof c.step === 'number' && c.step !== 0)) ||
    (c.op === 'momentary' && !(present(c.pressValue) && present(c.releaseValue)));
  if (missing) out.push({ path: 'command', message: 'This write operation is missing its values.' });
  if (typeof c.min === 'number' && typeof c.max === 'number' && c.min > c.max) out.push({ path: 'command.max', message: 'The maximum is below the minimum.' });
  return out;
}

const OPS: [NonNullable<Command['op']>, string][] = [
  ['set', 'Set a value'],
  ['toggle', 'Toggle'],
  ['increment', 'Add a step'],
  ['value', 'The entered value'],
  ['momentary', 'Momentary (while pressed)'],
];

// An action id not used by the component's other actions.
export function newActionId(list: Action[]): string {
  const used = new Set(list.map((a) => a.id));
  for (let n = 1; ; n++) if (!used.has(`a${n}`)) return `a${n}`;
}

// A command of the new type, keeping what still applies of the old one.
export function commandOf(type: Command['type'], old: Command): Command {
  switch (type) {
    case 'writeTag':
      return { type, tag: old.tag ?? '', op: old.op ?? 'set', ...(old.value !== undefined ? { value: old.value } : {}) };
    case 'navigate':
      return { type, pageId: old.pageId ?? '' };
    case 'openPopup':
      return { type, popupId: old.popupId ?? '' };
    case 'setParameter':
      return { type, name: old.name ?? '' };
    case 'openUrl':
      return { type, url: old.url ?? '/' };
    case 'recipe':
      return { type, op: 'download' as Command['op'] };
    default:
      return { type };
  }
}

// A typed value read as the administrators' test write reads it (on and off are a BOOL's
// true and false), so a value the test write takes passes the page's check too.
function scalar(v: string): string | number | boolean | undefined {
  const t = v.trim();
  if (t === '') return undefined;
  const x = parseWriteValue(v);
  return typeof x === 'string' ? t : x;
}

function optNumber(v: string): number | undefined {
  const t = v.trim();
  return t !== '' && Number.isFinite(Number(t)) ? Number(t) : undefined;
}

export function ActionsEditor({ c, onChange }: { c: Component; onChange(next: Component): void }) {
  const list = Array.isArray(c.actions) ? c.actions.filter((a) => a && typeof a === 'object') : [];
  const set = (next: Action[]) => {
    const { actions: _old, ...rest } = c;
    onChange(next.length ? { ...rest, actions: next } : rest);
  };
  return (
    <div className="dz-binding" aria-label="Actions" role="group">
      <div className="dz-props__type">Actions</div>
      {list.map((a, i) => (
        <ActionRow
          key={a.id || i}
          a={a}
          onChange={(n) => set(list.map((x, j) => (j === i ? n : x)))}
          onRemove={() => set(list.filter((_, j) => j !== i))}
        />
      ))}
      <button
        type="button"
        className="btn btn--small"
        disabled={list.length >= MAX_ACTIONS}
        onClick={() => set([...list, { id: newActionId(list), trigger: 'click', timing: 'onUp', command: { type: 'writeTag', tag: '', op: 'set' } }])}
      >
        Add an action
      </button>
    </div>
  );
}

function ActionRow({ a, onChange, onRemove }: { a: Action; onChange(a: Action): void; onRemove(): void }) {
  const { api } = useShell();
  const id = useId();
  const cmd = a.command ?? { type: 'closePopup' };
  const pages = useQuery({
    queryKey: ['designer-pages'],
    queryFn: ({ signal }) => designerApi.pages(api, signal),
    enabled: cmd.type === 'navigate' || cmd.type === 'openPopup',
  });
  const setCmd = (patch: Partial<Command>) => {
    const next: Record<string, unknown> = { ...cmd, ...patch };
    for (const k of Object.keys(next)) if (next[k] === undefined) delete next[k];
    onChange({ ...a, command: next as unknown as Command });
  };
  const problems = writeProblems(a);
  const targets = (pages.data ?? []).filter((p) => (cmd.type === 'openPopup' ? p.kind === 'popup' : p.kind === 'page'));
  return (
    <div className="dz-action">
      <div className="dz-pair">
        <div className="field">
          <label htmlFor={`${id}-t`}>When</label>
          <select id={`${id}-t`} value={a.trigger} onChange={(e) => onChange({ ...a, trigger: e.target.value as Trigger })}>
            {TRIGGERS.map(([v, l]) => (
              <option key={v} value={v}>
                {l}
              </option>
            ))}
          </select>
        </div>
        <div className="field">
          <label htmlFor={`${id}-c`}>Do</label>
          <select id={`${id}-c`} value={cmd.type} onChange={(e) => onChange({ ...a, command: commandOf(e.target.value as Command['type'], cmd) })}>
            {COMMANDS.some(([v]) => v === cmd.type) ? null : <option value={cmd.type}>{cmd.type}</option>}
            {COMMANDS.map(([v, l]) => (
              <option key={v} value={v}>
                {l}
              </option>
            ))}
          </select>
        </div>
      </div>
      {cmd.type === 'writeTag' ? (
        <>
          <TagPicker value={cmd.tag ?? ''} onPick={(tag) => setCmd({ tag })} />
          <div className="field">
            <label htmlFor={`${id}-o`}>Write</label>
            <select
              id={`${id}-o`}
              value={cmd.op ?? 'set'}
              onChange={(e) => {
                const op = e.target.value as Command['op'];
                // A momentary write holds while pressed; the others write once on release.
                onChange({ ...a, timing: op === 'momentary' ? 'momentary' : a.timing === 'momentary' ? 'onUp' : a.timing, command: { ...cmd, op } });
              }}
            >
              {OPS.map(([v, l]) => (
                <option key={v} value={v}>
                  {l}
                </option>
              ))}
            </select>
          </div>
          {cmd.op === 'set' ? <Input label="Value" value={cmd.value} onCommit={(v) => setCmd({ value: scalar(v) as Command['value'] })} /> : null}
          {cmd.op === 'increment' ? <Input label="Step" value={cmd.step} onCommit={(v) => setCmd({ step: optNumber(v) })} /> : null}
          {cmd.op === 'momentary' ? (
            <div className="dz-pair">
              <Input label="Press value" value={cmd.pressValue} onCommit={(v) => setCmd({ pressValue: scalar(v) as number | boolean | undefined })} />
              <Input label="Release value" value={cmd.releaseValue} onCommit={(v) => setCmd({ releaseValue: scalar(v) as number | boolean | undefined })} />
            </div>
          ) : null}
          {cmd.op === 'value' || cmd.op === 'increment' ? (
            <div className="dz-pair">
              <Input label="Lowest" value={cmd.min} onCommit={(v) => setCmd({ min: optNumber(v) })} />
              <Input label="Highest" value={cmd.max} onCommit={(v) => setCmd({ max: optNumber(v) })} />
            </div>
          ) : null}
          <div className="field">
            <label htmlFor={`${id}-k`}>Ask first</label>
            <select id={`${id}-k`} value={a.confirm ?? 'none'} onChange={(e) => onChange({ ...a, confirm: e.target.value as Action['confirm'] })}>
              <option value="none">No</option>
              <option value="confirm">Confirm</option>
              <option value="confirm_with_reason">Confirm with a reason</option>
              <option value="confirm_with_password">Confirm with the password</option>
            </select>
          </div>
        </>
      ) : null}
      {cmd.type === 'navigate' || cmd.type === 'openPopup' ? (
        <div className="field">
          <label htmlFor={`${id}-p`}>{cmd.type === 'navigate' ? 'Page' : 'Popup'}</label>
          <select
            id={`${id}-p`}
            value={(cmd.type === 'navigate' ? cmd.pageId : cmd.popupId) ?? ''}
            onChange={(e) => setCmd(cmd.type === 'navigate' ? { pageId: e.target.value } : { popupId: e.target.value })}
          >
            <option value="">Choose…</option>
            {targets.map((p) => (
              <option key={p.publicId} value={p.publicId}>
                {p.name}
              </option>
            ))}
          </select>
        </div>
      ) : null}
      {cmd.type === 'writeTag' ? (
        <Section title="More write settings">
          <SchemaFields node={shapeOf('writeTag')} value={cmd as unknown as Obj} skip={WRITE_OWN} onChange={(v) => onChange({ ...a, command: v as unknown as Command })} />
        </Section>
      ) : cmd.type !== 'closePopup' && cmd.type !== 'navigateBack' && cmd.type !== 'logout' ? (
        <SchemaFields node={shapeOf(cmd.type)} value={cmd as unknown as Obj} skip={['type', 'pageId', 'popupId']} onChange={(v) => onChange({ ...a, command: v as unknown as Command })} />
      ) : null}
      <Section title="Timing and more">
        <SchemaFields node={def('action')} value={a as unknown as Obj} skip={['id', 'trigger', 'command', 'confirm']} onChange={(v) => onChange(v as unknown as Action)} />
      </Section>
      {problems.length ? (
        <ul className="dz-action__problems" aria-label="Write problems">
          {problems.map((p, i) => (
            <li key={i} className="field__error">
              {p.message}
            </li>
          ))}
        </ul>
      ) : null}
      <button type="button" className="btn btn--small btn--ghost" onClick={onRemove}>
        Remove this action
      </button>
    </div>
  );
}

function Input({ label, value, onCommit }: { label: string; value: unknown; onCommit(v: string): void }) {
  const id = useId();
  const shown = value === undefined || value === null ? '' : String(value);
  return (
    <div className="field">
      <label htmlFor={id}>{label}</label>
      <input
        id={id}
        key={shown}
        defaultValue={shown}
        onBlur={(e) => e.target.value !== shown && onCommit(e.target.value)}
        onKeyDown={(e) => e.key === 'Enter' && (e.target as HTMLInputElement).value !== shown && onCommit((e.target as HTMLInputElement).value)}
      />
    </div>
  );
}
