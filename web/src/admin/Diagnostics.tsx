// Administrators: the system page (services with stop, start and restart, resources,
// disk, database and connections), the server's events and log lines, the health report
// of a period with its PDF, a restart of the whole server, and the diagnostics bundle to
// send to support.
import { useMutation, useQuery, useQueryClient } from '@tanstack/react-query';
import { useState, type ReactNode } from 'react';
import { adminApi } from '../api/admin';
import { useShell } from '../shell/context';
import { Dialog } from '../ui/dialog';
import { ErrorNotice, Field, Notice, PageHead, SelectField, Spinner } from '../ui/controls';
import { formatIso } from '../format';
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

// Record keys whose words alone would read poorly.
const KEY_WORDS: Record<string, string> = {
  app: 'Used by Kelvanor',
  cpuPercent: 'CPU',
  memBytes: 'Memory',
  memPercent: 'Memory of the computer',
  storageBytes: 'Storage used',
  uptimeSeconds: 'Up for',
  startedAt: 'Started',
  canRestart: 'Can restart itself',
  heapBytes: 'Heap in use',
  sysBytes: 'Memory from the system',
  gcCount: 'Collections',
  panics: 'Internal errors recovered',
  bufferRows: 'Rows waiting in the buffer',
  bufferBytes: 'Buffer size',
  sizeBytes: 'Size',
  maxConnections: 'Connection limit',
  poolInUse: 'Pool connections in use',
  poolMax: 'Pool size',
  mqttClients: 'MQTT clients',
  publicUrl: 'Public address',
  buildDate: 'Built',
};

// Column headers of the figure lists, by the list's key.
const LIST_HEADERS: Record<string, Record<string, string>> = {
  tables: { name: 'Table', bytes: 'Size', rows: 'Rows (estimate)' },
  components: { id: 'Part', processes: 'Processes', cpuPercent: 'CPU', memBytes: 'Memory', startedAt: 'Started' },
  folders: { name: 'Folder', bytes: 'Size' },
};

// The components are named by id (server, database).
const listRows = (k: string, rows: Obj[]): Obj[] => (k === 'components' ? rows.map((r) => ({ ...r, id: sentence(str(r.id)) })) : rows);

function uptime(s: number): string {
  if (s >= 86400) return `${Math.floor(s / 86400)} d ${Math.floor((s % 86400) / 3600)} h`;
  if (s < 3600) return `${Math.floor(s / 60)} min`;
  return `${Math.floor(s / 3600)} h ${Math.floor((s % 3600) / 60)} min`;
}

