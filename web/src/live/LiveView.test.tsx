import { act, cleanup, render, screen } from '@testing-library/react';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { ApiClient } from '../api/client';
import type { LiveSnapshot, LiveValue, MachineStatus } from '../api/types';
import * as format from '../format';
import type { ValueTuple } from './channel';
import { ValueStore } from './store';
import { envelope, fakeFetch } from '../test/fakes';
import { buildMachines, LiveView } from './LiveView';

// Every row formats its value once per render, so counting the calls counts row renders.
vi.mock('../format', async (orig) => {
  const real = await orig<typeof import('../format')>();
  return { ...real, formatValue: vi.fn(real.formatValue) };
});

afterEach(cleanup);

function status(machine: string, s: string, extra: Partial<MachineStatus> = {}): MachineStatus {
  return { machineId: machine.length, machine, status: s, lastSeen: 1000, ...extra };
}

function value(tagId: number, machine: string, tag: string, v: LiveValue['v'], u?: string): LiveValue {
  return { tagId, machine, tag, ts: 1000, v, q: 'good', ...(u ? { u } : {}) };
}

function plant(tags: number): LiveSnapshot {
  const values: LiveValue[] = [];
  for (let i = 1; i <= tags; i++) values.push(value(i, `m${Math.ceil(i / 100)}`, `t${i}`, i, 'bar'));
  const machines = [...new Set(values.map((v) => v.machine))].map((m) => status(m, 'online'));
  return { machines, values };
}

function manualFrames() {
  const queue: (() => void)[] = [];
  return { schedule: (cb: () => void) => queue.push(cb), run: () => queue.splice(0).forEach((cb) => cb()) };
}

describe('buildMachines', () => {
  it('keeps unchanged machines and tags as the same objects', () => {
    const snap: LiveSnapshot = {
      machines: [status('press', 'online'), status('oven', 'offline', { errorCode: 'TIMEOUT' })],
      values: [value(2, 'press', 'b', 1), value(1, 'press', 'a', 1, 'bar'), value(9, '$sys', 'cpu', 3, '%')],
    };
    const first = buildMachines(snap, []);
    expect(first.map((m) => [m.name, m.status?.status ?? null, m.tags.map((t) => t.name)])).toEqual([
      ['press', 'online', ['a', 'b']],
      ['oven', 'offline', []],
      ['$sys', null, ['cpu']],
    ]);

    // Only the oven changed state, and values move all the time without touching the list.
    const next = buildMachines(
      {
        machines: [status('press', 'online'), status('oven', 'online')],
        values: snap.values.map((v) => ({ ...v, v: 42, ts: 2000 })),
      },
      first,
    );
    expect(next[0]).toBe(first[0]);
    expect(next[1]).not.toBe(first[1]);
    expect(next[1].tags).toBe(first[1].tags);
    expect(next[2]).toBe(first[2]);
  });

  it('notices a renamed tag and a new unit', () => {
    const first = buildMachines({ machines: [], values: [value(1, 'm', 'a', 1, 'bar')] }, []);
    const next = buildMachines({ machines: [], values: [value(1, 'm', 'a', 1, 'psi')] }, first);
    expect(next[0].tags[0].unit).toBe('psi');
  });
});

