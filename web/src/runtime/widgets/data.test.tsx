import { act, cleanup, fireEvent, screen, waitFor, within } from '@testing-library/react';
import { afterEach, describe, expect, it, vi } from 'vitest';
import type { AlarmEvent } from '../../api/alarms';
import { ValueStore } from '../../live/store';
import { renderScreen } from '../../test/screen';
import type { AppPage, Component, Dynamic } from '../document';
import { RuntimeLink } from '../link';
import { PageView, type Hooks } from '../Page';
import { alongPath, applyDynamics, type FrameInfo } from '../Renderer';
import { componentTagIds, type Scope } from '../bind';
import sample from '../testdata/line-page.json';
import { alarmBuckets, barOption, comparePeriods, rangeBuckets, xySeries } from './charts';
import { modelFormat } from './model-format';
import { matches, objectState, sceneOf, MAX_OBJECTS } from './scene3d';
import { allowedResource } from './scene3d-view';
import { cleanReport, cleanRows, shownColumns } from './tables';
import type { Point } from './trend';

afterEach(cleanup);

describe('range and comparison charts', () => {
  it('slices a period into lowest, highest and mean, skipping gaps and points outside', () => {
    const pts: Point[] = [
      [-5, 100],
      [0, 2],
      [10, 6],
      [20, null],
      [30, 1],
      [59, 3],
      [60, 99],
    ];
    expect(rangeBuckets(pts, 0, 60, 2)).toEqual([
      { t: 0, min: 2, max: 6, avg: 4 },
      { t: 30, min: 1, max: 3, avg: 2 },
    ]);
    // An empty slice gives no bucket; a silly count is bounded.
    expect(rangeBuckets([[45, 1]], 0, 60, 2).map((b) => b.t)).toEqual([30]);
    expect(rangeBuckets([[1, 1]], 0, 60, 1e9)).toHaveLength(1);
    expect(rangeBuckets(pts, 60, 0, 4)).toEqual([]);
  });

  it('lays the period before over this period', () => {
    const pts: Point[] = [
      [0, 1],
      [50, 2],
      [100, 3],
      [150, 4],
      [200, 5],
    ];
    expect(comparePeriods(pts, 200, 100)).toEqual({
      current: [
        [100, 3],
        [150, 4],
        [200, 5],
      ],
      previous: [
        [100, 1],
        [150, 2],
      ],
    });
  });

  it('draws one bar per pen with its colour, a missing value as no bar', () => {
    const o = barOption(['A', 'B'], [3, null], ['#f00', '#0f0'], { min: 0, max: 10 }) as { series: { data: { value: unknown; itemStyle: { color: string } }[] }[]; yAxis: { min: number } };
    expect(o.series[0].data).toEqual([
      { value: 3, itemStyle: { color: '#f00' } },
      { value: null, itemStyle: { color: '#0f0' } },
    ]);
    expect(o.yAxis.min).toBe(0);
  });
});

describe('XY and alarm charts', () => {
  it('splits a table XY answer by group, at most 8 series, dropping malformed points', () => {
    const points: unknown[] = [[1, 1, 2, null], [2, 'x', 3, null], [3, 4, Number.NaN, 'a'], 'junk', [4, 5, 6, 'a']];
    for (let g = 0; g < 10; g++) points.push([10 + g, g, g, `g${g}`]);
    const s = xySeries({ points, truncated: false });
    expect(s).toHaveLength(8);
    expect(s[0]).toEqual({ name: '', points: [[1, 2]] });
    expect(s[1]).toEqual({ name: 'a', points: [[5, 6]] });
    expect(s[7]).toEqual({ name: 'Other', points: [[5, 5], [6, 6], [7, 7], [8, 8], [9, 9]] });
    // Eight groups fit without "Other".
    expect(xySeries({ points: points.slice(0, 11) }).map((x) => x.name)).toEqual(['', 'a', 'g0', 'g1', 'g2', 'g3', 'g4', 'g5']);
    expect(s.slice(2, 7).map((x) => x.name)).toEqual(['g0', 'g1', 'g2', 'g3', 'g4']);
    expect(xySeries(null)).toEqual([]);
  });

  it('counts raised alarms per slice and priority', () => {
    const ev = (ts: number, priority: number, kind = 'active') => ({ ts: new Date(ts).toISOString(), priority, kind }) as AlarmEvent;
    const from = Date.UTC(2026, 0, 1);
    const b = alarmBuckets([ev(from, 1), ev(from + 10, 1), ev(from + 10, 9), ev(from + 70, 2), ev(from + 70, 2, 'ack'), ev(from - 1, 1), ev(from + 120, 1)], from, from + 120, 2);
    expect(b.t).toEqual([from, from + 60]);
    expect(b.counts).toEqual([
      [2, 0],
      [0, 1],
      [0, 0],
      [1, 0],
    ]);
  });
});