function words(k: string): string {
  if (KEY_WORDS[k]) return KEY_WORDS[k];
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
    if (/seconds$/i.test(k)) return uptime(v);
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

const str = (v: unknown): string => (typeof v === 'string' ? v : v === null || v === undefined ? '' : String(v));
const sentence = (s: string): string => s.charAt(0).toUpperCase() + s.slice(1);
const withSeconds = (t: unknown): string => (typeof t === 'string' && t ? formatIso(t, true) : '—');

// What to do instead where the server cannot restart itself.
const NO_RESTART =
  'This server cannot restart itself: it is not running as a service, or it is one of a redundant pair. Restart it where it runs: systemctl restart tolvane for the service, or stop and start the program where it was started.';

const STATUS: Record<string, string> = { ok: 'Running normally', warning: 'Needs attention', degraded: 'Critical problem' };
const DB_STATUS: Record<string, string> = { ok: 'OK', error: 'Not reachable' };
const SEVERITY: Record<string, string> = { critical: 'Critical', warning: 'Warning' };

// The server's problem ids as sentences: %n the count, %of the whole, %p the percent.
const PROBLEMS: Record<string, string> = {
  database_down: 'Database not reachable',
  logging_paused: 'Data logging paused',
  release_failed: 'Controls not released: %n',
  tables_failing: 'Data tables failing: %n of %of',
  disk_low: 'Kelvanor disk %p %% full',
  services_stopped: 'Services stopped: %n of %of',
  machines_offline: 'Machines offline: %n of %of',
  tags_bad: 'Tags without a good value: %n of %of',
  buffer_waiting: 'Rows waiting to be stored: %n',
  recovered_errors: 'Internal errors recovered: %n',
  failed_logins: 'Failed sign-ins in the last hour: %n',
  memory_high: 'Kelvanor memory high: %p %%',
  cpu_high: 'Kelvanor CPU high: %p %%',
  database_connections: 'Database connections almost used up: %p %%',
  recipe_variance: 'Machines away from their recipe: %n',
};

export function problemText(p: Obj, labels: Map<string, string> = new Map()): string {
  const n = (k: string) => (typeof p[k] === 'number' ? (p[k] as number) : 0);
  const id = str(p.id);
  let text = (PROBLEMS[id] ?? id).replace(/%of|%n|%p|%%/g, (m) => (m === '%n' ? String(n('count')) : m === '%of' ? String(n('of')) : m === '%p' ? n('percent').toFixed(0) : '%'));
  const names = Array.isArray(p.names) ? p.names.map(str) : [];
  if (names.length > 0) {
    // The stopped services are named by id; people know them by their labels.
    const shownNames = id === 'services_stopped' ? names.map((x) => labels.get(x) ?? x) : names;
    const more = n('count') > names.length ? ` and ${n('count') - names.length} more` : '';
    text += ` (${shownNames.join(', ')}${more})`;
  }
  return text;
}

function Problems({ rows, labels }: { rows: Obj[]; labels: Map<string, string> }) {
  if (rows.length === 0) return <p>No problems. Everything in Kelvanor is running normally.</p>;
  return (
    <ul className="pproblems" aria-label="Problems">
      {rows.map((p, i) => (
        <li key={i}>
          <strong className={`pproblems__sev pproblems__sev--${str(p.severity)}`}>{SEVERITY[str(p.severity)] ?? ''}</strong> {problemText(p, labels)}
        </li>
      ))}
    </ul>
  );
}

type ServiceAct = { id: string; label: string; action: 'stop' | 'start' | 'restart' };

// Service id to the label the server gives it.
function labelsOf(services: Obj[]): Map<string, string> {
  return new Map(services.map((s) => [str(s.id), str(s.label) || str(s.id)]));
}

function stateText(s: Obj): string {
  const by = str(s.stoppedBy);
  const state = str(s.state);
  if (state === 'stopped') return by ? `Stopped by ${by}` : 'Stopped';
  if (state === 'stopping') return by ? `Stopping, asked by ${by}` : 'Stopping';
  return sentence(state) || '—';
}

// A table of the page's look: its column headings (an empty one is read out as "Actions"),
// then the rows it is given.
function Grid({ label, heads, children }: { label: string; heads: ReactNode[]; children: ReactNode }) {
  return (
    <div className="table-wrap">
      <table className="grid" aria-label={label}>
        <thead>
          <tr>
            {heads.map((h, i) => (
              <th key={i} scope="col">
                {h === '' ? <span className="sr-only">Actions</span> : h}
              </th>
            ))}
          </tr>
        </thead>
        <tbody>{children}</tbody>
      </table>
    </div>
  );
}

// The managed services as people know them; with onAct, each row offers its actions.
function ServicesTable({ rows, label, onAct }: { rows: Obj[]; label: string; onAct?: (a: ServiceAct) => void }) {
  if (rows.length === 0) return <p className="muted">None.</p>;
  return (
    <Grid label={label} heads={['Service', 'State', 'Since', ...(onAct ? [''] : [])]}>
      {rows.map((s) => {
        const id = str(s.id);
        const name = str(s.label) || id;
        const state = str(s.state);
        const can = s.stoppable === undefined ? true : !!s.stoppable;
        const button = (action: ServiceAct['action'], text: string) => (
          <button type="button" className="btn btn--small" aria-label={`${text} ${name}`} onClick={() => onAct?.({ id, label: name, action })}>
            {text}
          </button>
        );
        return (
          <tr key={id} data-row={id}>
            <td>{name}</td>
            <td>
              {stateText(s)}
              {state === 'running' && typeof s.lastStoppedAt === 'string' ? <div className="muted">Last stopped {when(s.lastStoppedAt)}</div> : null}
            </td>
            <td>{when(str(s.since))}</td>
            {onAct ? (
              <td className="prow-actions">
                {can && id && state === 'running' ? button('stop', 'Stop') : null}
                {can && id && state === 'stopped' ? button('start', 'Start') : null}
                {can && id && id !== 'control' && state === 'running' ? button('restart', 'Restart') : null}
              </td>
            ) : null}
          </tr>
        );
      })}
    </Grid>
  );
}

// The on and off history: services, devices, the database and the server itself.
function EventsTable({ rows, label, labels }: { rows: Obj[]; label: string; labels: Map<string, string> }) {
  if (rows.length === 0) return <p>Nothing went off or on in this period.</p>;
  return (
    <Grid label={label} heads={['Time', 'Kind', 'What', 'Event', 'Detail']}>
      {rows.map((e, i) => {
        const subject = str(e.subject);
        return (
          <tr key={str(e.id) || i}>
            <td className="ptime">{withSeconds(e.ts)}</td>
            <td>{sentence(str(e.kind))}</td>
            <td>{e.kind === 'service' ? (labels.get(subject) ?? subject) : subject}</td>
            <td>{sentence(str(e.event).replace(/_/g, ' '))}</td>
            <td>{`${str(e.detail)} ${str(e.username)}`.trim()}</td>
          </tr>
        );
      })}
    </Grid>
  );
}

// A log line's message followed by its fields as key=value, sorted.
export function logMessage(l: Obj): string {
  const msg = str(l.msg);
  if (!isObj(l.fields)) return msg;
  const parts = Object.entries(l.fields)
    .map(([k, v]) => `${k}=${typeof v === 'string' ? v : JSON.stringify(v)}`)
    .sort();
  return parts.length > 0 ? `${msg}  ${parts.join(' ')}` : msg;
}

function LogTable({ rows, label, empty }: { rows: Obj[]; label: string; empty: string }) {
  if (rows.length === 0) return <p>{empty}</p>;
  return (
    <Grid label={label} heads={['Time', 'Level', 'Message']}>
      {rows.map((l, i) => (
        <tr key={i} className={l.level === 'ERROR' ? 'plog--error' : l.level === 'WARN' ? 'plog--warn' : undefined}>
          <td className="ptime">{withSeconds(l.time)}</td>
          <td>{str(l.level)}</td>
          <td className="plog__msg">{logMessage(l)}</td>
        </tr>
      ))}
    </Grid>
  );
}

// A list of objects as a table of their plain fields.
function ObjTable({ rows, label, headers = {} }: { rows: Obj[]; label: string; headers?: Record<string, string> }) {
  if (rows.length === 0) return <p className="muted">None.</p>;
  const keys = [...new Set(rows.flatMap((r) => Object.keys(r).filter((k) => typeof r[k] !== 'object' || r[k] === null)))].slice(0, 8);
  return (
    <Grid label={label} heads={keys.map((k) => headers[k] ?? words(k))}>
      {rows.map((r, i) => (
        <tr key={i} data-row={String(r.id ?? r.name ?? i)}>
          {keys.map((k) => (
            <td key={k}>{shown(k, r[k])}</td>
          ))}
        </tr>
      ))}
    </Grid>
  );
}

export function Diagnostics() {
  const { api } = useShell();
  const [tab, setTab] = useState<'system' | 'events' | 'logs' | 'report'>('system');
  const [restarting, setRestarting] = useState(false);
  const sys = useQuery({ queryKey: ['system'], queryFn: () => adminApi.system(api), refetchInterval: 10_000 });
  // Offered only where the server says it can restart itself.
  const canRestart = sys.data?.canRestart === true;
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
        {canRestart ? (
          <button type="button" className="btn btn--danger" onClick={() => setRestarting(true)}>
            Restart the server…
          </button>
        ) : null}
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
  const [act, setAct] = useState<ServiceAct | null>(null);
  const run = useMutation({
    mutationFn: (a: ServiceAct) => adminApi.serviceAction(api, a.id, a.action),
    onSettled: () => {
      setAct(null);
      void qc.invalidateQueries({ queryKey: ['system'] });
    },
  });
  if (!sys.data) return sys.error ? <ErrorNotice error={sys.error} /> : <Spinner label="Reading the system…" />;
  const d = sys.data;
  const services = asRows(d.services);
  const labels = labelsOf(services);
  const shownApart = ['services', 'history', 'problems'];
  const lists = Object.entries(d).filter(([k, v]) => !shownApart.includes(k) && Array.isArray(v) && v.every(isObj)) as [string, Obj[]][];
  const objects = Object.entries(d).filter(([, v]) => isObj(v)) as [string, Obj][];
  const actWord = act ? sentence(act.action) : '';
  return (
    <>
      <ErrorNotice error={run.error} />
      <Section title="Server">
        <Figures o={{ ...d, status: STATUS[str(d.status)] ?? d.status }} />
        {d.canRestart === false ? <p className="muted">{NO_RESTART}</p> : null}
      </Section>
      <Section title="Needs attention">
        <Problems rows={asRows(d.problems)} labels={labels} />
      </Section>
      <Section title="Services">
        <ServicesTable rows={services} label="Services" onAct={setAct} />
      </Section>
      <div className="pcols">
        {objects.map(([k, o]) => (
          <Section key={k} title={words(k)}>
            <Figures o={k === 'database' ? { ...o, status: DB_STATUS[str(o.status)] ?? o.status } : o} />
            {Object.entries(o)
              .filter(([, v]) => Array.isArray(v) && v.length > 0 && v.every(isObj))
              .map(([kk, v]) => (
                <div key={kk}>
                  <h4>{words(kk)}</h4>
                  <ObjTable rows={listRows(kk, v as Obj[])} label={words(kk)} headers={LIST_HEADERS[kk]} />
                </div>
              ))}
          </Section>
        ))}
      </div>
      {lists.map(([k, rows]) => (
        <Section key={k} title={words(k)}>
          <ObjTable rows={listRows(k, rows)} label={words(k)} headers={LIST_HEADERS[k]} />
        </Section>
      ))}
      {act ? (
        <Dialog title={`${actWord} ${act.label}`} onClose={() => setAct(null)}>
          <p>Confirm this: it changes what the server is doing.</p>
          <div className="form__actions">
            <button type="button" className="btn" onClick={() => setAct(null)}>
              Cancel
            </button>
            <button type="button" className="btn btn--danger" disabled={run.isPending} onClick={() => run.mutate(act)}>
              {actWord} {act.label}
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
  const sys = useQuery({ queryKey: ['system'], queryFn: () => adminApi.system(api), refetchInterval: 10_000 });
  const labels = labelsOf(asRows(sys.data?.services));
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
      {ev.data ? <EventsTable rows={asRows(ev.data)} label="Events" labels={labels} /> : <Spinner label="Loading…" />}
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
      {logs.data ? <LogTable rows={asRows(logs.data)} label="Log lines" empty="No log lines match." /> : <Spinner label="Loading…" />}
    </>
  );
}

const LOG_LEVELS: Record<string, string> = { all: 'All log lines', warn: 'Warnings and errors', error: 'Errors only' };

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
  const services = asRows(d?.services);
  const labels = labelsOf(services);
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
              <dd>{STATUS[str(d.status)] ?? shown('status', d.status)}</dd>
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
          <Section title="Needs attention">
            <Problems rows={asRows(d.problems)} labels={labels} />
          </Section>
          <Section title="Services">
            <ServicesTable rows={services} label="Services of the report" />
          </Section>
          <Section title="On and off history">
            <EventsTable rows={asRows(d.events)} label="On and off history" labels={labels} />
          </Section>
          <Section title={`Server log · ${LOG_LEVELS[str(d.level)] ?? str(d.level)}`}>
            {d.logsTruncated ? <Notice kind="info">Only the newest lines of the period are shown.</Notice> : null}
            <LogTable rows={asRows(d.logs)} label="Server log" empty="No log lines in this period at this severity." />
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
