// The operator runtime: a published page by its address (/app/<slug or public id>, page
// parameters in the query), framed by the plant's header and sidebar pages when the
// runtime settings name them, else by the operator menu. Menu, search, favourites,
// breadcrumbs, popups, confirmations of writes, full screen and the kiosk rotation.
import { useQuery } from '@tanstack/react-query';
import { useCallback, useEffect, useMemo, useRef, useState, type ReactNode } from 'react';
import { Navigate, useLocation, useNavigate, useParams } from 'react-router';
import { isAdmin, useShell } from '../shell/context';
import type { ChannelState } from '../live/channel';
import type { ValueStore } from '../live/store';
import { useWrites } from '../writes/context';
import { useScreenWrite } from '../writes/useScreenWrite';
import type { WritePrepared } from '../writes/client';
import { ConfirmWrite, type ConfirmAnswer } from '../writes/ConfirmWrite';
import { controlLabel } from './actions';
import { runtimeApi, validPageRef } from './api';
import type { AppPage, NavEntry, RotationEntry, SearchEntry } from './document';
import { RuntimeLink } from './link';
import { setColourTokens } from './look';
import { PageView, type Hooks } from './Page';
import type { FrameInfo } from './Renderer';
import { ICONS } from './widgets/frame';
import { NOT_ALLOWED, urlAllowed } from './urlPolicy';
import './runtime.css';

// Built-in screens a menu entry may name, where this client has them.
export const VIEW_ROUTES: Record<string, string> = {
  'alarms/active': '/alarms',
  'alarms/historical': '/alarms/history',
};

const MAX_POPUPS = 5;
const MAX_NOTES = 4;
const NOTE_MS = 6000;

export function entryHref(e: { slug?: string; pageId?: string; params?: Record<string, unknown> }): string | null {
  if (!e.pageId && e.slug) return VIEW_ROUTES[e.slug] ?? null;
  const ref = e.slug || e.pageId;
  if (!ref) return null;
  const q = new URLSearchParams();
  for (const [k, v] of Object.entries(e.params ?? {})) if (v !== null && v !== undefined && typeof v !== 'object') q.set(k, String(v));
  const qs = q.toString();
  return `/app/${encodeURIComponent(ref)}${qs ? `?${qs}` : ''}`;
}

// The entries from the top of the menu down to the page shown (empty when not in it).
export function trail(items: NavEntry[], slug: string, depth = 0): NavEntry[] {
  if (depth > 8) return [];
  for (const e of items) {
    if (e.kind === 'page' && (e.slug === slug || e.pageId === slug)) return [e];
    if (e.kind === 'folder' && e.children) {
      const t = trail(e.children, slug, depth + 1);
      if (t.length) return [e, ...t];
    }
  }
  return [];
}

// The search list matched against a query: page names, machine names and tag paths.
export function matchSearch(list: SearchEntry[], query: string, max = 50): SearchEntry[] {
  const q = query.trim().toLowerCase();
  if (!q) return [];
  const out: SearchEntry[] = [];
  for (const e of list) {
    if (
      e.name.toLowerCase().includes(q) ||
      (e.machine ?? '').toLowerCase().includes(q) ||
      e.tags.some((t) => t.path.toLowerCase().includes(q) || (t.description ?? '').toLowerCase().includes(q))
    )
      out.push(e);
    if (out.length >= max) break;
  }
  return out;
}

function favKey(userId: number): string {
  return `kel.runtime.favourites.${userId}`;
}

function readFavs(userId: number): string[] {
  try {
    const v = JSON.parse(localStorage.getItem(favKey(userId)) ?? '[]');
    return Array.isArray(v) ? v.filter((x): x is string => typeof x === 'string' && validPageRef(x)).slice(0, 50) : [];
  } catch {
    return [];
  }
}

interface Popup {
  key: number;
  id: string;
  params: Record<string, unknown>;
  modal: boolean;
}

export interface RuntimeScreenProps {
  // The session's live values and channel, as the shell owns them.
  store: ValueStore;
  subscribe: (ids: number[]) => void;
  conn: ChannelState;
}

