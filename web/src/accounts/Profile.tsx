// The signed-in person's own account: name, address, phone and password hint, the
// password, and two-step sign-in (set up with a QR code drawn here from the server's
// otpauth address, never sent anywhere else).
import { useMutation } from '@tanstack/react-query';
import { useState, type FormEvent } from 'react';
import { accounts, type ProfileChange, type TwoFactorSetup } from '../api/accounts';
import { ApiError, fieldErrors } from '../api/client';
import { ROLE_LABEL } from '../format';
import { QRCode } from '../ui/QRCode';
import { Field, Notice, PageHead } from '../ui/controls';
import { PasswordForm } from './ChangePassword';
import { useShell } from '../shell/context';

export function Profile() {
  const { me } = useShell();
  const u = me.user;
  return (
    <div className="page page--narrow">
      <PageHead title="My account" meta={`${u.username} · ${ROLE_LABEL[u.role] ?? u.role}`} />
      <ProfileForm />
      {u.authSource !== 'directory' ? <PasswordCard /> : null}
      <TwoStep />
    </div>
  );
}

function ProfileForm() {
  const { api, me, onMe } = useShell();
  const u = me.user;
  const [f, setF] = useState({
    displayName: u.displayName ?? '',
    email: u.email ?? '',
    phone: u.phone ?? '',
    hint: me.passwordHint ?? '',
    password: '',
  });
  const [saved, setSaved] = useState(false);
  const hintChanged = f.hint !== (me.passwordHint ?? '');
  const save = useMutation({
    mutationFn: () => {
      const body: ProfileChange = { displayName: f.displayName, email: f.email, phone: f.phone };
      if (hintChanged) {
        body.hint = f.hint;
        body.password = f.password;
      }
      return accounts.putProfile(api, body);
    },
    onSuccess: (r) => {
      onMe({ ...me, user: r.user, passwordHint: r.passwordHint });
      setF((x) => ({ ...x, password: '' }));
      setSaved(true);
    },
  });
  const fe = fieldErrors(save.error);
  const known = ['displayName', 'email', 'phone', 'hint', 'password'];
  const general = save.error && !known.some((k) => fe[k]) ? (save.error as ApiError).message : null;
  const set = (k: keyof typeof f) => (e: { target: { value: string } }) => {
    setSaved(false);
    setF((x) => ({ ...x, [k]: e.target.value }));
  };
  const submit = (e: FormEvent) => {
    e.preventDefault();
    save.mutate();
  };
  return (
    <form className="card" onSubmit={submit} noValidate>
      <h3 className="card__title">Profile</h3>
      {general ? <Notice kind="error">{general}</Notice> : null}
      {saved ? <Notice kind="info">Saved.</Notice> : null}
      <Field label="Display name" value={f.displayName} onChange={set('displayName')} error={fe.displayName} />
      <Field label="E-mail" type="email" value={f.email} onChange={set('email')} error={fe.email} />
      <Field label="Phone" type="tel" value={f.phone} onChange={set('phone')} error={fe.phone} />
      {u.authSource !== 'directory' ? (
        <>
          <Field label="Password hint" value={f.hint} onChange={set('hint')} error={fe.hint} hint="A reminder only you understand; never the password" />
          {hintChanged && f.hint.trim() !== '' ? (
            <Field label="Your password (to change the hint)" type="password" autoComplete="current-password" value={f.password} onChange={set('password')} error={fe.password} />
          ) : null}
        </>
      ) : null}
      <div className="form__actions">
        <button type="submit" className="btn btn--primary" disabled={save.isPending}>
          Save profile
        </button>
      </div>
    </form>
  );
}

function PasswordCard() {
  const { api, me, onMe } = useShell();
  const [done, setDone] = useState(false);
  const [gen, setGen] = useState(0);
  return (
    <section className="card">
      <h3 className="card__title">Password</h3>
      {done ? <Notice kind="info">Your password was changed. Other sign-ins of yours were ended.</Notice> : null}
      <PasswordForm
        key={gen}
        api={api}
        forced={false}
        onDone={(user) => {
          onMe({ ...me, user });
          setDone(true);
          setGen((g) => g + 1);
        }}
      />
    </section>
  );
}

