// Administrators: the running version, a check for a newer signed package (in the
// update folder or online), what the check refused and why, the install followed while
// the server restarts, and the outcome of the last install with its rollback.
import { useMutation, useQuery, useQueryClient } from '@tanstack/react-query';
import { useEffect, useState } from 'react';
import { adminApi } from '../api/admin';
import { ApiError } from '../api/client';
import { useShell } from '../shell/context';
import { Dialog } from '../ui/dialog';
import { CheckField, ErrorNotice, Notice, PageHead, Spinner } from '../ui/controls';
import { bytesText, when } from '../production/ui';
import { installPhase, installResult, onlineCheckText, onlineFailureText, resultText, type Started } from './updates';

// Kept over a reload: the server restarts under the screen while it installs.
const STARTED_KEY = 'kel.update.started';

function readStarted(): Started | null {
  try {
    const s = JSON.parse(sessionStorage.getItem(STARTED_KEY) ?? 'null') as Started | null;
    return s && typeof s.to === 'string' && typeof s.at === 'number' ? s : null;
  } catch {
    return null;
  }
}

// No answer at all, or the gateway's while the server is down.
const unreachable = (e: unknown) => e instanceof ApiError && (e.status === 0 || e.status === 502 || e.status === 503 || e.status === 504);

export function Updates() {
  const { api } = useShell();
  const qc = useQueryClient();
  const [started, setStarted] = useState<Started | null>(readStarted);
  const st = useQuery({
    queryKey: ['update'],
    queryFn: () => adminApi.update(api),
    retry: false,
    refetchInterval: (q) => (q.state.data?.installing || started ? 2000 : false),
  });
  const check = useMutation({ mutationFn: () => adminApi.updateCheck(api), onSuccess: (x) => qc.setQueryData(['update'], x) });
  const [confirming, setConfirming] = useState(false);
  const [skipBackup, setSkipBackup] = useState(false);
  const install = useMutation({
    mutationFn: (version: string) => adminApi.updateInstall(api, { version, skipBackup }),
    onSuccess: (x, version) => {
      const s: Started = { from: x.current, to: version, at: Date.now(), backup: !skipBackup };
      sessionStorage.setItem(STARTED_KEY, JSON.stringify(s));
      setStarted(s);
      qc.setQueryData(['update'], x);
    },
    onSettled: () => setConfirming(false),
  });
  const s = st.data;
  const reachable = !(st.error && unreachable(st.error));
  const phase = started ? installPhase(started, s, reachable) : null;
  const finished = phase?.step === 'done';
  // Once the outcome is shown, the next visit starts from the plain view.
  useEffect(() => {
    if (finished) sessionStorage.removeItem(STARTED_KEY);
  }, [finished]);
  const last = installResult(s?.last);
  return (
    <div className="page page--narrow">
      <PageHead title="Software updates" meta="Signed packages only; a backup is made before every install">
        <button type="button" className="btn" disabled={check.isPending || (!!phase && !finished)} onClick={() => check.mutate()}>
          {check.isPending ? 'Checking…' : 'Check for updates'}
        </button>
      </PageHead>
      {started && !reachable ? null : <ErrorNotice error={st.error} />}
      <ErrorNotice error={check.error} />
      <ErrorNotice error={install.error} prefix="The install was refused:" />
      {st.isPending ? <Spinner label="Loading…" /> : null}
      {started && phase ? (
        <section className="card" aria-labelledby="up-progress" aria-live="polite">
          <h3 className="card__title" id="up-progress">
            {finished ? `Install of ${started.to}` : `Installing ${started.to}`}
          </h3>
          <ol className="upsteps">
            <Step state="done">{started.backup ? 'Database backed up' : 'Backup skipped, as asked'}</Step>
            <Step state={phase.step === 'running' ? 'now' : 'done'}>Update helper started; it stops this server and runs the setup of {started.to}</Step>
            <Step state={phase.step === 'restarting' ? 'now' : phase.step === 'done' ? (phase.ok ? 'done' : 'failed') : 'next'}>The new version starts and is checked; when it does not answer healthy, {started.from} is put back</Step>
            <Step state={phase.step === 'done' ? (phase.ok ? 'done' : 'failed') : 'next'}>{phase.step === 'done' ? phase.text : 'Outcome'}</Step>
          </ol>
          {phase.step !== 'done' ? <Spinner label={phase.text} /> : null}
          {phase.step === 'done' ? (
            <>
              <Notice kind={phase.ok ? 'info' : phase.rolledBack ? 'warning' : 'error'}>
                <strong>{phase.text}</strong>
                {phase.message ? <> {phase.message}</> : null}
              </Notice>
              <div className="form__actions">
                <button type="button" className="btn" onClick={() => setStarted(null)}>
                  Done
                </button>
              </div>
            </>
          ) : null}
          {last && phase.step === 'done' ? <p className="muted small">Settled {when(last.at)}.</p> : null}
        </section>
      ) : null}
      {s ? (
        <>
          <section className="card" aria-labelledby="up-now">
            <h3 className="card__title" id="up-now">
              This server
            </h3>
            <dl className="pkv">
              <dt>Version</dt>
              <dd data-version={s.current}>{s.current}</dd>
              <dt>Update folder</dt>
              <dd className="mono">{s.folder}</dd>
              <dt>Update folder read</dt>
              <dd>{s.checkedAt ? when(s.checkedAt) : 'Not yet'}</dd>
              <dt>Online check</dt>
              <dd>{onlineCheckText(s)}</dd>
              {s.onlineError ? (
                <>
                  <dt>Online check failed</dt>
                  <dd className="bad" title={s.onlineError}>
                    {onlineFailureText(s.onlineError)}
                  </dd>
                </>
              ) : null}
            </dl>
            {s.blocked ? <Notice kind="warning">{s.blocked}</Notice> : null}
          </section>
          {phase && !finished ? null : (
            <section className="card" aria-labelledby="up-avail">
              <h3 className="card__title" id="up-avail">
                Available
              </h3>
              {s.available ? (
                <>
                  <dl className="pkv">
                    <dt>Version</dt>
                    <dd>{s.available.version}</dd>
                    <dt>From</dt>
                    <dd>{s.available.source || 'the update folder'}</dd>
                    <dt>File</dt>
                    <dd className="mono">{s.available.file}</dd>
                    <dt>Size</dt>
                    <dd>{bytesText(s.available.size)}</dd>
                    <dt>Signature</dt>
                    <dd>Checked: signed by the trusted key</dd>
                  </dl>
                  {s.available.notes ? <pre className="pjson">{s.available.notes}</pre> : null}
                  <div className="form__actions">
                    <button type="button" className="btn btn--primary" disabled={s.installing || !!s.blocked || (!!phase && !finished)} onClick={() => setConfirming(true)}>
                      Install {s.available.version}…
                    </button>
                  </div>
                </>
              ) : (
                <p className="muted">
                  {s.onlineError
                    ? 'No newer version is in the update folder. The online check could not be made, so a newer version may exist.'
                    : 'This server runs the newest version it knows of.'}
                </p>
              )}
              {s.rejected.length ? (
                <>
                  <h4>Packages refused</h4>
                  <ul>
                    {s.rejected.map((r) => (
                      <li key={r.file}>
                        <span className="mono">{r.file}</span>: {r.reason}
                      </li>
                    ))}
                  </ul>
                </>
              ) : null}
            </section>
          )}
          {s.installing && !phase ? <Notice kind="info">Installing {s.target}… the server restarts and this screen follows by itself.</Notice> : null}
          {s.last && !phase ? (
            <section className="card" aria-labelledby="up-last">
              <h3 className="card__title" id="up-last">
                Last install
              </h3>
              <LastInstall last={s.last} />
            </section>
          ) : null}
        </>
      ) : null}
      {confirming && s?.available ? (
        <Dialog title={`Install ${s.available.version}`} onClose={() => setConfirming(false)}>
          <p>
            The server backs up its database, stops, replaces its program files with {s.available.version} and starts again. Operator screens disconnect for a minute or two. When the new
            version does not come up healthy, the old one is put back.
          </p>
          {s.pair ? <Notice kind="warning">This server is one of a redundant pair: update the standby first.</Notice> : null}
          <CheckField label="Install without a backup first" checked={skipBackup} onChange={(e) => setSkipBackup(e.target.checked)} />
          {skipBackup ? <Notice kind="warning">Without a backup, the database cannot be taken back to how it was before the update.</Notice> : null}
          <div className="form__actions">
            <button type="button" className="btn" onClick={() => setConfirming(false)}>
              Cancel
            </button>
            <button type="button" className="btn btn--primary" disabled={install.isPending} onClick={() => install.mutate(s.available?.version ?? '')}>
              {install.isPending ? (skipBackup ? 'Starting…' : 'Backing up the database…') : 'Install now'}
            </button>
          </div>
        </Dialog>
      ) : null}
    </div>
  );
}

function Step({ state, children }: { state: 'done' | 'now' | 'next' | 'failed'; children: React.ReactNode }) {
  const mark = { done: '✓', now: '…', next: '·', failed: '✕' }[state];
  return (
    <li className={`upsteps__step upsteps__step--${state}`}>
      <span className="upsteps__mark" aria-hidden="true">
        {mark}
      </span>
      {children}
    </li>
  );
}

function LastInstall({ last }: { last: unknown }) {
  const r = installResult(last as Record<string, unknown> | undefined);
  if (!r) return null;
  return (
    <dl className="pkv">
      <dt>Outcome</dt>
      <dd className={r.ok ? undefined : 'bad'}>{r.ok ? 'Installed' : r.rolledBack ? 'Failed, previous version put back' : 'Failed'}</dd>
      <dt>From version</dt>
      <dd>{r.from}</dd>
      <dt>To version</dt>
      <dd>{r.to}</dd>
      <dt>Settled</dt>
      <dd>{when(r.at)}</dd>
      <dt>Summary</dt>
      <dd>{resultText(r)}</dd>
      {r.message ? (
        <>
          <dt>Helper's report</dt>
          <dd>{r.message}</dd>
        </>
      ) : null}
    </dl>
  );
}
