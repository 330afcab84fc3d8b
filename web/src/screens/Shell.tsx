// The signed-in frame: header with the site, the live connection and the user menu,
// operator banners, and the live values view. It owns the live channel of the session.
import { useCallback, useEffect, useMemo, useRef, useState } from 'react';
import type { ApiClient } from '../api/client';
import type { MeResponse } from '../api/types';
import { ROLE_LABEL } from '../format';
import { LiveChannel, type Banner, type ChannelState } from '../live/channel';
import { ValueStore } from '../live/store';
import { Notice } from '../ui/controls';
import { PasswordForm } from './ChangePassword';
import { LiveView } from './LiveView';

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

  const channel = useMemo(
    () =>
      new LiveChannel({
        url: liveURL,
        WebSocketImpl,
        onSnap: (vals) => store.applySnap(vals),
        onChg: (vals) => store.applyChg(vals),
        onState: setConn,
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
          if (m.t === 'settings.updated') api.me().then((x) => cb.current.onMe(x), () => {});
        },
      }),
    [api, store, liveURL, WebSocketImpl],
  );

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

  async function signOut() {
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
  }

  return (
    <div className="shell">
      <header className="topbar">
        <div className="topbar__brand">
          <img src="/favicon.png" alt="" width={28} height={28} />
          <span className="topbar__product">Kelvanor</span>
          {me.site ? <span className="topbar__site">{me.site}</span> : null}
        </div>
        <div className="topbar__right">
          <ConnectionBadge state={conn} />
          <UserMenu me={me} onChangePassword={() => setChanging(true)} onSignOut={signOut} />
        </div>
      </header>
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
        <LiveView api={api} store={store} subscribe={subscribe} />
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

function initials(name: string): string {
  const parts = name.split(/[\s._-]+/).filter(Boolean);
  const s = parts.length >= 2 ? parts[0][0] + parts[1][0] : name.slice(0, 2);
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
          {u.authSource !== 'directory' ? (
            <button
              type="button"
              role="menuitem"
              className="usermenu__item"
              onClick={() => {
                setOpen(false);
                onChangePassword();
              }}
            >
              Change password
            </button>
          ) : null}
          <button
            type="button"
            role="menuitem"
            className="usermenu__item"
            onClick={() => {
              setOpen(false);
              onSignOut();
            }}
          >
            Sign out
          </button>
        </div>
      ) : null}
    </div>
  );
}
