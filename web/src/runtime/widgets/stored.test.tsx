import { act, cleanup, fireEvent, screen, waitFor } from '@testing-library/react';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { ValueStore } from '../../live/store';
import { envelope, type Sent } from '../../test/fakes';
import { meOf, renderScreen } from '../../test/screen';
import type { AppPage, Component } from '../document';
import { RuntimeLink } from '../link';
import { PageView, type Hooks } from '../Page';
import type { FrameInfo } from '../Renderer';
import sample from '../testdata/line-page.json';
import { filterDefs, periodOf, whereOf } from './filter';
import { flowLinks, liveRows, snapshotSlices } from './live';
import { alarmsPerDay, cleanAggregate, historyPen, monthWeeks, shiftTable, spread } from './stored';

afterEach(cleanup);

const tag = (t: string) => ({ kind: 'tag' as const, tag: t });

function pageOf(components: Component[]): AppPage {
  const s = sample as unknown as AppPage;
  return { ...s, document: { ...s.document, components } };
}

function show(components: Component[], routes: Parameters<typeof renderScreen>[1] = {}, opts: { frame?: FrameInfo | null; admin?: boolean } = {}) {
  const store = new ValueStore((cb) => cb());
  const link = new RuntimeLink(store, vi.fn());
  const me = meOf({ role: opts.admin === false ? 'user' : 'admin' });
  const r = renderScreen(<PageView page={pageOf(components)} params={{}} link={link} frame={opts.frame ?? null} hooks={{} as Hooks} connected />, routes, { me });
  return { ...r, store };
}

describe('live value charts', () => {
  it('gives a pie only the positive shares and names the rest', () => {
    const { slices, left } = snapshotSlices(['A', 'B', 'C', 'D', 'E'], [3, 0, -2, null, true], ['#1', '#2', '#3', '#4', '#5']);
    expect(slices).toEqual([
      { name: 'A', value: 3, color: '#1' },
      { name: 'E', value: 1, color: '#5' },
    ]);
    expect(left).toEqual(['B', 'C', 'D']);
  });

  it.each([
    ['a chain', [['a', 'b', 5], ['b', 'c', 3]], ['a → b', 'b → c'], []],
    ['a link closing a loop', [['a', 'b', 5], ['b', 'c', 3], ['c', 'a', 1]], ['a → b', 'b → c'], ['c → a']],
    ['a link to itself', [['a', 'a', 2]], [], ['a → a']],
    ['no flow, a missing value and a text', [['a', 'b', 0], ['a', 'c', null], ['a', 'd', 'x']], [], ['a → b', 'a → c', 'a → d']],
    ['a loop that only closes later', [['a', 'b', 1], ['c', 'a', 1], ['b', 'c', 1]], ['a → b', 'c → a'], ['b → c']],
  ] as const)('draws a Sankey diagram of %s', (_, defs, drawn, dropped) => {
    const f = flowLinks(defs.map(([source, target, value]) => ({ source, target, value })));
    expect(f.links.map((l) => `${l.source} → ${l.target}`)).toEqual(drawn);
    expect(f.dropped).toEqual(dropped);
    expect(new Set(f.nodes).size).toBe(f.nodes.length);
  });

  it('shows each line of a live table with its unit and quality as the value moves', () => {
    const c: Component = {
      id: 'lt',
      type: 'data.liveTable',
      x: 0,
      y: 0,
      w: 320,
      h: 200,
      props: { decimals: 1, rows: [{ label: 'Level', value: tag('press_01.Level'), decimals: 0 }, tag('press_01.Temperature'), { label: 'junk' }] },
    };
    expect(liveRows(c).map((r) => r.label)).toEqual(['Level', 'press_01.Temperature']);
    const { store } = show([c]);
    const rows = () => [...document.querySelectorAll('[data-id="lt"] tr')].map((tr) => tr.textContent);
    expect(rows()).toEqual(['Level—%', 'press_01.Temperature—°C']);
    act(() => store.applyChg([[1, 42.4, 0, 1], [2, 71.26, 0, 1]]));
    expect(rows()).toEqual(['Level42%', 'press_01.Temperature71.3°C']);
    // The temperature turns stale: its line says so, the level's stays as it was.
    act(() => store.applyChg([[2, 71.26, 2, 2]]));
    const [level, temp] = document.querySelectorAll('[data-id="lt"] tr');
    expect([level.className, temp.className, temp.getAttribute('title')]).toEqual(['', 'rt-cell--stale', expect.stringMatching(/^Stale/)]);
  });
});

