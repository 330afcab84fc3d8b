// Small form building blocks shared by the screens.
import { fieldErrors } from '../api/client';
import {
  useEffect,
  useId,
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

export function Field({ label, error, hint, ...input }: FieldProps) {
  const id = useId();
  const note = error ? `${id}-error` : hint ? `${id}-hint` : undefined;
  return (
    <div className={error ? 'field field--error' : 'field'}>
      <label htmlFor={id}>{label}</label>
      <input id={id} aria-invalid={error ? true : undefined} aria-describedby={note} {...input} />
      {error ? (
        <div className="field__error" id={note}>
          {error}
        </div>
      ) : hint ? (
        <div className="field__hint" id={note}>
          {hint}
        </div>
      ) : null}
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
  options: readonly (readonly [string, string])[];
}

export function SelectField({ label, error, options, ...select }: SelectProps) {
  const id = useId();
  return (
    <div className={error ? 'field field--error' : 'field'}>
      <label htmlFor={id}>{label}</label>
      <select id={id} aria-invalid={error ? true : undefined} aria-describedby={error ? `${id}-error` : undefined} {...select}>
        {options.map(([v, text]) => (
          <option key={v} value={v}>
            {text}
          </option>
        ))}
      </select>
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

// A date and a 24-hour time, as every time on the client reads (the browser's own picker
// follows its locale's clock). The value is a datetime-local field's text,
// "2026-12-16T14:05", or "" for none; a time left empty or unreadable counts as 00:00.
export function DateTimeField({
  label,
  value,
  onChange,
  error,
}: {
  label: string;
  value: string;
  onChange: (e: { target: { value: string } }) => void;
  error?: string;
}) {
  const id = useId();
  const [date, time] = value ? [value.slice(0, 10), value.slice(11, 16)] : ['', ''];
  const [typed, setTyped] = useState(time);
  const [seen, setSeen] = useState(time);
  if (seen !== time) {
    setSeen(time);
    setTyped(time);
  }
  const emit = (d: string, t: string) => {
    if (!d) return onChange({ target: { value: '' } });
    const m = /^([01]?\d|2[0-3])[:.]?([0-5]\d)$/.exec(t.trim());
    const hhmm = m ? `${m[1].padStart(2, '0')}:${m[2]}` : '00:00';
    onChange({ target: { value: `${d}T${hhmm}` } });
  };
  const badTime = typed.trim() !== '' && !/^([01]?\d|2[0-3])[:.]?([0-5]\d)$/.test(typed.trim());
  const note = error ? `${id}-error` : undefined;
  return (
    <div className={error || badTime ? 'field field--error' : 'field'}>
      <label htmlFor={id}>{label}</label>
      <div className="datetime">
        <input id={id} type="date" value={date} aria-invalid={error ? true : undefined} aria-describedby={note} onChange={(e) => emit(e.target.value, typed)} />
        <input
          type="text"
          inputMode="numeric"
          aria-label={`${label}, time (24 h)`}
          placeholder="hh:mm"
          maxLength={5}
          value={typed}
          aria-invalid={badTime || undefined}
          onChange={(e) => setTyped(e.target.value)}
          onBlur={() => emit(date, typed)}
          onKeyDown={(e) => {
            if (e.key === 'Enter') emit(date, typed);
          }}
        />
      </div>
      {error ? (
        <div className="field__error" id={note}>
          {error}
        </div>
      ) : badTime ? (
        <div className="field__error">Enter the time as hh:mm, 00:00 to 23:59.</div>
      ) : null}
    </div>
  );
}
