// Controls write through the page's actions: a click fires "click", a switch fires
// "checked"/"unchecked", an entry fires "valueCommit" with the value entered. Momentary
// and while-held actions press on pointer down or Space/Enter and release on letting go,
// on losing focus, on a hidden page and on leave unless the action says otherwise. On a
// page shown at view level every control is disabled.
import { useEffect, useRef, useState } from 'react';
import { useRuntime, type WidgetProps } from '../context';
import { colour, formatValue, num, text, textStyle, truthy } from '../look';
import type { Action, TagLimits } from '../document';
import { tagIdOf } from '../bind';
import { isHoldKey, useHoldGestures } from '../../writes/useHoldGestures';

function holdActions(w: WidgetProps): Action[] {
  return (w.c.actions ?? []).filter((a) => a && (a.timing === 'momentary' || a.timing === 'whileDown'));
}

// Pointer and keyboard handling shared by the push buttons. A button with held actions
// is held like any hold-to-run control (see useHoldGestures); one without keeps the
// plain click, so the keyboard activates it as the browser does.
function usePush(w: WidgetProps) {
  const rt = useRuntime();
  const releases = useRef<(() => void)[]>([]);
  // Held from the keyboard: letting the key go is this button's click.
  const byKey = useRef(false);
  const holds = holdActions(w);
  const down = () => {
    // One hold per control at a time, whatever else presses it meanwhile.
    if (!w.enabled || releases.current.length > 0) return;
    for (const a of holds) releases.current.push(rt.press(a, w.c));
    for (const a of w.c.actions ?? []) if (a && a.trigger === 'click' && a.timing === 'onDown') rt.run(a, w.c);
  };
  const up = () => {
    byKey.current = false;
    const r = releases.current;
    releases.current = [];
    for (const f of r) f();
  };
  const click = () => {
    if (!w.enabled) return;
    for (const a of w.c.actions ?? []) if (a && a.trigger === 'click' && (a.timing === 'onUp' || a.timing === undefined)) rt.run(a, w.c);
  };
  const g = useHoldGestures({ press: down, release: up, releaseOnLeave: holds.every((a) => a.releaseOnLeave !== false) });
  useEffect(() => () => up(), []);
  // A control disabled while held gets no key or pointer release any more.
  useEffect(() => {
    if (!w.enabled) up();
  }, [w.enabled]);
  if (holds.length === 0) return { onPointerDown: g.onPointerDown, onClick: click };
  return {
    ...g,
    onKeyDown: (e: React.KeyboardEvent<HTMLElement>) => {
      g.onKeyDown(e);
      if (isHoldKey(e) && !e.repeat && releases.current.length > 0) byKey.current = true;
    },
    onKeyUp: (e: React.KeyboardEvent<HTMLElement>) => {
      const key = byKey.current && isHoldKey(e);
      g.onKeyUp(e);
      if (key) click();
    },
    // The browser's own click from the keyboard (detail 0) is the key release above.
    onClick: (e: React.MouseEvent) => {
      if (e.detail !== 0) click();
    },
  };
}

function labelOf(w: WidgetProps, fallback: string): string {
  const a = (w.c.actions ?? []).find((x) => x && x.label);
  return w.look.label ?? text(w.p.label ?? w.p.text, a?.label ?? w.c.name ?? fallback);
}

function Button(w: WidgetProps) {
  const s = w.c.style ?? {};
  const push = usePush(w);
  const active = w.p.value !== undefined && truthy(w.p.value);
  return (
    <button
      type="button"
      className={`rt-btn${active ? ' rt-btn--on' : ''}`}
      disabled={!w.enabled}
      aria-pressed={w.p.value !== undefined ? active : undefined}
      style={{
        ...textStyle(s),
        color: s.textColor ? textStyle(s).color : undefined,
        background: w.look.fill ?? (active && w.p.onColor ? colour(w.p.onColor) : s.fill ? colour(s.fill) : undefined),
        borderRadius: s.radius,
      }}
      {...push}
    >
      {labelOf(w, 'Button')}
    </button>
  );
}

