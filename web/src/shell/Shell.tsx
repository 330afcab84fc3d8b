// The signed-in frame: header with the site, the alarm bell, the live connection and the
// user menu, the navigation, operator banners and the screen of the address. It owns the
// live channel of the session and the cache of server data, which the channel's change
// notices invalidate.
import { QueryClient, QueryClientProvider } from '@tanstack/react-query';
import { Suspense, useCallback, useEffect, useMemo, useRef, useState } from 'react';
import { BrowserRouter, Link, Navigate, NavLink, Route, Routes, matchPath, useLocation, useNavigate } from 'react-router';
import type { ApiClient } from '../api/client';
import { FailoverGuard } from '../api/failover';
import type { MeResponse } from '../api/types';
import { ROLE_LABEL } from '../format';
import { LiveChannel, type Banner, type ChannelState } from '../live/channel';
import { ValueStore } from '../live/store';
import { Notice } from '../ui/controls';
import { AlarmBell } from '../alarms/AlarmBell';
import { PasswordForm } from '../accounts/ChangePassword';
import { ShellContext, isAdmin, roleRank, type ShellValue } from './context';
import { WriteClient } from '../writes/client';
import { WritesContext } from '../writes/context';
import {
  AlarmAudioSettings,
  AlarmDefs,
  AlarmHistory,
  AlarmList,
  ApiKeys,
  AuditLog,
  BatchRecords,
  DashboardDesignerPage,
  DashboardViewerPage,
  DashboardsPage,
  DataTableEdit,
  DataTableRows,
  DataTables,
  Directory,
  Discover,
  Editor,
  Energy,
  Integrations,
  Library,
  LiveValues,
  Logbook,
  MachinePage,
  Machines,
  Maintenance,
  Notifications,
  Oee,
  OutsideData,
  PageList,
  Profile,
  RecipeRules,
  RecipeTemplates,
  RecipeVariance,
  Recipes,
  RecordTableEdit,
  RecordTableRows,
  RecordTables,
  ReportEdit,
  Reports,
  RuntimeScreen,
  ScreenLoading,
  Trends,
  Users,
} from './lazy';
import { ADMIN_ROUTES, ADMIN_NAV, HELP_ROUTE } from '../admin/routes';
import { ASSISTANT_ADMIN_ROUTE, ASSISTANT_NAV, ASSISTANT_NAV_GROUP, ASSISTANT_ROUTE, AssistantButton } from '../assistant/entry';

// How often a person's input is turned into a session renewal.
export const ACTIVITY_TOUCH_MS = 60_000;
const MAX_BANNERS = 5;

interface Props {
  api: ApiClient;
  me: MeResponse;
  liveURL: () => string;
  WebSocketImpl?: typeof WebSocket;
  onMe: (me: MeResponse) => void;
  onSignedOut: () => void;
  // The live channel was closed because the sign-in ended (or changed).
  onSessionCheck: (reason: string) => void;
}

