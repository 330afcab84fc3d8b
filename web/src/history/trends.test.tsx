import { cleanup, fireEvent, screen, waitFor } from '@testing-library/react';
import { afterEach, describe, expect, it } from 'vitest';
import { envelope } from '../test/fakes';
import { renderScreen } from '../test/screen';
import { Trends } from './Trends';

afterEach(cleanup);

const snap = {
  machines: [],
  values: [
    { tagId: 1, machine: 'press_01', tag: 'Temperature', u: '°C', v: 70, q: 'good', ts: 0 },
    { tagId: 2, machine: 'press_01', tag: 'Count', u: '', v: 3, q: 'good', ts: 0 },
  ],
};

describe('trends', () => {
  it('loads each pen for the shown period and says which tags are not stored', async () => {
    const f = renderScreen(<Trends />, {
      'GET /admin/live': () => ({ status: 200, body: snap }),
      'GET /admin/tags/1/history': () => ({ status: 200, body: { tagId: 1, table: 'oven_log', column: 'temperature', from: '', to: '', bucketMs: 0, gapMs: 3000, points: [[1, 70], [2, 71]] } }),
      'GET /admin/tags/2/history': () =>
        envelope(404, 'NOT_STORED', 'This tag is not stored in any data table, so it has no history. Add it to a data table to record it.'),
    });
    await screen.findByRole('option', { name: 'press_01 · Temperature' }, { timeout: 5000 });
    fireEvent.change(screen.getByLabelText('Add a tag'), { target: { value: '1' } });
    fireEvent.change(screen.getByLabelText('Add a tag'), { target: { value: '2' } });
    expect(await screen.findByText(/2 points from oven_log\.temperature/, undefined, { timeout: 5000 })).toBeTruthy();
    expect(await screen.findByText(/not stored in any data table/, undefined, { timeout: 5000 })).toBeTruthy();
    const req = f.sent.find((s) => s.path === '/admin/tags/1/history');
    const q = new URLSearchParams(req?.search);
    const span = Date.parse(q.get('to') ?? '') - Date.parse(q.get('from') ?? '');
    expect(span).toBe(3_600_000);
    expect(Number(q.get('maxPoints'))).toBeGreaterThanOrEqual(2);

    // A new period reloads every pen for it.
    fireEvent.change(screen.getByLabelText('Period'), { target: { value: String(8 * 3_600_000) } });
    await waitFor(() => {
      const last = f.sent.filter((s) => s.path === '/admin/tags/1/history').at(-1);
      const p = new URLSearchParams(last?.search);
      expect(Date.parse(p.get('to') ?? '') - Date.parse(p.get('from') ?? '')).toBe(8 * 3_600_000);
    });
    fireEvent.click(screen.getByRole('button', { name: 'Remove press_01 · Count' }));
    expect(screen.queryByText(/not stored in any data table/)).toBeNull();
  });

  it('keeps each pen drawn with its last answer while a new period loads', async () => {
    let release: () => void = () => {};
    let slow = 0;
    renderScreen(<Trends />, {
      'GET /admin/live': () => ({ status: 200, body: snap }),
      'GET /admin/tags/1/history': async (r) => {
        const q = new URLSearchParams(r.search);
        if (Date.parse(q.get('to') ?? '') - Date.parse(q.get('from') ?? '') > 3_600_000) {
          slow++;
          await new Promise<void>((done) => (release = done));
        }
        return { status: 200, body: { tagId: 1, table: 'oven_log', column: 'temperature', from: '', to: '', bucketMs: 0, gapMs: 3000, points: [[1, 70], [2, 71]] } };
      },
    });
    await screen.findByRole('option', { name: 'press_01 · Temperature' }, { timeout: 5000 });
    fireEvent.change(screen.getByLabelText('Add a tag'), { target: { value: '1' } });
    expect(await screen.findByText(/2 points from oven_log\.temperature/, undefined, { timeout: 5000 })).toBeTruthy();
    fireEvent.change(screen.getByLabelText('Period'), { target: { value: String(8 * 3_600_000) } });
    await waitFor(() => expect(slow).toBeGreaterThan(0), { timeout: 5000 });
    expect(screen.getByText(/2 points from oven_log\.temperature/)).toBeTruthy();
    release();
  });

  it('asks for the changes in the state timeline and draws a band per value', async () => {
    const now = Date.now();
    const f = renderScreen(<Trends />, {
      'GET /admin/live': () => ({ status: 200, body: snap }),
      'GET /admin/tags/1/history': (r) => {
        const q = new URLSearchParams(r.search);
        const from = Date.parse(q.get('from') ?? '');
        const points = q.get('mode') === 'changes' ? [[from - 5000, 1], [now - 1_800_000, 2], [now - 900_000, null]] : [[now - 60_000, 70], [now - 30_000, 71]];
        return { status: 200, body: { tagId: 1, table: 'oven_log', column: 'state', from: '', to: '', bucketMs: 0, gapMs: 0, points, truncated: q.get('mode') === 'changes' } };
      },
    });
    await screen.findByRole('option', { name: 'press_01 · Temperature' }, { timeout: 5000 });
    fireEvent.change(screen.getByLabelText('Add a tag'), { target: { value: '1' } });
    expect(await screen.findByText(/2 points from oven_log/, undefined, { timeout: 5000 })).toBeTruthy();
    fireEvent.change(screen.getByLabelText('Show as'), { target: { value: 'states' } });
    expect(await screen.findByText(/3 changes from oven_log/, undefined, { timeout: 5000 })).toBeTruthy();
    const last = f.sent.filter((s) => s.path === '/admin/tags/1/history').at(-1);
    expect(new URLSearchParams(last?.search).get('mode')).toBe('changes');
    const bars = await screen.findByRole('img', { name: 'press_01 · Temperature: 3 periods' });
    expect([...bars.querySelectorAll('rect')].map((r) => r.getAttribute('data-value'))).toEqual(['number:1', 'number:2', 'null']);
    expect(screen.getByText(/Too many changes in this period/)).toBeTruthy();
    // Back to lines: the trend asks without the mode again.
    fireEvent.change(screen.getByLabelText('Show as'), { target: { value: 'lines' } });
    await waitFor(() => expect(new URLSearchParams(f.sent.filter((s) => s.path === '/admin/tags/1/history').at(-1)?.search).get('mode')).toBeNull());
  });
});
