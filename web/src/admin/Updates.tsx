// Administrators: the running version, a check for a newer signed package (in the
// update folder or online), what the check refused and why, and the install.
import { useMutation, useQuery, useQueryClient } from '@tanstack/react-query';
import { useState } from 'react';
import { adminApi } from '../api/admin';
import { useShell } from '../screens/context';
import { Dialog } from '../ui/dialog';
import { ErrorNotice, Notice, PageHead, Spinner } from '../ui/controls';
import { bytesText, when } from '../production/ui';

export function Updates() {
  const { api } = useShell();
  const qc = useQueryClient();
  const st = useQuery({ queryKey: ['update'], queryFn: () => adminApi.update(api), refetchInterval: (q) => (q.state.data?.installing ? 2000 : false) });
  const check = useMutation({ mutationFn: () => adminApi.updateCheck(api), onSuccess: (x) => qc.setQueryData(['update'], x) });
  const [confirming, setConfirming] = useState(false);
  const install = useMutation({ mutationFn: () => adminApi.updateInstall(api), onSuccess: (x) => qc.setQueryData(['update'], x), onSettled: () => setConfirming(false) });
  const s = st.data;
  return (
    <div className="page page--narrow">
      <PageHead title="Software updates" meta="Signed packages only; a backup is made before every install">
        <button type="button" className="btn" disabled={check.isPending} onClick={() => check.mutate()}>
          {check.isPending ? 'Checking…' : 'Check for updates'}
        </button>
      </PageHead>
      <ErrorNotice error={st.error} />
      <ErrorNotice error={check.error} />
      <ErrorNotice error={install.error} prefix="The install was refused:" />
      {st.isPending ? <Spinner label="Loading…" /> : null}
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
              <dt>Online check</dt>
              <dd>{s.onlineConfigured ? 'On' : 'Off'}</dd>
              <dt>Last checked</dt>
              <dd>{when(s.checkedAt)}</dd>
              {s.onlineError ? (
                <>
                  <dt>Online check failed</dt>
                  <dd className="bad">{s.onlineError}</dd>
                </>
              ) : null}
            </dl>
            {s.blocked ? <Notice kind="warning">{s.blocked}</Notice> : null}
          </section>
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
                  <button type="button" className="btn btn--primary" disabled={s.installing || !!s.blocked} onClick={() => setConfirming(true)}>
                    Install {s.available.version}…
                  </button>
                </div>
              </>
            ) : (
              <p className="muted">This server runs the newest version it knows of.</p>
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
          {s.installing ? (
            <Notice kind="info">
              Installing {s.target}… the server restarts and this screen reconnects by itself.
            </Notice>
          ) : null}
          {s.last ? (
            <section className="card" aria-labelledby="up-last">
              <h3 className="card__title" id="up-last">
                Last install
              </h3>
              <dl className="pkv">
                {Object.entries(s.last).map(([k, v]) => (
                  <div key={k} style={{ display: 'contents' }}>
                    <dt>{k}</dt>
                    <dd>{typeof v === 'string' && /^\d{4}-\d\d-\d\dT/.test(v) ? when(v) : String(v)}</dd>
                  </div>
                ))}
              </dl>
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
          <div className="form__actions">
            <button type="button" className="btn" onClick={() => setConfirming(false)}>
              Cancel
            </button>
            <button type="button" className="btn btn--primary" disabled={install.isPending} onClick={() => install.mutate()}>
              Install now
            </button>
          </div>
        </Dialog>
      ) : null}
    </div>
  );
}