export function Shell({ api, me, liveURL, WebSocketImpl, onMe, onSignedOut, onSessionCheck }: Props) {
  const store = useMemo(() => new ValueStore(), []);
  const [conn, setConn] = useState<ChannelState>('idle');
  const [banners, setBanners] = useState<(Banner & { key: number })[]>([]);
  const [signOutError, setSignOutError] = useState<string | null>(null);
  const [changing, setChanging] = useState(false);
  const bannerKey = useRef(0);
  const cb = useRef({ onMe, onSessionCheck });
  cb.current = { onMe, onSessionCheck };
  const queries = useMemo(
    () =>
      new QueryClient({
        defaultOptions: { queries: { retry: false, refetchOnWindowFocus: false, staleTime: 5000 } },
      }),
    [],
  );

  const writesRef = useRef<WriteClient | null>(null);
  const failoverRef = useRef<FailoverGuard | null>(null);
  const channel = useMemo(
    () =>
      new LiveChannel({
        url: liveURL,
        WebSocketImpl,
        onSnap: (vals) => store.applySnap(vals),
        onChg: (vals) => store.applyChg(vals),
        onSessionEnded: (reason) => cb.current.onSessionCheck(reason),
        onConnectFailed: () => {
          // A refused upgrade looks like any other failure; asking who we are tells
          // a lost sign-in (the API client reports a 401) from a server that is away.
          api.me().then((m) => cb.current.onMe(m), () => {});
        },
        onBanner: (b) => {
          const key = ++bannerKey.current;
          setBanners((list) => [...list, { ...b, key }].slice(-MAX_BANNERS));
        },
        onMessage: (m) => {
          if (writesRef.current?.handle(m)) return;
          if (m.t === 'settings.updated') {
            api.me().then((x) => cb.current.onMe(x), () => {});
            void queries.invalidateQueries({ queryKey: ['alarm-audio'] });
          }
          if (m.t === 'alarms') void queries.invalidateQueries({ queryKey: ['alarms'] });
        },
        // Reconnected: what changed while away is read again.
        onState: (st) => {
          setConn(st);
          // No answer can come over a closed connection, and the server has released
          // every hold pressed over it.
          if (st !== 'open' && st !== 'connecting') writesRef.current?.connectionLost();
          if (st === 'waiting') void failoverRef.current?.serverLost();
          if (st === 'open') void queries.invalidateQueries({ queryKey: ['alarms'] });
        },
      }),
    [api, store, liveURL, WebSocketImpl, queries],
  );

  // After a failover of a redundant pair the tab moves to the partner without a new sign-in.
  const failover = useMemo(
    () => new FailoverGuard({ api, go: (url) => location.assign(url), here: () => location.pathname + location.search, slot: () => api.tabSlot }),
    [api],
  );
  failoverRef.current = failover;
  useEffect(() => {
    void failover.start();
    return () => failover.stop();
  }, [failover]);

  const writes = useMemo(() => new WriteClient(channel), [channel]);
  writesRef.current = writes;

  useEffect(() => {
    channel.start();
    return () => channel.stop();
  }, [channel]);

  const subscribe = useCallback((ids: number[]) => channel.subscribe(ids), [channel]);

  // Renew the session while a person is using the screen, even when the screen itself
  // only receives values: a request marked as activity once a minute after input.
  useEffect(() => {
    let lastInput = 0;
    let lastTouch = Date.now();
    const mark = () => {
      lastInput = Date.now();
    };
    window.addEventListener('pointerdown', mark, { passive: true });
    window.addEventListener('keydown', mark);
    const timer = setInterval(() => {
      if (lastInput > lastTouch) {
        lastTouch = Date.now();
        api.me({ activity: true }).then((m) => cb.current.onMe(m), () => {});
      }
    }, ACTIVITY_TOUCH_MS);
    return () => {
      window.removeEventListener('pointerdown', mark);
      window.removeEventListener('keydown', mark);
      clearInterval(timer);
    };
  }, [api]);

  // Every sign-out of the client, from the user menu and from a page's own button alike.
  const signOut = useCallback(async () => {
    setSignOutError(null);
    // Closed first: the server ends the channel of a signed-out session, and that close
    // must not read as a sign-in that ended by itself.
    channel.stop();
    try {
      await api.logout();
    } catch (err) {
      setSignOutError((err as Error).message);
      channel.start();
      return;
    }
    onSignedOut();
  }, [api, channel, onSignedOut]);

  const shellValue: ShellValue = useMemo(() => ({ api, me, onMe, signOut }), [api, me, onMe, signOut]);

  return (
    <ShellContext.Provider value={shellValue}>
      <WritesContext.Provider value={writes}>
      <QueryClientProvider client={queries}>
        <BrowserRouter>
    <div className="shell">
      <header className="topbar">
        <div className="topbar__brand">
          <img src="/favicon.png" alt="" width={28} height={28} />
          <span className="topbar__product">Kelvanor</span>
          {me.site ? <span className="topbar__site">{me.site}</span> : null}
        </div>
        <div className="topbar__right">
          <AssistantButton />
          <AlarmBell />
          <ConnectionBadge state={conn} />
          <UserMenu me={me} onChangePassword={() => setChanging(true)} onSignOut={signOut} />
        </div>
      </header>
      <Navigation me={me} />
      {banners.length > 0 || signOutError ? (
        <div className="banners">
          {signOutError ? <Notice kind="error">Signing out failed: {signOutError}</Notice> : null}
          {banners.map((b) => (
            <div key={b.key} className={`banner banner--${b.level}`} role={b.level === 'error' ? 'alert' : 'status'}>
              <span>{b.text}</span>
              <button
                type="button"
                className="banner__close"
                aria-label="Dismiss"
                onClick={() => setBanners((list) => list.filter((x) => x.key !== b.key))}
              >
                ×
              </button>
            </div>
          ))}
        </div>
      ) : null}
      <main className="content">
        <Suspense fallback={<ScreenLoading />}>
        <Routes>
          {/* The plant-wide live values are an administrators' view; others start at the alarms. */}
          <Route path="/" element={isAdmin(me) ? <LiveValues api={api} store={store} subscribe={subscribe} /> : <Navigate to="/alarms" replace />} />
          <Route path="/app/*" element={<RuntimeScreen store={store} subscribe={subscribe} conn={conn} />} />
          <Route path="/alarms" element={<AlarmList />} />
          <Route path="/alarms/history" element={<AlarmHistory />} />
          <Route path="/profile" element={<Profile />} />
          <Route path="/recipes" element={<Recipes />} />
          <Route path="/recipes/batch-records" element={<BatchRecords />} />
          <Route path="/recipes/variance" element={<RecipeVariance />} />
          <Route path="/energy" element={<Energy />} />
          <Route path="/oee" element={<Oee />} />
          <Route path="/maintenance" element={<Maintenance />} />
          <Route path="/logbook" element={<Logbook />} />
          {roleRank(me.user.role) >= 2 ? <Route path="/outside-data" element={<OutsideData />} /> : null}
          {HELP_ROUTE}
          {ASSISTANT_ROUTE}
          <Route path="/reports" element={<DashboardsPage />} />
          <Route path="/reports/dashboards/:id" element={<DashboardViewerPage />} />
          {isAdmin(me) ? (
            <>
              <Route path="/admin/machines" element={<Machines />} />
              <Route path="/admin/machines/:id" element={<MachinePage />} />
              <Route path="/admin/alarms" element={<AlarmDefs />} />
              <Route path="/admin/alarm-audio" element={<AlarmAudioSettings />} />
              <Route path="/admin/data-tables" element={<DataTables />} />
              <Route path="/admin/data-tables/new" element={<DataTableEdit />} />
              <Route path="/admin/data-tables/:id" element={<DataTableEdit />} />
              <Route path="/admin/users" element={<Users />} />
              <Route path="/admin/audit" element={<AuditLog />} />
              <Route path="/admin/directory" element={<Directory />} />
              <Route path="/admin/api-keys" element={<ApiKeys />} />
              <Route path="/admin/notifications" element={<Notifications />} />
              <Route path="/admin/machines/discover" element={<Discover />} />
              <Route path="/admin/trends" element={<Trends />} />
              <Route path="/admin/pages" element={<PageList />} />
              <Route path="/admin/pages/:id" element={<Editor />} />
              <Route path="/admin/library/*" element={<Library />} />
              <Route path="/admin/data-tables/:id/rows" element={<DataTableRows />} />
              <Route path="/admin/recipe-templates" element={<RecipeTemplates />} />
              <Route path="/admin/recipe-rules" element={<RecipeRules />} />
              <Route path="/admin/record-tables" element={<RecordTables />} />
              <Route path="/admin/record-tables/new" element={<RecordTableEdit />} />
              <Route path="/admin/record-tables/:id" element={<RecordTableEdit />} />
              <Route path="/admin/record-tables/:id/rows" element={<RecordTableRows />} />
              {ADMIN_ROUTES}
              {ASSISTANT_ADMIN_ROUTE}
              <Route path="/admin/publishing" element={<Integrations />} />
              <Route path="/admin/reports" element={<Reports />} />
              <Route path="/admin/reports/:id" element={<ReportEdit />} />
              <Route path="/admin/dashboards/:id" element={<DashboardDesignerPage />} />
            </>
          ) : null}
          <Route path="*" element={<NotFound />} />
        </Routes>
        </Suspense>
      </main>
      {changing ? (
        <div className="dialog-backdrop" role="presentation" onClick={() => setChanging(false)}>
          <div
            className="dialog"
            role="dialog"
            aria-modal="true"
            aria-labelledby="pw-title"
            onClick={(e) => e.stopPropagation()}
          >
            <h2 id="pw-title">Change password</h2>
            <PasswordForm
              api={api}
              forced={false}
              onCancel={() => setChanging(false)}
              onDone={(user) => {
                setChanging(false);
                onMe({ ...me, user });
              }}
            />
          </div>
        </div>
      ) : null}
    </div>
        </BrowserRouter>
      </QueryClientProvider>
      </WritesContext.Provider>
    </ShellContext.Provider>
  );
}

