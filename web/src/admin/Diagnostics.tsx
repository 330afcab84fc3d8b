// Administrators: the system page (services with stop, start and restart, resources,
// disk, database and connections), the server's events and log lines, the health report
// of a period with its PDF, a restart of the whole server, and the diagnostics bundle to
// send to support.
import { useMutation, useQuery, useQueryClient } from '@tanstack/react-query';
import { useState, type ReactNode } from 'react';
import { adminApi } from '../api/admin';
import { useShell } from '../screens/context';
import { Dialog } from '../ui/dialog';
import { ErrorNotice, Field, Notice, PageHead, SelectField, Spinner } from '../ui/controls';
import { bytesText, DownloadButton, num, Tabs, when } from '../production/ui';

type Obj = Record<string, unknown>;
const isObj = (v: unknown): v is Obj => typeof v === 'object' && v !== null && !Array.isArray(v);

// Plain figures of one object: numbers as numbers (bytes named so read as sizes), times as times.
function Figures({ o, skip = [] }: { o: Obj; skip?: string[] }) {
  const entries = Object.entries(o).filter(([k, v]) => !skip.includes(k) && (typeof v !== 'object' || v === null));
  if (entries.length === 0) return null;
  return (
    <dl className="pkv">
      {entries.map(([k, v]) => (
        <div key={k} style={{ display: 'contents' }}>
          <dt>{words(k)}</dt>
          <dd>{shown(k, v)}</dd>
        </div>
      ))}
    </dl>
  );
}

function words(k: string): string {
  const base = k.replace(/(?<=.)(Seconds|Bytes|Percent)$/, '');
  const s = base.replace(/([a-z])([A-Z])/g, '$1 $2').replace(/_/g, ' ').toLowerCase();
  return (s.charAt(0).toUpperCase() + s.slice(1)).replace(/^Cpu\b/, 'CPU').replace(/^Mqtt\b/, 'MQTT');
}

function shown(k: string, v: unknown): ReactNode {
  if (v === null || v === undefined || v === '') return '—';
  if (typeof v === 'boolean') return v ? 'Yes' : 'No';
  if (typeof v === 'number') {
    if (/bytes$/i.test(k)) return bytesText(v);
    if (/percent$/i.test(k)) return `${num(v, 1)} %`;
    if (/seconds$/i.test(k)) return `${num(v / 3600, 1)} h`;
    return num(v, Number.isInteger(v) ? 0 : 2);
  }
  if (typeof v === 'string' && /^\d{4}-\d\d-\d\dT\d\d:\d\d/.test(v)) return when(v);
  return String(v);
}

function Section({ title, children }: { title: string; children: ReactNode }) {
  const id = `diag-${title.replace(/\W+/g, '-').toLowerCase()}`;
  return (
    <section className="card" aria-labelledby={id}>
      <h3 className="card__title" id={id}>
        {title}
      </h3>
      {children}
    </section>
  );
}

// A list of objects as a table of their plain fields.
function ObjTable({ rows, label, action }: { rows: Obj[]; label: string; action?: (r: Obj) => ReactNode }) {
  if (rows.length === 0) return <p className="muted">None.</p>;
  const keys = [...new Set(rows.flatMap((r) => Object.keys(r).filter((k) => typeof r[k] !== 'object' || r[k] === null)))].slice(0, 8);
  return (
    <div className="table-wrap">
      <table className="grid" aria-label={label}>
        <thead>
          <tr>
            {keys.map((k) => (
              <th key={k} scope="col">
                {words(k)}
              </th>
            ))}
            {action ? (
              <th scope="col">
                <span className="sr-only">Actions</span>
              </th>
            ) : null}
          </tr>
        </thead>
        <tbody>
          {rows.map((r, i) => (
            <tr key={i} data-row={String(r.id ?? r.name ?? i)}>
              {keys.map((k) => (
                <td key={k}>{shown(k, r[k])}</td>
              ))}
              {action ? <td className="prow-actions">{action(r)}</td> : null}
            </tr>
          ))}
        </tbody>
      </table>
    </div>
  );
}

export function Diagnostics() {
  const { api } = useShell();
  const [tab, setTab] = useState<'system' | 'events' | 'logs' | 'report'>('system');
  const [restarting, setRestarting] = useState(false);
  const sys = useQuery({ queryKey: ['system'], queryFn: () => adminApi.system(api), refetchInterval: 10_000 });
  const canRestart = sys.data?.canRestart !== false;
  return (
    <div className="page">
      <PageHead title="System" meta="Services, resources, database and connections of this server">
        <Tabs
          label="System views"
          value={tab}
          options={[
            ['system', 'Overview'],
            ['events', 'Events'],
            ['logs', 'Log'],
            ['report', 'Health report'],
          ]}
          onChange={setTab}
        />
        <DownloadButton api={api} label="Diagnostics bundle" fetch={(a) => adminApi.diagnosticsBundle(a)} />
        <button type="button" className="btn btn--danger" disabled={!canRestart} title={canRestart ? undefined : 'The server says it cannot restart itself here'} onClick={() => setRestarting(true)}>
          Restart the server…
        </button>
      </PageHead>
      {tab === 'system' ? <Overview /> : tab === 'events' ? <Events /> : tab === 'logs' ? <Logs /> : <HealthReport />}
      {restarting ? <RestartDialog onClose={() => setRestarting(false)} /> : null}
    </div>
  );
}

