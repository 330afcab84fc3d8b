import { cleanup, fireEvent, render, screen, waitFor } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { App, DATABASE_RETRY_MS } from './App';
import { ApiClient } from './api/client';
import type { MeResponse, User } from './api/types';
import { ACTIVITY_TOUCH_MS } from './shell/Shell';
import { asWebSocket, envelope, FakeWebSocket, fakeFetch, type Handler } from './test/fakes';

const admin: User = { id: 1, username: 'admin', displayName: 'Plant Admin', role: 'admin' };

function meOf(user: User): MeResponse {
  return {
    user,
    site: 'Riverside',
    runtime: {},
    writesEnabled: true,
    idle: { enabled: true, minutes: 30, own: false, siteEnabled: true, siteMinutes: 30, kiosk: false },
  };
}

const signedOut: Record<string, Handler> = {
  'GET /auth/me': () => envelope(401, 'UNAUTHENTICATED', 'Please sign in.'),
  'POST /auth/slot': () => envelope(401, 'UNAUTHENTICATED', 'Please sign in.'),
  'GET /setup/status': () => ({ status: 200, body: { needsAdmin: false, mode: 'local' } }),
  'GET /admin/live': () => ({ status: 200, body: { machines: [], values: [] } }),
};

function start(routes: Record<string, Handler>, hostname = 'localhost') {
  const f = fakeFetch({ ...signedOut, ...routes });
  const api = new ApiClient({ fetch: f.fetch, slot: () => 'ab12cd' });
  render(<App api={api} liveURL={() => 'ws://plant.test/ws?slot=ab12cd'} WebSocketImpl={asWebSocket} hostname={hostname} port="8080" />);
  return f;
}

function type(label: string | RegExp, value: string) {
  fireEvent.change(screen.getByLabelText(label), { target: { value } });
}

beforeEach(() => FakeWebSocket.reset());
afterEach(cleanup);

describe('first set-up', () => {
  const fresh: Record<string, Handler> = {
    'GET /setup/status': () => ({ status: 200, body: { needsAdmin: true, mode: 'local' } }),
  };

  it('creates the administrator on the server PC and goes straight to the live view', async () => {
    let signedIn = false;
    const f = start({
      ...fresh,
      'POST /setup/admin': () => {
        signedIn = true;
        return { status: 201, body: { user: admin } };
      },
      'GET /auth/me': () => (signedIn ? { status: 200, body: meOf(admin) } : envelope(401, 'UNAUTHENTICATED', 'Please sign in.')),
    });
    await screen.findByRole('heading', { name: 'Create the administrator' });
    type('User name', ' admin ');
    type(/^Password/, 'correct horse battery');
    type('Repeat the password', 'correct horse battery');
    fireEvent.click(screen.getByRole('button', { name: 'Create administrator' }));
    await screen.findByRole('heading', { name: 'Live values' });
    const setup = f.sent.find((r) => r.path === '/setup/admin')!;
    expect(setup.body).toEqual({ username: 'admin', password: 'correct horse battery' });
    expect(setup.headers['x-requested-with']).toBeTruthy();
  });

  it("shows the server's field message beside the field and checks the repeat itself", async () => {
    const f = start({
      ...fresh,
      'POST /setup/admin': () => envelope(422, 'VALIDATION_FAILED', 'Use at least 10 characters', 'password'),
    });
    await screen.findByRole('heading', { name: 'Create the administrator' });
    type('User name', 'admin');
    type(/^Password/, 'short');
    type('Repeat the password', 'other');
    fireEvent.click(screen.getByRole('button', { name: 'Create administrator' }));
    await screen.findByText('The two passwords are not the same.');
    expect(f.sent.some((r) => r.path === '/setup/admin')).toBe(false);

    type('Repeat the password', 'short');
    fireEvent.click(screen.getByRole('button', { name: 'Create administrator' }));
    const msg = await screen.findByText('Use at least 10 characters');
    expect(screen.getByLabelText(/^Password/).getAttribute('aria-invalid')).toBe('true');
    expect(msg.id).toBe(screen.getByLabelText(/^Password/).getAttribute('aria-describedby'));
  });

  it('offers no form away from the server PC', async () => {
    const f = start(fresh, 'plant-pc.example');
    await screen.findByRole('heading', { name: 'First set-up' });
    expect(screen.getByText(/open http:\/\/localhost:8080 in a browser on that PC/)).toBeTruthy();
    expect(screen.queryByLabelText('User name')).toBeNull();
    expect(f.sent.some((r) => r.path === '/setup/admin')).toBe(false);
  });

  it('sends a late visitor to sign-in when the administrator already exists', async () => {
    start({ ...fresh, 'POST /setup/admin': () => envelope(409, 'SETUP_DONE', 'The admin account already exists. Please sign in.') });
    await screen.findByRole('heading', { name: 'Create the administrator' });
    type('User name', 'admin');
    type(/^Password/, 'correct horse battery');
    type('Repeat the password', 'correct horse battery');
    fireEvent.click(screen.getByRole('button', { name: 'Create administrator' }));
    await screen.findByText('The admin account already exists. Please sign in.');
    fireEvent.click(screen.getByRole('button', { name: 'Go to sign-in' }));
    await screen.findByRole('heading', { name: 'Sign in' });
  });
});