export function RuntimeScreen({ store, subscribe, conn }: RuntimeScreenProps) {
  const { api, me, signOut } = useShell();
  const nav = useNavigate();
  const loc = useLocation();
  const slug = (useParams()['*'] ?? '').split('/')[0];
  const params = useMemo(() => Object.fromEntries(new URLSearchParams(loc.search)), [loc.search]);
  const link = useMemo(() => new RuntimeLink(store, subscribe), [store, subscribe]);
  // Leaving the runtime ends its subscription, once, before the next screen subscribes.
  useEffect(() => {
    link.open();
    return () => {
      link.close();
      subscribe([]);
    };
  }, [link, subscribe]);
  const client = useWrites();
  const screenWrite = useScreenWrite();
  const notifyNext = useRef(false);

  const runtime = (me.runtime ?? {}) as { header?: { page?: string; sidebarPage?: string }; colorTokens?: Record<string, unknown>; allowedUrls?: unknown };
  useEffect(() => setColourTokens(runtime.colorTokens), [runtime.colorTokens]);
  const allowedUrls = runtime.allowedUrls;

  const navQ = useQuery({ queryKey: ['app-nav'], queryFn: ({ signal }) => runtimeApi.navigation(api, signal), staleTime: 60_000 });
  const pageQ = useQuery({
    queryKey: ['app-page', slug],
    queryFn: ({ signal }) => runtimeApi.page(api, slug, signal),
    enabled: slug !== '',
    staleTime: 30_000,
  });
  const headerId = runtime.header?.page ?? '';
  const sidebarId = runtime.header?.sidebarPage ?? '';
  const headerQ = useQuery({ queryKey: ['app-page', headerId], queryFn: ({ signal }) => runtimeApi.page(api, headerId, signal), enabled: headerId !== '' });
  const sidebarQ = useQuery({ queryKey: ['app-page', sidebarId], queryFn: ({ signal }) => runtimeApi.page(api, sidebarId, signal), enabled: sidebarId !== '' });
  const [searching, setSearching] = useState<string | null>(null);
  const searchQ = useQuery({ queryKey: ['app-search'], queryFn: ({ signal }) => runtimeApi.search(api, signal), enabled: searching !== null, staleTime: 60_000 });

  const [menuOpen, setMenuOpen] = useState(!me.user.hideNavigation);
  // Split screen: null is off, '' a second pane still to choose, else the page it shows.
  const [split, setSplit] = useState<string | null>(null);
  const [popups, setPopups] = useState<Popup[]>([]);
  const popupKey = useRef(0);
  const [notes, setNotes] = useState<{ key: number; kind: 'ok' | 'error'; text: string }[]>([]);
  const noteKey = useRef(0);
  const [favs, setFavs] = useState<string[]>(() => readFavs(me.user.id));
  const root = useRef<HTMLDivElement>(null);

  // A new page closes the popups of the old one.
  useEffect(() => setPopups([]), [slug]);

  // The notes' timers end with the screen, so none fires into a screen that is gone.
  const noteTimers = useRef(new Set<ReturnType<typeof setTimeout>>());
  useEffect(() => {
    const timers = noteTimers.current;
    return () => {
      timers.forEach(clearTimeout);
      timers.clear();
    };
  }, []);
  const notify = useCallback((kind: 'ok' | 'error', text: string) => {
    const key = ++noteKey.current;
    setNotes((n) => [...n, { key, kind, text }].slice(-MAX_NOTES));
    const t = setTimeout(() => {
      noteTimers.current.delete(t);
      setNotes((n) => n.filter((x) => x.key !== key));
    }, NOTE_MS);
    noteTimers.current.add(t);
  }, []);

  const go = useCallback(
    (ref: string, p: Record<string, unknown> = {}) => {
      const href = entryHref({ slug: ref, pageId: ref, params: p });
      if (href) nav(href);
    },
    [nav],
  );

  // After a write: failures always, success only where the action asks for it.
  const outcome = screenWrite.outcome;
  useEffect(() => {
    if (!outcome) return;
    if (outcome.kind !== 'ok' || notifyNext.current) notify(outcome.kind === 'ok' ? 'ok' : 'error', outcome.text);
  }, [outcome, notify]);
  const doWrite = screenWrite.write;
  // The confirmation of a momentary control, asked before its press.
  const [holdAsk, setHoldAsk] = useState<{ offer: WritePrepared; error: { field: 'reason' | 'password' | null; message: string } | null; done: (a: ConfirmAnswer | null) => void } | null>(null);

  const hooks: Hooks = useMemo(
    () => ({
      client,
      write: (req, a, c) => {
        notifyNext.current = a.notify === true;
        void doWrite(req, controlLabel(a, c));
      },
      notify,
      confirmHold: (offer, error, done) => setHoldAsk({ offer, error, done }),
      navigate: (pageId, p) => go(pageId, p),
      openPopup: (id, p, modal) =>
        setPopups((list) => (list.length >= MAX_POPUPS ? list : [...list, { key: ++popupKey.current, id, params: p, modal }])),
      closePopup: () => setPopups((list) => list.slice(0, -1)),
      back: () => nav(-1),
      openUrl: (url) => {
        if (url.startsWith('/')) nav(url);
        else if (urlAllowed(url, allowedUrls)) window.open(url, '_blank', 'noopener,noreferrer');
        else notify('error', NOT_ALLOWED);
      },
      // The shell's sign-out: the sign-in page once the session has ended, else the reason.
      logout: () => void signOut(),
    }),
    [go, nav, notify, client, doWrite, allowedUrls, signOut],
  );

  const items = useMemo(() => navQ.data?.items ?? [], [navQ.data]);
  const crumbs = useMemo(() => trail(items, slug), [items, slug]);
  const page = pageQ.data;
  const isFav = page ? favs.includes(page.slug || page.id) : false;
  const toggleFav = useCallback(() => {
    if (!page) return;
    const ref = page.slug || page.id;
    setFavs((f) => {
      const next = f.includes(ref) ? f.filter((x) => x !== ref) : [...f, ref].slice(-50);
      try {
        localStorage.setItem(favKey(me.user.id), JSON.stringify(next));
      } catch {
        // Private browsing: favourites last for this visit only.
      }
      return next;
    });
  }, [page, me.user.id]);

  const fullScreen = useCallback(() => {
    const el = root.current;
    if (!el) return;
    if (document.fullscreenElement) void document.exitFullscreen?.();
    else void el.requestFullscreen?.();
  }, []);

  const frame: FrameInfo = useMemo(
    () => ({
      title: page?.name ?? '',
      site: me.site,
      connection: conn,
      breadcrumb: crumbs.map((e) => ({ label: e.label, slug: e.kind === 'page' ? e.slug || e.pageId : undefined })),
      favourite: isFav,
      toggleFavourite: toggleFav,
      toggleMenu: () => setMenuOpen((o) => !o),
      back: () => nav(-1),
      fullScreen,
      print: () => window.print(),
      search: (q) => setSearching(q),
      navigate: (ref, p) => go(ref, p ?? {}),
      signOut: hooks.logout,
      user: me.user.displayName || me.user.username,
      alarms: { active: 0, unacked: 0 },
      nav: flatPages(items).map((e) => ({ label: e.label, slug: e.slug || e.pageId, level: e.level })),
      allowedUrls: Array.isArray(runtime.allowedUrls) ? runtime.allowedUrls.filter((x): x is string => typeof x === 'string') : [],
      machines: (page?.machines ?? []).slice(0, 200).map((m) => ({ id: m.id, name: m.name })),
      admin: isAdmin(me),
      openScreen: (path) => nav(path),
      split: split !== null,
      toggleSplit: () => setSplit((v) => (v === null ? '' : null)),
    }),
    [split, page, me, conn, crumbs, isFav, toggleFav, nav, fullScreen, go, hooks.logout, items, runtime.allowedUrls],
  );

  const connected = conn === 'open';
  const embed = useCallback(
    (id: string, p: Record<string, unknown>): ReactNode => <PageById id={id} params={p} link={link} frame={frame} hooks={hooks} connected={connected} />,
    [link, frame, hooks, connected],
  );

  useKiosk(me.kioskRotation, me.idle?.kiosk === true, slug, go);

  if (!slug) {
    const home = navQ.data?.home;
    const href = home ? entryHref(home) : null;
    if (href) return <Navigate to={href} replace />;
    if (navQ.isPending) return <div className="rt-empty">Loading the screens…</div>;
    if (navQ.error) return <div className="rt-empty" role="alert">{(navQ.error as Error).message}</div>;
    return <div className="rt-empty">No screen has been published for you yet.</div>;
  }

  const headerPage = headerQ.data;
  const sidebarPage = sidebarQ.data;
  return (
    <div ref={root} className={`rt-shell${menuOpen ? '' : ' rt-shell--nomenu'}`}>
      {headerPage ? (
        <div className="rt-header" style={{ height: headerPage.document?.canvas?.height }}>
          <PageView page={headerPage} params={{}} link={link} frame={frame} hooks={hooks} connected={connected} embed={embed} />
        </div>
      ) : (
        <div className="rt-bar">
          <button type="button" className="rt-framebtn" aria-label="Menu" aria-expanded={menuOpen} onClick={() => setMenuOpen((o) => !o)}>
            ☰
          </button>
          <nav className="rt-crumbs" aria-label="Breadcrumb">
            {crumbs.length ? crumbs.map((e, i) => <span key={i}>{i ? ' › ' : ''}{e.label}</span>) : <span>{page?.name ?? ''}</span>}
          </nav>
          <SearchField value={searching ?? ''} onChange={(q) => setSearching(q)} />
          <button type="button" className="rt-framebtn" aria-pressed={isFav} aria-label={isFav ? 'Remove from favourites' : 'Add to favourites'} onClick={toggleFav} disabled={!page}>
            {isFav ? '★' : '☆'}
          </button>
          <button type="button" className="rt-framebtn" aria-label="Full screen" onClick={fullScreen}>
            {ICONS.fullScreen}
          </button>
          <span className={`rt-conn rt-conn--${conn}`} role="status">
            {connected ? 'Live' : 'Offline'}
          </span>
        </div>
      )}
      <div className="rt-body">
        {menuOpen ? (
          sidebarPage ? (
            <aside className="rt-side" style={{ width: sidebarPage.document?.canvas?.width }}>
              <PageView page={sidebarPage} params={{}} link={link} frame={frame} hooks={hooks} connected={connected} embed={embed} />
            </aside>
          ) : (
            <aside className="rt-side rt-menu" aria-label="Operator menu">
              {favs.length ? (
                <div className="rt-menu__group">
                  <div className="rt-menu__heading">Favourites</div>
                  {favs.map((f) => (
                    <MenuLink key={f} entry={{ kind: 'page', label: labelOf(items, f), icon: 'star', slug: f }} current={slug} />
                  ))}
                </div>
              ) : null}
              <Menu items={items} current={slug} depth={0} />
            </aside>
          )
        ) : null}
        <main className="rt-main">
          {searching ? (
            <SearchResults list={searchQ.data ?? []} query={searching} pending={searchQ.isPending} onPick={(e) => { setSearching(null); go(e.slug || e.pageId, e.params ?? {}); }} onClose={() => setSearching(null)} />
          ) : null}
          {pageQ.isPending ? (
            <div className="rt-empty">Loading the page…</div>
          ) : pageQ.error ? (
            <div className="rt-empty" role="alert">{(pageQ.error as Error).message}</div>
          ) : page ? (
            <PageView key={page.id} page={page} params={params} link={link} frame={frame} hooks={hooks} connected={connected} embed={embed} />
          ) : null}
        </main>
        {split !== null ? (
          <section className="rt-main rt-split" aria-label="Second screen">
            <div className="rt-split__bar">
              <select className="rt-select" aria-label="Screen beside" value={split} onChange={(e) => setSplit(e.target.value)}>
                <option value="">Choose a screen…</option>
                {flatPages(items)
                  .filter((e) => e.slug || e.pageId)
                  .map((e, i) => (
                    <option key={i} value={e.pageId || e.slug}>
                      {e.label}
                    </option>
                  ))}
              </select>
              <button type="button" className="rt-framebtn" aria-label="Close the second screen" onClick={() => setSplit(null)}>
                ×
              </button>
            </div>
            {split && validPageRef(split) ? <SplitPage id={split} link={link} frame={frame} hooks={hooks} connected={connected} embed={embed} /> : null}
          </section>
        ) : null}
      </div>
      {popups.map((p, i) => (
        <div key={p.key} className={`rt-popup${p.modal ? ' rt-popup--modal' : ''}`} role="presentation" onClick={p.modal ? undefined : () => hooks.closePopup()} style={{ zIndex: 100 + i }}>
          <div className="rt-popup__box" role="dialog" aria-modal={p.modal} onClick={(e) => e.stopPropagation()}>
            <button type="button" className="rt-popup__close" aria-label="Close" onClick={() => setPopups((l) => l.filter((x) => x.key !== p.key))}>
              ×
            </button>
            <PageById id={p.id} params={p.params} link={link} frame={frame} hooks={hooks} connected={connected} />
          </div>
        </div>
      ))}
      {screenWrite.dialog}
      {holdAsk ? (
        <ConfirmWrite
          offer={holdAsk.offer}
          momentary
          error={holdAsk.error}
          onCancel={() => {
            holdAsk.done(null);
            setHoldAsk(null);
          }}
          onConfirm={(a) => {
            holdAsk.done(a);
            setHoldAsk(null);
          }}
        />
      ) : null}
      {notes.length ? (
        <div className="rt-notes">
          {notes.map((n) => (
            <div key={n.key} className={`rt-note rt-note--${n.kind}`} role={n.kind === 'error' ? 'alert' : 'status'}>
              {n.text}
            </div>
          ))}
        </div>
      ) : null}
    </div>
  );
}

