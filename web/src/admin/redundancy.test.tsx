import { cleanup, fireEvent, screen, waitFor, within } from '@testing-library/react';
import { afterEach, describe, expect, it } from 'vitest';
import type { PairStatus, RedundancyView } from '../api/admin';
import { envelope } from '../test/fakes';
import { renderScreen } from '../test/screen';
import { Redundancy } from './Redundancy';

afterEach(cleanup);

const server = (name: string, role: string) => ({ server: name, version: '1.4.0', role, term: 7, healthy: true, plantReachable: true, preferred: name === 'A', sentAt: 0 });

const status = (over: Partial<PairStatus> = {}): PairStatus => ({
  self: server('A', 'active'),
  partner: server('B', 'standby'),
  partnerOk: true,
  links: [
    { url: 'http://10.0.0.2:8080', lastSeen: '2026-12-16T08:00:01Z' },
    { url: 'http://192.168.10.2:8080', lastSeen: '0001-01-01T00:00:00Z', error: 'connection refused' },
  ],
  reason: 'partner is Standby',
  replication: { primary: true, streaming: true, lagBytes: 0, lagMs: 0, partner: 'B' },
  heartbeatMs: 1000,
  failoverTimeoutMs: 5000,
  autoFailback: false,
  warmStandby: true,
  syncLink: true,
  roleSince: '2026-12-16T07:00:00Z',
  switching: false,
  events: [],
  ...over,
});

const pair = (s: PairStatus): RedundancyView => ({
  enabled: true,
  status: s,
  history: [
    { at: '2026-12-16T07:00:00Z', kind: 'takeover', text: 'Server A is now Active (term 7): partner silent.', level: 'warning' },
    { at: '2026-12-16T06:59:00Z', kind: 'partner_lost', text: 'The partner server is not answering on any link.', level: 'error' },
  ],
});

describe('redundancy', () => {
  it('shows both servers, the copy and the history, and starts a switchover after asking', async () => {
    const f = renderScreen(<Redundancy />, {
      'GET /admin/redundancy': () => ({ status: 200, body: pair(status()) }),
      'POST /admin/redundancy/switchover': () => ({ status: 202 }),
    });
    const self = await screen.findByRole('group', { name: 'This server' });
    expect(within(self).getByText('Active').getAttribute('data-role')).toBe('active');
    expect(within(screen.getByRole('group', { name: 'Partner' })).getByText('Standby')).toBeTruthy();
    expect(screen.getByText('copying to B').getAttribute('data-streaming')).toBe('yes');
    expect(screen.getByText('connection refused')).toBeTruthy();
    const rows = within(screen.getByRole('table', { name: 'History' })).getAllByRole('row');
    expect(rows[1].textContent).toContain('takeover');
    expect(rows[2].getAttribute('data-level')).toBe('error');
    // Nothing pending: no table for it.
    expect(screen.queryByRole('table', { name: 'Pending events' })).toBeNull();

    fireEvent.click(screen.getByRole('button', { name: 'Switch over to B' }));
    const dialog = await screen.findByRole('dialog');
    expect(f.sent.some((s) => s.method === 'POST')).toBe(false);
    fireEvent.click(within(dialog).getByRole('button', { name: 'Switch over' }));
    expect(await screen.findByText('Switchover started.')).toBeTruthy();
    expect(f.sent.filter((s) => s.method === 'POST' && s.path.endsWith('/switchover'))).toHaveLength(1);
  });

  it('shows a partner that does not answer, a stopped copy and the events not yet recorded', async () => {
    renderScreen(<Redundancy />, {
      'GET /admin/redundancy': () => ({
        status: 200,
        body: pair(
          status({
            partnerOk: false,
            replication: { primary: true, streaming: false, lagBytes: 0 },
            replicationError: 'no answer',
            events: [{ at: '2026-12-16T08:00:00Z', kind: 'partner_lost', text: 'The partner server is not answering on any link.', level: 'error' }],
          }),
        ),
      }),
    });
    expect((await screen.findByText('not copying to the Standby')).getAttribute('data-streaming')).toBe('no');
    expect(screen.getByText('no answer')).toBeTruthy();
    expect(within(screen.getByRole('table', { name: 'Pending events' })).getByText('partner_lost')).toBeTruthy();
    expect((screen.getByRole('button', { name: 'Switch over to B' }) as HTMLButtonElement).disabled).toBe(true);
  });

  it('marks a copy further behind than a failover takes, and only that', async () => {
    const cases = [
      { lagBytes: 3355443, lagMs: 14000, text: '3.2 MiB (14.0 s)', late: 'yes' },
      { lagBytes: 2048, lagMs: 5000, text: '2.0 KiB (5.0 s)', late: 'no' },
      { lagBytes: 0, lagMs: 60000, text: '0 bytes (60.0 s)', late: 'no' },
    ];
    for (const c of cases) {
      renderScreen(<Redundancy />, {
        'GET /admin/redundancy': () => ({ status: 200, body: pair(status({ replication: { primary: true, streaming: false, lagBytes: c.lagBytes, lagMs: c.lagMs } })) }),
      });
      expect((await screen.findByText(c.text)).getAttribute('data-late')).toBe(c.late);
      expect(screen.queryByText(/a takeover now would leave it out/) !== null).toBe(c.late === 'yes');
      cleanup();
    }
  });

  it('passes on the refusal of a switchover', async () => {
    renderScreen(<Redundancy />, {
      'GET /admin/redundancy': () => ({ status: 200, body: pair(status()) }),
      'POST /admin/redundancy/switchover': () => envelope(409, 'SWITCHOVER_REFUSED', 'a switchover is already running'),
    });
    fireEvent.click(await screen.findByRole('button', { name: 'Switch over to B' }));
    fireEvent.click(within(await screen.findByRole('dialog')).getByRole('button', { name: 'Switch over' }));
    expect(await screen.findByText(/a switchover is already running/)).toBeTruthy();
    await waitFor(() => expect(screen.queryByRole('dialog')).toBeNull());
  });

  it('says so on a single server', async () => {
    renderScreen(<Redundancy />, { 'GET /admin/redundancy': () => ({ status: 200, body: { enabled: false } }) });
    expect(await screen.findByText('This server runs on its own: it is not one of a redundant pair.')).toBeTruthy();
    expect(screen.queryByRole('button', { name: /Switch over/ })).toBeNull();
  });
});