function PowerButton(w: WidgetProps) {
  const push = usePush(w);
  const on = truthy(w.p.value);
  return (
    <button type="button" className={`rt-power${on ? ' rt-power--on' : ''}`} disabled={!w.enabled} aria-pressed={on} aria-label={labelOf(w, 'Power')} {...push}>
      <svg viewBox="0 0 100 100" aria-hidden="true">
        <circle cx="50" cy="50" r="44" fill={on ? colour(w.p.onColor, '#27ae60') : '#4f4f4f'} />
        <path d="M 50 22 L 50 50 M 34 32 A 24 24 0 1 0 66 32" stroke="#fff" strokeWidth="7" fill="none" strokeLinecap="round" />
      </svg>
    </button>
  );
}

function Toggle(w: WidgetProps) {
  const on = truthy(w.p.value);
  const change = () => {
    if (!w.enabled) return;
    w.fire(on ? 'unchecked' : 'checked', !on);
    w.fire('click');
  };
  const checkbox = w.c.type === 'control.checkbox';
  return (
    <label className={`rt-toggle${checkbox ? ' rt-toggle--box' : ''}${w.enabled ? '' : ' rt-toggle--off'}`}>
      <input type="checkbox" role={checkbox ? undefined : 'switch'} checked={on} disabled={!w.enabled} onChange={change} />
      {checkbox ? null : <span className="rt-toggle__track" aria-hidden="true" />}
      <span className="rt-toggle__label">{on ? text(w.p.onLabel, labelOf(w, '')) : text(w.p.offLabel, labelOf(w, ''))}</span>
    </label>
  );
}

// A number entered by the person, checked against the props and the tag's write limits.
export function useLimits(w: WidgetProps): { min?: number; max?: number; step?: number } {
  const rt = useRuntime();
  const writeTag = (w.c.actions ?? []).find((a) => a?.command?.type === 'writeTag')?.command.tag;
  const id = tagIdOf(rt.scope, writeTag);
  const lim: TagLimits = id !== undefined ? rt.limits[String(id)] ?? {} : {};
  const l = lim;
  return {
    min: typeof w.p.min === 'number' ? w.p.min : l.min,
    max: typeof w.p.max === 'number' ? w.p.max : l.max,
    step: typeof w.p.step === 'number' ? w.p.step : l.step,
  };
}

export function checkNumber(raw: string, lim: { min?: number; max?: number }): { ok: true; v: number } | { ok: false; msg: string } {
  if (raw.trim() === '') return { ok: false, msg: 'Enter a number.' };
  const v = Number(raw.replace(',', '.'));
  if (!Number.isFinite(v)) return { ok: false, msg: 'Enter a number.' };
  if (lim.min !== undefined && v < lim.min) return { ok: false, msg: `Enter at least ${lim.min}.` };
  if (lim.max !== undefined && v > lim.max) return { ok: false, msg: `Enter at most ${lim.max}.` };
  return { ok: true, v };
}

// The text drawn on a control: its Label, else its action's label, else its name; none of
// them, none drawn (the control is still named for screen readers).
function captionOf(w: WidgetProps): string {
  return labelOf(w, '').trim();
}

function Caption({ text: t }: { text: string }) {
  return t ? (
    <span className="rt-entry__label" aria-hidden="true">
      {t}
    </span>
  ) : null;
}