describe('data table rows', () => {
  it('keeps only well-formed rows, quality maps and cursors', () => {
    const r = cleanRows({
      columns: [{ name: 'ts', type: 'timestamptz' }, { name: 'speed', type: 'double precision' }, { name: 'Count', type: 'integer' }],
      rows: [['2026-01-01T00:00:00Z', 1.5, 2], 'junk', ['2026-01-01T00:00:01Z', null, 3]],
      quality: [{ speed: 'bad' }, 'x'],
      nextCursor: '1767225600000000; drop table',
    });
    expect(r.rows).toHaveLength(2);
    expect(r.quality).toEqual([{ speed: 'bad' }, null]);
    expect(r.nextCursor).toBeNull();
    expect(cleanRows({ nextCursor: '1767225600000000' }).nextCursor).toBe('1767225600000000');
    expect(shownColumns(r.columns, undefined)).toEqual([0, 1, 2]);
    expect(shownColumns(r.columns, ['count', 'nope', 'speed', 'count'])).toEqual([0, 2, 1]);
  });

  it('reads the newest page, marks bad cells and pages back with the cursor', async () => {
    const store = new ValueStore((cb) => cb());
    const link = new RuntimeLink(store, vi.fn());
    const page: AppPage = {
      ...(sample as unknown as AppPage),
      document: { ...(sample as unknown as AppPage).document, components: [{ id: 't', type: 'data.table', x: 0, y: 0, w: 400, h: 200, props: { tableId: 7, limit: 2, columns: ['speed'] } } as Component] },
    };
    const seen: string[] = [];
    const r = renderScreen(<PageView page={page} params={{}} link={link} frame={null} hooks={{} as Hooks} connected />, {
      'GET /app/data-tables/7/rows': (req) => {
        seen.push(req.search);
        const older = req.search.includes('cursor=');
        return {
          status: 200,
          body: {
            columns: [{ name: 'ts', type: 'timestamptz', active: true }, { name: 'speed', type: 'real', active: true }, { name: 'other', type: 'text', active: true }],
            rows: older ? [['2026-01-01T00:00:00Z', 1, 'x']] : [['2026-01-01T00:00:02Z', 3.25, 'x'], ['2026-01-01T00:00:01Z', 2, 'x']],
            quality: older ? [null] : [{ speed: 'bad' }, null],
            nextCursor: older ? null : '1767225601000000',
          },
        };
      },
    });
    void r;
    const table = await screen.findByRole('table', { name: 'Data table' });
    await waitFor(() => expect(table.querySelectorAll('tbody tr')).toHaveLength(2));
    expect([...table.querySelectorAll('th')].map((h) => h.textContent)).toEqual(['Time', 'speed']);
    const bad = table.querySelector('.rt-cell--bad');
    expect(bad?.textContent).toBe('3.25');
    expect(seen[0]).toBe('?limit=2');
    await act(async () => fireEvent.click(screen.getByRole('button', { name: 'Older' })));
    await waitFor(() => expect(table.querySelectorAll('tbody tr')).toHaveLength(1));
    expect(seen[seen.length - 1]).toBe('?limit=2&cursor=1767225601000000');
    expect(screen.getByRole('button', { name: 'Older' })).toHaveProperty('disabled', true);
  });
});