function Overview() {
  const { api } = useShell();
  const qc = useQueryClient();
  const sys = useQuery({ queryKey: ['system'], queryFn: () => adminApi.system(api), refetchInterval: 10_000 });
  const [act, setAct] = useState<{ id: string; action: string } | null>(null);
  const run = useMutation({
    mutationFn: (a: { id: string; action: string }) => adminApi.serviceAction(api, a.id, a.action),
    onSettled: () => {
      setAct(null);
      void qc.invalidateQueries({ queryKey: ['system'] });
    },
  });
  if (!sys.data) return sys.error ? <ErrorNotice error={sys.error} /> : <Spinner label="Reading the system…" />;
  const d = sys.data;
  const services = (Array.isArray(d.services) ? d.services : []).filter(isObj);
  const lists = Object.entries(d).filter(([k, v]) => k !== 'services' && k !== 'history' && Array.isArray(v) && v.every(isObj)) as [string, Obj[]][];
  const objects = Object.entries(d).filter(([, v]) => isObj(v)) as [string, Obj][];
  return (
    <>
      <ErrorNotice error={run.error} />
      <Section title="Server">
        <Figures o={d} />
      </Section>
      <Section title="Services">
        <ObjTable
          rows={services}
          label="Services"
          action={(s) => {
            const id = String(s.id ?? '');
            const state = String(s.state ?? '');
            const can = s.stoppable === undefined ? true : !!s.stoppable;
            if (!can || !id) return null;
            return (
              <>
                {state === 'running' ? (
                  <button type="button" className="btn btn--small" onClick={() => setAct({ id, action: 'stop' })}>
                    Stop {id}
                  </button>
                ) : (
                  <button type="button" className="btn btn--small" onClick={() => setAct({ id, action: 'start' })}>
                    Start {id}
                  </button>
                )}
                {id !== 'control' && state === 'running' ? (
                  <button type="button" className="btn btn--small" onClick={() => setAct({ id, action: 'restart' })}>
                    Restart {id}
                  </button>
                ) : null}
              </>
            );
          }}
        />
      </Section>
      <div className="pcols">
        {objects.map(([k, o]) => (
          <Section key={k} title={words(k)}>
            <Figures o={o} />
            {Object.entries(o)
              .filter(([, v]) => Array.isArray(v) && v.length > 0 && v.every(isObj))
              .map(([kk, v]) => (
                <div key={kk}>
                  <h4>{words(kk)}</h4>
                  <ObjTable rows={v as Obj[]} label={words(kk)} />
                </div>
              ))}
          </Section>
        ))}
      </div>
      {lists.map(([k, rows]) => (
        <Section key={k} title={words(k)}>
          <ObjTable rows={rows} label={words(k)} />
        </Section>
      ))}
      {act ? (
        <Dialog title={`${words(act.action)} ${act.id}`} onClose={() => setAct(null)}>
          <p>Confirm this: it changes what the server is doing.</p>
          <div className="form__actions">
            <button type="button" className="btn" onClick={() => setAct(null)}>
              Cancel
            </button>
            <button type="button" className="btn btn--danger" disabled={run.isPending} onClick={() => run.mutate(act)}>
              {words(act.action)} {act.id}
            </button>
          </div>
        </Dialog>
      ) : null}
    </>
  );
}

function asRows(v: unknown): Obj[] {
  if (Array.isArray(v)) return v.filter(isObj);
  if (isObj(v)) for (const x of Object.values(v)) if (Array.isArray(x)) return x.filter(isObj);
  return [];
}

function Events() {
  const { api } = useShell();
  const [problems, setProblems] = useState(false);
  const q: Record<string, string> = problems ? { problems: 'true' } : {};
  const ev = useQuery({ queryKey: ['system-events', q], queryFn: () => adminApi.systemEvents(api, q) });
  return (
    <>
      <div className="ptoolbar">
        <SelectField
          label="Show"
          value={problems ? 'p' : ''}
          options={[
            ['', 'All events'],
            ['p', 'Problems only'],
          ]}
          onChange={(e) => setProblems(e.target.value === 'p')}
        />
      </div>
      <ErrorNotice error={ev.error} />
      {ev.data ? <ObjTable rows={asRows(ev.data)} label="Events" /> : <Spinner label="Loading…" />}
    </>
  );
}