describe('sign-in', () => {
  it('asks for the two-step code, sends the whole request again and rejects a wrong code', async () => {
    let signedIn = false;
    const f = start({
      'POST /auth/login': (r) => {
        const b = r.body as { password: string; code?: string };
        if (b.password !== 'right password') return envelope(401, 'INVALID_CREDENTIALS', 'Invalid username or password');
        if (!b.code) return envelope(401, 'TWO_FACTOR_REQUIRED', 'Enter the code from your authenticator app');
        if (b.code !== '123456') return envelope(401, 'TWO_FACTOR_INVALID', 'That code is not correct');
        signedIn = true;
        return { status: 200, body: { user: admin } };
      },
      'GET /auth/me': () => (signedIn ? { status: 200, body: meOf(admin) } : envelope(401, 'UNAUTHENTICATED', 'Please sign in.')),
    });
    await screen.findByRole('heading', { name: 'Sign in' });
    type('User name', 'admin');
    type('Password', 'wrong');
    fireEvent.click(screen.getByRole('button', { name: 'Sign in' }));
    expect((await screen.findByRole('alert')).textContent).toBe('Invalid username or password');

    type('Password', 'right password');
    fireEvent.click(screen.getByRole('button', { name: 'Sign in' }));
    await screen.findByRole('heading', { name: 'Two-step sign-in' });
    type('Code', '000000');
    fireEvent.click(screen.getByRole('button', { name: 'Sign in' }));
    await screen.findByText('That code is not correct');
    type('Code', '123456');
    fireEvent.click(screen.getByRole('button', { name: 'Sign in' }));
    await screen.findByRole('heading', { name: 'Live values' });

    const logins = f.sent.filter((r) => r.path === '/auth/login').map((r) => r.body);
    expect(logins.slice(1)).toEqual([
      { username: 'admin', password: 'right password' },
      { username: 'admin', password: 'right password', code: '000000' },
      { username: 'admin', password: 'right password', code: '123456' },
    ]);
  });

  it('leads a forced password change to the live view', async () => {
    let forced = true;
    const user = () => ({ ...admin, mustChangePassword: forced });
    const f = start({
      'GET /auth/me': () => ({ status: 200, body: meOf(user()) }),
      'POST /auth/change-password': (r) => {
        const b = r.body as { newPassword: string };
        if (b.newPassword.length < 10) return envelope(422, 'VALIDATION_FAILED', 'Use at least 10 characters', 'newPassword');
        forced = false;
        return { status: 200, body: { user: user() } };
      },
    });
    await screen.findByRole('heading', { name: 'Choose a new password' });
    expect(screen.queryByLabelText('Current password')).toBeNull();
    type('New password', 'short');
    type('Repeat the new password', 'short');
    fireEvent.click(screen.getByRole('button', { name: 'Change password' }));
    await screen.findByText('Use at least 10 characters');
    type('New password', 'a much longer one');
    type('Repeat the new password', 'a much longer one');
    fireEvent.click(screen.getByRole('button', { name: 'Change password' }));
    await screen.findByRole('heading', { name: 'Live values' });
    const change = f.sent.filter((r) => r.path === '/auth/change-password').map((r) => r.body);
    expect(change[1]).toEqual({ currentPassword: '', newPassword: 'a much longer one' });
  });
});