describe('3D scene', () => {
  it('reads a scene description with every member checked and bounded', () => {
    const s = sceneOf({
      scene: {
        objects: [
          { id: 'o1', kind: 'tank', position: [1, 'x', 3], size: { h: 3, w: -1 }, color: 'url(x)', asset: '../etc', opacity: 7, dynamics: [{ type: 'level', binding: { kind: 'tag', tag: 'm.level' }, inMax: 50 }, 'junk'] },
          null,
          { kind: 'model', asset: 'as_abc123', position: [0, 0, 0] },
        ],
      },
      background: '#141a21',
      floor: true,
    });
    expect(s.objects).toHaveLength(2);
    const [t, m] = s.objects;
    expect(t.position).toEqual([1, 0, 3]);
    expect(t.size).toEqual({ w: undefined, h: 3, d: undefined, r: undefined });
    expect(t.color).toBe('#9aa5b1');
    expect(t.asset).toBe('');
    expect(t.opacity).toBe(1);
    expect(t.dynamics).toHaveLength(1);
    expect(m.asset).toBe('as_abc123');
    expect(s.background).toBe('#141a21');
    expect(s.labels && s.controls && s.floor).toBe(true);
    expect(sceneOf({ scene: { objects: Array(MAX_OBJECTS + 10).fill({ kind: 'box' }) } }).objects).toHaveLength(MAX_OBJECTS);
  });

  it.each([
    ['1', true, true],
    ['0', false, true],
    ['1', 1, true],
    ['1', 2, false],
    ['run', 'run', true],
    ['', 0, false],
    ['1', null, false],
  ] as const)('rule case %j matches %j: %s', (when, v, want) => {
    expect(matches(when, v)).toBe(want);
  });

  it('turns live values into the state of an object', () => {
    const tag = (t: string) => ({ kind: 'tag' as const, tag: t });
    const [o] = sceneOf({
      scene: {
        objects: [
          {
            kind: 'pump',
            value: tag('p.flow'),
            unit: 'm³/h',
            decimals: 1,
            rows: [{ label: 'Mode', binding: tag('p.mode'), words: [{ when: '1', text: 'AUTO' }] }],
            dynamics: [
              { type: 'spin', binding: tag('p.run'), rpm: 60 },
              { type: 'color', binding: tag('p.run'), states: [{ when: '1', color: '#2f9e44' }, { when: '0', color: '#868e96' }] },
              { type: 'blink', binding: tag('p.alarm') },
              { type: 'callout', binding: tag('p.alarm'), states: [{ when: '1', color: '#ffc9c9' }] },
            ],
          },
        ],
      },
    }).objects;
    const vals: Record<string, unknown> = { 'p.flow': 12.34, 'p.mode': 1, 'p.run': true, 'p.alarm': 0 };
    expect(objectState(o, (b) => vals[b.tag!])).toEqual({ rpm: 60, level: null, blink: false, color: '#2f9e44', lines: ['12.3 m³/h', 'Mode: AUTO'] });
    vals['p.run'] = false;
    vals['p.alarm'] = 1;
    const st = objectState(o, (b) => vals[b.tag!]);
    expect([st.rpm, st.color, st.blink, st.callout]).toEqual([0, '#868e96', true, '#ffc9c9']);
  });

  it('subscribes the tags of every object rule and data line, however deep', () => {
    const ids: Record<string, number> = { 'p.run': 7, 'p.mode': 8, 'p.flow': 9 };
    const sc: Scope = { store: new ValueStore((cb) => cb()), connected: true, params: {}, tagId: (path) => ids[path] };
    const objects = [
      { kind: 'pump', value: { kind: 'tag', tag: 'p.flow' }, rows: [{ label: 'Mode', binding: { kind: 'tag', tag: 'p.mode' } }], dynamics: [{ type: 'spin', binding: { kind: 'tag', tag: 'p.run' } }] },
      // More objects than the general props scan follows.
      ...Array.from({ length: 300 }, () => ({ kind: 'box', dynamics: [{ type: 'blink', binding: { kind: 'tag', tag: 'p.run' } }] })),
    ];
    const out = new Set<number>();
    componentTagIds(sc, { id: 's', type: 'display.scene3d', x: 0, y: 0, w: 1, h: 1, props: { scene: { objects } } }, out);
    expect([...out].sort()).toEqual([7, 8, 9]);
  });

  it('lets a model pull in only its own parts and the site assets', () => {
    expect(allowedResource('data:image/png;base64,AAAA')).toBe(true);
    expect(allowedResource('blob:http://plant/1')).toBe(true);
    expect(allowedResource('/api/v1/app/assets/as_abc123')).toBe(true);
    expect(allowedResource('/api/v1/app/assets/as_abc123/../../admin')).toBe(false);
    expect(allowedResource('https://elsewhere.example/texture.png')).toBe(false);
    expect(allowedResource('texture.png')).toBe(false);
  });

  const enc = (s: string) => new TextEncoder().encode(s);
  const glb = () => {
    const b = new Uint8Array(20);
    b.set(enc('glTF'));
    new DataView(b.buffer).setUint32(8, 20, true);
    return b;
  };
  const stl = () => {
    const b = new Uint8Array(84 + 50);
    new DataView(b.buffer).setUint32(80, 1, true);
    return b;
  };
  const tds = () => {
    const b = new Uint8Array(16);
    b.set([0x4d, 0x4d]);
    new DataView(b.buffer).setUint32(2, 16, true);
    return b;
  };
  it.each([
    ['binary glTF', glb(), 'glb'],
    ['glTF with a wrong length', glb().slice(0, 19), null],
    ['binary FBX', enc('Kaydara FBX Binary  \0'), 'fbx'],
    ['text FBX', enc('\ufeff  ; FBX 7.4.0 project file'), 'fbx'],
    ['binary STL', stl(), 'stl'],
    ['text STL', enc('solid part\n facet normal 0 0 1\n'), 'stl'],
    ['text STL without facets', enc('solid part\nendsolid'), null],
    ['COLLADA', enc('<?xml version="1.0"?>\n<COLLADA xmlns="x">'), 'dae'],
    ['3DS', tds(), '3ds'],
    ['OBJ', enc('# cube\nv 0 0 0\nv 1 0 0\nv 0 1 0\nf 1 2 3\n'), 'obj'],
    ['OBJ without faces', enc('v 0 0 0\n'), null],
    ['PNG', new Uint8Array([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]), null],
  ] as const)('recognises %s', (_, bytes, want) => {
    expect(modelFormat(bytes)).toBe(want);
  });
});

