import { cleanup, fireEvent, screen, waitFor, within } from '@testing-library/react';
import { afterEach, describe, expect, it } from 'vitest';
import type { RemoteView, SupportView } from '../api/admin';
import { envelope, type Sent } from '../test/fakes';
import { meOf, renderScreen } from '../test/screen';
import { RemoteAccess } from './RemoteAccess';

afterEach(cleanup);

const view = (over: Partial<RemoteView> = {}): RemoteView => ({
  configured: true,
  adminTwoStep: true,
  remoteControl: 'off',
  enabled: true,
  paused: false,
  connected: true,
  publicUrl: 'https://line-2.relay.example',
  since: '2026-12-16T08:00:00Z',
  ...over,
});

const noSupport: SupportView = { active: false, username: 'tolvane-support', address: 'http://plant.local:8080' };

function site(v: RemoteView, support: SupportView = noSupport, extra: Record<string, (r: Sent) => { status: number; body?: unknown }> = {}) {
  return {
    'GET /admin/remote-access': () => ({ status: 200, body: v }),
    'PUT /admin/remote-access': (r: Sent) => ({ status: 200, body: { ...v, ...(r.body as object), paused: (r.body as { on?: boolean }).on === false ? true : v.paused } }),
    'GET /admin/support': () => ({ status: 200, body: support }),
    ...extra,
  };
}

describe('remote access', () => {
  it('switches off from the plant at once, and saves the rules as set', async () => {
    const f = renderScreen(<RemoteAccess />, site(view()));
    expect((await screen.findByText('Connected to the relay')).getAttribute('data-state')).toBe('connected');
    fireEvent.click(screen.getByRole('button', { name: 'Switch remote access off' }));
    expect(await screen.findByText('Switched off')).toBeTruthy();
    expect(f.sent.find((s) => s.method === 'PUT')?.body).toEqual({ on: false });

    const rules = screen.getByRole('form', { name: 'People from outside' });
    fireEvent.click(within(rules).getByLabelText('Administrators from outside need two-step sign-in'));
    expect(within(rules).getByText(/sign in with their password alone/)).toBeTruthy();
    fireEvent.change(within(rules).getByLabelText('Who may control machines from outside'), { target: { value: 'supervisors' } });
    fireEvent.click(within(rules).getByRole('button', { name: 'Save rules' }));
    await waitFor(() => expect(f.sent.filter((s) => s.method === 'PUT')).toHaveLength(2));
    expect(f.sent.filter((s) => s.method === 'PUT')[1].body).toEqual({ adminTwoStep: false, remoteControl: 'supervisors' });
  });

  it('asks before switching off the tunnel this browser comes through', async () => {
    const f = renderScreen(<RemoteAccess />, site(view({ viaRelay: true })));
    fireEvent.click(await screen.findByRole('button', { name: 'Switch remote access off' }));
    const dialog = await screen.findByRole('dialog');
    expect(f.sent.some((s) => s.method === 'PUT')).toBe(false);
    fireEvent.click(within(dialog).getByRole('button', { name: 'Switch off and disconnect' }));
    expect(await screen.findByText('Remote access is switched off. This connection from outside ends in a moment.')).toBeTruthy();
  });

  it('says where remote access is set when the server has none, naming the program, not a company', async () => {
    renderScreen(
      <RemoteAccess />,
      site(view({ configured: false, enabled: false, connected: false, publicUrl: undefined }), noSupport, {
        'PUT /admin/remote-access': () => envelope(422, 'VALIDATION_FAILED', 'Remote access is not set up for this plant. Tolvane sets it up (config.yaml, remoteAccess).', 'on'),
      }),
    );
    expect(await screen.findByText("Remote access is not set up for this plant. It is set in Tolvane's settings file (config.yaml, remoteAccess).")).toBeTruthy();
    expect(screen.queryByRole('button', { name: /Switch remote access/ })).toBeNull();
    expect((screen.getByRole('button', { name: 'Save rules' }) as HTMLButtonElement).disabled).toBe(true);
  });

  it('allows support for the chosen time, shows the password once, and ends it after asking', async () => {
    let support = noSupport;
    const f = renderScreen(
      <RemoteAccess />,
      site(view(), noSupport, {
        'GET /admin/support': () => ({ status: 200, body: support }),
        'POST /admin/support': () => {
          support = { ...noSupport, active: true, until: '2026-12-23T08:00:00Z' };
          return { status: 200, body: { support, password: 'Abc23Def45Ghj67K' } };
        },
        'DELETE /admin/support': () => {
          support = noSupport;
          return { status: 204 };
        },
      }),
    );
    fireEvent.change(await screen.findByLabelText('Allow access for'), { target: { value: '168' } });
    fireEvent.click(screen.getByRole('button', { name: 'Allow support access' }));
    expect((await screen.findByLabelText('Support password')).textContent).toBe('Abc23Def45Ghj67K');
    expect(f.sent.find((s) => s.method === 'POST')?.body).toEqual({ hours: 168 });
    expect(screen.getByText(/^Allowed until/).getAttribute('data-active')).toBe('yes');

    fireEvent.click(screen.getByRole('button', { name: 'End support access now' }));
    fireEvent.click(within(await screen.findByRole('dialog')).getByRole('button', { name: 'End access' }));
    expect(await screen.findByText('Not allowed')).toBeTruthy();
    expect(f.sent.some((s) => s.method === 'DELETE' && s.path === '/admin/support')).toBe(true);
    expect(screen.queryByLabelText('Support password')).toBeNull();
  });

  it('lets the support account look but not change anything', async () => {
    renderScreen(<RemoteAccess />, site(view(), { ...noSupport, active: true, until: '2026-12-23T08:00:00Z' }), {
      me: meOf({ username: 'tolvane-support', accessUntil: '2026-12-23T08:00:00Z' }),
    });
    expect(await screen.findByText("Only the plant's own administrators can change support access.")).toBeTruthy();
    expect(await screen.findByText(/^Allowed until/)).toBeTruthy();
    expect(screen.queryByRole('button', { name: 'Switch remote access off' })).toBeNull();
    expect(screen.queryByRole('button', { name: /support access/ })).toBeNull();
    expect(screen.queryByRole('button', { name: 'Save rules' })).toBeNull();
  });
});