function NumericEntry(w: WidgetProps) {
  const lim = useLimits(w);
  const caption = captionOf(w);
  const [draft, setDraft] = useState<string | null>(null);
  const [err, setErr] = useState('');
  const commit = () => {
    if (draft === null) return;
    const r = checkNumber(draft, lim);
    if (!r.ok) return setErr(r.msg);
    setErr('');
    setDraft(null);
    w.fire('valueCommit', r.v);
  };
  return (
    <div className={`rt-entry${caption ? ' rt-entry--captioned' : ''}`}>
      <Caption text={caption} />
      {/* The unit sits inside the field's frame, clear of its edge. */}
      <span className={`rt-entry__box${err ? ' rt-entry__box--bad' : ''}${w.enabled ? '' : ' rt-entry__box--off'}`}>
        <input
          type="text"
          inputMode="decimal"
          aria-label={caption || labelOf(w, 'Value')}
          aria-invalid={err ? true : undefined}
          disabled={!w.enabled}
          value={draft ?? formatValue(w.p.value, w.p.decimals).replace('—', '')}
          onChange={(e) => setDraft(e.target.value)}
          onKeyDown={(e) => {
            if (e.key === 'Enter') commit();
            if (e.key === 'Escape') {
              setDraft(null);
              setErr('');
            }
          }}
          onBlur={() => {
            setDraft(null);
            setErr('');
          }}
        />
        {w.unit ? <span className="rt-entry__unit">{w.unit}</span> : null}
      </span>
      {err ? <span className="rt-entry__err" role="alert">{err}</span> : null}
    </div>
  );
}

function TextEntry(w: WidgetProps) {
  const [draft, setDraft] = useState<string | null>(null);
  const max = Math.max(1, Math.min(1000, Math.trunc(num(w.p.maxLength, 200))));
  const caption = captionOf(w);
  return (
    <div className={`rt-entry${caption ? ' rt-entry--captioned' : ''}`}>
      <Caption text={caption} />
      <span className={`rt-entry__box${w.enabled ? '' : ' rt-entry__box--off'}`}>
        <input
          type="text"
          maxLength={max}
          aria-label={caption || labelOf(w, 'Text')}
          disabled={!w.enabled}
          value={draft ?? text(w.p.value)}
          onChange={(e) => setDraft(e.target.value)}
          onKeyDown={(e) => {
            if (e.key === 'Enter' && draft !== null) {
              w.fire('valueCommit', draft);
              setDraft(null);
            }
            if (e.key === 'Escape') setDraft(null);
          }}
          onBlur={() => setDraft(null)}
        />
      </span>
    </div>
  );
}

function Slider(w: WidgetProps) {
  const lim = useLimits(w);
  const min = lim.min ?? 0;
  const max = lim.max ?? 100;
  const [drag, setDrag] = useState<number | null>(null);
  const commit = () => {
    if (drag === null) return;
    w.fire('valueCommit', drag);
    setDrag(null);
  };
  return (
    <input
      className="rt-slider"
      type="range"
      min={min}
      max={max}
      step={lim.step ?? 'any'}
      disabled={!w.enabled}
      aria-label={labelOf(w, 'Set point')}
      value={drag ?? num(w.p.value, min)}
      onChange={(e) => setDrag(Number(e.target.value))}
      onPointerUp={commit}
      onKeyUp={commit}
    />
  );
}

function Stepper(w: WidgetProps) {
  const lim = useLimits(w);
  const step = lim.step ?? num(w.p.step, 1);
  const cur = num(w.p.value, NaN);
  const go = (d: number) => {
    if (!Number.isFinite(cur)) return;
    let v = cur + d * step;
    if (lim.min !== undefined) v = Math.max(lim.min, v);
    if (lim.max !== undefined) v = Math.min(lim.max, v);
    w.fire('valueCommit', +v.toFixed(10));
  };
  return (
    <div className="rt-stepper">
      <button type="button" disabled={!w.enabled} aria-label="Decrease" onClick={() => go(-1)}>−</button>
      <span>{formatValue(w.p.value, w.p.decimals)}</span>
      <button type="button" disabled={!w.enabled} aria-label="Increase" onClick={() => go(1)}>+</button>
    </div>
  );
}

