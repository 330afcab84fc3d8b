import { cleanup, fireEvent, screen, waitFor, within } from '@testing-library/react';
import { afterEach, describe, expect, it } from 'vitest';
import { renderScreen } from '../test/screen';
import { Diagnostics, logMessage, problemText } from './Diagnostics';

afterEach(cleanup);

const services = [
  { id: 'polling', label: 'Data collection', state: 'running', since: '2026-03-05T10:00:00Z', lastStoppedAt: '2026-03-05T09:00:00Z', stoppable: true },
  { id: 'energy', label: 'Energy monitoring', state: 'stopped', since: '2026-03-05T10:05:00Z', stoppedBy: 'anna', lastStoppedAt: '2026-03-05T10:05:00Z', stoppable: true },
  { id: 'pumps', state: 'running', since: '2026-03-05T10:00:00Z', stoppable: true },
  { id: 'control', label: 'Control', state: 'running', since: '2026-03-05T10:00:00Z', stoppable: true },
];

const system = {
  status: 'warning',
  server: 'Riverside',
  startedAt: '2026-03-05T10:00:00Z',
  uptimeSeconds: 3600,
  problems: [{ id: 'services_stopped', severity: 'warning', count: 1, of: 4, names: ['energy'] }],
  components: [{ id: 'server', processes: 1, cpuPercent: 2.5, memBytes: 1048576 }],
  history: [],
  folders: [],
  services,
  canRestart: false,
};

const events = [
  { id: 7, ts: '2026-03-05T10:05:00Z', kind: 'service', subject: 'energy', event: 'stopped_unexpectedly', username: 'anna', previousMs: 300000 },
  { id: 6, ts: '2026-03-05T10:01:00Z', kind: 'device', subject: 'Press 1', event: 'offline', detail: 'timeout', previousMs: 0 },
];

const logs = [{ time: '2026-03-05T10:05:00.000Z', level: 'WARN', msg: 'meter slow', fields: { meter: 'M1', ms: 1200 } }];

function routes(sent: { id: string; action: string }[] = []) {
  return {
    'GET /admin/system': () => ({ status: 200, body: system }),
    'GET /admin/system/events': () => ({ status: 200, body: events }),
    'GET /admin/system/logs': () => ({ status: 200, body: logs }),
    'GET /admin/diagnostics/report': () => ({
      status: 200,
      body: { ...system, level: 'warn', from: '2026-03-04T10:00:00Z', to: '2026-03-05T10:00:00Z', build: { version: '1.4.0' }, events, logs, metrics: [] },
    }),
    'POST /admin/system/services/polling/stop': () => {
      sent.push({ id: 'polling', action: 'stop' });
      return { status: 200, body: services };
    },
  };
}

const headers = (table: HTMLElement) => within(table).getAllByRole('columnheader').map((h) => h.textContent);

