// Administrators: the tunnel to the relay (its state and its switch), the rules for
// people who come in from outside, and the time-limited support account with the
// password shown once. The support account itself sees the screen but cannot change it.
import { useMutation, useQuery, useQueryClient } from '@tanstack/react-query';
import { useEffect, useState, type FormEvent } from 'react';
import { fieldErrors } from '../api/client';
import { adminApi, type RemoteView, type SupportView } from '../api/admin';
import { useShell } from '../shell/context';
import { Dialog } from '../ui/dialog';
import { CheckField, ErrorNotice, Notice, PageHead, SelectField, Spinner } from '../ui/controls';
import { when } from '../production/ui';

export const CONTROL_MODES = [
  ['off', 'Nobody: view only'],
  ['supervisors', 'Supervisors and administrators'],
  ['all', 'Everyone the write rules allow'],
] as const;

export const SUPPORT_HOURS = [
  ['2', '2 hours'],
  ['24', '24 hours'],
  ['168', '7 days'],
] as const;

// The tunnel's state in a few words.
export function tunnelText(v: RemoteView): string {
  if (!v.configured) return 'Not set up';
  if (v.paused) return 'Switched off';
  if (v.connected) return 'Connected to the relay';
  return v.lastError ? 'Not connected' : 'Connecting…';
}

