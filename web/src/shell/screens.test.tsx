import { act, cleanup, fireEvent, screen, waitFor, within } from '@testing-library/react';
import { afterEach, describe, expect, it } from 'vitest';
import type { Alarm } from '../api/alarms';
import { envelope } from '../test/fakes';
import { alarmRecord } from '../test/records';
import { meOf, renderScreen } from '../test/screen';
import { AlarmDefs } from '../alarms/AlarmDefs';
import { AlarmList } from '../alarms/AlarmList';
import { ApiKeys } from '../accounts/ApiKeys';
import { DataTableEdit } from '../datatables/DataTableEdit';
import { DataTables } from '../datatables/DataTables';
import { Directory } from '../accounts/Directory';
import { Profile } from '../accounts/Profile';
import { Users } from '../accounts/Users';
import { initials } from './Shell';
import { plural } from '../format';

afterEach(cleanup);

const alarm = (key: string, over: Partial<Alarm> = {}) => alarmRecord(key, { name: `Alarm ${key}`, ...over });

describe('words a person reads', () => {
  it('takes initials from letters only and fits the noun to the count', () => {
    const cases: [string, string][] = [
      ['Plant Administrator', 'PA'],
      ['A(dmin)', 'AD'],
      ['admin', 'AD'],
      ['Ødegård, Åse', 'ØÅ'],
      ['(( ))', '?'],
      ['j.smith', 'JS'],
    ];
    for (const [name, want] of cases) expect(initials(name), name).toBe(want);
    expect(plural(1, 'machine')).toBe('1 machine');
    expect(plural(0, 'machine')).toBe('0 machines');
    expect(plural(1234, 'row')).toBe((1234).toLocaleString() + ' rows');
    expect(plural(2, 'entry', 'entries')).toBe('2 entries');
  });
});

describe('alarm list', () => {
  it('acknowledges all shown alarms it may and reads the list again', async () => {
    let list = [alarm('def:1'), alarm('def:2', { canAck: false }), alarm('def:3', { acked: true })];
    const f = renderScreen(<AlarmList />, {
      'GET /app/alarms': () => ({ status: 200, body: { alarms: list } }),
      'POST /app/alarms/ack': (req) => {
        const keys = (req.body as { keys: string[] }).keys;
        list = list.map((a) => (keys.includes(a.key) ? { ...a, acked: true } : a));
        return { status: 200, body: { acked: keys.length, skipped: 0 } };
      },
    });
    await screen.findByText('Alarm def:1');
    fireEvent.click(screen.getByRole('button', { name: 'Acknowledge all shown (1)' }));
    await waitFor(() => expect(screen.getByRole('button', { name: 'Acknowledge all shown (0)' })).toBeTruthy());
    const ack = f.sent.filter((s) => s.path === '/app/alarms/ack');
    expect(ack.map((s) => s.body)).toEqual([{ keys: ['def:1'], note: '' }]);
    expect(ack[0].headers['x-requested-with']).toBe('XMLHttpRequest');
  });

  it('shelves with the server refusal shown at the note, and hides shelving from users', async () => {
    const routes = {
      'GET /app/alarms': () => ({ status: 200, body: { alarms: [alarm('def:1')] } }),
      'POST /app/alarms/shelve': () => envelope(422, 'VALIDATION_FAILED', 'Say why the alarm is shelved', 'note'),
    };
    renderScreen(<AlarmList />, routes, { me: meOf({ role: 'supervisor' }) });
    fireEvent.click(await screen.findByRole('button', { name: 'Shelve' }));
    const dialog = screen.getByRole('dialog');
    fireEvent.click(within(dialog).getByRole('button', { name: 'Shelve' }));
    expect(await within(dialog).findByText('Say why the alarm is shelved')).toBeTruthy();
    expect(within(dialog).getByLabelText('Why is it shelved?').getAttribute('aria-invalid')).toBe('true');
    cleanup();

    renderScreen(<AlarmList />, routes, { me: meOf({ role: 'user' }) });
    await screen.findByText('Alarm def:1');
    expect(screen.queryByRole('button', { name: 'Shelve' })).toBeNull();
  });
});

describe('alarm definitions', () => {
  it('asks again for an open alarm and then deletes with force', async () => {
    const def = { id: 5, tagId: 3, name: 'Oil hot', condition: 'gt', setpoint: 80, deadband: 1, delayMs: 0, priority: 1, message: '', enabled: true, category: 'alarm' };
    const open = 'This alarm is active or not acknowledged yet. Deleting it acknowledges it in your name and removes it from the live alarm list.';
    const f = renderScreen(<AlarmDefs />, {
      'GET /admin/alarms': () => ({ status: 200, body: [def] }),
      'DELETE /admin/alarms/5': (req) => (req.search === '?force=1' ? { status: 204 } : envelope(409, 'ALARM_OPEN', open)),
    });
    fireEvent.click(await screen.findByRole('button', { name: 'Delete' }));
    fireEvent.click(within(screen.getByRole('dialog')).getByRole('button', { name: 'Delete' }));
    expect(await screen.findByText(open)).toBeTruthy();
    fireEvent.click(screen.getByRole('button', { name: 'Delete anyway' }));
    await waitFor(() => expect(screen.queryByRole('dialog')).toBeNull());
    expect(f.sent.filter((s) => s.method === 'DELETE').map((s) => s.search)).toEqual(['', '?force=1']);
  });
});