describe('stored data', () => {
  it('reads an aggregate answer, dropping malformed buckets', () => {
    const a = cleanAggregate({
      unit: 'pcs',
      buckets: [{ start: '2026-12-16T06:00:00+01:00', label: 'A', value: 12 }, { start: 'later', value: 1 }, { start: '2026-12-16T14:00:00+01:00', label: 'B', value: 'x' }, null],
    });
    expect(a).toEqual({
      unit: 'pcs',
      buckets: [
        { start: Date.parse('2026-12-16T05:00:00Z'), label: 'A', value: 12 },
        { start: Date.parse('2026-12-16T13:00:00Z'), label: 'B', value: null },
      ],
    });
    expect(cleanAggregate('junk')).toEqual({ unit: '', buckets: [] });
  });

  it.each([
    ['the first pen', { pens: [{ value: tag('a.one') }, { value: tag('a.two') }], value: tag('a.three') }, { value: tag('a.four') }, 'a.one'],
    ['a binding in props', { value: tag('a.three') }, { value: tag('a.four') }, 'a.three'],
    ['the value binding', { value: 'not a binding' }, { value: tag('a.four') }, 'a.four'],
    ['nothing', {}, undefined, undefined],
  ] as const)('takes the series of a calendar or analysis from %s', (_, props, bindings, want) => {
    const c = { id: 'x', type: 'data.analysisChart', x: 0, y: 0, w: 1, h: 1, props, bindings } as unknown as Component;
    expect(historyPen(c)[0]?.binding.tag).toBe(want);
  });

  it('lines up the shifts of several pens, a shift one pen lacks as a gap', () => {
    const t = shiftTable([
      { unit: '', buckets: [{ start: 20, label: 'B', value: 2 }, { start: 10, label: 'A', value: 1 }] },
      undefined,
      { unit: '', buckets: [{ start: 30, label: 'C', value: 3 }, { start: 10, label: 'A', value: 4 }] },
    ]);
    expect(t).toEqual({ labels: ['A', 'B', 'C'], values: [[1, 2, null], [null, null, null], [4, null, 3]] });
  });

  it('lays a month out in weeks from Monday', () => {
    // December 2026 begins on a Tuesday and has 31 days.
    const weeks = monthWeeks(new Date(2026, 11, 16), (m) => (new Date(m).getDate() === 16 ? 7 : null));
    expect(weeks).toHaveLength(5);
    expect(weeks[0][0]).toBeNull();
    expect(weeks[0][1]?.day).toBe(1);
    expect(weeks[4].filter(Boolean).map((c) => c!.day)).toEqual([28, 29, 30, 31]);
    expect(weeks.flat().find((c) => c?.day === 16)?.value).toBe(7);
    expect(weeks.every((w) => w.length === 7)).toBe(true);
  });

  it('counts the alarms raised on each local day', () => {
    const at = (d: number, h: number) => new Date(2026, 11, d, h).toISOString();
    const by = alarmsPerDay([
      { ts: at(3, 1), kind: 'active' },
      { ts: at(3, 23), kind: 'active' },
      { ts: at(3, 2), kind: 'cleared' },
      { ts: at(4, 0), kind: 'active' },
      { ts: 'never', kind: 'active' },
    ]);
    expect([...by]).toEqual([
      [new Date(2026, 11, 3).getTime(), 2],
      [new Date(2026, 11, 4).getTime(), 1],
    ]);
  });

  it.each([
    ['spread with both limits', [1, 2, 3, 4, 5], 4, 0, 6, { n: 5, mean: 3, counts: [1, 1, 1, 2], cp: 6 / (6 * Math.sqrt(2.5)), cpk: 3 / (3 * Math.sqrt(2.5)) }],
    ['the nearer limit decides Cpk', [1, 2, 3, 4, 5], 2, undefined, 4, { n: 5, mean: 3, counts: [2, 3], cp: null, cpk: 1 / (3 * Math.sqrt(2.5)) }],
    ['one value: no deviation, no figures', [7, NaN], 5, 0, 10, { n: 1, mean: 7, counts: [1, 0, 0, 0, 0], cp: null, cpk: null }],
    ['the bins are bounded', [0, 1], 1e6, undefined, undefined, { n: 2, mean: 0.5, counts: [1, ...new Array(98).fill(0), 1], cp: null, cpk: null }],
  ] as const)('analyses the %s', (_, values, bins, lsl, usl, want) => {
    const s = spread([...values], bins, lsl, usl)!;
    expect({ n: s.n, mean: s.mean, counts: s.counts, cp: s.cp, cpk: s.cpk }).toEqual({
      ...want,
      cp: want.cp === null ? null : expect.closeTo(want.cp, 9),
      cpk: want.cpk === null ? null : expect.closeTo(want.cpk, 9),
    });
    expect(s.counts.reduce((a, x) => a + x, 0)).toBe(s.n);
  });

  it('has nothing to analyse without values', () => {
    expect(spread([], 10)).toBeNull();
  });

  it('asks for each pen per shift as its counter increase and draws the shifts', async () => {
    const seen: Sent[] = [];
    show([{ id: 'sp', type: 'data.shiftProduction', x: 0, y: 0, w: 640, h: 260, props: { days: 2, pens: [{ label: 'Parts', value: tag('press_01.Level') }] } }], {
      'GET /app/tags/1/aggregate': (req) => {
        seen.push(req);
        return { status: 200, body: { unit: 'pcs', buckets: [{ start: '2026-12-16T06:00:00Z', label: 'A', value: 10, n: 3 }] } };
      },
    });
    await screen.findByRole('img', { name: 'Shift production: 1 shifts in pcs' });
    const q = new URLSearchParams(seen[0].search);
    expect([q.get('bucket'), q.get('fn')]).toEqual(['shift', 'delta']);
    expect(Date.parse(q.get('to')!) - Date.parse(q.get('from')!)).toBe(2 * 86_400_000);
  });

  // Both periods move with the clock: the next minute's answer must not blank the chart.
  it.each([
    {
      what: 'shift production',
      component: { id: 'sp', type: 'data.shiftProduction', x: 0, y: 0, w: 640, h: 260, props: { days: 1, pens: [{ label: 'Parts', value: tag('press_01.Level') }] } },
      route: 'GET /app/tags/1/aggregate',
      body: () => ({ unit: 'pcs', buckets: [{ start: '2026-12-16T06:00:00Z', label: 'A', value: 10, n: 3 }] }),
      label: 'Shift production: 1 shifts in pcs',
    },
    {
      what: 'alarm chart',
      component: { id: 'ac', type: 'data.alarmChart', x: 0, y: 0, w: 640, h: 260, props: { minutes: 60 } },
      route: 'GET /app/alarms/history',
      body: () => ({ events: [{ ts: new Date(Date.now() - 60_000).toISOString(), priority: 1, kind: 'active' }], truncated: false }),
      label: 'Alarm chart: 1 alarm raised',
    },
  ])('the $what keeps its last answer on screen while the next minute loads', async ({ component, route, body, label }) => {
    vi.useFakeTimers({ toFake: ['setInterval', 'clearInterval', 'Date'] });
    try {
      let calls = 0;
      let release: () => void = () => {};
      show([component as Component], {
        [route]: async () => {
          if (++calls > 1) await new Promise<void>((r) => (release = r));
          return { status: 200, body: body() };
        },
      });
      await screen.findByRole('img', { name: label });
      act(() => vi.advanceTimersByTime(60_000));
      await waitFor(() => expect(calls).toBe(2));
      expect(screen.getByRole('img', { name: label })).toBeTruthy();
      expect(screen.queryByText('Loading…')).toBeNull();
      release();
    } finally {
      vi.useRealTimers();
    }
  });

  it("shows the server's refusal when a tag has no history", async () => {
    show([{ id: 'cal', type: 'data.calendar', x: 0, y: 0, w: 560, h: 320, props: { source: 'production' }, bindings: { value: tag('press_01.Level') } }], {
      'GET /app/tags/1/aggregate': () => envelope(404, 'NOT_STORED', 'This tag is not stored in any data table, so it has no history.'),
    });
    expect(await screen.findByText('This tag is not stored in any data table, so it has no history.')).toBeTruthy();
  });

  it('analyses the stored values of its range and names its figures', async () => {
    const now = Date.now();
    let answer: (v: unknown) => void = () => {};
    show([{ id: 'an', type: 'data.analysisChart', x: 0, y: 0, w: 480, h: 340, props: { range: '1h', bins: 4, lsl: 0, usl: 6, decimals: 1, pens: [{ value: tag('press_01.Temperature') }] } }], {
      'GET /app/tags/2/history': () =>
        new Promise((resolve) => {
          answer = () => resolve({ status: 200, body: { points: [[now - 7_200_000, 99], ...[1, 2, 3, 4, 5].map((v, i) => [now - 600_000 + i * 1000, v]), [now - 500_000, null]] } });
        }),
    });
    const note = () => document.querySelector('[data-id="an"] .rt-chart__note')?.textContent;
    await waitFor(() => expect(note()).toBe('Loading…'));
    answer(null);
    // The point before the range and the gap count for nothing.
    await waitFor(() => expect(note()).toBe('n 5 · mean 3.0 · σ 1.6 · min 1.0 · max 5.0 · Cp 0.63 · Cpk 0.63'));
  });

  it('shows the newest row of a data table as fields', async () => {
    show([{ id: 'rc', type: 'data.recordCard', x: 0, y: 0, w: 760, h: 140, props: { tableId: 4, columns: ['batch'] } }], {
      'GET /app/data-tables/4/rows': (req) => {
        expect(req.search).toBe('?limit=1');
        return { status: 200, body: { columns: [{ name: 'ts', type: 'timestamptz' }, { name: 'temp', type: 'real' }, { name: 'batch', type: 'text' }], rows: [['2026-12-16T08:00:00Z', 71.5, 'B-17']], quality: [{ batch: 'stale' }], nextCursor: null } };
      },
    });
    const batch = await screen.findByText('B-17');
    expect(batch.parentElement?.className).toContain('rt-cell--stale');
    expect(screen.queryByText('temp')).toBeNull();
    expect(screen.getByText('Time')).toBeTruthy();
  });
});