export function RemoteAccess() {
  const { api, me } = useShell();
  const plantAdmin = !me.user.accessUntil;
  const view = useQuery({ queryKey: ['remote-access'], queryFn: () => adminApi.remoteAccess(api), refetchInterval: 5000 });
  return (
    <div className="page page--narrow">
      <PageHead title="Remote access" meta="Reaching this server from outside the plant through the relay, and access for the maker's support" />
      {!plantAdmin ? <Notice kind="info">Only the plant's own administrators can change support access.</Notice> : null}
      <ErrorNotice error={view.error} />
      {view.isPending ? <Spinner label="Loading…" /> : null}
      {view.data ? (
        <>
          <Tunnel v={view.data} canChange={plantAdmin} />
          <Rules v={view.data} canChange={plantAdmin} />
        </>
      ) : null}
      <Support canChange={plantAdmin} />
    </div>
  );
}

function Tunnel({ v, canChange }: { v: RemoteView; canChange: boolean }) {
  const { api } = useShell();
  const qc = useQueryClient();
  const [confirming, setConfirming] = useState(false);
  const sw = useMutation({
    mutationFn: (on: boolean) => adminApi.putRemoteAccess(api, { on }),
    onSuccess: (x) => qc.setQueryData(['remote-access'], x),
    onSettled: () => setConfirming(false),
  });
  const off = sw.data && sw.data.viaRelay && sw.data.paused;
  return (
    <section className="card" aria-labelledby="ra-tunnel">
      <h3 className="card__title" id="ra-tunnel">
        Tunnel to the relay
      </h3>
      {!v.configured ? (
        <Notice kind="info">Remote access is not set up for this plant. It is set in Tolvane's settings file (config.yaml, remoteAccess).</Notice>
      ) : (
        <>
          <dl className="pkv">
            <dt>State</dt>
            <dd data-state={v.paused ? 'paused' : v.connected ? 'connected' : 'down'} className={v.connected ? 'good' : v.paused ? undefined : 'bad'}>
              {tunnelText(v)}
            </dd>
            <dt>Address from outside</dt>
            <dd className="mono">{v.publicUrl || '—'}</dd>
            {v.connected && v.since ? (
              <>
                <dt>Connected since</dt>
                <dd>{when(v.since)}</dd>
              </>
            ) : null}
            {v.lastError && !v.connected && !v.paused ? (
              <>
                <dt>Last failure</dt>
                <dd className="bad">{v.lastError}</dd>
              </>
            ) : null}
            <dt>This browser</dt>
            <dd>{v.viaRelay ? 'comes in from outside, through the relay' : 'is in the plant network'}</dd>
          </dl>
          <ErrorNotice error={sw.error} />
          {off ? <Notice kind="warning">Remote access is switched off. This connection from outside ends in a moment.</Notice> : null}
          {canChange ? (
            <div className="form__actions">
              {v.paused ? (
                <button type="button" className="btn btn--primary" disabled={sw.isPending} onClick={() => sw.mutate(true)}>
                  Switch remote access on
                </button>
              ) : (
                <button type="button" className="btn btn--danger" disabled={sw.isPending} onClick={() => (v.viaRelay ? setConfirming(true) : sw.mutate(false))}>
                  Switch remote access off
                </button>
              )}
            </div>
          ) : null}
        </>
      )}
      {confirming ? (
        <Dialog title="Switch remote access off" onClose={() => setConfirming(false)}>
          <p>You are connected from outside the plant. Switching remote access off also ends this connection; it can be switched on again only from the plant network.</p>
          <div className="form__actions">
            <button type="button" className="btn" onClick={() => setConfirming(false)}>
              Cancel
            </button>
            <button type="button" className="btn btn--danger" disabled={sw.isPending} onClick={() => sw.mutate(false)}>
              Switch off and disconnect
            </button>
          </div>
        </Dialog>
      ) : null}
    </section>
  );
}

function Rules({ v, canChange }: { v: RemoteView; canChange: boolean }) {
  const { api } = useShell();
  const qc = useQueryClient();
  const [twoStep, setTwoStep] = useState(v.adminTwoStep);
  const [mode, setMode] = useState<string>(v.remoteControl);
  useEffect(() => {
    setTwoStep(v.adminTwoStep);
    setMode(v.remoteControl);
  }, [v.adminTwoStep, v.remoteControl]);
  const save = useMutation({
    mutationFn: () => adminApi.putRemoteAccess(api, { adminTwoStep: twoStep, remoteControl: mode }),
    onSuccess: (x) => qc.setQueryData(['remote-access'], x),
  });
  const fe = fieldErrors(save.error);
  const submit = (e: FormEvent) => {
    e.preventDefault();
    save.mutate();
  };
  const disabled = !canChange || !v.configured;
  return (
    <form className="card" onSubmit={submit} noValidate aria-label="People from outside">
      <h3 className="card__title">People from outside the plant</h3>
      {save.isSuccess ? <Notice kind="info">Saved. The rules apply from the next sign-in or write.</Notice> : null}
      {save.error && !fe.remoteControl ? <ErrorNotice error={save.error} /> : null}
      <CheckField label="Administrators from outside need two-step sign-in" checked={twoStep} disabled={disabled} onChange={(e) => setTwoStep(e.target.checked)} />
      {!twoStep ? (
        <Notice kind="warning">Administrators from outside sign in with their password alone, and people from outside may control machines without two-step sign-in.</Notice>
      ) : null}
      <SelectField label="Who may control machines from outside" value={mode} options={CONTROL_MODES} disabled={disabled} onChange={(e) => setMode(e.target.value)} error={fe.remoteControl} />
      {canChange ? (
        <div className="form__actions">
          <button type="submit" className="btn" disabled={disabled || save.isPending}>
            Save rules
          </button>
        </div>
      ) : null}
    </form>
  );
}

function Support({ canChange }: { canChange: boolean }) {
  const { api } = useShell();
  const qc = useQueryClient();
  const st = useQuery({ queryKey: ['support'], queryFn: () => adminApi.support(api) });
  const [hours, setHours] = useState('2');
  const [ending, setEnding] = useState(false);
  const [password, setPassword] = useState<string | null>(null);
  const allow = useMutation({
    mutationFn: () => adminApi.allowSupport(api, Number(hours)),
    onSuccess: (x) => {
      qc.setQueryData(['support'], x.support);
      setPassword(x.password);
    },
  });
  const end = useMutation({
    mutationFn: () => adminApi.endSupport(api),
    onSuccess: () => {
      setPassword(null);
      void qc.invalidateQueries({ queryKey: ['support'] });
    },
    onSettled: () => setEnding(false),
  });
  const fe = fieldErrors(allow.error);
  const s: SupportView | undefined = st.data;
  return (
    <section className="card" aria-labelledby="ra-support">
      <h3 className="card__title" id="ra-support">
        Support from the maker
      </h3>
      <p className="muted">
        Lets the maker's support engineers in as administrators for a limited time. They cannot change accounts, API keys, directory sign-in, where data is sent, or this screen.
      </p>
      <ErrorNotice error={st.error} />
      <ErrorNotice error={end.error} />
      {s ? (
        <dl className="pkv">
          <dt>Access</dt>
          <dd data-active={s.active ? 'yes' : 'no'} className={s.active ? 'good' : undefined}>
            {s.active ? `Allowed until ${when(s.until)}` : 'Not allowed'}
          </dd>
          <dt>User name</dt>
          <dd className="mono">{s.username}</dd>
          <dt>Sign-in address</dt>
          <dd className="mono">{s.address}</dd>
          <dt>Last sign-in</dt>
          <dd>{s.lastLogin ? when(s.lastLogin) : 'never'}</dd>
        </dl>
      ) : null}
      {password ? (
        <Notice kind="warning">
          <span>
            Password for {s?.username ?? 'tolvane-support'}:{' '}
            <code className="mono" aria-label="Support password">
              {password}
            </code>{' '}
            — pass it on to the maker's support now. It is shown only this once.
          </span>{' '}
          <button type="button" className="btn btn--small" onClick={() => void navigator.clipboard?.writeText(password)}>
            Copy
          </button>
        </Notice>
      ) : null}
      {canChange && s ? (
        <>
          {allow.error && !fe.hours ? <ErrorNotice error={allow.error} /> : null}
          <div className="row">
            <SelectField label="Allow access for" value={hours} options={SUPPORT_HOURS} onChange={(e) => setHours(e.target.value)} error={fe.hours} />
          </div>
          <div className="form__actions">
            <button type="button" className="btn btn--primary" disabled={allow.isPending} onClick={() => allow.mutate()}>
              {s.active ? 'Extend with a new password' : 'Allow support access'}
            </button>
            {s.active ? (
              <button type="button" className="btn btn--danger" disabled={end.isPending} onClick={() => setEnding(true)}>
                End support access now
              </button>
            ) : null}
          </div>
        </>
      ) : null}
      {ending ? (
        <Dialog title="End support access" onClose={() => setEnding(false)}>
          <p>The maker's support is signed out at once, and its held controls are released.</p>
          <div className="form__actions">
            <button type="button" className="btn" onClick={() => setEnding(false)}>
              Cancel
            </button>
            <button type="button" className="btn btn--danger" disabled={end.isPending} onClick={() => end.mutate()}>
              End access
            </button>
          </div>
        </Dialog>
      ) : null}
    </section>
  );
}