describe('signed-in shell', () => {
  it('signs out from the user menu', async () => {
    let signedIn = true;
    const f = start({
      'GET /auth/me': () => (signedIn ? { status: 200, body: meOf(admin) } : envelope(401, 'UNAUTHENTICATED', 'Please sign in.')),
      'POST /auth/logout': () => {
        signedIn = false;
        // The server closes the session's live channel before it answers.
        FakeWebSocket.last().drop(1008, 'signed out');
        return { status: 204 };
      },
    });
    await screen.findByRole('heading', { name: 'Live values' });
    await waitFor(() => expect(FakeWebSocket.instances.length).toBe(1));
    const ws = FakeWebSocket.last();
    fireEvent.click(screen.getByRole('button', { name: /Plant Admin/ }));
    expect(screen.getByRole('menu').textContent).toContain('admin · Administrator');
    fireEvent.click(screen.getByRole('menuitem', { name: 'Sign out' }));
    await screen.findByRole('heading', { name: 'Sign in' });
    expect(f.sent.find((r) => r.path === '/auth/logout')?.headers['x-requested-with']).toBeTruthy();
    expect(ws.closedWith).toBe(1000);
    // The person signed out themselves: no notice that the sign-in ended.
    expect(screen.queryByText('You were signed out.')).toBeNull();
  });

  // Every sign-out button of the client: the sign-in page only once the server has
  // ended the session; until then the screen stays and says why.
  it.each([
    {
      name: 'the user menu',
      user: admin,
      screen: 'Live values',
      click: () => {
        fireEvent.click(screen.getByRole('button', { name: /Plant Admin/ }));
        fireEvent.click(screen.getByRole('menuitem', { name: 'Sign out' }));
      },
    },
    {
      name: 'the forced password change',
      user: { ...admin, mustChangePassword: true },
      screen: 'Choose a new password',
      click: () => fireEvent.click(screen.getByRole('button', { name: 'Sign out' })),
    },
  ])('signs out from $name only once the server has ended the session', async ({ user, screen: heading, click }) => {
    let reachable = false;
    let signedIn = true;
    const f = start({
      'GET /auth/me': () => (signedIn ? { status: 200, body: meOf(user) } : envelope(401, 'UNAUTHENTICATED', 'Please sign in.')),
      'POST /auth/logout': () => {
        if (!reachable) return envelope(502, 'BAD_GATEWAY', 'The server did not answer');
        signedIn = false;
        return { status: 204 };
      },
    });
    await screen.findByRole('heading', { name: heading });
    click();
    await screen.findByText('Signing out failed: The server did not answer');
    expect(screen.getByRole('heading', { name: heading })).toBeTruthy();
    expect(screen.queryByRole('heading', { name: 'Sign in' })).toBeNull();
    reachable = true;
    click();
    await screen.findByRole('heading', { name: 'Sign in' });
    expect(f.sent.filter((r) => r.path === '/auth/logout')).toHaveLength(2);
  });

  it.each([
    ['session ended', 'Your session has ended. Please sign in again.'],
    ['account changed', 'You were signed out: an administrator disabled or removed your account, or reset its password. Ask an administrator to let you sign in again.'],
  ])('returns to sign-in with the reason when the live channel closes with %j', async (reason, said) => {
    let signedIn = true;
    start({
      'GET /auth/me': () => (signedIn ? { status: 200, body: meOf(admin) } : envelope(401, 'UNAUTHENTICATED', 'Please sign in.')),
    });
    await screen.findByRole('heading', { name: 'Live values' });
    await waitFor(() => expect(FakeWebSocket.instances.length).toBe(1));
    signedIn = false;
    FakeWebSocket.last().open();
    FakeWebSocket.last().drop(1008, reason);
    await screen.findByRole('heading', { name: 'Sign in' });
    expect(screen.getByText(said)).toBeTruthy();
  });

  it('says the server cannot reach its database and opens the live view by itself once it can', async () => {
    vi.useFakeTimers({ shouldAdvanceTime: true, toFake: ['setTimeout', 'clearTimeout'] });
    try {
      const sentence = 'The server cannot reach its database; live values return when it does';
      let database = false;
      const f = start({
        'GET /auth/me': () => (database ? { status: 200, body: meOf(admin) } : envelope(503, 'DATABASE_UNAVAILABLE', sentence)),
      });
      await screen.findByText(sentence);
      const asked = () => f.sent.filter((r) => r.path === '/auth/me').length;
      const first = asked();
      await vi.advanceTimersByTimeAsync(DATABASE_RETRY_MS);
      await waitFor(() => expect(asked()).toBe(first + 1));
      expect(screen.getByText(sentence)).toBeTruthy();
      database = true;
      await vi.advanceTimersByTimeAsync(DATABASE_RETRY_MS);
      await screen.findByRole('heading', { name: 'Live values' });
    } finally {
      vi.useRealTimers();
    }
  });

  it("renews the session after the person's input, and only then", async () => {
    vi.useFakeTimers({ shouldAdvanceTime: true, toFake: ['setInterval', 'clearInterval', 'Date'] });
    try {
      const f = start({ 'GET /auth/me': () => ({ status: 200, body: meOf(admin) }) });
      await screen.findByRole('heading', { name: 'Live values' });
      const touches = () => f.sent.filter((r) => r.path === '/auth/me' && r.headers['x-user-activity'] === '1').length;
      const atStart = touches();
      vi.advanceTimersByTime(ACTIVITY_TOUCH_MS * 2);
      expect(touches()).toBe(atStart);
      fireEvent.keyDown(window, { key: 'a' });
      vi.advanceTimersByTime(ACTIVITY_TOUCH_MS);
      await waitFor(() => expect(touches()).toBe(atStart + 1));
      vi.advanceTimersByTime(ACTIVITY_TOUCH_MS * 2);
      expect(touches()).toBe(atStart + 1);
    } finally {
      vi.useRealTimers();
    }
  });

  it('takes a sign-in for a new tab from the browser default one', async () => {
    let claimed = false;
    const f = start({
      'GET /auth/me': () => (claimed ? { status: 200, body: meOf(admin) } : envelope(401, 'UNAUTHENTICATED', 'Please sign in.')),
      'POST /auth/slot': () => {
        claimed = true;
        return { status: 204 };
      },
    });
    await screen.findByRole('heading', { name: 'Live values' });
    expect(f.sent.map((r) => `${r.method} ${r.path}`).slice(0, 3)).toEqual(['GET /auth/me', 'POST /auth/slot', 'GET /auth/me']);
  });

  it('reads the alarms again on the channel notice and shows the waiting count in the header', async () => {
    let alarms: unknown[] = [];
    const f = start({
      'GET /auth/me': () => ({ status: 200, body: meOf(admin) }),
      'GET /app/alarms': () => ({ status: 200, body: { alarms } }),
    });
    await screen.findByRole('heading', { name: 'Live values' });
    await screen.findByRole('link', { name: 'Alarms not acknowledged: 0' });
    const ws = FakeWebSocket.last();
    ws.open();
    alarms = [
      { key: 'def:1', kind: 'tag', machineId: 1, source: 'press', name: 'Hot', message: '', priority: 1, category: 'alarm', active: true, acked: false, activeAt: '2026-12-16T08:00:00Z', value: 90, shelved: false, canAck: true },
    ];
    ws.receive({ v: 1, t: 'alarms' });
    await screen.findByRole('link', { name: 'Alarms not acknowledged: 1' });
    expect(f.sent.filter((r) => r.path === '/app/alarms').length).toBeGreaterThanOrEqual(2);
    // The list is a background read: it does not keep the session alive.
    expect(f.sent.filter((r) => r.path === '/app/alarms').every((r) => r.headers['x-user-activity'] === undefined)).toBe(true);
  });
});