function TwoStep() {
  const { api, me, onMe } = useShell();
  const on = !!me.user.twoFactor;
  const [password, setPassword] = useState('');
  const [code, setCode] = useState('');
  const [setup, setSetup] = useState<TwoFactorSetup | null>(null);
  const [message, setMessage] = useState<string | null>(null);
  const refresh = () => api.me().then(onMe, () => {});

  const start = useMutation({
    mutationFn: () => accounts.setupTwoFactor(api, password),
    onSuccess: (s) => {
      setSetup(s);
      setPassword('');
      setMessage(null);
    },
  });
  const enable = useMutation({
    mutationFn: () => accounts.enableTwoFactor(api, code.replace(/\s+/g, '')),
    onSuccess: () => {
      setSetup(null);
      setCode('');
      setMessage('Two-step sign-in is on. From now on, sign-in asks for a code from the app.');
      void refresh();
    },
  });
  const disable = useMutation({
    mutationFn: () => accounts.disableTwoFactor(api, password, code.replace(/\s+/g, '')),
    onSuccess: () => {
      setPassword('');
      setCode('');
      setMessage('Two-step sign-in is off.');
      void refresh();
    },
  });
  const active = setup ? enable : on ? disable : start;
  const fe = fieldErrors(active.error);
  const general = active.error && !fe.password && !fe.code ? (active.error as ApiError).message : null;

  return (
    <section className="card" aria-label="Two-step sign-in">
      <h3 className="card__title">Two-step sign-in {on ? <span className="pill pill--ok">On</span> : <span className="pill">Off</span>}</h3>
      {message ? <Notice kind="info">{message}</Notice> : null}
      {general ? <Notice kind="error">{general}</Notice> : null}
      {setup ? (
        <form
          onSubmit={(e) => {
            e.preventDefault();
            enable.mutate();
          }}
          noValidate
        >
          <p>Scan the code with an authenticator app, then type the six digits it shows.</p>
          <div className="qr">
            <QRCode text={setup.uri} label="QR code for the authenticator app" />
            <div>
              <div className="muted small">Or type this key into the app:</div>
              <code className="secret__text">{setup.secret.replace(/(.{4})/g, '$1 ').trim()}</code>
            </div>
          </div>
          <Field label="Code from the app" inputMode="numeric" autoComplete="one-time-code" value={code} onChange={(e) => setCode(e.target.value)} error={fe.code} autoFocus />
          <div className="form__actions">
            <button type="button" className="btn btn--ghost" onClick={() => setSetup(null)}>
              Cancel
            </button>
            <button type="submit" className="btn btn--primary" disabled={enable.isPending}>
              Switch on
            </button>
          </div>
        </form>
      ) : on ? (
        <form
          onSubmit={(e) => {
            e.preventDefault();
            disable.mutate();
          }}
          noValidate
        >
          <p>To switch it off, confirm with your password and a current code.</p>
          <Field label="Password" type="password" autoComplete="current-password" value={password} onChange={(e) => setPassword(e.target.value)} error={fe.password} />
          <Field label="Code from the app" inputMode="numeric" autoComplete="one-time-code" value={code} onChange={(e) => setCode(e.target.value)} error={fe.code} />
          <div className="form__actions">
            <button type="submit" className="btn" disabled={disable.isPending}>
              Switch off
            </button>
          </div>
        </form>
      ) : (
        <form
          onSubmit={(e) => {
            e.preventDefault();
            start.mutate();
          }}
          noValidate
        >
          <p>Sign-in then also asks for a code from an authenticator app on your phone.</p>
          <Field label="Password" type="password" autoComplete="current-password" value={password} onChange={(e) => setPassword(e.target.value)} error={fe.password} />
          <div className="form__actions">
            <button type="submit" className="btn btn--primary" disabled={start.isPending}>
              Set up
            </button>
          </div>
        </form>
      )}
    </section>
  );
}