describe('frame parts', () => {
  const frame = (over: Partial<FrameInfo>): FrameInfo => ({
    title: 'Line 1',
    site: 'Riverside',
    connection: 'open',
    breadcrumb: [],
    favourite: false,
    toggleFavourite: vi.fn(),
    toggleMenu: vi.fn(),
    back: vi.fn(),
    fullScreen: vi.fn(),
    print: vi.fn(),
    search: vi.fn(),
    navigate: vi.fn(),
    signOut: vi.fn(),
    user: 'oper',
    alarms: { active: 0, unacked: 0 },
    nav: [],
    allowedUrls: [],
    ...over,
  });
  const parts = (kinds: string[]) => ({
    ...(sample as unknown as AppPage),
    document: {
      ...(sample as unknown as AppPage).document,
      components: kinds.map((k, i) => ({ id: k, type: `frame.${k}`, x: 0, y: i * 50, w: 200, h: 40 }) as Component),
    },
  });

  it('shows the machines of the page, settings, and administration only to administrators', () => {
    const store = new ValueStore((cb) => cb());
    const subscribe = vi.fn();
    const link = new RuntimeLink(store, subscribe);
    const open = vi.fn();
    const f = frame({ machines: [{ id: 1, name: 'press_01' }, { id: 2, name: 'oven_02' }], admin: false, openScreen: open });
    const r = renderScreen(<PageView page={parts(['machineStatus', 'settings', 'admin'])} params={{}} link={link} frame={f} hooks={{} as Hooks} connected />, {});
    const status = document.querySelector('[data-id="machineStatus"]')!;
    expect(status.textContent).toBe('Machines0 of 2 online');
    act(() => store.applyChg([[-17, 1, 0, 1], [-33, 2, 0, 1]]));
    expect(status.textContent).toBe('Machines1 of 2 online');
    expect(status.querySelector('[title]')?.getAttribute('title')).toBe('press_01: online\noven_02: offline');
    fireEvent.click(screen.getByRole('button', { name: 'Look and language' }));
    expect(open).toHaveBeenCalledWith('/profile');
    expect(screen.queryByRole('button', { name: 'Administration' })).toBeNull();
    r.view.rerender(<></>);
    cleanup();
    renderScreen(<PageView page={parts(['admin'])} params={{}} link={link} frame={{ ...f, admin: true }} hooks={{} as Hooks} connected />, {});
    fireEvent.click(screen.getByRole('button', { name: 'Administration' }));
    expect(open).toHaveBeenLastCalledWith('/');
  });
});