describe('users', () => {
  const users = [
    { id: 1, username: 'admin', displayName: '', role: 'admin', homePage: '', locked: false, lines: [] },
    { id: 2, username: 'op.1', displayName: 'Olivia', role: 'user', homePage: '', locked: true, lines: [], twoFactor: true },
  ];

  it('shows the last-administrator refusal in the server words and keeps the dialog', async () => {
    renderScreen(<Users />, {
      'GET /admin/users': () => ({ status: 200, body: users }),
      'DELETE /admin/users/2': () => envelope(409, 'LAST_ADMIN', 'There must be at least one enabled admin'),
    });
    const row = (await screen.findByText('op.1')).closest('tr')!;
    fireEvent.click(within(row).getByRole('button', { name: 'Delete' }));
    const dialog = screen.getByRole('dialog');
    fireEvent.click(within(dialog).getByRole('button', { name: 'Delete' }));
    expect(await within(dialog).findByText('There must be at least one enabled admin')).toBeTruthy();
  });

  it('creates a user with the fields the form holds, and shows a drawn password once', async () => {
    const f = renderScreen(<Users />, {
      'GET /admin/users': () => ({ status: 200, body: users }),
      'POST /admin/users': () => envelope(422, 'VALIDATION_FAILED', 'Use at least 10 characters', 'password'),
      'POST /admin/users/2/reset-password': () => ({ status: 200, body: { password: 'Xq7-drawn-pass' } }),
    });
    fireEvent.click(await screen.findByRole('button', { name: 'New user' }));
    const dialog = screen.getByRole('dialog');
    fireEvent.change(within(dialog).getByLabelText('User name'), { target: { value: 'new.op' } });
    fireEvent.change(within(dialog).getByLabelText('Role'), { target: { value: 'supervisor' } });
    fireEvent.change(within(dialog).getByLabelText(/^Password/), { target: { value: 'short' } });
    fireEvent.click(within(dialog).getByRole('button', { name: 'Create user' }));
    expect(await within(dialog).findByText('Use at least 10 characters')).toBeTruthy();
    expect(f.sent.find((s) => s.path === '/admin/users' && s.method === 'POST')?.body).toMatchObject({
      username: 'new.op',
      role: 'supervisor',
      password: 'short',
      mustChangePassword: true,
    });
    fireEvent.click(within(dialog).getByRole('button', { name: 'Cancel' }));

    const row = screen.getByText('op.1').closest('tr')!;
    fireEvent.click(within(row).getByRole('button', { name: 'New password' }));
    fireEvent.click(within(screen.getByRole('dialog')).getByRole('button', { name: 'Set new password' }));
    expect(await screen.findByText('Xq7-drawn-pass')).toBeTruthy();
    expect(f.sent.find((s) => s.path === '/admin/users/2/reset-password')?.body).toBeUndefined();
  });
});

// Room for a request the last click may have started to be sent.
const settle = () => act(() => new Promise((r) => setTimeout(r, 50)));

describe('API keys', () => {
  it('sends the expiry typed as yyyy-mm-dd and hh:mm, and creates nothing behind one it could not read', async () => {
    const f = renderScreen(<ApiKeys />, {
      'GET /admin/api-keys': () => ({ status: 200, body: [] }),
      'POST /admin/api-keys': () => ({ status: 201, body: { id: 1, name: 'Historian', prefix: 'tlv_0123', createdBy: 'admin', createdAt: '2026-12-18T05:00:00Z', expiresAt: null, lastUsedAt: null, revokedAt: null, key: 'tlv_0123abcd' } }),
    });
    fireEvent.change(await screen.findByLabelText('Name of the program'), { target: { value: 'Historian' } });
    const date = screen.getByLabelText('Expires (optional)');
    const time = screen.getByLabelText('Expires (optional), time (24 h)');
    const posts = () => f.sent.filter((s) => s.method === 'POST');
    // As an en-US or a German browser would write the day: refused, not taken as no expiry.
    for (const typed of ['12/18/2026', '18.12.2026']) {
      fireEvent.change(date, { target: { value: typed } });
      fireEvent.blur(date);
      fireEvent.click(screen.getByRole('button', { name: 'Create key' }));
      expect(screen.getByText('Enter the date as yyyy-mm-dd.')).toBeTruthy();
    }
    fireEvent.change(date, { target: { value: '2026-12-18' } });
    fireEvent.change(time, { target: { value: '25:00' } });
    fireEvent.blur(time);
    fireEvent.click(screen.getByRole('button', { name: 'Create key' }));
    expect(screen.getByText('Enter the time as hh:mm, 00:00 to 23:59.')).toBeTruthy();
    await settle();
    expect(posts()).toEqual([]);
    fireEvent.change(time, { target: { value: '14:05' } });
    fireEvent.blur(time);
    fireEvent.click(screen.getByRole('button', { name: 'Create key' }));
    expect(await screen.findByText('tlv_0123abcd')).toBeTruthy();
    expect(posts().map((s) => s.body)).toEqual([{ name: 'Historian', expiresAt: new Date(2026, 11, 18, 14, 5).toISOString() }]);
  });
});