function flatPages(items: NavEntry[], out: NavEntry[] = [], depth = 0): NavEntry[] {
  if (depth > 8) return out;
  for (const e of items) {
    if (e.kind === 'page') out.push(e);
    if (e.children) flatPages(e.children, out, depth + 1);
  }
  return out;
}

function labelOf(items: NavEntry[], ref: string): string {
  return flatPages(items).find((e) => e.slug === ref || e.pageId === ref)?.label ?? ref;
}

// A page fetched by public id (popups, embedded pages).
// The page of the second pane, at the pane's size.
function SplitPage({ id, ...rest }: { id: string } & Omit<Parameters<typeof PageView>[0], 'page' | 'params'>) {
  const { api } = useShell();
  const q = useQuery({ queryKey: ['app-page', id], queryFn: ({ signal }) => runtimeApi.page(api, id, signal), staleTime: 30_000 });
  if (q.isPending) return <div className="rt-empty">Loading the page…</div>;
  if (q.error || !q.data) return <div className="rt-empty" role="alert">{(q.error as Error)?.message ?? 'Not found'}</div>;
  return <PageView key={q.data.id} page={q.data} params={{}} {...rest} />;
}

function PageById({ id, params, ...rest }: { id: string; params: Record<string, unknown> } & Omit<Parameters<typeof PageView>[0], 'page' | 'params'>) {
  const { api } = useShell();
  const q = useQuery({ queryKey: ['app-page', id], queryFn: ({ signal }) => runtimeApi.page(api, id, signal), staleTime: 30_000 });
  if (q.isPending) return <div className="rt-empty">Loading…</div>;
  if (q.error || !q.data) return <div className="rt-empty" role="alert">{(q.error as Error)?.message ?? 'Not found'}</div>;
  const p: AppPage = q.data;
  return (
    <div className="rt-popup__page" style={{ width: p.document?.canvas?.width, height: p.document?.canvas?.height, maxWidth: '90vw', maxHeight: '85vh' }}>
      <PageView page={p} params={params} {...rest} />
    </div>
  );
}