describe('help', () => {
  it('shows the support contact and the facts support asks for, linking only safe addresses', async () => {
    const store = new ValueStore((cb) => cb());
    const page: AppPage = {
      ...(sample as unknown as AppPage),
      document: { ...(sample as unknown as AppPage).document, components: [{ id: 'help', type: 'frame.help', x: 0, y: 0, w: 40, h: 40 } as Component] },
    };
    renderScreen(<PageView page={page} params={{}} link={new RuntimeLink(store, vi.fn())} frame={null} hooks={{} as Hooks} connected />, {
      'GET /app/help': () => ({
        status: 200,
        body: { contact: { name: 'Plant support', phone: '+31 10-123', email: 'help@plant.example', website: 'javascript:alert(1)', hours: '', address: '' }, site: 'Riverside', computer: 'hmi-01', version: '1.2.3', built: '2026-12-01', user: 'oper', role: 'user' },
      }),
    });
    fireEvent.click(screen.getByRole('button', { name: 'Help' }));
    const dialog = await screen.findByRole('dialog');
    await waitFor(() => expect(dialog.textContent).toContain('Plant support'));
    expect(within(dialog).getByRole('link', { name: '+31 10-123' }).getAttribute('href')).toBe('tel:+3110123');
    expect(within(dialog).getByRole('link', { name: 'help@plant.example' }).getAttribute('href')).toBe('mailto:help@plant.example');
    expect(within(dialog).queryByRole('link', { name: 'javascript:alert(1)' })).toBeNull();
    expect(dialog.textContent).toContain('1.2.3 (2026-12-01)');
    expect(dialog.textContent).toContain('oper (user)');
    expect(dialog.textContent).not.toContain('Hours');
  });
});

