// Sign-in with the optional second step: when the account has two-step sign-in on, the
// server answers TWO_FACTOR_REQUIRED and the whole request is sent again with the code.
import { useRef, useState, type FormEvent } from 'react';
import type { ApiClient } from '../api/client';
import type { User } from '../api/types';
import { AuthCard, Field, Notice } from '../ui/controls';
import { isCode, splitError } from '../ui/errors';
import { PasswordHelp } from './PasswordHelp';

interface Props {
  api: ApiClient;
  notice?: string | null;
  onSignedIn: (user: User) => void;
}

export function SignIn({ api, notice, onSignedIn }: Props) {
  const [step, setStep] = useState<'password' | 'code'>('password');
  const [username, setUsername] = useState('');
  const [password, setPassword] = useState('');
  const [code, setCode] = useState('');
  const [busy, setBusy] = useState(false);
  const [general, setGeneral] = useState<string | null>(null);
  const [codeErr, setCodeErr] = useState<string | null>(null);
  const [codePrompt, setCodePrompt] = useState('');
  const passwordRef = useRef<HTMLInputElement>(null);
  const [helping, setHelping] = useState(false);

  async function attempt(withCode: string | undefined) {
    setBusy(true);
    setGeneral(null);
    setCodeErr(null);
    try {
      const { user } = await api.login({ username: username.trim(), password, code: withCode });
      setPassword('');
      setCode('');
      onSignedIn(user);
      return;
    } catch (err) {
      if (isCode(err, 'TWO_FACTOR_REQUIRED')) {
        setCodePrompt((err as Error).message);
        setStep('code');
      } else if (isCode(err, 'TWO_FACTOR_INVALID')) {
        setCodeErr((err as Error).message);
        setCode('');
      } else {
        setGeneral(splitError(err, []).general);
        if (isCode(err, 'INVALID_CREDENTIALS')) {
          setPassword('');
          setStep('password');
          passwordRef.current?.focus();
        }
      }
    }
    setBusy(false);
  }

  function submitPassword(e: FormEvent) {
    e.preventDefault();
    if (!username.trim() || !password) {
      setGeneral('Enter your user name and password.');
      return;
    }
    void attempt(undefined);
  }

  function submitCode(e: FormEvent) {
    e.preventDefault();
    if (!code.trim()) {
      setCodeErr('Enter the six-digit code.');
      return;
    }
    void attempt(code);
  }

  if (helping) return <PasswordHelp api={api} initialUser={username.trim()} onBack={() => setHelping(false)} />;
  if (step === 'code') {
    return (
      <AuthCard title="Two-step sign-in" subtitle={codePrompt || 'Enter the code from your authenticator app'}>
        <form onSubmit={submitCode} noValidate>
          {general ? <Notice kind="error">{general}</Notice> : null}
          <Field
            label="Code"
            name="code"
            inputMode="numeric"
            autoComplete="one-time-code"
            autoFocus
            maxLength={8}
            value={code}
            onChange={(e) => setCode(e.target.value)}
            error={codeErr ?? undefined}
          />
          <button type="submit" className="btn btn--primary btn--block" disabled={busy}>
            {busy ? 'Checking…' : 'Sign in'}
          </button>
          <button
            type="button"
            className="btn btn--ghost btn--block"
            onClick={() => {
              setStep('password');
              setCode('');
              setCodeErr(null);
              setGeneral(null);
            }}
          >
            Back
          </button>
        </form>
      </AuthCard>
    );
  }

  return (
    <AuthCard title="Sign in">
      <form onSubmit={submitPassword} noValidate>
        {notice && !general ? <Notice kind="info">{notice}</Notice> : null}
        {general ? <Notice kind="error">{general}</Notice> : null}
        <Field
          label="User name"
          name="username"
          autoComplete="username"
          autoCapitalize="none"
          spellCheck={false}
          autoFocus
          value={username}
          onChange={(e) => setUsername(e.target.value)}
        />
        <Field
          ref={passwordRef}
          label="Password"
          name="password"
          type="password"
          autoComplete="current-password"
          value={password}
          onChange={(e) => setPassword(e.target.value)}
        />
        <button type="submit" className="btn btn--primary btn--block" disabled={busy}>
          {busy ? 'Signing in…' : 'Sign in'}
        </button>
        <button type="button" className="btn btn--ghost btn--block" onClick={() => setHelping(true)}>
          Forgot your password?
        </button>
      </form>
    </AuthCard>
  );
}
