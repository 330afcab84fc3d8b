// Containers, navigation and frame components, the alarm table, and symbol instances.
import { lazy, Suspense, useEffect, useReducer, useState, type ReactNode } from 'react';
import { useQuery } from '@tanstack/react-query';
import { useAlarmList } from '../../alarms/hooks';
import { useAlarmSound } from '../../alarms/sounder';
import { ApiError } from '../../api/client';
import { Spinner } from '../../ui/controls';
import { formatTime } from '../../format';
import { useShell } from '../../shell/context';
import { CloseRow, Dialog } from '../../ui/dialog';
import { Children, ComponentView, RuntimeProvider, Unavailable, useRuntime, type WidgetProps } from '../context';
import { byZ, componentsOf, type Component } from '../document';
import { colour, num, text, textStyle } from '../look';
import type { Scalar } from '../expr';
import { assetURL } from './basic';
import { StateTimeline, Trend } from './trend';
import { NOT_ALLOWED, urlAllowed } from '../urlPolicy';

// The logbook's code comes with its first opening: a plant screen without it carries none.
const LogbookPanel = lazy(() => import('../../production/Logbook').then((m) => ({ default: m.LogbookPanel })));

// The header's logbook button: the logbook in a dialog over the screen.
function FrameLogbook({ button }: { button: (open: () => void) => ReactNode }) {
  const [open, setOpen] = useState(false);
  return (
    <>
      {button(() => setOpen(true))}
      {open ? (
        <Dialog title="Shift logbook" onClose={() => setOpen(false)} wide>
          <Suspense fallback={<Spinner label="Loading the logbook…" />}>
            <LogbookPanel compact />
          </Suspense>
        </Dialog>
      ) : null}
    </>
  );
}

function Panel({ c, depth, look, p }: WidgetProps) {
  const s = c.style ?? {};
  return (
    <div
      className="rt-panel"
      style={{
        background: look.fill ?? colour(s.fill, 'rgba(255,255,255,0.04)'),
        border: `${num(s.strokeWidth, 1)}px ${s.dash ?? 'solid'} ${look.stroke ?? colour(s.stroke, '#3a3a3a')}`,
        borderRadius: num(s.radius, 4),
      }}
    >
      {p.title !== undefined ? <div className="rt-panel__title" style={textStyle(s)}>{text(p.title)}</div> : null}
      <Children list={c.children} depth={depth} />
    </div>
  );
}

// Tabs: "tabs" lists the labels; a child's "props.tab" (0-based) says on which tab it is.
function Tabs({ c, depth, p }: WidgetProps) {
  const labels = Array.isArray(p.tabs) ? p.tabs.slice(0, 20).map((t, i) => (typeof t === 'object' && t ? text((t as { label?: unknown }).label, `Tab ${i + 1}`) : text(t, `Tab ${i + 1}`))) : ['Tab 1'];
  const [cur, setCur] = useState(0);
  const kids = componentsOf(c.children).filter((k) => Math.trunc(num(k.props?.tab, 0)) === cur);
  return (
    <div className="rt-tabs">
      <div className="rt-tabs__bar" role="tablist">
        {labels.map((l, i) => (
          <button key={i} type="button" role="tab" aria-selected={i === cur} className={`rt-tabs__tab${i === cur ? ' rt-tabs__tab--on' : ''}`} onClick={() => setCur(i)}>
            {l}
          </button>
        ))}
      </div>
      <div className="rt-tabs__body" role="tabpanel">
        <Children list={kids} depth={depth} />
      </div>
    </div>
  );
}

function Embed({ c, p }: WidgetProps) {
  const rt = useRuntime();
  const id = text(p.pageId);
  const params = p.params && typeof p.params === 'object' ? (p.params as Record<string, unknown>) : {};
  if (!id || !rt.embed) return <Unavailable c={c} why="No page chosen" />;
  return <div className="rt-embed">{rt.embed(id, params)}</div>;
}

