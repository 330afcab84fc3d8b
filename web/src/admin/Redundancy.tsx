// Administrators: the two servers of a redundant pair as this server sees them, the
// database copy between them, the pair's settings and what happened to the pair, with
// the planned switchover. A single server says it is not one of a pair.
import { useMutation, useQuery, useQueryClient } from '@tanstack/react-query';
import { useState } from 'react';
import { adminApi, type PairEvent, type PairServer, type PairStatus } from '../api/admin';
import { useShell } from '../shell/context';
import { Dialog } from '../ui/dialog';
import { ErrorNotice, Notice, PageHead, Spinner } from '../ui/controls';
import { when } from '../production/ui';

const ROLE_TEXT: Record<string, string> = { active: 'Active', standby: 'Standby' };

export function roleText(role: string | undefined): string {
  return (role && ROLE_TEXT[role]) || role || '—';
}

export function lagText(bytes: number | undefined, ms: number | undefined): string {
  if (bytes === undefined) return '—';
  const size = bytes < 1024 ? `${bytes} bytes` : bytes < 1024 * 1024 ? `${(bytes / 1024).toFixed(1)} KiB` : `${(bytes / 1024 / 1024).toFixed(1)} MiB`;
  return ms !== undefined ? `${size} (${(ms / 1000).toFixed(1)} s)` : size;
}

const yesNo = (b: boolean | undefined) => (b ? 'yes' : 'no');

export function Redundancy() {
  const { api } = useShell();
  const view = useQuery({ queryKey: ['redundancy'], queryFn: () => adminApi.redundancy(api), refetchInterval: 2000 });
  const v = view.data;
  return (
    <div className="page">
      <PageHead title="Redundancy" meta="The two servers of the pair, the database copy between them and what happened to the pair" />
      <ErrorNotice error={view.error} />
      {view.isPending ? <Spinner label="Loading…" /> : null}
      {v && !v.enabled ? (
        <>
          <Notice kind="info">This server runs on its own: it is not one of a redundant pair.</Notice>
          <section className="card" aria-label="Making a pair">
            <h3>Making a pair</h3>
            <p>A pair is set up from the command line of the two servers, one after the other:</p>
            <ol>
              <li>
                On this server, which keeps its data and becomes the preferred one: <code className="mono">tolvane redundancy setup-primary --name A --partner &lt;url of the second server&gt;</code>. It prints a pairing code.
              </li>
              <li>
                On the second server, with its service stopped (<code className="mono">systemctl stop tolvane</code>): <code className="mono">tolvane redundancy setup-standby --name B --partner &lt;url of this server&gt; --code &lt;code&gt; --yes</code>. Its own database is replaced by a copy of this one.
              </li>
              <li>Start both services again; this page then shows both servers.</li>
            </ol>
            <p className="muted small">
              A url is the server's Tolvane address on the plant LAN, such as http://192.168.1.10:8080; <code className="mono">--sync-partner</code> adds the address on a dedicated link between the two.
            </p>
          </section>
        </>
      ) : null}
      {v?.enabled && v.status ? (
        <>
          <Servers s={v.status} />
          <div className="rd-pair">
            <Copy s={v.status} />
            <Settings s={v.status} />
          </div>
          <Events title="Not yet recorded" label="Pending events" events={v.status.events} empty={null} />
          <Events title="History" label="History" events={v.history ?? []} empty="Nothing has happened to the pair yet." />
        </>
      ) : null}
    </div>
  );
}

function ServerFacts({ s, fresh }: { s: PairServer | undefined; fresh: boolean }) {
  if (!s) return <p className="muted">Never heard from.</p>;
  return (
    <dl className="pkv">
      <dt>Name</dt>
      <dd className="mono">{s.server}</dd>
      <dt>Role</dt>
      <dd data-role={s.role}>{roleText(s.role)}</dd>
      <dt>Answering</dt>
      <dd className={fresh ? 'good' : 'bad'}>{fresh ? 'yes' : 'no'}</dd>
      <dt>Database</dt>
      <dd className={s.healthy ? undefined : 'bad'}>{s.healthy ? 'answers' : 'not answering'}</dd>
      <dt>Machines</dt>
      <dd className={s.plantReachable ? undefined : 'bad'}>{s.plantReachable ? 'reachable' : 'none reachable'}</dd>
      <dt>Version</dt>
      <dd className="mono">{s.version || '—'}</dd>
      <dt>Term</dt>
      <dd>{s.term}</dd>
      <dt>Preferred Active</dt>
      <dd>{yesNo(s.preferred)}</dd>
    </dl>
  );
}