function NotFound() {
  return (
    <div className="page">
      <div className="empty">
        <h3>This screen does not exist</h3>
        <p>
          The address may be old, or the screen is for administrators. <Link to="/">Go to the live values</Link>
        </p>
      </div>
    </div>
  );
}

// The screens in three groups: what operators use inline, configuration and administration
// behind a menu each, so the bar fits a 1280 px screen however many screens there are.
type NavGroup = 'Operate' | 'Production' | 'Configure' | 'Administer';

interface NavItem {
  to: string;
  label: string;
  group: NavGroup;
  admin?: boolean;
  // The least role that uses the screen (context.ts ranks); none: everyone.
  minRank?: number;
  end?: boolean;
}

const NAV: NavItem[] = [
  { to: '/', label: 'Live values', group: 'Operate', end: true, admin: true },
  { to: '/app', label: 'Plant screens', group: 'Operate' },
  { to: '/alarms', label: 'Alarms', group: 'Operate', end: true },
  { to: '/alarms/history', label: 'Alarm history', group: 'Operate' },
  { to: '/admin/trends', label: 'Trends', group: 'Operate', admin: true },
  { to: '/recipes', label: 'Recipes', group: 'Operate', minRank: 1 },
  { to: '/reports', label: 'Report dashboards', group: 'Operate' },
  { to: '/admin/machines', label: 'Devices & tags', group: 'Configure', admin: true },
  { to: '/admin/alarms', label: 'Alarm definitions', group: 'Configure', admin: true },
  { to: '/admin/alarm-audio', label: 'Alarm sounds', group: 'Configure', admin: true },
  { to: '/admin/data-tables', label: 'Data tables', group: 'Configure', admin: true },
  { to: '/admin/recipe-templates', label: 'Recipe templates', group: 'Configure', admin: true },
  { to: '/admin/pages', label: 'Pages', group: 'Configure', admin: true },
  { to: '/admin/library', label: 'Screen library', group: 'Configure', admin: true },
  { to: '/admin/notifications', label: 'Notifications', group: 'Configure', admin: true },
  { to: '/admin/publishing', label: 'Publishing (MQTT, OPC UA)', group: 'Configure', admin: true },
  { to: '/admin/reports', label: 'Reports', group: 'Configure', admin: true },
  { to: '/admin/users', label: 'Users', group: 'Administer', admin: true },
  { to: '/admin/directory', label: 'Directory', group: 'Administer', admin: true },
  { to: '/admin/api-keys', label: 'API keys', group: 'Administer', admin: true },
  { to: '/admin/audit', label: 'Audit log', group: 'Administer', admin: true },
  { to: '/energy', label: 'Energy', group: 'Production' },
  { to: '/oee', label: 'OEE', group: 'Production' },
  { to: '/maintenance', label: 'Maintenance', group: 'Production' },
  { to: '/logbook', label: 'Shift logbook', group: 'Production' },
  { to: '/outside-data', label: 'Outside data', group: 'Production', minRank: 2 },
  { to: '/help', label: 'Help and contact', group: 'Production' },
  { to: '/admin/record-tables', label: 'Record tables', group: 'Configure', admin: true },
  { ...ASSISTANT_NAV, group: ASSISTANT_NAV_GROUP, admin: true },
  ...ADMIN_NAV.map((n) => ({ ...n, group: 'Administer' as const, admin: true })),
];