function Knob(w: WidgetProps) {
  const lim = useLimits(w);
  const min = lim.min ?? 0;
  const max = lim.max ?? 100;
  const t = Math.min(1, Math.max(0, (num(w.p.value, min) - min) / (max - min || 1)));
  const ang = -135 + 270 * t;
  const nudge = (d: number) => {
    const v = Math.min(max, Math.max(min, num(w.p.value, min) + d * (lim.step ?? (max - min) / 100)));
    w.fire('valueCommit', +v.toFixed(10));
  };
  return (
    <div
      className="rt-knob"
      role="slider"
      tabIndex={w.enabled ? 0 : -1}
      aria-disabled={!w.enabled}
      aria-valuemin={min}
      aria-valuemax={max}
      aria-valuenow={num(w.p.value, min)}
      aria-label={labelOf(w, 'Knob')}
      onKeyDown={(e) => {
        if (!w.enabled) return;
        if (e.key === 'ArrowUp' || e.key === 'ArrowRight') nudge(1);
        if (e.key === 'ArrowDown' || e.key === 'ArrowLeft') nudge(-1);
      }}
    >
      <svg viewBox="0 0 100 100" aria-hidden="true">
        <circle cx="50" cy="50" r="42" fill="#3a3a3a" stroke="#9e9e9e" strokeWidth="3" />
        <line x1="50" y1="50" x2={50 + 34 * Math.sin((ang * Math.PI) / 180)} y2={50 - 34 * Math.cos((ang * Math.PI) / 180)} stroke="#56ccf2" strokeWidth="6" strokeLinecap="round" />
      </svg>
    </div>
  );
}

interface Option {
  value: string | number | boolean;
  label: string;
}

export function optionsOf(v: unknown): Option[] {
  if (!Array.isArray(v)) return [];
  const out: Option[] = [];
  for (const o of v.slice(0, 100)) {
    if (typeof o === 'string' || typeof o === 'number') out.push({ value: o, label: String(o) });
    else if (o && typeof o === 'object') {
      const val = (o as { value?: unknown }).value;
      if (typeof val === 'string' || typeof val === 'number' || typeof val === 'boolean')
        out.push({ value: val, label: text((o as { label?: unknown }).label, String(val)) });
    }
  }
  return out;
}

function Dropdown(w: WidgetProps) {
  const opts = optionsOf(w.p.options);
  const cur = opts.findIndex((o) => String(o.value) === text(w.p.value));
  return (
    <select className="rt-select" disabled={!w.enabled} aria-label={labelOf(w, 'Choice')} value={cur < 0 ? '' : String(cur)} onChange={(e) => w.fire('valueCommit', opts[Number(e.target.value)]?.value)}>
      {cur < 0 ? <option value="">—</option> : null}
      {opts.map((o, i) => (
        <option key={i} value={String(i)}>{o.label}</option>
      ))}
    </select>
  );
}

function Multistate(w: WidgetProps) {
  const opts = optionsOf(w.p.options ?? w.p.states);
  return (
    <div className="rt-multi" role="radiogroup" aria-label={labelOf(w, 'State')}>
      {opts.map((o, i) => {
        const on = String(o.value) === text(w.p.value);
        return (
          <button key={i} type="button" role="radio" aria-checked={on} className={`rt-multi__opt${on ? ' rt-multi__opt--on' : ''}`} disabled={!w.enabled} onClick={() => w.fire('valueCommit', o.value)}>
            {o.label}
          </button>
        );
      })}
    </div>
  );
}

export const CONTROLS = {
  'control.button': Button,
  'control.powerButton': PowerButton,
  'control.toggle': Toggle,
  'control.checkbox': Toggle,
  'control.numericEntry': NumericEntry,
  'control.textEntry': TextEntry,
  'control.slider': Slider,
  'control.stepper': Stepper,
  'control.knob': Knob,
  'control.dropdown': Dropdown,
  'control.multistate': Multistate,
};