describe('the system page', () => {
  it('names the services by their labels, with their state in words and actions aria-labelled', async () => {
    const sent: { id: string; action: string }[] = [];
    const f = renderScreen(<Diagnostics />, routes(sent));
    const table = await screen.findByRole('table', { name: 'Services' });
    expect(headers(table)).toEqual(['Service', 'State', 'Since', 'Actions']);
    const row = (name: string) => within(table).getByRole('cell', { name }).closest('tr') as HTMLElement;
    expect(within(row('Energy monitoring')).getByText('Stopped by anna')).toBeTruthy();
    expect(within(row('Data collection')).getByText('Running')).toBeTruthy();
    expect(within(row('Data collection')).getByText(/^Last stopped/)).toBeTruthy();
    expect(row('pumps')).toBeTruthy(); // no label from the server: the id
    expect(within(table).queryByText('polling')).toBeNull();
    expect(within(row('Energy monitoring')).getByRole('button', { name: 'Start Energy monitoring' }).textContent).toBe('Start');
    expect(within(row('Control')).queryByRole('button', { name: 'Restart Control' })).toBeNull();

    fireEvent.click(within(row('Data collection')).getByRole('button', { name: 'Stop Data collection' }));
    const dialog = await screen.findByRole('dialog', { name: 'Stop Data collection' });
    fireEvent.click(within(dialog).getByRole('button', { name: 'Stop Data collection' }));
    await waitFor(() => expect(sent).toEqual([{ id: 'polling', action: 'stop' }]));
    expect(f.sent.find((s) => s.method === 'POST')?.body).toEqual({ confirm: true });

    expect(screen.getByText('Services stopped: 1 of 4 (Energy monitoring)')).toBeTruthy();
    const parts = screen.getByRole('table', { name: 'Components' });
    expect(headers(parts)).toEqual(['Part', 'Processes', 'CPU', 'Memory']);
    expect(within(parts).getByRole('cell', { name: 'Server' })).toBeTruthy();
    expect(screen.getByText('Up for').nextElementSibling?.textContent).toBe('1 h 0 min');
    expect(screen.getByText('Needs attention', { selector: 'dd' })).toBeTruthy(); // the status caption
  });

  it('shows events and log lines under words, not the record keys', async () => {
    renderScreen(<Diagnostics />, routes());
    await screen.findByRole('table', { name: 'Services' });
    fireEvent.click(screen.getByRole('tab', { name: 'Events' }));
    const ev = await screen.findByRole('table', { name: 'Events' });
    expect(headers(ev)).toEqual(['Time', 'Kind', 'What', 'Event', 'Detail']);
    const first = within(ev).getAllByRole('row')[1];
    expect(within(first).getAllByRole('cell').slice(1).map((c) => c.textContent)).toEqual(['Service', 'Energy monitoring', 'Stopped unexpectedly', 'anna']);

    fireEvent.click(screen.getByRole('tab', { name: 'Log' }));
    const log = await screen.findByRole('table', { name: 'Log lines' });
    expect(headers(log)).toEqual(['Time', 'Level', 'Message']);
    expect(within(log).getAllByRole('cell')[2].textContent).toBe('meter slow  meter=M1 ms=1200');
  });

  it('gives the health report the same tables and captions', async () => {
    renderScreen(<Diagnostics />, routes());
    await screen.findByRole('table', { name: 'Services' });
    fireEvent.click(screen.getByRole('tab', { name: 'Health report' }));
    expect(headers(await screen.findByRole('table', { name: 'Services of the report' }))).toEqual(['Service', 'State', 'Since']);
    expect(headers(screen.getByRole('table', { name: 'On and off history' }))).toEqual(['Time', 'Kind', 'What', 'Event', 'Detail']);
    expect(headers(screen.getByRole('table', { name: 'Server log' }))).toEqual(['Time', 'Level', 'Message']);
    expect(screen.getByRole('heading', { name: 'Server log · Warnings and errors' })).toBeTruthy();
    expect(screen.getByText('Needs attention', { selector: 'dd' })).toBeTruthy();
    for (const raw of ['TS', 'Previous', 'Msg', 'Id']) expect(screen.queryByRole('columnheader', { name: new RegExp(`^${raw}`, 'i') })).toBeNull();
  });
});

describe('texts of the record', () => {
  it('writes problems as sentences', () => {
    const cases: [Record<string, unknown>, string][] = [
      [{ id: 'disk_low', severity: 'critical', percent: 92.6 }, 'Kelvanor disk 93 % full'],
      [{ id: 'machines_offline', count: 5, of: 12, names: ['A', 'B', 'C'] }, 'Machines offline: 5 of 12 (A, B, C and 2 more)'],
      [{ id: 'database_down' }, 'Database not reachable'],
      [{ id: 'mystery' }, 'mystery'],
    ];
    for (const [p, want] of cases) expect(problemText(p)).toBe(want);
  });

  it('writes a log message with its fields sorted as key=value', () => {
    expect(logMessage({ msg: 'm', fields: { b: 'x y', a: 2, c: { d: true } } })).toBe('m  a=2 b=x y c={"d":true}');
    expect(logMessage({ msg: 'plain' })).toBe('plain');
  });
});