function MenuLink({ entry, current }: { entry: NavEntry; current: string }) {
  const nav = useNavigate();
  const href = entryHref(entry);
  const on = entry.slug === current || entry.pageId === current;
  if (!href) {
    return (
      <span className="rt-menu__item rt-menu__item--na" title="This screen is not available on this server">
        {entry.label}
      </span>
    );
  }
  return (
    <a
      className={`rt-menu__item${on ? ' rt-menu__item--on' : ''}`}
      href={href}
      aria-current={on ? 'page' : undefined}
      onClick={(e) => {
        e.preventDefault();
        nav(href);
      }}
    >
      {entry.label}
      {entry.level === 'view' ? <small className="rt-menu__level"> view only</small> : null}
    </a>
  );
}

function Menu({ items, current, depth }: { items: NavEntry[]; current: string; depth: number }) {
  if (depth > 8) return null;
  return (
    <div className="rt-menu__group">
      {items.map((e, i) => {
        switch (e.kind) {
          case 'page':
            return <MenuLink key={i} entry={e} current={current} />;
          case 'folder':
            return <Folder key={i} entry={e} current={current} depth={depth} />;
          case 'heading':
            return (
              <div key={i} className="rt-menu__heading">
                {e.label}
              </div>
            );
          case 'divider':
            return <hr key={i} className="rt-menu__divider" />;
          default:
            return null;
        }
      })}
    </div>
  );
}