describe('size and move dynamics', () => {
  const scope: Scope = { store: new ValueStore((cb) => cb()), connected: true, params: {}, tagId: () => undefined };
  const at = (v: number) => ({ kind: 'static' as const, value: v });
  const comp = (dynamics: Dynamic[]): Component => ({ id: 'c', type: 'basic.rect', x: 0, y: 0, w: 10, h: 10, dynamics });

  it.each([
    ['both axes by default', { input: at(50) }, { scaleX: 0.5, scaleY: 0.5, anchor: '50% 50%' }],
    ['only the vertical one, from the bottom', { input: at(25), vertical: true, anchorY: 100 }, { scaleX: undefined, scaleY: 0.25, anchor: '50% 100%' }],
    ['between its own percentages and limits', { input: at(15), min: 10, max: 20, startPercent: 100, endPercent: 200, horizontal: true }, { scaleX: 1.5, scaleY: undefined, anchor: '50% 50%' }],
    ['bounded', { input: at(100), endPercent: 1e9, anchorX: -5 }, { scaleX: 10, scaleY: 10, anchor: '0% 50%' }],
  ] as const)('size: %s', (_, d, want) => {
    const look = applyDynamics(scope, comp([{ type: 'size', ...d }]));
    expect({ scaleX: look.scaleX, scaleY: look.scaleY, anchor: look.anchor }).toEqual(want);
  });

  it('moves along its path by the share of its input', () => {
    const path = [
      [0, 0],
      [100, 0],
      [100, 50],
    ];
    const look = (v: number) => applyDynamics(scope, comp([{ type: 'move', input: at(v), min: 0, max: 150, path }]));
    expect([look(0).dx, look(0).dy]).toEqual([0, 0]);
    expect([look(75).dx, look(75).dy]).toEqual([75, 0]);
    expect([look(125).dx, look(125).dy]).toEqual([100, 25]);
    expect([look(999).dx, look(999).dy]).toEqual([100, 50]);
    expect(alongPath([[1, 2], 'x', [3]], 0.5)).toEqual([1, 2]);
    expect(alongPath('junk', 0.5)).toBeNull();
  });
});

describe('report table', () => {
  it('reads a report result, bounding rows to its headings', () => {
    const r = cleanReport({ report: 'Shift', title: 'Shift — 16 Dec', header: ['Period', 'Output', 'Energy'], labels: ['06:00', '07:00'], rows: [[1.234, null, 99], ['x', 2]], total: [3.5, 'n'], decimals: [1, 0], missing: ['Energy'] });
    expect(r).toEqual({ title: 'Shift — 16 Dec', header: ['Period', 'Output', 'Energy'], labels: ['06:00', '07:00'], rows: [[1.234, null], [null, 2]], total: [3.5, null], decimals: [1, 0], missing: ['Energy'] });
    expect(cleanReport('junk')).toBeNull();
  });

  it('lists the shared reports, shows the chosen one for its last period and links its files', async () => {
    const store = new ValueStore((cb) => cb());
    const page: AppPage = {
      ...(sample as unknown as AppPage),
      document: { ...(sample as unknown as AppPage).document, components: [{ id: 'rep', type: 'data.report', x: 0, y: 0, w: 520, h: 320, props: { reportId: 9 } } as Component] },
    };
    const seen: string[] = [];
    renderScreen(<PageView page={page} params={{}} link={new RuntimeLink(store, vi.fn())} frame={null} hooks={{} as Hooks} connected />, {
      'GET /app/reports': () => ({ status: 200, body: [{ id: 3, name: 'Daily' }, { id: 9, name: 'Shift' }, { id: 'x' }] }),
      'GET /app/reports/9/preview': (req) => {
        seen.push(req.search);
        return { status: 200, body: { report: 'Shift', title: 'Shift — 16 Dec', header: ['Period', 'Output'], labels: ['06:00'], rows: [[12.345]], total: [12.345], decimals: [1] } };
      },
      'GET /app/reports/3/preview': () => ({ status: 200, body: { report: 'Daily', title: 'Daily — 15 Dec', header: ['Period', 'Output'], labels: ['Mon'], rows: [[1]], total: [1], decimals: [0] } }),
    });
    const table = await screen.findByRole('table', { name: 'Shift — 16 Dec' });
    expect(table.querySelector('tbody')?.textContent).toBe('06:0012.3');
    expect(table.querySelector('tfoot')?.textContent).toBe('Total12.3');
    expect(seen).toEqual(['']);
    expect(screen.getByRole('link', { name: 'PDF' }).getAttribute('href')).toBe('/api/v1/app/reports/9/preview?format=pdf');
    fireEvent.change(screen.getByRole('combobox', { name: 'Report' }), { target: { value: '3' } });
    await screen.findByRole('table', { name: 'Daily — 15 Dec' });
  });
});