describe('data filter', () => {
  const defs = filterDefs([
    { tableId: 4, column: 'batch', label: 'Batch' },
    { tableId: 4, column: 'note', kind: 'text' },
    { tableId: 5, column: 'batch' },
    { tableId: 0, column: 'batch' },
    { tableId: 4, column: 'bad name; drop' },
    'junk',
  ]);

  it('keeps only filters naming a table and a column', () => {
    expect(defs).toEqual([
      { tableId: 4, column: 'batch', label: 'Batch', kind: 'select' },
      { tableId: 4, column: 'note', label: 'note', kind: 'text' },
      { tableId: 5, column: 'batch', label: 'batch', kind: 'select' },
    ]);
  });

  it.each([
    ['nothing chosen', {}, 4, []],
    ['a value and a text part', { 0: 'B-17', 1: '  leak ' }, 4, [{ column: 'batch', op: '=', values: ['B-17'] }, { column: 'note', op: 'contains', values: ['leak'] }]],
    ["only the table's own fields", { 0: 'B-17', 2: 'B-9' }, 5, [{ column: 'batch', op: '=', values: ['B-9'] }]],
    ['a blank text', { 1: '   ' }, 4, []],
  ] as const)('turns %s into conditions', (_, chosen, table, want) => {
    expect(whereOf(defs, chosen as Record<number, string>, table)).toEqual(want);
  });

  it('turns a period into its bounds', () => {
    const now = Date.parse('2026-12-16T08:00:00Z');
    expect(periodOf('8h', now)).toEqual({ from: '2026-12-16T00:00:00.000Z', to: '2026-12-16T08:00:00.000Z' });
    expect(periodOf('all', now)).toEqual({});
    expect(periodOf('forever', now)).toEqual({});
  });

  it("narrows the page's data table and starts it again at the newest rows", async () => {
    const asked: string[] = [];
    const rows = (req: Sent) => {
      asked.push(req.search);
      const where = new URLSearchParams(req.search).get('where');
      const body = where
        ? { columns: [{ name: 'ts', type: 'timestamptz' }, { name: 'batch', type: 'text' }], rows: [['2026-12-16T08:00:00Z', 'B-17']], quality: [null], nextCursor: null }
        : { columns: [{ name: 'ts', type: 'timestamptz' }, { name: 'batch', type: 'text' }], rows: [['2026-12-16T08:00:00Z', 'B-17'], ['2026-12-16T07:00:00Z', 'B-16']], quality: [null, null], nextCursor: '1765868400000000' };
      return { status: 200, body };
    };
    show(
      [
        { id: 'f', type: 'data.dataFilter', x: 0, y: 0, w: 520, h: 90, props: { filters: [{ tableId: 4, column: 'batch', label: 'Batch' }] } },
        { id: 't', type: 'data.table', x: 0, y: 100, w: 600, h: 300, props: { tableId: 4 } },
      ],
      { 'GET /app/data-tables/4/rows': rows, 'GET /app/data-tables/4/values': () => ({ status: 200, body: { values: ['B-16', 'B-17'] } }) },
    );
    const cells = () => document.querySelector('[data-id="t"] tbody')?.textContent ?? '';
    await waitFor(() => expect(cells()).toContain('B-16'));
    fireEvent.click(screen.getByRole('button', { name: 'Older' }));
    await waitFor(() => expect(asked.some((s) => s.includes('cursor='))).toBe(true));
    const batch = screen.getByRole('combobox', { name: 'Batch' });
    await screen.findByRole('option', { name: 'B-17' });
    fireEvent.change(batch, { target: { value: 'B-17' } });
    fireEvent.change(screen.getByRole('combobox', { name: 'Period' }), { target: { value: '24h' } });
    fireEvent.click(screen.getByRole('button', { name: 'Apply' }));
    await waitFor(() => expect(cells()).not.toContain('B-16'));
    const last = new URLSearchParams(asked[asked.length - 1]);
    expect(JSON.parse(last.get('where')!)).toEqual([{ column: 'batch', op: '=', values: ['B-17'] }]);
    expect(last.get('cursor')).toBeNull();
    expect(Date.parse(last.get('to')!) - Date.parse(last.get('from')!)).toBe(86_400_000);
    fireEvent.click(screen.getByRole('button', { name: 'Clear' }));
    await waitFor(() => expect(cells()).toContain('B-16'));
    expect(new URLSearchParams(asked[asked.length - 1]).get('where')).toBeNull();
  });
});