function Folder({ entry, current, depth }: { entry: NavEntry; current: string; depth: number }) {
  const inside = trail(entry.children ?? [], current).length > 0;
  const [open, setOpen] = useState(inside || depth === 0);
  return (
    <div className="rt-menu__folder">
      <button type="button" className="rt-menu__item rt-menu__foldername" aria-expanded={open} onClick={() => setOpen((o) => !o)}>
        {open ? '▾' : '▸'} {entry.label}
      </button>
      {open ? <Menu items={entry.children ?? []} current={current} depth={depth + 1} /> : null}
    </div>
  );
}

function SearchField({ value, onChange }: { value: string; onChange: (q: string) => void }) {
  return (
    <input className="rt-searchfield" type="search" role="searchbox" aria-label="Search screens and tags" placeholder="Search screens and tags" value={value} maxLength={100} onChange={(e) => onChange(e.target.value)} />
  );
}

function SearchResults({ list, query, pending, onPick, onClose }: { list: SearchEntry[]; query: string; pending: boolean; onPick: (e: SearchEntry) => void; onClose: () => void }) {
  const found = matchSearch(list, query);
  return (
    <div className="rt-results" role="listbox" aria-label="Search results" onKeyDown={(e) => e.key === 'Escape' && onClose()}>
      {pending ? <div className="rt-results__none">Searching…</div> : null}
      {!pending && query.trim() && found.length === 0 ? <div className="rt-results__none">No screen or tag matches “{query.trim()}”.</div> : null}
      {found.map((e, i) => (
        <button key={i} type="button" role="option" aria-selected={false} className="rt-results__item" onClick={() => onPick(e)}>
          <b>{e.name}</b>
          {e.machine ? <span> · {e.machine}</span> : null}
          <small>{e.tags.filter((t) => t.path.toLowerCase().includes(query.trim().toLowerCase())).slice(0, 3).map((t) => t.path).join(', ')}</small>
        </button>
      ))}
    </div>
  );
}

