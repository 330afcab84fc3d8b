// Inputs shared by the generated panels. Each hands its value on when it is left or
// Enter is pressed, so one change is one history step rather than one per key, and a
// value that breaks the schema's rules stays in the input with the reason beside it
// instead of going into the document.
import { useId, useState, type ReactNode } from 'react';

// A field's hint, which its input names in aria-describedby as "<id>-hint".
export function FieldHint({ id, hint }: { id: string; hint?: ReactNode }) {
  return hint ? (
    <div className="field__hint" id={`${id}-hint`}>
      {hint}
    </div>
  ) : null;
}

export function CommitInput({
  label,
  value,
  onCommit,
  check,
  numeric,
  list,
  multiline,
  hint,
  live,
  before,
  placeholder,
}: {
  label: string;
  value: string;
  onCommit(v: string): void;
  // The reason the text cannot be taken, or undefined.
  check?: (v: string) => string | undefined;
  numeric?: boolean;
  list?: string;
  multiline?: boolean;
  hint?: string;
  // Checked while typing, not only when handed on.
  live?: boolean;
  // Drawn on the input's line, before it (a colour picker).
  before?: ReactNode;
  placeholder?: string;
}) {
  const id = useId();
  const [text, setText] = useState(value);
  const [seen, setSeen] = useState(value);
  const [err, setErr] = useState<string | undefined>();
  if (seen !== value) {
    setSeen(value);
    setText(value);
    setErr(undefined);
  }
  const commit = () => {
    if (text === value) return setErr(undefined);
    const e = check?.(text);
    setErr(e);
    if (!e) onCommit(text);
  };
  const described = [err ? `${id}-err` : '', hint ? `${id}-hint` : ''].filter(Boolean).join(' ');
  const common = {
    id,
    value: text,
    'aria-invalid': err ? true : undefined,
    'aria-describedby': described || undefined,
    placeholder,
    onBlur: commit,
  };
  const type = (t: string) => {
    setText(t);
    if (live) setErr(t === value ? undefined : check?.(t));
  };
  const input = multiline ? (
    <textarea {...common} rows={3} onChange={(e) => type(e.target.value)} />
  ) : (
    <input
      {...common}
      list={list}
      inputMode={numeric ? 'decimal' : undefined}
      onChange={(e) => type(e.target.value)}
      onKeyDown={(e) => {
        if (e.key === 'Enter') commit();
      }}
    />
  );
  return (
    <div className="field">
      <label htmlFor={id}>{label}</label>
      {before ? (
        <div className="dz-inline">
          {before}
          {input}
        </div>
      ) : (
        input
      )}
      <FieldHint id={id} hint={hint} />
      {err ? (
        <div className="field__error" id={`${id}-err`}>
          {err}
        </div>
      ) : null}
    </div>
  );
}

export function Choice<T extends string | number | boolean>({
  label,
  value,
  options,
  onChange,
  unset,
}: {
  label: string;
  value: T | undefined;
  options: readonly (readonly [T, string])[];
  onChange(v: T | undefined): void;
  // The text of the "not set" entry; without it a value must be chosen.
  unset?: string;
}) {
  const id = useId();
  const at = options.findIndex(([v]) => v === value);
  return (
    <div className="field">
      <label htmlFor={id}>{label}</label>
      <select id={id} value={at < 0 ? '' : String(at)} onChange={(e) => onChange(e.target.value === '' ? undefined : options[Number(e.target.value)][0])}>
        {unset !== undefined || at < 0 ? <option value="">{unset ?? (value === undefined ? 'Choose…' : String(value))}</option> : null}
        {options.map(([v, l], i) => (
          <option key={String(v)} value={String(i)}>
            {l}
          </option>
        ))}
      </select>
    </div>
  );
}

// Typed text to a JSON scalar: true, false, null (when allowed) and numbers are read as
// such, anything else stays text; empty text is no value.
export function scalarOf(v: string, allowNull = false): string | number | boolean | null | undefined {
  const t = v.trim();
  if (t === '') return undefined;
  if (t === 'true') return true;
  if (t === 'false') return false;
  if (allowNull && t === 'null') return null;
  if (/^[-+]?(\d+\.?\d*|\.\d+)([eE][-+]?\d+)?$/.test(t)) return Number(t);
  return t;
}

export function textOf(v: unknown): string {
  if (v === undefined) return '';
  if (v === null) return 'null';
  if (typeof v === 'object') return JSON.stringify(v);
  return String(v);
}

// A member key as words: "hiddenInDesigner" → "Hidden in designer".
const LABELS: Record<string, string> = {
  textColor: 'Text colour',
  strokeWidth: 'Line width',
  stroke: 'Line colour',
  fontSize: 'Font size',
  fontWeight: 'Font weight',
  fontFamily: 'Font',
  hiddenInDesigner: 'Hidden in the designer',
  z: 'Stacking (z)',
  intervalMs: 'Repeat every (ms)',
  maxHoldMs: 'Longest hold (ms)',
  pulseMs: 'Pulse (ms)',
  rateMs: 'Rate (ms)',
  releaseOnLeave: 'Release when the pointer leaves',
  requiresOperate: 'Needs operate rights',
  notify: 'Confirm a successful write',
  pageId: 'Page',
  popupId: 'Popup',
  url: 'Address',
  op: 'Operation',
  releaseOnRestart: 'Release on restart',
  pressValue: 'Press value',
  releaseValue: 'Release value',
};

export function labelOf(key: string): string {
  if (LABELS[key]) return LABELS[key];
  const words = key.replace(/([a-z0-9])([A-Z])/g, '$1 $2').toLowerCase();
  return words.charAt(0).toUpperCase() + words.slice(1);
}

// A part of a panel that can be folded away; folded, its inputs are not drawn at all,
// which keeps selecting a component cheap on a large page.
export function Section({ title, open: initial = false, className = 'dz-sub', children }: { title: React.ReactNode; open?: boolean; className?: string; children: React.ReactNode }) {
  const [open, setOpen] = useState(initial);
  return (
    <details className={className} open={open}>
      <summary
        onClick={(e) => {
          e.preventDefault();
          setOpen(!open);
        }}
      >
        {title}
      </summary>
      {open ? children : null}
    </details>
  );
}
