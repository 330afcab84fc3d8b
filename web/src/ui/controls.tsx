// Small form building blocks shared by the screens.
import { fieldErrors } from '../api/client';
import { TIME_RANGE_REFUSAL, inTimeRange, readClock, readDate } from '../format';
import {
  useEffect,
  useId,
  useLayoutEffect,
  useRef,
  useState,
  type InputHTMLAttributes,
  type ReactNode,
  type Ref,
  type SelectHTMLAttributes,
  type TextareaHTMLAttributes,
} from 'react';

interface FieldProps extends InputHTMLAttributes<HTMLInputElement> {
  label: string;
  error?: string;
  hint?: string;
  ref?: Ref<HTMLInputElement>;
}

// The id of the one line under the field id: its error, else its hint, else none.
const noteOf = (id: string, error?: string, hint?: string) => (error ? `${id}-error` : hint ? `${id}-hint` : undefined);

// That line, under the id the input's aria-describedby names (noteOf).
function FieldNote({ id, error, hint }: { id: string; error?: string; hint?: string }) {
  const note = noteOf(id, error, hint);
  if (!note) return null;
  return (
    <div className={error ? 'field__error' : 'field__hint'} id={note}>
      {error || hint}
    </div>
  );
}

// A form's submit button, which says so while the form is being saved.
export function SaveButton({ pending, children = 'Save' }: { pending: boolean; children?: ReactNode }) {
  return (
    <button type="submit" className="btn btn--primary" disabled={pending}>
      {pending ? 'Saving…' : children}
    </button>
  );
}

export function Field({ label, error, hint, ...input }: FieldProps) {
  const id = useId();
  return (
    <div className={error ? 'field field--error' : 'field'}>
      <label htmlFor={id}>{label}</label>
      <input id={id} aria-invalid={error ? true : undefined} aria-describedby={noteOf(id, error, hint)} {...input} />
      <FieldNote id={id} error={error} hint={hint} />
    </div>
  );
}

// Scrolls the element into view whenever key turns up anew: the answer to a click shows
// where the person is looking, not above the screen's edge.
export function useReveal<T extends HTMLElement>(key: unknown) {
  const ref = useRef<T>(null);
  useEffect(() => {
    if (key) ref.current?.scrollIntoView?.({ block: 'nearest', behavior: 'smooth' });
  }, [key]);
  return ref;
}

export function Notice({ kind, reveal, children }: { kind: 'error' | 'info' | 'warning'; reveal?: boolean; children: ReactNode }) {
  const ref = useReveal<HTMLDivElement>(reveal);
  return (
    <div ref={ref} className={`notice notice--${kind}`} role={kind === 'error' ? 'alert' : 'status'}>
      {children}
    </div>
  );
}

export function Spinner({ label }: { label: string }) {
  return (
    <div className="spinner" role="status">
      <span className="spinner__dot" aria-hidden="true" />
      {label}
    </div>
  );
}

// The centred card of the screens shown before sign-in.
export function AuthCard({ title, subtitle, children }: { title: string; subtitle?: ReactNode; children: ReactNode }) {
  return (
    <main className="auth">
      <section className="auth__card" aria-labelledby="auth-title">
        <div className="brand">
          <img src="/favicon.png" alt="" width={32} height={32} />
          <span>Kelvanor</span>
        </div>
        <h1 id="auth-title">{title}</h1>
        {subtitle ? <p className="auth__subtitle">{subtitle}</p> : null}
        {children}
      </section>
    </main>
  );
}

interface SelectProps extends SelectHTMLAttributes<HTMLSelectElement> {
  label: string;
  error?: string;
  hint?: string;
  options: readonly (readonly [string, string])[];
}

export function SelectField({ label, error, hint, options, ...select }: SelectProps) {
  const id = useId();
  const described = [error ? `${id}-error` : '', hint ? `${id}-hint` : ''].filter(Boolean).join(' ');
  return (
    <div className={error ? 'field field--error' : 'field'}>
      <label htmlFor={id}>{label}</label>
      <select id={id} aria-invalid={error ? true : undefined} aria-describedby={described || undefined} {...select}>
        {options.map(([v, text]) => (
          <option key={v} value={v}>
            {text}
          </option>
        ))}
      </select>
      {hint ? (
        <div className="field__hint" id={`${id}-hint`}>
          {hint}
        </div>
      ) : null}
      {error ? (
        <div className="field__error" id={`${id}-error`}>
          {error}
        </div>
      ) : null}
    </div>
  );
}