// A kiosk account's screen cycles through its rotation, each page for its seconds.
function useKiosk(rotation: unknown[] | undefined, on: boolean, slug: string, go: (ref: string) => void): void {
  const list = useMemo(
    () =>
      (Array.isArray(rotation) ? rotation : [])
        .filter((e): e is RotationEntry => !!e && typeof (e as RotationEntry).pageId === 'string')
        .slice(0, 100),
    [rotation],
  );
  useEffect(() => {
    if (!on) return;
    const step = kioskStep(list, slug);
    if (!step) return;
    if (step.after === 0) {
      go(step.next);
      return;
    }
    const t = setTimeout(() => go(step.next), step.after * 1000);
    return () => clearTimeout(t);
  }, [on, list, slug, go]);
}

// Where a kiosk screen goes next, and after how many seconds (0: at once, because the
// page shown is not in the rotation).
export function kioskStep(list: RotationEntry[], slug: string): { next: string; after: number } | null {
  if (list.length === 0) return null;
  const ref = (e: RotationEntry) => e.slug || e.pageId;
  const at = list.findIndex((e) => e.slug === slug || e.pageId === slug);
  if (at < 0) return { next: ref(list[0]), after: 0 };
  if (list.length === 1) return null;
  const secs = Math.min(3600, Math.max(5, Number(list[at].seconds) || 30));
  return { next: ref(list[(at + 1) % list.length]), after: secs };
}