describe('clearing rows of a data table', () => {
  it('deletes nothing while a bound of the period is refused, and sends the bounds typed', async () => {
    const table = { id: 7, name: 'oven_log', description: '', logMode: 'interval', intervalMs: 5000, retentionDays: 0, rollupRetentionDays: 0, options: {}, enabled: true, createdAt: '', updatedAt: '', columns: [], detached: false, rowCount: 10, sizeBytes: 0, lastWrite: null, status: 'logging' };
    const f = renderScreen(<DataTables />, {
      'GET /admin/data-tables': () => ({ status: 200, body: [table] }),
      'POST /admin/data-tables/7/clear': () => ({ status: 200, body: { rowsDeleted: 4 } }),
    });
    fireEvent.click(await screen.findByRole('button', { name: 'Clear rows' }));
    const dialog = screen.getByRole('dialog');
    const from = within(dialog).getByLabelText('From');
    fireEvent.change(within(dialog).getByLabelText('To'), { target: { value: '2026-12-18' } });
    fireEvent.change(within(dialog).getByLabelText('To, time (24 h)'), { target: { value: '06:00' } });
    fireEvent.blur(within(dialog).getByLabelText('To, time (24 h)'));
    // A start the field cannot read must not leave the period open at its start.
    fireEvent.change(from, { target: { value: '17.12.2026' } });
    fireEvent.blur(from);
    fireEvent.click(within(dialog).getByRole('button', { name: 'Delete rows' }));
    expect(within(dialog).getByText('Enter the date as yyyy-mm-dd.')).toBeTruthy();
    const clears = () => f.sent.filter((x) => x.path === '/admin/data-tables/7/clear');
    await settle();
    expect(clears()).toEqual([]);
    fireEvent.change(from, { target: { value: '2026-12-17' } });
    fireEvent.blur(from);
    fireEvent.click(within(dialog).getByRole('button', { name: 'Delete rows' }));
    expect(await within(dialog).findByText('4 rows deleted.')).toBeTruthy();
    expect(clears().map((x) => x.body)).toEqual([{ from: new Date(2026, 11, 17).toISOString(), to: new Date(2026, 11, 18, 6).toISOString() }]);
  });
});

describe('data table editor', () => {
  const live = {
    machines: [{ machineId: 1, machine: 'press', status: 'online', lastSeen: 0 }],
    values: [
      { tagId: 7, machine: 'press', tag: 'Speed', ts: 0, v: 1, q: 'good' },
      { tagId: 8, machine: 'press', tag: 'Zone 1 temp', ts: 0, v: 1, q: 'good', u: '°C' },
    ],
  };

  it('shows the server sentence beside the column it names and saves nothing', async () => {
    const f = renderScreen(
      <DataTableEdit />,
      {
        'GET /admin/live': () => ({ status: 200, body: live }),
        'POST /admin/data-tables': () => ({
          status: 422,
          body: {
            error: {
              code: 'VALIDATION_FAILED',
              message: '"ts" is the time column of every data table; choose another name',
              field: 'columns[1].columnName',
              details: [{ field: 'columns[1].columnName', message: '"ts" is the time column of every data table; choose another name' }],
            },
          },
        }),
      },
      { path: '/admin/data-tables/new', pattern: '/admin/data-tables/new' },
    );
    fireEvent.change(screen.getByLabelText('Name'), { target: { value: 'press_log' } });
    const add = await screen.findByLabelText('Add a tag');
    await within(add).findByText('press · Speed');
    fireEvent.change(add, { target: { value: '7' } });
    fireEvent.click(screen.getByRole('button', { name: 'Add column' }));
    fireEvent.change(screen.getByLabelText('Add a tag'), { target: { value: '8' } });
    fireEvent.click(screen.getByRole('button', { name: 'Add column' }));
    const second = screen.getByLabelText('Column name of press · Zone 1 temp (°C)');
    expect((second as HTMLInputElement).value).toBe('press_zone_1_temp');
    fireEvent.change(second, { target: { value: 'ts' } });
    fireEvent.click(screen.getByRole('button', { name: 'Create table' }));
    await waitFor(() => expect(second.getAttribute('aria-invalid')).toBe('true'));
    expect(screen.getAllByText('"ts" is the time column of every data table; choose another name')).toHaveLength(1);
    expect(screen.getByLabelText('Column name of press · Speed').getAttribute('aria-invalid')).toBeNull();
    expect(f.sent.find((s) => s.method === 'POST')?.body).toMatchObject({
      name: 'press_log',
      columns: [
        { tagId: 7, columnName: 'press_speed' },
        { tagId: 8, columnName: 'ts' },
      ],
    });
  });
});