interface CheckProps extends InputHTMLAttributes<HTMLInputElement> {
  label: string;
  error?: string;
}

export function CheckField({ label, error, ...input }: CheckProps) {
  const id = useId();
  return (
    <div className={error ? 'field field--check field--error' : 'field field--check'}>
      <input id={id} type="checkbox" {...input} />
      <label htmlFor={id}>{label}</label>
      {error ? <div className="field__error">{error}</div> : null}
    </div>
  );
}

interface AreaProps extends TextareaHTMLAttributes<HTMLTextAreaElement> {
  label: string;
  error?: string;
}

export function TextAreaField({ label, error, ...area }: AreaProps) {
  const id = useId();
  return (
    <div className={error ? 'field field--error' : 'field'}>
      <label htmlFor={id}>{label}</label>
      <textarea id={id} aria-invalid={error ? true : undefined} {...area} />
      {error ? <div className="field__error">{error}</div> : null}
    </div>
  );
}

// A failed save's error when no field of the form carries it (the fields show their own).
export function FormError({ error }: { error: unknown }) {
  if (!error || Object.keys(fieldErrors(error)).length > 0) return null;
  return <ErrorNotice error={error} />;
}

// A failed load or action, worded by the server.
export function ErrorNotice({ error, prefix }: { error: unknown; prefix?: string }) {
  if (!error) return null;
  const text = error instanceof Error ? error.message : String(error);
  return (
    <Notice kind="error">
      {prefix ? <strong>{prefix} </strong> : null}
      {text}
    </Notice>
  );
}

export function PageHead({ title, meta, children }: { title: string; meta?: ReactNode; children?: ReactNode }) {
  return (
    <div className="page__head">
      <div>
        <h2 className="page__title">{title}</h2>
        {meta ? <div className="page__meta">{meta}</div> : null}
      </div>
      {children ? <div className="page__actions">{children}</div> : null}
    </div>
  );
}