describe('alarm sound in a plant header', () => {
  it('offers to silence a calling alarm and goes quiet when pressed', async () => {
    const raised = { key: 'k1', kind: 'limit', machineId: 1, source: 'press_01', name: 'Oil hot', message: '', priority: 1, category: '', active: true, acked: false, activeAt: '2026-12-16T08:00:00Z', value: 1, shelved: false, canAck: true };
    show([{ id: 'snd', type: 'frame.sound', x: 0, y: 0, w: 40, h: 40 }], { 'GET /app/alarms': () => ({ status: 200, body: { alarms: [raised] } }) });
    const btn = await screen.findByRole('button', { name: 'Silence alarm sound' });
    fireEvent.click(btn);
    const quiet = (await screen.findByRole('button', { name: 'No alarm is sounding' })) as HTMLButtonElement;
    expect(quiet.disabled).toBe(true);
  });
});

describe('parts this server does not have', () => {
  it('says so when the server has no reports or help', async () => {
    show([
      { id: 'rep', type: 'data.report', x: 0, y: 0, w: 520, h: 320 },
      { id: 'help', type: 'frame.help', x: 0, y: 400, w: 40, h: 40 },
    ]);
    expect(await screen.findByRole('img', { name: 'data.report: Reports are not available on this server' })).toBeTruthy();
    fireEvent.click(screen.getByRole('button', { name: 'Help' }));
    expect(await screen.findByText('Help is not available on this server')).toBeTruthy();
  });

  it('shows the update place to administrators only, and the logbook button with its reason', () => {
    const opened: string[] = [];
    const frame = { admin: true, openScreen: (to: string) => opened.push(to) } as unknown as FrameInfo;
    const parts: Component[] = [
      { id: 'u', type: 'frame.update', x: 0, y: 0, w: 232, h: 40 },
      { id: 'l', type: 'frame.logbook', x: 0, y: 50, w: 40, h: 40 },
    ];
    const r = show(parts, {}, { frame });
    fireEvent.click(screen.getByRole('button', { name: 'Update' }));
    expect(opened).toEqual(['/admin/updates']);
    const lb = screen.getByRole('button', { name: 'Shift logbook' }) as HTMLButtonElement;
    expect(lb.disabled).toBe(false);
    r.view.unmount();
    show(parts, {}, { frame: { admin: false } as FrameInfo, admin: false });
    expect(screen.queryByRole('button', { name: 'Update' })).toBeNull();
  });
});