function Servers({ s }: { s: PairStatus }) {
  const { api } = useShell();
  const qc = useQueryClient();
  const [asking, setAsking] = useState(false);
  const sw = useMutation({
    mutationFn: () => adminApi.switchover(api),
    onSuccess: () => void qc.invalidateQueries({ queryKey: ['redundancy'] }),
    onSettled: () => setAsking(false),
  });
  const partnerName = s.partner?.server ?? 'the partner';
  return (
    <section className="card" aria-labelledby="rd-servers">
      <h3 className="card__title" id="rd-servers">
        Servers
      </h3>
      <div className="row" style={{ gap: 48, alignItems: 'flex-start' }}>
        <div aria-label="This server" role="group">
          <h4>This server</h4>
          <ServerFacts s={s.self} fresh />
          <p className="muted">
            {roleText(s.self.role)} since {when(s.roleSince)}
          </p>
        </div>
        <div aria-label="Partner" role="group">
          <h4>Partner</h4>
          <ServerFacts s={s.partner} fresh={s.partnerOk} />
        </div>
      </div>
      {s.reason ? (
        <p>
          <span className="muted">Last decision: </span>
          {s.reason}
        </p>
      ) : null}
      <div className="table-wrap">
        <table className="grid" aria-label="Links">
          <thead>
            <tr>
              <th scope="col">Link to the partner</th>
              <th scope="col">Last answer</th>
              <th scope="col">Error</th>
            </tr>
          </thead>
          <tbody>
            {s.links.map((l) => (
              <tr key={l.url}>
                <td className="mono">{l.url}</td>
                <td>{when(l.lastSeen)}</td>
                <td className={l.error ? 'bad' : undefined}>{l.error || '—'}</td>
              </tr>
            ))}
          </tbody>
        </table>
      </div>
      {s.switching ? <Notice kind="warning">A planned switchover is running.</Notice> : null}
      {sw.isSuccess && !s.switching ? <Notice kind="info">Switchover started.</Notice> : null}
      <ErrorNotice error={sw.error} />
      <div className="form__actions">
        <button type="button" className="btn" disabled={sw.isPending || s.switching || !s.partnerOk} onClick={() => setAsking(true)}>
          Switch over to {partnerName}
        </button>
      </div>
      {asking ? (
        <Dialog title="Planned switchover" onClose={() => setAsking(false)}>
          <p>This server stops its work and {partnerName} takes over. Open screens move to {partnerName}; machines are not read for a few seconds.</p>
          <div className="form__actions">
            <button type="button" className="btn" onClick={() => setAsking(false)}>
              Cancel
            </button>
            <button type="button" className="btn btn--primary" disabled={sw.isPending} onClick={() => sw.mutate()}>
              Switch over
            </button>
          </div>
        </Dialog>
      ) : null}
    </section>
  );
}

function Copy({ s }: { s: PairStatus }) {
  const r = s.replication;
  const state = r.primary ? (r.streaming ? `copying to ${r.partner || 'the Standby'}` : 'not copying to the Standby') : r.streaming ? 'following the Active' : 'not following the Active';
  // Further behind than a failover takes: a takeover now would lack that much.
  const late = r.lagBytes > 0 && (r.lagMs ?? 0) > s.failoverTimeoutMs;
  return (
    <section className="card" aria-labelledby="rd-copy">
      <h3 className="card__title" id="rd-copy">
        Database copy
      </h3>
      <dl className="pkv">
        <dt>This database</dt>
        <dd>{r.primary ? 'primary (writable)' : 'copy (read-only)'}</dd>
        <dt>State</dt>
        <dd data-streaming={r.streaming ? 'yes' : 'no'} className={r.streaming ? 'good' : 'bad'}>
          {state}
        </dd>
        <dt>Behind</dt>
        <dd className={late ? 'bad' : undefined} data-late={late ? 'yes' : 'no'}>
          {lagText(r.lagBytes, r.lagMs)}
        </dd>
        {s.replicationError ? (
          <>
            <dt>Last query</dt>
            <dd className="bad">{s.replicationError}</dd>
          </>
        ) : null}
      </dl>
      {late ? (
        <p className="muted">
          {r.primary ? "The Standby's copy" : 'This copy'} lacks the last {(r.lagMs! / 1000).toFixed(0)} s of data; a takeover now would leave it out.
        </p>
      ) : null}
    </section>
  );
}

function Settings({ s }: { s: PairStatus }) {
  return (
    <section className="card" aria-labelledby="rd-settings">
      <h3 className="card__title" id="rd-settings">
        Settings
      </h3>
      <dl className="pkv">
        <dt>Heartbeat</dt>
        <dd>{s.heartbeatMs} ms</dd>
        <dt>Failover after</dt>
        <dd>{s.failoverTimeoutMs} ms of silence</dd>
        <dt>Dedicated sync link</dt>
        <dd className={s.syncLink ? undefined : 'bad'}>{yesNo(s.syncLink)}</dd>
        <dt>Automatic failback</dt>
        <dd>{yesNo(s.autoFailback)}</dd>
        <dt>Warm standby</dt>
        <dd>{yesNo(s.warmStandby)}</dd>
      </dl>
      <p className="muted">The pair's settings are in config.yaml (redundancy) on both servers.</p>
    </section>
  );
}

function Events({ title, label, events, empty }: { title: string; label: string; events: PairEvent[]; empty: string | null }) {
  if (events.length === 0 && empty === null) return null;
  return (
    <section className="card" aria-labelledby={`rd-${label}`}>
      <h3 className="card__title" id={`rd-${label}`}>
        {title}
      </h3>
      <div className="table-wrap">
        <table className="grid" aria-label={label}>
          <thead>
            <tr>
              <th scope="col">Time</th>
              <th scope="col">Event</th>
              <th scope="col">What happened</th>
            </tr>
          </thead>
          <tbody>
            {events.length === 0 ? (
              <tr>
                <td colSpan={3} className="muted">
                  {empty}
                </td>
              </tr>
            ) : null}
            {events.map((e, i) => (
              <tr key={`${e.at}-${i}`} data-level={e.level}>
                <td>{when(e.at)}</td>
                <td className="mono">{e.kind}</td>
                <td className={e.level === 'error' ? 'bad' : undefined}>{e.text}</td>
              </tr>
            ))}
          </tbody>
        </table>
      </div>
    </section>
  );
}