function Logs() {
  const { api } = useShell();
  const [level, setLevel] = useState('');
  const [text, setText] = useState('');
  const q: Record<string, string> = { limit: '300' };
  if (level) q.level = level;
  if (text.trim()) q.q = text.trim();
  const logs = useQuery({ queryKey: ['system-logs', q], queryFn: () => adminApi.systemLogs(api, q) });
  return (
    <>
      <div className="ptoolbar">
        <SelectField
          label="Level"
          value={level}
          options={[
            ['', 'Any'],
            ['error', 'Errors'],
            ['warn', 'Warnings and errors'],
            ['info', 'Information and up'],
          ]}
          onChange={(e) => setLevel(e.target.value)}
        />
        <Field label="Containing" type="search" value={text} onChange={(e) => setText(e.target.value)} />
      </div>
      <ErrorNotice error={logs.error} />
      {logs.data ? <ObjTable rows={asRows(logs.data)} label="Log lines" /> : <Spinner label="Loading…" />}
    </>
  );
}

const PERIODS: [string, string, number][] = [
  ['24h', 'Last 24 hours', 24],
  ['7d', 'Last 7 days', 7 * 24],
  ['30d', 'Last 30 days', 30 * 24],
];

// The server's health over a period: its state now, the problems it sees, its services,
// then the events and log lines of the period at the chosen level; the same as a PDF.
function HealthReport() {
  const { api } = useShell();
  const [period, setPeriod] = useState('24h');
  const [level, setLevel] = useState('warn');
  // The period ends when it is asked for, so a refresh moves it along.
  const [asked, setAsked] = useState(() => Date.now());
  const hours = PERIODS.find((p) => p[0] === period)?.[2] ?? 24;
  const q = { from: new Date(asked - hours * 3_600_000).toISOString(), to: new Date(asked).toISOString(), level };
  const rep = useQuery({ queryKey: ['health-report', q], queryFn: () => adminApi.healthReport(api, q) });
  const d = rep.data;
  const build = d && isObj(d.build) ? d.build : {};
  return (
    <>
      <div className="ptoolbar">
        <SelectField label="Period" value={period} options={PERIODS.map(([v, l]) => [v, l] as [string, string])} onChange={(e) => setPeriod(e.target.value)} />
        <SelectField
          label="Log lines"
          value={level}
          options={[
            ['error', 'Errors'],
            ['warn', 'Warnings and errors'],
            ['all', 'All'],
          ]}
          onChange={(e) => setLevel(e.target.value)}
        />
        <button type="button" className="btn" onClick={() => setAsked(Date.now())}>
          Refresh
        </button>
        <DownloadButton api={api} label="Download the PDF" fetch={(a) => adminApi.healthReportPDF(a, q)} />
      </div>
      <ErrorNotice error={rep.error} />
      {!d ? (
        rep.error ? null : <Spinner label="Making the report…" />
      ) : (
        <>
          <Section title="Summary">
            <dl className="pkv">
              <dt>Status</dt>
              <dd>{shown('status', d.status)}</dd>
              <dt>Server</dt>
              <dd>{shown('server', d.server)}</dd>
              <dt>Version</dt>
              <dd>{shown('version', build.version)}</dd>
              <dt>Running since</dt>
              <dd>{shown('startedAt', d.startedAt)}</dd>
              <dt>Period</dt>
              <dd>
                {shown('from', d.from)} – {shown('to', d.to)}
              </dd>
            </dl>
          </Section>
          <Section title="Problems">
            <ObjTable rows={asRows(d.problems)} label="Problems" />
          </Section>
          <Section title="Services">
            <ObjTable rows={asRows(d.services)} label="Services of the report" />
          </Section>
          <Section title="Events of the period">
            <ObjTable rows={asRows(d.events)} label="Events of the period" />
          </Section>
          <Section title="Log lines of the period">
            {d.logsTruncated ? <Notice kind="info">Only the newest lines of the period are shown.</Notice> : null}
            <ObjTable rows={asRows(d.logs)} label="Log lines of the period" />
          </Section>
        </>
      )}
    </>
  );
}

function RestartDialog({ onClose }: { onClose: () => void }) {
  const { api } = useShell();
  const run = useMutation({ mutationFn: () => adminApi.restart(api) });
  return (
    <Dialog title="Restart the server" onClose={onClose}>
      <p>Confirm the restart: every screen disconnects for a moment.</p>
      <ErrorNotice error={run.error} />
      {run.isSuccess ? <Notice kind="info">The server is restarting; screens reconnect by themselves.</Notice> : null}
      <div className="form__actions">
        <button type="button" className="btn" onClick={onClose}>
          Close
        </button>
        <button type="button" className="btn btn--danger" disabled={run.isPending || run.isSuccess} onClick={() => run.mutate()}>
          Restart now
        </button>
      </div>
    </Dialog>
  );
}