describe('two-step set-up', () => {
  it('draws the QR code of the address and switches on with the typed code', async () => {
    let on = false;
    const f = renderScreen(
      <Profile />,
      {
        'POST /auth/two-factor/setup': () => ({
          status: 200,
          body: { secret: 'JBSWY3DPEHPK3PXP', uri: 'otpauth://totp/Kelvanor:admin?secret=JBSWY3DPEHPK3PXP&issuer=Kelvanor' },
        }),
        'POST /auth/two-factor/enable': () => {
          on = true;
          return { status: 204 };
        },
        'GET /auth/me': () => ({ status: 200, body: meOf({ twoFactor: on }) }),
      },
      { onMe: () => {} },
    );
    const card = screen.getByRole('region', { name: 'Two-step sign-in' });
    fireEvent.change(within(card).getByLabelText('Password'), { target: { value: 'my-password-1' } });
    fireEvent.click(within(card).getByRole('button', { name: 'Set up' }));
    const qr = await within(card).findByRole('img', { name: 'QR code for the authenticator app' });
    expect(qr.querySelector('path')?.getAttribute('d')?.length).toBeGreaterThan(100);
    expect(within(card).getByText('JBSW Y3DP EHPK 3PXP')).toBeTruthy();
    fireEvent.change(within(card).getByLabelText('Code from the app'), { target: { value: '123 456' } });
    fireEvent.click(within(card).getByRole('button', { name: 'Switch on' }));
    expect(await within(card).findByText(/Two-step sign-in is on/)).toBeTruthy();
    expect(f.sent.find((s) => s.path === '/auth/two-factor/enable')?.body).toEqual({ code: '123456' });
  });
});

describe('company directory', () => {
  const stored = {
    enabled: true,
    url: 'ldaps://dc1.example.com',
    startTls: false,
    allowPlain: false,
    caCert: '',
    bindDn: 'cn=svc,dc=example,dc=com',
    bindPassword: '',
    baseDn: 'dc=example,dc=com',
    userFilter: '(sAMAccountName={user})',
    nameAttr: 'displayName',
    nestedGroups: false,
    groups: [{ group: 'Operators', role: 'user' }],
    defaultRole: '',
    passwordSet: true,
  };

  it('keeps the stored service password unless typed, tests the unsaved form and shows the answer', async () => {
    const f = renderScreen(<Directory />, {
      'GET /admin/directory': () => ({ status: 200, body: stored }),
      'POST /admin/directory/test': () => ({ status: 200, body: { ok: true, message: 'Signed in as Olivia Park.', role: 'supervisor', groups: ['Shift leads'] } }),
      'PUT /admin/directory': () => envelope(422, 'VALIDATION_FAILED', 'Enter the service account password again: the server, account or encryption changed', 'bindPassword'),
    });
    const pw = await screen.findByLabelText('Service account password');
    expect(pw.getAttribute('placeholder')).toBe('Set — leave empty to keep');
    fireEvent.change(screen.getByLabelText('Server address'), { target: { value: 'ldaps://dc2.example.com' } });
    fireEvent.change(screen.getByLabelText('User name (optional)'), { target: { value: 'olivia' } });
    fireEvent.click(screen.getByRole('button', { name: 'Test' }));
    expect(await screen.findByText(/Signed in as Olivia Park\. Role: supervisor\. Groups: Shift leads\./)).toBeTruthy();
    const test = f.sent.find((s) => s.path === '/admin/directory/test')?.body as { config: Record<string, unknown>; username: string };
    expect(test.username).toBe('olivia');
    expect(test.config).toMatchObject({ url: 'ldaps://dc2.example.com', bindPassword: '' });
    expect(test.config).not.toHaveProperty('passwordSet');

    fireEvent.click(screen.getByRole('button', { name: 'Save' }));
    await waitFor(() => expect(pw.getAttribute('aria-invalid')).toBe('true'));
  });
});
