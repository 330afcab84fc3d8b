// The page a reset or invitation link opens: the link is checked first (it names the
// account), then the person chooses a password. A used or expired link is said so.
import { useEffect, useState, type FormEvent } from 'react';
import type { ApiClient } from '../api/client';
import { passwordsApi, type TokenInfo } from '../api/passwords';
import type { User } from '../api/types';
import { AuthCard, Field, Notice, Spinner } from '../ui/controls';
import { splitError } from '../ui/errors';

interface Props {
  api: ApiClient;
  token: string | null;
  onSignedIn: (user: User) => void;
  onSignIn: (notice: string | null) => void;
}

export function SetPassword({ api, token, onSignedIn, onSignIn }: Props) {
  const [info, setInfo] = useState<TokenInfo | null>(null);
  const [bad, setBad] = useState<string | null>(token ? null : 'This link is not complete. Open it again from the email, or ask your administrator for a new one.');
  const [password, setPassword] = useState('');
  const [repeat, setRepeat] = useState('');
  const [busy, setBusy] = useState(false);
  const [err, setErr] = useState<{ field: Record<string, string>; general: string | null }>({ field: {}, general: null });

  useEffect(() => {
    if (!token) return;
    let gone = false;
    passwordsApi.checkToken(api, token).then(
      (i) => !gone && setInfo(i),
      (e) => !gone && setBad(splitError(e, []).general),
    );
    return () => {
      gone = true;
    };
  }, [api, token]);

  const submit = async (e: FormEvent) => {
    e.preventDefault();
    if (password !== repeat) {
      setErr({ field: { repeat: 'The two passwords differ' }, general: null });
      return;
    }
    if (!token) return;
    setBusy(true);
    setErr({ field: {}, general: null });
    try {
      const r = await passwordsApi.setByToken(api, token, password);
      if (r.signedIn) onSignedIn(r.user);
      else onSignIn(`Your password is set. Sign in as ${r.username}.`);
    } catch (x) {
      setErr(splitError(x, ['password']));
      setBusy(false);
    }
  };

  if (bad) {
    return (
      <AuthCard title="Set your password">
        <Notice kind="error">{bad}</Notice>
        <button type="button" className="btn btn--primary btn--block" onClick={() => onSignIn(null)}>
          Go to sign-in
        </button>
      </AuthCard>
    );
  }
  if (!info) {
    return (
      <main className="auth">
        <Spinner label="Checking the link…" />
      </main>
    );
  }
  const who = info.displayName || info.username;
  return (
    <AuthCard title={info.kind === 'invite' ? 'Welcome to Kelvanor' : 'Set a new password'} subtitle={`For ${who} (user name ${info.username})`}>
      <form onSubmit={(e) => void submit(e)} noValidate>
        {err.general ? <Notice kind="error">{err.general}</Notice> : null}
        <Field label="New password" type="password" autoComplete="new-password" value={password} onChange={(e) => setPassword(e.target.value)} error={err.field.password} hint="At least 10 characters" autoFocus />
        <Field label="Repeat the new password" type="password" autoComplete="new-password" value={repeat} onChange={(e) => setRepeat(e.target.value)} error={err.field.repeat} />
        <button type="submit" className="btn btn--primary btn--block" disabled={busy || password === ''}>
          {busy ? 'Saving…' : 'Set the password'}
        </button>
      </form>
    </AuthCard>
  );
}