describe('LiveView', () => {
  it('re-renders only the rows whose value changed', async () => {
    const f = manualFrames();
    const store = new ValueStore(f.schedule);
    const snap = plant(1000);
    const { fetch } = fakeFetch({ 'GET /admin/live': () => ({ status: 200, body: snap }) });
    const subscribe = vi.fn();
    render(<LiveView api={new ApiClient({ fetch })} store={store} subscribe={subscribe} refreshMs={60_000} />);
    await screen.findByText('t1000');
    act(() => f.run());
    expect(subscribe).toHaveBeenCalledTimes(1);
    expect(subscribe.mock.calls[0][0]).toHaveLength(1000);

    // Rows subscribe in an effect after their first paint; a first change that shows
    // on screen proves they listen.
    act(() => {
      store.applyChg([[1, -1, 0, 1500]]);
      f.run();
    });
    await vi.waitFor(() =>
      expect(document.querySelector('tr[data-tag-id="1"] .tag__value')?.textContent).toContain('-1'),
    );

    const fv = vi.mocked(format.formatValue);
    fv.mockClear();
    const changes: ValueTuple[] = [
      [17, 99.5, 0, 2000],
      [480, 12, 2, 2000],
    ];
    act(() => {
      store.applyChg(changes);
      store.applyChg([[17, 100.25, 0, 2100]]);
      f.run();
    });
    expect(fv).toHaveBeenCalledTimes(2);
    const row17 = document.querySelector('tr[data-tag-id="17"]')!;
    expect(row17.querySelector('.tag__value')?.textContent).toContain('100.25');
    const row480 = document.querySelector('tr[data-tag-id="480"]')!;
    expect(row480.className).toBe('row--stale');
    expect(row480.textContent).toContain('Stale');
  });

  it('refreshes the list in the background without subscribing again for the same tags', async () => {
    vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout'] });
    try {
      let calls = 0;
      const { fetch, sent } = fakeFetch({
        'GET /admin/live': () => {
          calls++;
          const s = plant(3);
          if (calls >= 3) s.values.push(value(4, 'm1', 't4', 4));
          return { status: 200, body: s };
        },
      });
      const subscribe = vi.fn();
      const f = manualFrames();
      const store = new ValueStore(f.schedule);
      render(<LiveView api={new ApiClient({ fetch })} store={store} subscribe={subscribe} refreshMs={5000} />);
      await vi.waitFor(() => expect(subscribe).toHaveBeenCalledTimes(1));
      await vi.waitFor(() => expect(document.querySelector('tr[data-tag-id="3"]')).toBeTruthy());
      act(() => f.run());
      // The seeded values are on screen before counting: on a busy machine their render
      // can come after the frame ran.
      await vi.waitFor(() => expect(document.querySelector('tr[data-tag-id="3"] .tag__value')?.textContent).toContain('3'));
      const fv = vi.mocked(format.formatValue);
      fv.mockClear();
      await act(() => vi.advanceTimersByTimeAsync(5000));
      act(() => f.run());
      expect(calls).toBe(2);
      expect(subscribe).toHaveBeenCalledTimes(1);
      // The same machines and tags: no row renders again.
      expect(fv).not.toHaveBeenCalled();
      await act(() => vi.advanceTimersByTimeAsync(5000));
      expect(subscribe).toHaveBeenLastCalledWith([1, 2, 3, 4]);
      expect(sent.every((r) => r.headers['x-user-activity'] === undefined)).toBe(true);
    } finally {
      vi.useRealTimers();
    }
  });

  it('offers a test write only on the tags a write can reach', async () => {
    const snap: LiveSnapshot = { machines: [status('press', 'online')], values: [value(1, 'press', 'Speed', 1450, 'rpm'), value(2, 'press', 'Level', 40, '%')] };
    const { fetch } = fakeFetch({ 'GET /admin/live': () => ({ status: 200, body: snap }) });
    render(<LiveView api={new ApiClient({ fetch })} store={new ValueStore()} subscribe={() => {}} canWrite={(id) => id === 1} />);
    await screen.findByRole('button', { name: 'Test write Speed' });
    expect(screen.queryByRole('button', { name: 'Test write Level' })).toBeNull();
    expect(document.querySelector('tr[data-tag-id="2"] .tag__write')?.textContent).toBe('read only');
  });

  it("shows the server's refusal as its sentence", async () => {
    const { fetch } = fakeFetch({
      'GET /admin/live': () => envelope(403, 'FORBIDDEN', 'Only an administrator can do this.'),
    });
    render(<LiveView api={new ApiClient({ fetch })} store={new ValueStore()} subscribe={() => {}} />);
    const notice = await screen.findByText(/Only an administrator can do this\./);
    expect(notice.textContent).not.toContain('{');
  });

  it('shows machine states and the reason a machine is offline', async () => {
    const snap: LiveSnapshot = {
      machines: [
        status('press', 'online'),
        status('filler', 'offline', { errorCode: 'TIMEOUT', errorMessage: 'The device did not answer in time.' }),
      ],
      values: [value(1, 'press', 'Speed', 1450, 'rpm')],
    };
    const { fetch } = fakeFetch({ 'GET /admin/live': () => ({ status: 200, body: snap }) });
    render(<LiveView api={new ApiClient({ fetch })} store={new ValueStore()} subscribe={() => {}} />);
    const filler = await screen.findByRole('region', { name: 'filler' });
    expect(filler.querySelector('[data-state]')?.getAttribute('data-state')).toBe('offline');
    expect(filler.textContent).toContain('The device did not answer in time. (TIMEOUT)');
    expect(screen.getByText('1 offline', { exact: false })).toBeTruthy();
    expect(screen.getByRole('region', { name: 'press' }).textContent).toContain('rpm');
  });
});
