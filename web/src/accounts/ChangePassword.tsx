// The own password change: forced after an administrator's reset or a one-time password
// (the server then lets the account reach nothing else), or chosen from the user menu.
import { useState, type FormEvent } from 'react';
import type { ApiClient } from '../api/client';
import type { User } from '../api/types';
import { AuthCard, Field, Notice } from '../ui/controls';
import { splitError } from '../ui/errors';

const FIELDS = ['currentPassword', 'newPassword'] as const;

interface FormProps {
  api: ApiClient;
  forced: boolean;
  onDone: (user: User) => void;
  onCancel?: () => void;
}

export function PasswordForm({ api, forced, onDone, onCancel }: FormProps) {
  const [current, setCurrent] = useState('');
  const [next, setNext] = useState('');
  const [repeat, setRepeat] = useState('');
  const [busy, setBusy] = useState(false);
  const [fieldErr, setFieldErr] = useState<Record<string, string>>({});
  const [general, setGeneral] = useState<string | null>(null);

  async function submit(e: FormEvent) {
    e.preventDefault();
    setGeneral(null);
    setFieldErr({});
    if (next !== repeat) {
      setFieldErr({ repeat: 'The two passwords are not the same.' });
      return;
    }
    setBusy(true);
    try {
      // While a change is forced the server takes an empty current password.
      const { user } = await api.changePassword({ currentPassword: forced ? '' : current, newPassword: next });
      onDone(user);
    } catch (err) {
      const s = splitError(err, FIELDS);
      setFieldErr(s.field);
      setGeneral(s.general);
      setBusy(false);
    }
  }

  return (
    <form onSubmit={submit} noValidate>
      {general ? <Notice kind="error">{general}</Notice> : null}
      {forced ? null : (
        <Field
          label="Current password"
          name="currentPassword"
          type="password"
          autoComplete="current-password"
          value={current}
          onChange={(e) => setCurrent(e.target.value)}
          error={fieldErr.currentPassword}
        />
      )}
      <Field
        label="New password"
        name="newPassword"
        type="password"
        autoComplete="new-password"
        autoFocus={forced}
        value={next}
        onChange={(e) => setNext(e.target.value)}
        error={fieldErr.newPassword}
        hint="At least 10 characters, not your user name"
      />
      <Field
        label="Repeat the new password"
        name="repeat"
        type="password"
        autoComplete="new-password"
        value={repeat}
        onChange={(e) => setRepeat(e.target.value)}
        error={fieldErr.repeat}
      />
      <div className="form__actions">
        {onCancel ? (
          <button type="button" className="btn btn--ghost" onClick={onCancel}>
            Cancel
          </button>
        ) : null}
        <button type="submit" className="btn btn--primary" disabled={busy}>
          {busy ? 'Saving…' : 'Change password'}
        </button>
      </div>
    </form>
  );
}

interface ForcedProps {
  api: ApiClient;
  username: string;
  onDone: (user: User) => void;
  onSignOut: () => void;
  // Why the last sign-out did not go through.
  signOutError?: string | null;
}

export function ForcedPasswordChange({ api, username, onDone, onSignOut, signOutError }: ForcedProps) {
  return (
    <AuthCard
      title="Choose a new password"
      subtitle={
        <>
          The password of <strong>{username}</strong> must be changed before you continue.
        </>
      }
    >
      <PasswordForm api={api} forced onDone={onDone} />
      {signOutError ? <Notice kind="error">Signing out failed: {signOutError}</Notice> : null}
      <button type="button" className="btn btn--ghost btn--block" onClick={onSignOut}>
        Sign out
      </button>
    </AuthCard>
  );
}
