import { cleanup, fireEvent, screen, waitFor, within } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import type { UpdateStatus } from '../api/admin';
import { envelope, type Sent } from '../test/fakes';
import { renderScreen } from '../test/screen';
import { Updates } from './Updates';

afterEach(cleanup);
beforeEach(() => sessionStorage.clear());

const offer: UpdateStatus = {
  current: '1.4.0',
  folder: '/var/lib/tolvane/updates',
  onlineConfigured: false,
  available: { version: '1.4.1', source: 'folder', file: 'tolvane-1.4.1.kpkg', size: 1000 },
  rejected: [],
  installing: false,
  pair: false,
};

describe('installing an update', () => {
  it('asks for the version on offer, with or without the backup, and follows the install to its rollback', async () => {
    let polls = 0;
    const f = renderScreen(<Updates />, {
      'GET /admin/update': () => {
        if (!sessionStorage.getItem('kel.update.started')) return { status: 200, body: offer };
        polls++;
        if (polls === 1) return envelope(503, 'SERVICE_STARTING', 'The server is starting');
        return { status: 200, body: { ...offer, last: { from: '1.4.0', to: '1.4.1', ok: false, at: new Date().toISOString(), rolledBack: true, message: 'Version 1.4.0 was put back.' } } };
      },
      'POST /admin/update/install': (r: Sent) =>
        (r.body as { version?: string }).version === '1.4.1' ? { status: 202, body: { ...offer, installing: true, target: '1.4.1' } } : envelope(409, 'UPDATE_GONE', 'this update is no longer available; check again'),
    });
    fireEvent.click(await screen.findByRole('button', { name: /^Install 1\.4\.1/ }));
    const dialog = await screen.findByRole('dialog');
    fireEvent.click(within(dialog).getByLabelText('Install without a backup first'));
    fireEvent.click(within(dialog).getByRole('button', { name: 'Install now' }));
    await waitFor(() => expect(f.sent.find((s) => s.method === 'POST')?.body).toEqual({ version: '1.4.1', skipBackup: true }));
    expect(await screen.findByRole('heading', { name: 'Installing 1.4.1' })).toBeTruthy();
    expect(screen.getByText('Backup skipped, as asked')).toBeTruthy();
    // The server's absence while it restarts is a step of the install, not an error.
    expect(await screen.findByText(/The server is stopped for the setup of 1\.4\.1/, undefined, { timeout: 5000 })).toBeTruthy();
    expect(screen.queryByRole('alert')).toBeNull();
    expect(await screen.findAllByText('Version 1.4.1 was not installed: version 1.4.0 was put back.', undefined, { timeout: 5000 })).not.toHaveLength(0);
    expect(screen.getByRole('heading', { name: 'Install of 1.4.1' })).toBeTruthy();
  });

  it("shows the server's refusal of the install in its words", async () => {
    renderScreen(<Updates />, {
      'GET /admin/update': () => ({ status: 200, body: offer }),
      'POST /admin/update/install': () => envelope(409, 'UPDATE_BACKUP_FAILED', 'The backup before the update failed: disk full'),
    });
    fireEvent.click(await screen.findByRole('button', { name: /^Install 1\.4\.1/ }));
    fireEvent.click(within(await screen.findByRole('dialog')).getByRole('button', { name: 'Install now' }));
    expect(await screen.findByText('The backup before the update failed: disk full')).toBeTruthy();
    expect(screen.queryByRole('heading', { name: /Installing/ })).toBeNull();
  });
});

describe('what the screen says of the checks', () => {
  const folderOnly: UpdateStatus = { ...offer, available: null };
  it.each([
    ['no update address, folder not read yet', folderOnly, 'Off: no update address is set, so nothing is checked online', 'Not yet'],
    ['no update address, folder read', { ...folderOnly, checkedAt: '2026-12-17T05:00:00Z' }, 'Off: no update address is set, so nothing is checked online', /2026/],
    ['a blocked server with an address', { ...folderOnly, onlineConfigured: true, blocked: 'This is a development build, so it cannot be updated.' }, /^Off: this server cannot be updated/, 'Not yet'],
    ['an address set', { ...folderOnly, onlineConfigured: true, checkedAt: '2026-12-17T05:00:00Z' }, /^On$/, /2026/],
  ] as const)('%s', async (_, body, online, folder) => {
    renderScreen(<Updates />, { 'GET /admin/update': () => ({ status: 200, body }) });
    const facts = await screen.findByRole('region', { name: 'This server' });
    const value = (term: string) => within(facts).getByText(term, { selector: 'dt' }).nextElementSibling?.textContent ?? '';
    expect(value('Online check')).toMatch(online);
    expect(value('Update folder read')).toMatch(folder);
    expect(within(facts).queryByText('Last checked')).toBeNull();
  });
});
