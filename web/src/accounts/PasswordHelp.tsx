// For a person who cannot sign in: a reset link by e-mail, a request to the
// administrators (who hand over a one-time password), and the password hint. Every answer
// reads the same whether or not the account exists.
import { useState, type FormEvent } from 'react';
import type { ApiClient } from '../api/client';
import { passwordsApi } from '../api/passwords';
import { AuthCard, Field, Notice, TextAreaField } from '../ui/controls';
import { splitError } from '../ui/errors';

type Mode = 'email' | 'ask' | 'hint';

export function PasswordHelp({ api, initialUser, onBack }: { api: ApiClient; initialUser: string; onBack: () => void }) {
  const [mode, setMode] = useState<Mode>('email');
  const [email, setEmail] = useState('');
  const [username, setUsername] = useState(initialUser);
  const [note, setNote] = useState('');
  const [busy, setBusy] = useState(false);
  const [done, setDone] = useState<string | null>(null);
  const [err, setErr] = useState<{ field: Record<string, string>; general: string | null }>({ field: {}, general: null });

  const run = (fn: () => Promise<string>) => async (e: FormEvent) => {
    e.preventDefault();
    setBusy(true);
    setDone(null);
    setErr({ field: {}, general: null });
    try {
      setDone(await fn());
    } catch (x) {
      setErr(splitError(x, ['email', 'username', 'note']));
    } finally {
      setBusy(false);
    }
  };
  const tabs: [Mode, string][] = [
    ['email', 'Email me a link'],
    ['ask', 'Ask an administrator'],
    ['hint', 'Show my hint'],
  ];
  return (
    <AuthCard title="Forgot your password?">
      <div className="tabs" role="tablist">
        {tabs.map(([m, label]) => (
          <button
            key={m}
            type="button"
            role="tab"
            aria-selected={mode === m}
            className={mode === m ? 'tab tab--on' : 'tab'}
            onClick={() => {
              setMode(m);
              setDone(null);
              setErr({ field: {}, general: null });
            }}
          >
            {label}
          </button>
        ))}
      </div>
      {err.general ? <Notice kind="error">{err.general}</Notice> : null}
      {done ? <Notice kind="info">{done}</Notice> : null}
      {mode === 'email' ? (
        <form
          onSubmit={run(async () => {
            const r = await passwordsApi.forgot(api, email.trim());
            return r.emailConnected
              ? 'If an account has this address, a link to set a new password is on its way. It works for 30 minutes.'
              : 'This server cannot send email. Ask an administrator instead.';
          })}
          noValidate
        >
          <Field label="Your email address" type="email" autoComplete="email" value={email} onChange={(e) => setEmail(e.target.value)} error={err.field.email} autoFocus />
          <button type="submit" className="btn btn--primary btn--block" disabled={busy || email.trim() === ''}>
            Send the link
          </button>
        </form>
      ) : mode === 'ask' ? (
        <form
          onSubmit={run(async () => {
            await passwordsApi.help(api, username.trim(), note.trim());
            return 'Your request went to the administrators. They give you a one-time password in person or by phone.';
          })}
          noValidate
        >
          <Field label="User name" autoComplete="username" value={username} onChange={(e) => setUsername(e.target.value)} error={err.field.username} />
          <TextAreaField label="Note for the administrator (optional)" rows={2} maxLength={500} value={note} onChange={(e) => setNote(e.target.value)} error={err.field.note} />
          <button type="submit" className="btn btn--primary btn--block" disabled={busy}>
            Ask for a new password
          </button>
        </form>
      ) : (
        <form
          onSubmit={run(async () => {
            const r = await passwordsApi.hint(api, username.trim());
            return r.hint ? `Your hint: ${r.hint}` : 'There is no hint for this user name.';
          })}
          noValidate
        >
          <Field label="User name" autoComplete="username" value={username} onChange={(e) => setUsername(e.target.value)} error={err.field.username} />
          <button type="submit" className="btn btn--primary btn--block" disabled={busy || username.trim() === ''}>
            Show the hint
          </button>
        </form>
      )}
      <button type="button" className="btn btn--ghost btn--block" onClick={onBack}>
        Back to sign-in
      </button>
    </AuthCard>
  );
}
