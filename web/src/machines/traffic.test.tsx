import { cleanup, fireEvent, screen } from '@testing-library/react';
import { afterEach, describe, expect, it } from 'vitest';
import { renderScreen } from '../test/screen';
import { appendExchanges, MAX_EXCHANGES, MachineTraffic, type Exchange } from './MachineTraffic';

afterEach(cleanup);

const ex = (seq: number): Exchange => ({ seq, ts: '2026-12-16T08:00:00Z', op: 'read', request: `FC3 ${seq}`, reply: 'ok', ms: 3 });

describe('machine traffic', () => {
  it('keeps exchanges in order, once each, and at most the tracer\'s 500', () => {
    expect(appendExchanges([ex(1), ex(2)], [ex(2), ex(3)]).map((x) => x.seq)).toEqual([1, 2, 3]);
    const many = appendExchanges([], Array.from({ length: 600 }, (_, i) => ex(i + 1)));
    expect(many).toHaveLength(MAX_EXCHANGES);
    expect(many[0].seq).toBe(101);
  });

  it('starts a capture and reads the exchanges on from the last one seen', async () => {
    let capturing = false;
    const stats = () => ({ since: '2026-12-16T07:00:00Z', requests: 10, writes: 0, errors: 1, errorCodes: { TIMEOUT: 1 }, lastMs: 3, avgMs: 4, maxMs: 9, itemsPerRead: 20, capturing });
    const f = renderScreen(<MachineTraffic machineId={3} />, {
      'GET /admin/machines/3/diagnostics': () => ({ status: 200, body: stats() }),
      'POST /admin/machines/3/traffic': (req) => {
        capturing = (req.body as { on: boolean }).on;
        return { status: 200, body: stats() };
      },
      'GET /admin/machines/3/traffic': (req) => ({ status: 200, body: { capturing: true, exchanges: req.search === '?after=0' ? [ex(1), ex(2)] : [] } }),
    });
    fireEvent.click(await screen.findByRole('button', { name: 'Capture for 5 minutes' }));
    expect(await screen.findByText('FC3 2')).toBeTruthy();
    expect(screen.getByText('10')).toBeTruthy();
    expect(f.sent.find((s) => s.method === 'POST')?.body).toEqual({ on: true });
    expect(screen.getByRole('button', { name: 'Stop the capture' })).toBeTruthy();
  });

  it('says so when the machine is not polled', async () => {
    renderScreen(<MachineTraffic machineId={4} />, {
      'GET /admin/machines/4/diagnostics': () => ({ status: 404, body: { error: { code: 'NOT_FOUND', message: 'This machine is not being polled, so it has no traffic yet.' } } }),
    });
    expect((await screen.findByRole('status')).textContent).toBe('This machine is not being polled, so it has no traffic yet.');
  });
});
