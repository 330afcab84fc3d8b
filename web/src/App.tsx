// Which screen the browser shows: first set-up, sign-in, the forced password change or
// the signed-in shell, decided by what the server says about this browser's sign-in.
import { lazy, Suspense, useCallback, useEffect, useRef, useState } from 'react';
import { ApiError, type ApiClient } from './api/client';
import type { MeResponse } from './api/types';
import { ForcedPasswordChange } from './accounts/ChangePassword';
import { isLocalHost, Setup } from './accounts/Setup';
import { SetPassword } from './accounts/SetPassword';
import { SignIn } from './accounts/SignIn';
import { linkToken } from './api/passwords';
import { AuthCard, Notice, Spinner } from './ui/controls';

// The signed-in shell and its screens load after sign-in: the sign-in page carries none
// of their code.
const Shell = lazy(() => import('./shell/Shell').then((m) => ({ default: m.Shell })));

type View =
  | { kind: 'boot' }
  | { kind: 'unreachable'; message: string; retry?: boolean }
  | { kind: 'setup' }
  | { kind: 'signin'; notice: string | null }
  | { kind: 'set-password'; token: string | null }
  | { kind: 'signed-in'; me: MeResponse };

export interface AppProps {
  api: ApiClient;
  // The opener's slot to claim this tab's sign-in from, when the address named one.
  claimFrom?: string | null;
  // A ticket the tab brought from the partner server after a failover.
  failoverTicket?: string;
  liveURL: () => string;
  WebSocketImpl?: typeof WebSocket;
  hostname?: string;
  port?: string;
  // The page's own address: a set-password link opens its page before any sign-in.
  path?: string;
  hash?: string;
}

// While the server cannot reach its database the page says so and asks again this often.
export const DATABASE_RETRY_MS = 5000;

function unreachable(err: unknown): View {
  const retry = err instanceof ApiError && err.status === 503 && err.code === 'DATABASE_UNAVAILABLE';
  return { kind: 'unreachable', message: (err as Error).message, retry };
}

const CLOSE_NOTICE: Record<string, string> = {
  'signed out': 'You were signed out.',
  'session ended': 'Your session has ended. Please sign in again.',
  // A change that leaves the account signed in (a new role) opens the shell anew instead;
  // what ends its sessions is disabling, removing or resetting its password.
  'account changed': 'You were signed out: an administrator disabled or removed your account, or reset its password. Ask an administrator to let you sign in again.',
};