// A date and a 24-hour time, typed as every screen writes them (2026-12-18, 14:05) whatever
// the browser's language: a native date input would show the locale's order instead. The
// calendar button opens the browser's own picker on a hidden date input. The value is a
// datetime-local field's text, "2026-12-16T14:05", or "" for none; a time left empty
// counts as 00:00. What does not read shows its error, changes nothing and leaves the
// input invalid for the form's checkValidity().
export function DateTimeField({
  label,
  value,
  onChange,
  error,
  hint,
}: {
  label: string;
  value: string;
  onChange: (e: { target: { value: string } }) => void;
  error?: string;
  hint?: string;
}) {
  const id = useId();
  const picker = useRef<HTMLInputElement>(null);
  const dateInput = useRef<HTMLInputElement>(null);
  const timeInput = useRef<HTMLInputElement>(null);
  const shown = () => (value ? { date: value.slice(0, 10), time: value.slice(11, 16) } : { date: '', time: '' });
  const [typed, setTyped] = useState(shown);
  const [seen, setSeen] = useState(value);
  const [bad, setBad] = useState<{ date?: string; time?: string }>({});
  if (seen !== value) {
    setSeen(value);
    setTyped(shown());
    setBad({});
  }
  const commit = (date: string, time: string) => {
    const read = date.trim() ? readDate(date) : { day: '' };
    const t = time.trim() ? readClock(time) : '00:00';
    // A day the server could not keep is refused here, in the zone it was typed in.
    const d = 'day' in read && read.day && t !== null && !inTimeRange(new Date(`${read.day}T${t}`).getTime()) ? { bad: 'range' as const } : read;
    const dateError =
      'day' in d ? undefined : d.bad === 'form' ? 'Enter the date as yyyy-mm-dd.' : d.bad === 'range' ? TIME_RANGE_REFUSAL : `There is no such day: ${date.trim()}.`;
    const timeError = t === null ? 'Enter the time as hh:mm, 00:00 to 23:59.' : undefined;
    setBad({ date: dateError, time: timeError });
    // Also at once on the inputs: a form that checks validity before it saves must not save
    // the old value behind a date just refused (the click that left the field submits next).
    dateInput.current?.setCustomValidity(dateError ?? '');
    timeInput.current?.setCustomValidity(timeError ?? '');
    if (!('day' in d) || t === null) return;
    // Tidy what was read, unless typing changed it meanwhile. An empty time stays empty: a
    // 00:00 written into it would stand in the way of the time being typed next.
    setTyped((p) => ({ date: p.date === date ? d.day : p.date, time: p.time === time && time.trim() ? t : p.time }));
    const next = d.day ? `${d.day}T${t}` : '';
    if (next === value) return;
    // Our own value coming back must not undo what is typed meanwhile (focus moving from
    // the date to the time sends the date while the time is being typed).
    setSeen(next);
    onChange({ target: { value: next } });
  };
  const openPicker = () => {
    const p = picker.current;
    if (!p) return;
    try {
      p.showPicker();
    } catch {
      // No picker in this browser (or none allowed here): the date is typed.
      document.getElementById(id)?.focus();
    }
  };
  const pickedDay = (() => {
    const d = readDate(typed.date);
    return 'day' in d ? d.day : '';
  })();
  useLayoutEffect(() => {
    dateInput.current?.setCustomValidity(bad.date ?? '');
    timeInput.current?.setCustomValidity(bad.time ?? '');
  }, [bad.date, bad.time]);
  const message = error ?? bad.date ?? bad.time;
  const note = noteOf(id, message, hint);
  return (
    <div className={message ? 'field field--error' : 'field'}>
      <label htmlFor={id}>{label}</label>
      <div className="datetime">
        <span className="datetime__date">
          <input
            ref={dateInput}
            id={id}
            type="text"
            inputMode="numeric"
            autoComplete="off"
            placeholder="yyyy-mm-dd"
            maxLength={10}
            value={typed.date}
            aria-invalid={error || bad.date ? true : undefined}
            aria-describedby={note}
            onChange={(e) => {
              const date = e.target.value;
              setTyped((p) => ({ ...p, date }));
              setBad((b) => ({ ...b, date: undefined }));
            }}
            onBlur={() => commit(typed.date, typed.time)}
            onKeyDown={(e) => {
              if (e.key === 'Enter') commit(typed.date, typed.time);
            }}
          />
          <button type="button" className="datetime__pick" aria-label={`${label}, pick the date`} title="Pick the date" onClick={openPicker}>
            <svg viewBox="0 0 16 16" width="16" height="16" aria-hidden="true">
              <path d="M4 1v2M12 1v2M1.5 5.5h13M2.5 2.5h11a1 1 0 0 1 1 1v10a1 1 0 0 1-1 1h-11a1 1 0 0 1-1-1v-10a1 1 0 0 1 1-1z" fill="none" stroke="currentColor" strokeWidth="1.3" />
            </svg>
          </button>
          <input
            ref={picker}
            type="date"
            className="datetime__native"
            tabIndex={-1}
            aria-hidden="true"
            aria-label={`${label}, calendar`}
            value={pickedDay}
            onChange={(e) => {
              const date = e.target.value;
              setTyped((p) => ({ ...p, date }));
              commit(date, typed.time);
            }}
          />
        </span>
        <input
          ref={timeInput}
          type="text"
          inputMode="numeric"
          autoComplete="off"
          aria-label={`${label}, time (24 h)`}
          placeholder="hh:mm"
          maxLength={5}
          value={typed.time}
          aria-invalid={bad.time ? true : undefined}
          aria-describedby={note}
          onChange={(e) => {
            const time = e.target.value;
            setTyped((p) => ({ ...p, time }));
            setBad((b) => ({ ...b, time: undefined }));
          }}
          onBlur={() => commit(typed.date, typed.time)}
          onKeyDown={(e) => {
            if (e.key === 'Enter') commit(typed.date, typed.time);
          }}
        />
      </div>
      <FieldNote id={id} error={message} hint={hint} />
    </div>
  );
}