const linkClass = ({ isActive }: { isActive: boolean }) => (isActive ? 'nav__link nav__link--on' : 'nav__link');

function Navigation({ me }: { me: MeResponse }) {
  const items = NAV.filter((n) => (!n.admin || isAdmin(me)) && roleRank(me.user.role) >= (n.minRank ?? 0));
  const [open, setOpen] = useState<NavGroup | null>(null);
  const ref = useRef<HTMLElement>(null);
  const { pathname } = useLocation();
  useEffect(() => setOpen(null), [pathname]);
  useEffect(() => {
    if (!open) return;
    const away = (e: PointerEvent) => {
      if (ref.current && !ref.current.contains(e.target as Node)) setOpen(null);
    };
    const key = (e: KeyboardEvent) => {
      if (e.key === 'Escape') setOpen(null);
    };
    document.addEventListener('pointerdown', away);
    document.addEventListener('keydown', key);
    return () => {
      document.removeEventListener('pointerdown', away);
      document.removeEventListener('keydown', key);
    };
  }, [open]);
  if (me.user.hideNavigation) return null;
  const inline = items.filter((n) => n.group === 'Operate');
  const menus = (['Production', 'Configure', 'Administer'] as const)
    .map((g) => ({ group: g, items: items.filter((n) => n.group === g) }))
    .filter((m) => m.items.length > 0);
  return (
    <nav className="nav" aria-label="Screens" ref={ref}>
      {inline.map((n) => (
        <NavLink key={n.to} to={n.to} end={n.end} className={linkClass}>
          {n.label}
        </NavLink>
      ))}
      {menus.map(({ group, items: list }) => {
        const here = list.some((n) => matchPath({ path: n.to, end: !!n.end }, pathname) || pathname.startsWith(n.to + '/'));
        const id = `nav-${group.toLowerCase()}`;
        return (
          <div key={group} className="nav__group" data-nav-group={group}>
            <button
              type="button"
              className={here ? 'nav__link nav__link--on nav__toggle' : 'nav__link nav__toggle'}
              aria-expanded={open === group}
              aria-controls={id}
              onClick={() => setOpen(open === group ? null : group)}
            >
              {group}
              <span aria-hidden="true" className="nav__caret">
                ▾
              </span>
            </button>
            <div id={id} className="nav__menu" hidden={open !== group}>
              {list.map((n) => (
                <NavLink key={n.to} to={n.to} end={n.end} className={linkClass} onClick={() => setOpen(null)}>
                  {n.label}
                </NavLink>
              ))}
            </div>
          </div>
        );
      })}
    </nav>
  );
}