// Web content only from addresses the site allows (runtime settings), in a sandbox.
export function webAllowed(url: string, allowed: unknown): boolean {
  if (!/^https?:\/\//i.test(url) && !url.startsWith('/')) return false;
  if (url.startsWith('//')) return false;
  if (url.startsWith('/')) return !url.startsWith('/api/');
  return urlAllowed(url, allowed);
}

function Web({ c, p }: WidgetProps) {
  const rt = useRuntime();
  const url = text(p.url);
  if (!url || !webAllowed(url, rt.frame?.allowedUrls)) return <Unavailable c={c} why={NOT_ALLOWED} />;
  return <iframe className="rt-web" src={url} title={c.name || 'Web page'} sandbox="allow-scripts allow-forms" referrerPolicy="no-referrer" />;
}

function MenuButton(w: WidgetProps) {
  return (
    <button type="button" className="rt-btn" onClick={() => w.fire('click')} disabled={!w.enabled && (w.c.actions ?? []).length > 0}>
      {text(w.p.label, w.c.name ?? 'Open')}
    </button>
  );
}

function PageTitle({ c }: WidgetProps) {
  const rt = useRuntime();
  return <div className="rt-text rt-title" style={textStyle(c.style)}>{rt.frame?.title ?? ''}</div>;
}

// Icons drawn here: the symbol fonts of plant PCs often lack these characters.
export const ICONS: Record<string, React.ReactNode> = {
  fullScreen: (
    <svg viewBox="0 0 24 24" width="18" height="18" fill="none" stroke="currentColor" strokeWidth="2">
      <path d="M4 9V4h5M20 9V4h-5M4 15v5h5M20 15v5h-5" />
    </svg>
  ),
  split: (
    <svg viewBox="0 0 24 24" width="18" height="18" fill="none" stroke="currentColor" strokeWidth="2">
      <rect x="3" y="4" width="18" height="16" rx="1" />
      <path d="M12 4v16" />
    </svg>
  ),
  settings: (
    <svg viewBox="0 0 24 24" width="18" height="18" fill="none" stroke="currentColor" strokeWidth="2">
      <circle cx="12" cy="12" r="3" />
      <path d="M12 2v3M12 19v3M2 12h3M19 12h3M4.9 4.9l2.1 2.1M17 17l2.1 2.1M4.9 19.1 7 17M17 7l2.1-2.1" />
    </svg>
  ),
  sound: (
    <svg viewBox="0 0 24 24" width="18" height="18" fill="none" stroke="currentColor" strokeWidth="2">
      <path d="M4 9h4l5-4v14l-5-4H4z" />
      <path d="M16 9a4 4 0 0 1 0 6M18.5 6.5a8 8 0 0 1 0 11" />
    </svg>
  ),
  logbook: (
    <svg viewBox="0 0 24 24" width="18" height="18" fill="none" stroke="currentColor" strokeWidth="2">
      <path d="M5 3h12a2 2 0 0 1 2 2v16H7a2 2 0 0 1-2-2z" />
      <path d="M9 8h6M9 12h6" />
    </svg>
  ),
  print: (
    <svg viewBox="0 0 24 24" width="18" height="18" fill="none" stroke="currentColor" strokeWidth="2">
      <path d="M6 9V3h12v6M6 18H4v-7h16v7h-2M8 14h8v7H8z" />
    </svg>
  ),
};

function FrameButton({ c, label, onClick, icon }: { c: Component; label: string; onClick?: () => void; icon: React.ReactNode }) {
  return (
    <button type="button" className="rt-framebtn" aria-label={label} title={label} onClick={onClick} disabled={!onClick} style={textStyle(c.style)}>
      <span aria-hidden="true">{icon}</span>
    </button>
  );
}

// The tab's alarm sound: "Enable sound" while the browser holds it back, "Silence" while
// an alarm calls, else quiet (and nothing to press).
function FrameSound({ c }: { c: Component }) {
  const s = useAlarmSound();
  const label = s.calling ? (s.blocked ? 'Enable sound' : 'Silence alarm sound') : 'No alarm is sounding';
  return (
    <button
      type="button"
      className={`rt-framebtn${s.calling ? ' rt-framebtn--calling' : ''}`}
      aria-label={label}
      title={label}
      onClick={s.calling ? (s.blocked ? s.unlock : s.silence) : undefined}
      disabled={!s.calling}
      style={textStyle(c.style)}
    >
      <span aria-hidden="true">{ICONS.sound}</span>
    </button>
  );
}

function useAlarmFigures() {
  const q = useAlarmList();
  const list = q.data ?? [];
  const active = list.filter((a) => a.active).length;
  const unacked = list.filter((a) => !a.acked).length;
  const top = [...list].sort((a, b) => a.priority - b.priority)[0];
  return { active, unacked, top, list };
}

function AlarmCounts({ c }: WidgetProps) {
  const f = useAlarmFigures();
  return (
    <div className="rt-alarmcounts" style={textStyle(c.style)} aria-label={`${f.active} active alarms, ${f.unacked} not acknowledged`}>
      <span className={`rt-pill${f.active ? ' rt-pill--alarm' : ''}`}>{f.active} active</span>
      <span className={`rt-pill${f.unacked ? ' rt-pill--warn' : ''}`}>{f.unacked} unacknowledged</span>
    </div>
  );
}

function AlarmBanner({ c }: WidgetProps) {
  const f = useAlarmFigures();
  return (
    <div className={`rt-alarmbanner${f.top ? ' rt-alarmbanner--on' : ''}`} style={textStyle(c.style)} role="status">
      {f.top ? `${f.top.source}: ${f.top.name}` : 'No alarms'}
    </div>
  );
}

// A tag path ("demo_compressor.pressure") may break after its dots and underscores, so a
// narrow table wraps it instead of pushing its last columns out of the box.
function breakable(path: string) {
  const parts = path.split(/(?<=[._])/);
  return parts.map((part, i) => (
    <span key={i}>
      {part}
      {i < parts.length - 1 ? <wbr /> : null}
    </span>
  ));
}

function alarmState(a: { active: boolean; acked: boolean }): string {
  return a.active ? (a.acked ? 'Active, acknowledged' : 'Active') : a.acked ? 'Cleared' : 'Cleared, not acknowledged';
}

// A narrow table (the container query in runtime.css) shows each alarm's state under its
// name instead of in a column of its own, so names keep their words whole and a row takes
// two lines, not four.
function AlarmTable({ c, p }: WidgetProps) {
  const f = useAlarmFigures();
  const max = Math.max(1, Math.min(500, Math.trunc(num(p.rows, 50))));
  return (
    <div className="rt-table rt-alarmtable" style={textStyle(c.style)}>
      <table>
        <thead>
          <tr>
            <th>Priority</th>
            <th className="rt-alarmtable__source">Source</th>
            <th>Alarm</th>
            <th>Since</th>
            <th className="rt-alarmtable__state">State</th>
          </tr>
        </thead>
        <tbody>
          {f.list.slice(0, max).map((a) => (
            <tr key={a.key} className={a.active ? 'rt-row--active' : undefined}>
              <td>{a.priority}</td>
              <td className="rt-alarmtable__source">{breakable(a.source)}</td>
              <td>
                {a.name}
                <div className="rt-alarmtable__under">{alarmState(a)}</div>
              </td>
              <td className="rt-alarmtable__since">{formatTime(Date.parse(a.activeAt))}</td>
              <td className="rt-alarmtable__state">{alarmState(a)}</td>
            </tr>
          ))}
          {f.list.length === 0 ? (
            <tr>
              <td colSpan={5}>No alarms</td>
            </tr>
          ) : null}
        </tbody>
      </table>
    </div>
  );
}

function Frame(kind: string) {
  return function FrameWidget(w: WidgetProps) {
    const rt = useRuntime();
    const f = rt.frame;
    const c = w.c;
    switch (kind) {
      case 'back':
        return <FrameButton c={c} label="Back" icon="←" onClick={f?.back} />;
      case 'menuToggle':
        return <FrameButton c={c} label="Menu" icon="☰" onClick={f?.toggleMenu} />;
      case 'fullScreen':
        return <FrameButton c={c} label="Full screen" icon={ICONS.fullScreen} onClick={f?.fullScreen} />;
      case 'print':
        return <FrameButton c={c} label="Print" icon={ICONS.print} onClick={f?.print} />;
      case 'favourite':
        return <FrameButton c={c} label={f?.favourite ? 'Remove from favourites' : 'Add to favourites'} icon={f?.favourite ? '★' : '☆'} onClick={f?.toggleFavourite} />;
      case 'screenTitle':
        return <div className="rt-text rt-title" style={textStyle(c.style)}>{f?.title ?? ''}</div>;
      case 'siteName':
        return <div className="rt-text" style={textStyle(c.style)}>{f?.site ?? ''}</div>;
      case 'logo': {
        const src = assetURL(w.p.src);
        return src ? <img className="rt-image" src={src} alt="" /> : <img className="rt-image" src="/favicon.png" alt="" />;
      }
      case 'breadcrumb':
        return (
          <nav className="rt-crumbs" aria-label="Breadcrumb" style={textStyle(c.style)}>
            {(f?.breadcrumb ?? []).map((b, i) => (
              <span key={i}>
                {i > 0 ? ' › ' : ''}
                {b.slug ? (
                  <a href={`/app/${b.slug}`} onClick={(e) => { e.preventDefault(); f?.navigate(b.slug!); }}>{b.label}</a>
                ) : (
                  b.label
                )}
              </span>
            ))}
          </nav>
        );
      case 'connection':
        return <div className={`rt-conn rt-conn--${f?.connection ?? 'idle'}`} role="status">{f?.connection === 'open' ? 'Live' : 'Offline'}</div>;
      case 'alarmCounts':
        return <AlarmCounts {...w} />;
      case 'alarmBanner':
        return <AlarmBanner {...w} />;
      case 'userMenu':
        return (
          <div className="rt-user">
            <span>{f?.user ?? ''}</span>
            {f ? <button type="button" className="rt-framebtn" onClick={f.signOut}>Sign out</button> : null}
          </div>
        );
      case 'search':
        return <SearchBox onSearch={(q) => f?.search(q)} />;
      case 'split':
        return (
          <button type="button" className="rt-framebtn" aria-label="Split screen" title="Split screen" aria-pressed={!!f?.split} onClick={f?.toggleSplit} disabled={!f?.toggleSplit} style={textStyle(c.style)}>
            <span aria-hidden="true">{ICONS.split}</span>
          </button>
        );
      case 'help':
        return <FrameHelp c={c} />;
      case 'machineStatus':
        return <FrameMachines c={c} />;
      case 'settings':
        return <FrameButton c={c} label="Look and language" icon={ICONS.settings} onClick={f?.openScreen ? () => f.openScreen!('/profile') : undefined} />;
      case 'sound':
        return <FrameSound c={c} />;
      case 'logbook':
        return <FrameLogbook button={(open) => <FrameButton c={c} label="Shift logbook" icon={ICONS.logbook} onClick={open} />} />;
      case 'update':
        // Only administrators update the server; for everyone else the place stays empty.
        return f?.admin ? (
          <button type="button" className="rt-navmenu__item rt-frame-update" onClick={() => f.openScreen?.('/admin/updates')} style={textStyle(c.style)}>
            Update
          </button>
        ) : (
          <span className="rt-frame-empty" aria-hidden="true" />
        );
      case 'admin':
        // Only administrators have a way in; for everyone else the place stays empty.
        return f?.admin ? (
          <button type="button" className="rt-navmenu__item rt-frame-admin" onClick={() => f.openScreen?.('/')} style={textStyle(c.style)}>
            Administration
          </button>
        ) : (
          <span className="rt-frame-empty" aria-hidden="true" />
        );
      case 'navMenu':
        return (
          <nav className="rt-navmenu" aria-label="Screens">
            {(f?.nav ?? []).map((n, i) => (
              <button key={i} type="button" className="rt-navmenu__item" onClick={() => n.slug && f?.navigate(n.slug)} disabled={!n.slug}>
                {n.label}
              </button>
            ))}
          </nav>
        );
      default:
        return <Unavailable c={c} why="This part is not available on this server" />;
    }
  };
}

// machineState's words for a machine's "$status".
const ONLINE = 1;

// The machines of the page shown: how many are online, each one's state in the tooltip.
function FrameMachines({ c }: { c: Component }) {
  const rt = useRuntime();
  const list = rt.frame?.machines ?? [];
  // A machine's "$status" has the system id -(16 × machine id + 1).
  const ids = list.map((m) => -(16 * m.id + 1));
  const key = ids.join(',');
  const [, bump] = useReducer((n: number) => n + 1, 0);
  const { store } = rt.scope;
  const { link } = rt;
  useEffect(() => {
    const l = key ? key.split(',').map(Number) : [];
    const offs = l.map((id) => store.subscribe(id, bump));
    const done = link?.use(l);
    return () => {
      for (const off of offs) off();
      done?.();
    };
  }, [store, link, key]);
  if (list.length === 0) return <div className="rt-status" style={textStyle(c.style)}>No machines</div>;
  const states = list.map((m, i) => ({ name: m.name, v: store.get(ids[i])?.v }));
  const online = states.filter((x) => x.v === ONLINE).length;
  const known = states.filter((x) => x.v !== undefined && x.v !== null).length;
  const col = known === 0 ? '#828282' : online === list.length ? '#27ae60' : online === 0 ? '#eb5757' : '#f2c94c';
  const words = (v: unknown) => (v === 1 ? 'online' : v === 2 ? 'offline' : v === 0 ? 'disabled' : 'unknown');
  return (
    <div className="rt-status" role="status" title={states.map((x) => `${x.name}: ${words(x.v)}`).join('\n')} style={textStyle(c.style)}>
      <span className="rt-status__dot" style={{ background: col }} />
      <span className="rt-status__name">{list.length === 1 ? list[0].name : 'Machines'}</span>
      <span className="rt-status__state">{list.length === 1 ? words(states[0].v) : `${online} of ${list.length} online`}</span>
    </div>
  );
}

interface HelpAnswer {
  contact?: Record<string, unknown>;
  site?: unknown;
  computer?: unknown;
  version?: unknown;
  built?: unknown;
  user?: unknown;
  role?: unknown;
}

// Help: whom to call for support, and what a support person asks first.
function FrameHelp({ c }: { c: Component }) {
  const [open, setOpen] = useState(false);
  return (
    <>
      <FrameButton c={c} label="Help" icon="?" onClick={() => setOpen(true)} />
      {open ? <HelpDialog onClose={() => setOpen(false)} /> : null}
    </>
  );
}

export function HelpDialog({ onClose }: { onClose: () => void }) {
  const { api } = useShell();
  const q = useQuery({ queryKey: ['app-help'], staleTime: 300_000, queryFn: ({ signal }) => api.get<HelpAnswer>('/app/help', { signal }) });
  const h = q.data ?? {};
  const ct = h.contact && typeof h.contact === 'object' ? h.contact : {};
  const t = (v: unknown) => text(v).slice(0, 300);
  const web = t(ct.website);
  const rows: [string, React.ReactNode][] = [
    ['Support', t(ct.name)],
    ['Telephone', t(ct.phone) ? <a href={`tel:${t(ct.phone).replace(/[^+\d]/g, '')}`}>{t(ct.phone)}</a> : ''],
    ['Chat', t(ct.whatsapp)],
    ['E-mail', t(ct.email) ? <a href={`mailto:${t(ct.email)}`}>{t(ct.email)}</a> : ''],
    ['Hours', t(ct.hours)],
    ['Website', /^https?:\/\//i.test(web) ? <a href={web} target="_blank" rel="noopener noreferrer">{web}</a> : web],
    ['Address', t(ct.address)],
    ['Site', t(h.site)],
    ['Computer', t(h.computer)],
    ['Version', `${t(h.version)}${t(h.built) ? ` (${t(h.built)})` : ''}`],
    ['Signed in', `${t(h.user)}${t(h.role) ? ` (${t(h.role)})` : ''}`],
  ];
  return (
    <Dialog title="Help" onClose={onClose}>
      {q.error ? <p role="alert">{q.error instanceof ApiError && q.error.status === 404 ? 'Help is not available on this server' : (q.error as Error).message}</p> : null}
      <dl className="write-offer">
        {rows
          .filter(([, v]) => v !== '' && v !== ' ()')
          .map(([k, v]) => (
            <div key={k} style={{ display: 'contents' }}>
              <dt>{k}</dt>
              <dd>{v}</dd>
            </div>
          ))}
      </dl>
      <CloseRow onClose={onClose} />
    </Dialog>
  );
}

function SearchBox({ onSearch }: { onSearch: (q: string) => void }) {
  const [q, setQ] = useState('');
  return (
    <form className="rt-search" role="search" onSubmit={(e) => { e.preventDefault(); onSearch(q); }}>
      <input type="search" aria-label="Search screens and tags" placeholder="Search" value={q} maxLength={100} onChange={(e) => setQ(e.target.value)} />
    </form>
  );
}

// A symbol instance: the symbol version's components drawn in the instance's box, with
// the instance's parameter values (else the symbol's defaults).
function SymbolInstance({ c, depth }: WidgetProps) {
  const rt = useRuntime();
  const doc = c.symbolId ? rt.symbols[`${c.symbolId}@${c.symbolVersion ?? 0}`] ?? findLatest(rt.symbols, c.symbolId) : undefined;
  if (!doc || depth >= 8) return <Unavailable c={c} why="Symbol not available" />;
  const params: Record<string, Scalar | undefined> = {};
  for (const p of doc.parameters ?? []) if (p && typeof p.name === 'string') params[p.name] = p.default ?? null;
  for (const [k, v] of Object.entries(c.params ?? {})) {
    // A parameter value naming a page parameter ("$machine") passes that one on.
    params[k] = typeof v === 'string' && /^\$[a-zA-Z][a-zA-Z0-9_]{0,31}$/.test(v) ? rt.scope.params[v.slice(1)] ?? null : v;
  }
  const sw = num(doc.width, c.w) || 1;
  const sh = num(doc.height, c.h) || 1;
  const inner = { ...rt, scope: { ...rt.scope, params } };
  return (
    <div className="rt-symbol" style={{ width: sw, height: sh, transform: `scale(${c.w / sw}, ${c.h / sh})`, transformOrigin: '0 0' }}>
      <RuntimeProvider value={inner}>
        {byZ(componentsOf(doc.components)).map((k) => (
          <ComponentView key={k.id} c={k} depth={depth + 1} />
        ))}
      </RuntimeProvider>
    </div>
  );
}

function findLatest(symbols: Record<string, unknown>, id: string) {
  let best: [number, unknown] | null = null;
  for (const [k, v] of Object.entries(symbols)) {
    const at = k.lastIndexOf('@');
    if (k.slice(0, at) !== id) continue;
    const ver = Number(k.slice(at + 1));
    if (!best || ver > best[0]) best = [ver, v];
  }
  return best?.[1] as import('../document').SymbolDocument | undefined;
}

const FRAME_KINDS = [
  'back', 'menuToggle', 'breadcrumb', 'screenTitle', 'favourite', 'logo', 'siteName', 'alarmCounts', 'alarmBanner',
  'sound', 'logbook', 'search', 'split', 'print', 'fullScreen', 'settings', 'help', 'connection', 'machineStatus',
  'userMenu', 'navMenu', 'update', 'admin',
];

export const FRAME: Record<string, (w: WidgetProps) => React.ReactNode> = {
  'container.panel': Panel,
  'container.tabs': Tabs,
  'container.embed': Embed,
  'container.web': Web,
  'nav.menuButton': MenuButton,
  'nav.pageTitle': PageTitle,
  'data.alarmTable': AlarmTable,
  'data.trend': Trend,
  'data.stateTimeline': StateTimeline,
  symbol: SymbolInstance,
  ...Object.fromEntries(FRAME_KINDS.map((k) => [`frame.${k}`, Frame(k)])),
};