export function App({ api, claimFrom, failoverTicket, liveURL, WebSocketImpl, hostname = location.hostname, port = location.port, path = location.pathname, hash = location.hash }: AppProps) {
  const [view, setView] = useState<View>(() => {
    if (path !== '/set-password') return { kind: 'boot' };
    // The token leaves the address bar (and the history) at once.
    if (typeof history !== 'undefined' && location.hash) history.replaceState(null, '', location.pathname);
    return { kind: 'set-password', token: linkToken(hash) };
  });
  // Bumped to start the signed-in shell (and its live channel) afresh.
  const [shellGen, setShellGen] = useState(0);
  const viewRef = useRef(view);
  const ticketUsed = useRef(false);
  viewRef.current = view;

  const toSignedOut = useCallback(
    async (notice: string | null) => {
      try {
        const st = await api.setupStatus();
        setView(st.needsAdmin ? { kind: 'setup' } : { kind: 'signin', notice });
      } catch (err) {
        setView({ kind: 'unreachable', message: (err as Error).message });
      }
    },
    [api],
  );

  // quiet: a retry of its own, which keeps what the page shows until the answer.
  const boot = useCallback(async (quiet = false) => {
    if (!quiet) setView({ kind: 'boot' });
    // A refused ticket leaves the tab signed out, at the sign-in like any other.
    if (failoverTicket && !ticketUsed.current) {
      ticketUsed.current = true;
      await api.failoverLogin(failoverTicket).catch(() => {});
    }
    if (claimFrom) await api.claimSlot(claimFrom).catch(() => {});
    try {
      setView({ kind: 'signed-in', me: await api.me({ activity: true }) });
      return;
    } catch (err) {
      if (!(err instanceof ApiError) || err.status !== 401) {
        setView(unreachable(err));
        return;
      }
    }
    // This tab has no sign-in of its own yet: take one from the browser's default sign-in.
    try {
      await api.claimSlot();
      setView({ kind: 'signed-in', me: await api.me({ activity: true }) });
      return;
    } catch {
      // Not signed in at all.
    }
    await toSignedOut(null);
  }, [api, claimFrom, failoverTicket, toSignedOut]);

  useEffect(() => {
    api.onAuthProblem = (err) => {
      const v = viewRef.current;
      if (v.kind !== 'signed-in') return;
      if (err.code === 'PASSWORD_CHANGE_REQUIRED') {
        setView({ kind: 'signed-in', me: { ...v.me, user: { ...v.me.user, mustChangePassword: true } } });
      } else {
        void toSignedOut(err.message);
      }
    };
    return () => {
      api.onAuthProblem = undefined;
    };
  }, [api, toSignedOut]);

  useEffect(() => {
    if (viewRef.current.kind === 'set-password') return;
    void boot();
  }, [boot]);

  // Every answer that still says so sets a fresh view, and so the next try.
  useEffect(() => {
    if (view.kind !== 'unreachable' || !view.retry) return;
    const t = setTimeout(() => void boot(true), DATABASE_RETRY_MS);
    return () => clearTimeout(t);
  }, [view, boot]);

  const signedIn = useCallback(async () => {
    try {
      setView({ kind: 'signed-in', me: await api.me({ activity: true }) });
    } catch (err) {
      setView(unreachable(err));
    }
  }, [api]);

  const onMe = useCallback((me: MeResponse) => {
    if (viewRef.current.kind === 'signed-in') setView({ kind: 'signed-in', me });
  }, []);

  const onSessionCheck = useCallback(
    async (reason: string) => {
      try {
        // Still signed in (for example after a role change): show the shell anew.
        const me = await api.me();
        setShellGen((g) => g + 1);
        setView({ kind: 'signed-in', me });
      } catch (err) {
        if (err instanceof ApiError && err.status === 401) {
          await toSignedOut(CLOSE_NOTICE[reason] ?? err.message);
        }
      }
    },
    [api, toSignedOut],
  );

  // The forced password change's sign-out: as the shell's, the sign-in page only once
  // the server has ended the session (a page reloaded meanwhile would still be in).
  const [signOutError, setSignOutError] = useState<string | null>(null);
  const signOut = useCallback(async () => {
    setSignOutError(null);
    try {
      await api.logout();
    } catch (err) {
      setSignOutError((err as Error).message);
      return;
    }
    await toSignedOut(null);
  }, [api, toSignedOut]);

  switch (view.kind) {
    case 'boot':
      return (
        <main className="auth">
          <Spinner label="Connecting to the server…" />
        </main>
      );
    case 'unreachable':
      return (
        <AuthCard title="Server not reachable">
          <Notice kind="error">{view.message}</Notice>
          <button type="button" className="btn btn--primary btn--block" onClick={() => void boot()}>
            Try again
          </button>
        </AuthCard>
      );
    case 'setup':
      return (
        <Setup
          api={api}
          local={isLocalHost(hostname)}
          port={port}
          onCreated={() => void signedIn()}
          onSignIn={() => setView({ kind: 'signin', notice: null })}
        />
      );
    case 'set-password':
      return (
        <SetPassword
          api={api}
          token={view.token}
          onSignedIn={() => {
            history.replaceState(null, '', '/');
            void signedIn();
          }}
          onSignIn={(notice) => {
            history.replaceState(null, '', '/');
            setView({ kind: 'signin', notice });
          }}
        />
      );
    case 'signin':
      return <SignIn api={api} notice={view.notice} onSignedIn={() => void signedIn()} />;
    case 'signed-in':
      if (view.me.user.mustChangePassword) {
        return (
          <ForcedPasswordChange
            api={api}
            username={view.me.user.username}
            onDone={() => void signedIn()}
            onSignOut={() => void signOut()}
            signOutError={signOutError}
          />
        );
      }
      return (
        <Suspense
          fallback={
            <main className="auth">
              <Spinner label="Loading…" />
            </main>
          }
        >
          <Shell
            key={shellGen}
            api={api}
            me={view.me}
            liveURL={liveURL}
            WebSocketImpl={WebSocketImpl}
            onMe={onMe}
            onSignedOut={() => void toSignedOut(null)}
            onSessionCheck={(r) => void onSessionCheck(r)}
          />
        </Suspense>
      );
  }
}