const CONN_LABEL: Record<ChannelState, string> = {
  idle: 'Offline',
  connecting: 'Connecting…',
  open: 'Live',
  waiting: 'Reconnecting…',
  ended: 'Offline',
};

function ConnectionBadge({ state }: { state: ChannelState }) {
  return (
    <span className={`conn conn--${state}`} role="status" aria-label={`Live values: ${CONN_LABEL[state]}`}>
      <span className="conn__dot" aria-hidden="true" />
      <span className="conn__label">{CONN_LABEL[state]}</span>
    </span>
  );
}

// Letters only: "Anna (night shift)" gives "AN", never "A(".
export function initials(name: string): string {
  const parts = name.split(/[^\p{L}\p{N}]+/u).filter(Boolean);
  if (parts.length === 0) return '?';
  const s = parts.length >= 2 ? [...parts[0]][0] + [...parts[1]][0] : [...parts[0]].slice(0, 2).join('');
  return s.toUpperCase();
}

function UserMenu({
  me,
  onChangePassword,
  onSignOut,
}: {
  me: MeResponse;
  onChangePassword: () => void;
  onSignOut: () => void;
}) {
  const [open, setOpen] = useState(false);
  const root = useRef<HTMLDivElement>(null);
  const navigate = useNavigate();
  const u = me.user;
  const shown = u.displayName || u.username;

  useEffect(() => {
    if (!open) return;
    const close = (e: Event) => {
      if (e instanceof KeyboardEvent ? e.key === 'Escape' : !root.current?.contains(e.target as Node)) setOpen(false);
    };
    document.addEventListener('pointerdown', close);
    document.addEventListener('keydown', close);
    return () => {
      document.removeEventListener('pointerdown', close);
      document.removeEventListener('keydown', close);
    };
  }, [open]);

  // An entry of the menu, which closes it before it acts.
  const item = (text: string, act: () => void) => (
    <button
      type="button"
      role="menuitem"
      className="usermenu__item"
      onClick={() => {
        setOpen(false);
        act();
      }}
    >
      {text}
    </button>
  );

  return (
    <div className="usermenu" ref={root}>
      <button
        type="button"
        className="usermenu__button"
        aria-haspopup="menu"
        aria-expanded={open}
        onClick={() => setOpen((o) => !o)}
      >
        <span className="avatar" aria-hidden="true">
          {initials(shown)}
        </span>
        <span className="usermenu__name">{shown}</span>
        <span className="usermenu__caret" aria-hidden="true">
          ▾
        </span>
      </button>
      {open ? (
        <div className="usermenu__panel" role="menu" aria-label="User menu">
          <div className="usermenu__who">
            <div className="usermenu__display">{shown}</div>
            <div className="usermenu__detail">
              {u.username} · {ROLE_LABEL[u.role] ?? u.role}
            </div>
          </div>
          {item('My account', () => navigate('/profile'))}
          {u.authSource !== 'directory' ? item('Change password', onChangePassword) : null}
          {item('Sign out', onSignOut)}
        </div>
      ) : null}
    </div>
  );
}
