// First set-up: creates the first administrator. The server accepts it only from the
// server PC itself, so elsewhere the screen says where to go instead of showing a form.
import { useState, type FormEvent } from 'react';
import type { ApiClient } from '../api/client';
import type { User } from '../api/types';
import { AuthCard, Field, Notice } from '../ui/controls';
import { isCode, splitError } from '../ui/errors';

const FIELDS = ['username', 'password'] as const;

export function isLocalHost(hostname: string): boolean {
  const h = hostname.toLowerCase().replace(/^\[|\]$/g, '');
  return h === 'localhost' || h.endsWith('.localhost') || h === '::1' || /^127(\.\d{1,3}){3}$/.test(h);
}

interface Props {
  api: ApiClient;
  local: boolean;
  port: string;
  onCreated: (user: User) => void;
  onSignIn: () => void;
}

export function Setup({ api, local, port, onCreated, onSignIn }: Props) {
  const [username, setUsername] = useState('');
  const [password, setPassword] = useState('');
  const [repeat, setRepeat] = useState('');
  const [busy, setBusy] = useState(false);
  const [fieldErr, setFieldErr] = useState<Record<string, string>>({});
  const [general, setGeneral] = useState<string | null>(null);
  const [done, setDone] = useState<string | null>(null);

  if (!local) {
    const addr = `http://localhost${port ? `:${port}` : ''}`;
    return (
      <AuthCard title="First set-up" subtitle="This server has no administrator yet.">
        <Notice kind="info">
          Create the first administrator on the Kelvanor PC itself: open {addr} in a browser on that PC.
        </Notice>
      </AuthCard>
    );
  }

  async function submit(e: FormEvent) {
    e.preventDefault();
    setGeneral(null);
    setFieldErr({});
    if (password !== repeat) {
      setFieldErr({ repeat: 'The two passwords are not the same.' });
      return;
    }
    setBusy(true);
    try {
      const { user } = await api.setupAdmin(username.trim(), password);
      onCreated(user);
    } catch (err) {
      if (isCode(err, 'SETUP_DONE')) {
        setDone((err as Error).message);
      } else {
        const s = splitError(err, FIELDS);
        setFieldErr(s.field);
        setGeneral(s.general);
      }
      setBusy(false);
    }
  }

  if (done) {
    return (
      <AuthCard title="First set-up">
        <Notice kind="info">{done}</Notice>
        <button type="button" className="btn btn--primary btn--block" onClick={onSignIn}>
          Go to sign-in
        </button>
      </AuthCard>
    );
  }

  return (
    <AuthCard
      title="Create the administrator"
      subtitle="This server has no accounts yet. The first account is the administrator, who then adds everyone else."
    >
      <form onSubmit={submit} noValidate>
        {general ? <Notice kind="error">{general}</Notice> : null}
        <Field
          label="User name"
          name="username"
          autoComplete="username"
          autoCapitalize="none"
          spellCheck={false}
          required
          value={username}
          onChange={(e) => setUsername(e.target.value)}
          error={fieldErr.username}
          hint="3–32 characters: letters, numbers, . _ or -, no spaces"
        />
        <Field
          label="Password"
          name="password"
          type="password"
          autoComplete="new-password"
          required
          value={password}
          onChange={(e) => setPassword(e.target.value)}
          error={fieldErr.password}
          hint="At least 10 characters"
        />
        <Field
          label="Repeat the password"
          name="repeat"
          type="password"
          autoComplete="new-password"
          required
          value={repeat}
          onChange={(e) => setRepeat(e.target.value)}
          error={fieldErr.repeat}
        />
        <button type="submit" className="btn btn--primary btn--block" disabled={busy}>
          {busy ? 'Creating…' : 'Create administrator'}
        </button>
      </form>
    </AuthCard>
  );
}
