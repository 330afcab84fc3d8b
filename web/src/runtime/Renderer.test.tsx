import { act, cleanup, fireEvent, screen, waitFor, within } from '@testing-library/react';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { ValueStore } from '../live/store';
import { fakeHooks } from '../test/fakes';
import { renderScreen } from '../test/screen';
import type { AppPage, Component } from './document';
import { RuntimeLink } from './link';
import { pageParams, PageView } from './Page';
import { canvasScale } from './Renderer';
import sample from './testdata/line-page.json';
import { COMPONENT_TYPES, WIDGETS } from './widgets';
import { ApiError } from '../api/client';
import { axesOf, cleanPoints, historyNote, paths, pensOf, rangeMinutes, tickText, type Pen, type Point } from './widgets/trend';

const NOT_STORED = new ApiError(404, 'NOT_STORED', 'This tag is not stored in any data table, so it has no history.');
import { webAllowed } from './widgets/frame';
import { stateOf } from './widgets/process';

// Generous waits: the whole suite runs in parallel on a busy machine.
const SLOW = { timeout: 10_000 };


function setup(page: AppPage, opts: { connected?: boolean } = {}) {
  const store = new ValueStore((cb) => cb());
  const subscribe = vi.fn();
  const link = new RuntimeLink(store, subscribe);
  const h = fakeHooks();
  const r = renderScreen(<PageView page={page} params={{}} link={link} frame={null} hooks={h} connected={opts.connected ?? true} />, {});
  const values = (vals: [number, number | boolean | string | null, 0 | 1 | 2, number][]) => act(() => store.applyChg(vals));
  return { ...r, link, subscribe, h, values };
}

function box(id: string): HTMLElement {
  const el = document.querySelector<HTMLElement>(`[data-id="${id}"]`);
  if (!el) throw new Error(`component ${id} not drawn`);
  return el;
}

afterEach(cleanup);

describe('canvas scaling', () => {
  it.each([
    ['fit', 1920, 1080, 960, 1080, 0.5],
    ['fit', 1920, 1080, 3840, 1080, 1],
    ['fitWidth', 1000, 500, 500, 100, 0.5],
    ['none', 1000, 500, 300, 300, 1],
    ['fit', 1000, 500, 0, 0, 1],
  ] as const)('%s %dx%d in %dx%d is %d', (mode, w, h, bw, bh, want) => {
    expect(canvasScale({ width: w, height: h, scaleMode: mode }, bw, bh)).toBeCloseTo(want);
  });
});

describe('page renderer', () => {
  const page = sample as unknown as AppPage;

  it('draws the components at their places with live values, units and qualities', () => {
    const t = setup(page);
    t.values([
      [1, 40, 0, 1],
      [2, 71.25, 0, 1],
      [3, true, 0, 1],
      [6, 64, 2, 1],
    ]);
    const temp = box('temp');
    expect(temp.style.left).toBe('160px');
    expect(temp.style.width).toBe('200px');
    expect(temp.style.zIndex).toBe('2');
    expect(temp.textContent).toBe('71.3°C');
    // The expression multiplies by the parameter's default.
    expect(box('double').textContent).toContain('142.5');
    // Stale value: drawn, and marked.
    expect(box('fan').dataset.quality).toBe('stale');
    expect(box('fan').className).toContain('rt-q--stale');
    expect(box('temp').dataset.quality).toBe('good');
    // The map binding chose the running colour.
    expect(box('state').querySelector('circle')!.getAttribute('fill')).toBe('#00ff00');
    // Tank level at 40 %.
    expect(box('tank1').querySelector('.rt-tank__liquid')!.getAttribute('height')).toBe('40');
    // Hidden components are not drawn; null children are skipped; rotation applies.
    expect(document.querySelector('[data-id="hidden"]')).toBeNull();
    expect(box('box').style.transform).toBe('rotate(90deg)');
    expect(within(box('box')).getByText('Inside')).toBeTruthy();
    // The symbol instance expands with its parameter: its pump runs.
    expect(box('body').querySelector('svg')!.dataset.state).toBe('running');
    // A type the client does not know shows its name.
    expect(within(box('future')).getByText('display.hologram')).toBeTruthy();
  });

  it('re-renders only on changes of its own tags and shows values as offline without a channel', () => {
    const t = setup(page, { connected: false });
    t.values([[2, 10, 0, 1]]);
    expect(box('temp').dataset.quality).toBe('offline');
    expect(box('tank1').dataset.quality).toBe('offline');
  });

  it('subscribes to exactly the tags the drawn components use', async () => {
    const t = setup(page);
    await act(async () => {
      await new Promise((r) => setTimeout(r, 5));
    });
    expect(t.subscribe).toHaveBeenCalledTimes(1);
    expect(t.subscribe).toHaveBeenLastCalledWith([1, 2, 3, 4, 5, 6]);
    t.view.unmount();
    await act(async () => {
      await new Promise((r) => setTimeout(r, 5));
    });
    expect(t.subscribe).toHaveBeenLastCalledWith([]);
    // A closed link leaves the channel to the next screen.
    const calls = t.subscribe.mock.calls.length;
    t.link.close();
    t.link.use([42])();
    await act(async () => {
      await new Promise((r) => setTimeout(r, 5));
    });
    expect(t.subscribe).toHaveBeenCalledTimes(calls);
  });

  it('hands the start button’s write to the write gate with the page, control and tag', () => {
    const t = setup(page);
    fireEvent.click(screen.getByRole('button', { name: 'Start' }));
    expect(t.h.write).toHaveBeenCalledTimes(1);
    const [req, action] = t.h.write.mock.calls[0];
    expect(req).toEqual({ pageId: 'pg_Line1', componentId: 'start', actionId: 'a1', tagId: 4, op: 'set', params: { gain: '2' } });
    expect(action.id).toBe('a1');
  });

  it('checks an entered value against the write limits before it goes out', () => {
    const t = setup(page);
    const input = screen.getByRole('textbox', { name: 'Set point' });
    fireEvent.change(input, { target: { value: '250' } });
    fireEvent.keyDown(input, { key: 'Enter' });
    expect(screen.getByRole('alert').textContent).toBe('Enter at most 200.');
    expect(t.h.write).not.toHaveBeenCalled();
    fireEvent.change(input, { target: { value: '150' } });
    fireEvent.keyDown(input, { key: 'Enter' });
    expect(t.h.write.mock.calls[0][0]).toMatchObject({ tagId: 5, op: 'value', value: 150, componentId: 'setpoint' });
  });

  it('shows controls disabled on a page at view level and sends nothing', () => {
    const t = setup({ ...page, level: 'view' });
    const start = screen.getByRole('button', { name: 'Start' }) as HTMLButtonElement;
    expect(start.disabled).toBe(true);
    fireEvent.click(start);
    expect((screen.getByRole('textbox', { name: 'Set point' }) as HTMLInputElement).disabled).toBe(true);
    // Navigation still works for a viewer.
    fireEvent.click(screen.getByRole('button', { name: 'Details' }));
    expect(t.h.openPopup).toHaveBeenCalledTimes(1);
    expect(t.h.openPopup).toHaveBeenCalledWith('pp_Details', {}, true);
    expect(t.h.write).not.toHaveBeenCalled();
  });
});

describe('every component type', () => {
  it('has a renderer, and a page holding all of them draws each inside its box', () => {
    expect(COMPONENT_TYPES.length).toBe(117);
    for (const t of COMPONENT_TYPES) expect(WIDGETS[t], t).toBeTypeOf('function');
    const components: Component[] = COMPONENT_TYPES.map((type, i) => ({
      id: `c${i}`,
      type,
      x: (i % 12) * 160,
      y: Math.floor(i / 12) * 100,
      w: 150,
      h: 90,
      props: { label: type, options: ['a', 'b'], tabs: ['One'] },
      bindings: { value: { kind: 'tag', tag: 'press_01.Level' } },
    }));
    const page: AppPage = {
      ...(sample as unknown as AppPage),
      document: { ...(sample as unknown as AppPage).document, canvas: { width: 1920, height: 1080, scaleMode: 'fit' }, components },
    };
    const errors = vi.spyOn(console, 'error');
    const t = setup(page);
    t.values([[1, 42, 0, 1]]);
    for (let i = 0; i < components.length; i++) {
      const el = box(`c${i}`);
      expect(el.dataset.type).toBe(components[i].type);
      expect(el.childElementCount, components[i].type).toBeGreaterThan(0);
    }
    expect(errors).not.toHaveBeenCalled();
  });
});

describe('page parameters', () => {
  it.each([
    [{}, { gain: 2 }],
    [{ gain: '3.5' }, { gain: 3.5 }],
    [{ gain: 'x' }, { gain: 2 }],
    [{ gain: 4, other: 'ignored' }, { gain: 4 }],
  ])('%j gives %j', (given, want) => {
    expect(pageParams((sample as unknown as AppPage).document, given)).toEqual(want);
  });
});

describe('trend', () => {
  it('keeps well-formed points in time order and breaks the line at gaps', () => {
    expect(cleanPoints([[1, 2], 'x', [0, 5], [3, null], [4, true], [5, 'text'], [6]])).toEqual([
      [1, 2],
      [3, null],
      [4, 1],
      [5, null],
      [6, null],
    ]);
    const lines = paths(
      [
        [0, 0],
        [50, 10],
        [60, null],
        [80, 5],
        [100, 10],
        [200, 1],
      ],
      0,
      100,
      100,
      22,
    );
    expect(lines).toEqual(['0.0,20.0 50.0,2.0', '80.0,11.0 100.0,2.0']);
  });

  it('scales each value axis to its own pens, pens on one axis alike', () => {
    const b = { kind: 'tag', tag: 'm.t' } as const;
    const series: Point[][] = [
      [[0, 10], [50, 20]],
      [[0, 1000], [50, 3000], [200, 9999]],
      [[10, 30], [20, null]],
    ];
    const cases: [string, Pen[], number | undefined, number | undefined, [string, number[], number, number][]][] = [
      // No axis named: one shared left axis over every pen.
      ['shared', [{ binding: b }, { binding: b }, { binding: b }], undefined, undefined, [['left', [0, 1, 2], 10 - 149.5, 3000 + 149.5]]],
      [
        'left and right',
        [{ binding: b }, { binding: b, axis: 'right' }, { binding: b, axis: 'left' }],
        undefined,
        undefined,
        [
          ['left', [0, 2], 9, 31],
          ['right', [1], 900, 3100],
        ],
      ],
      ['fixed range', [{ binding: b, axis: 'right2' }], 0, 100, [['right2', [0], 0, 100]]],
    ];
    for (const [what, pens, min, max, want] of cases) {
      const got = axesOf(pens, series, 0, 100, min, max).map((a) => [a.side, a.pens, Math.round(a.lo * 10) / 10, Math.round(a.hi * 10) / 10]);
      expect(got, what).toEqual(want);
    }
    // Units: each one on an axis of its own, on the side a pen names or the next free one;
    // a pen with its own range gets its own axis.
    const byUnit: [string, Pen[], string[], [string, string, number[], number, number][]][] = [
      [
        'two units, no side',
        [{ binding: b }, { binding: b }, { binding: b }],
        ['°C', 'rpm', '°C'],
        [
          ['left', '°C', [0, 2], 9, 31],
          ['right', 'rpm', [1], 900, 3100],
        ],
      ],
      [
        'two units on the left',
        [{ binding: b, axis: 'left' }, { binding: b, axis: 'left' }],
        ['°C', 'rpm'],
        [
          ['left', '°C', [0], 9.5, 20.5],
          ['left', 'rpm', [1], 900, 3100],
        ],
      ],
      [
        'own range',
        [{ binding: b }, { binding: b, min: 0, max: 5000 }],
        ['°C', '°C'],
        [
          ['left', '°C', [0], 9.5, 20.5],
          ['left', '°C', [1], 0, 5000],
        ],
      ],
      ['own minimum only', [{ binding: b, min: 0 }], ['°C'], [['left', '°C', [0], 0, 20]]],
      // Two °C pens set on two sides (the demo plant's press and oven): one axis, on the
      // first pen's side; a pen without a unit keeps the side it names.
      [
        'one unit on two sides',
        [{ binding: b, axis: 'left' }, { binding: b, axis: 'right' }, { binding: b, axis: 'right' }],
        ['°C', '°C', ''],
        [
          ['left', '°C', [0, 1], 10 - 149.5, 3000 + 149.5],
          ['right', '', [2], 28.5, 31.5],
        ],
      ],
      [
        'one unit, the side named by its second pen',
        [{ binding: b }, { binding: b, axis: 'right' }],
        ['°C', '°C'],
        [['right', '°C', [0, 1], 10 - 149.5, 3000 + 149.5]],
      ],
    ];
    for (const [what, pens, units, want] of byUnit) {
      const got = axesOf(pens, series, 0, 100, undefined, undefined, units).map((a) => [a.side, a.unit, a.pens, Math.round(a.lo * 10) / 10, Math.round(a.hi * 10) / 10]);
      expect(got, what).toEqual(want);
    }
    const ticks = axesOf([{ binding: b }], [[[0, 0.1], [1, 0.4]]], 0, 1)[0].ticks;
    expect(ticks.map((t) => tickText(t, ticks))).toEqual(['0.1', '0.2', '0.3', '0.4']);
  });

  it('draws the stored history of its tag, then the live values', async () => {
    const now = Date.now();
    const page = sample as unknown as AppPage;
    const store = new ValueStore((cb) => cb());
    const link = new RuntimeLink(store, vi.fn());
    const seen: string[] = [];
    renderScreen(<PageView page={page} params={{}} link={link} frame={null} hooks={fakeHooks()} connected />, {
      'GET /app/tags/2/history': (req) => {
        seen.push(req.search);
        return { status: 200, body: { tagId: 2, points: [[now - 60_000, 1], [now - 50_000, null], [now - 40_000, 2], [now - 30_000, 3]] } };
      },
    });
    await waitFor(() => expect(box('trend').querySelectorAll('polyline')).toHaveLength(2), SLOW);
    expect(new URLSearchParams(seen[0]).get('maxPoints')).toBe('500');
    act(() => store.applyChg([[2, 4, 0, now]]));
    expect(box('trend').querySelector('[role="img"]')!.getAttribute('aria-label')).toBe('Trend: 5 points');
  });

  // A pen without stored history is named, with the reason, in a whole sentence.
  it.each([
    [['Speed', 'press_01.Temperature'], [NOT_STORED, null], 'Speed is not stored in a data table, so only live values are shown.'],
    [['Speed', 'Level'], [NOT_STORED, NOT_STORED], 'Speed and Level are not stored in a data table, so only live values are shown.'],
    [['Speed', 'Level', 'Flow'], [NOT_STORED, new Error('The database is not reachable.'), NOT_STORED], 'Speed and Flow are not stored in a data table, so only live values are shown. Only live values are shown for Level: The database is not reachable.'],
    [['Speed'], [null], null],
  ])('notes the pens %j without history', (names, errors, want) => {
    expect(historyNote(names, errors)).toBe(want);
  });

  it('draws the note of an unlogged pen whole, naming the pen', async () => {
    const page: AppPage = {
      ...(sample as unknown as AppPage),
      document: {
        ...(sample as unknown as AppPage).document,
        components: [{ id: 'tr', type: 'data.trend', x: 0, y: 0, w: 300, h: 160, props: { pens: [{ label: 'Oven temperature', tag: { kind: 'tag', tag: 'press_01.Temperature' } }] } }],
      },
    };
    const store = new ValueStore((cb) => cb());
    renderScreen(<PageView page={page} params={{}} link={new RuntimeLink(store, vi.fn())} frame={null} hooks={fakeHooks()} connected />, {
      'GET /app/tags/2/history': () => ({ status: 404, body: { error: { code: 'NOT_STORED', message: 'This tag is not stored in any data table, so it has no history. Add it to a data table to record it.' } } }),
    });
    const note = await waitFor(() => {
      const n = box('tr').querySelector('.rt-trend__why');
      expect(n).not.toBeNull();
      return n!;
    }, SLOW);
    expect(note.textContent).toBe('Oven temperature is not stored in a data table, so only live values are shown.');
  });
});

describe('machine parameter pages', () => {
  it('resolves "$machine." references through the tag map of the machine the address names', async () => {
    const page: AppPage = {
      ...(sample as unknown as AppPage),
      tagMap: {},
      units: {},
      document: {
        ...(sample as unknown as AppPage).document,
        parameters: [{ name: 'machine', type: 'machine' }],
        components: [{ id: 'sp', type: 'display.value', x: 0, y: 0, w: 100, h: 30, bindings: { value: { kind: 'tag', tag: '$machine.speed' } } }],
      },
    };
    const store = new ValueStore((cb) => cb());
    const subscribe = vi.fn();
    const link = new RuntimeLink(store, subscribe);
    renderScreen(<PageView page={page} params={{ machine: 'Press-2' }} link={link} frame={null} hooks={fakeHooks()} connected />, {
      'GET /app/machines/Press-2/tagmap': () => ({ status: 200, body: { machine: 'press-2', id: 2, tags: { speed: 9 }, units: { '9': 'rpm' }, limits: {} } }),
    });
    await waitFor(() => expect(subscribe).toHaveBeenLastCalledWith([9]), SLOW);
    act(() => store.applyChg([[9, 1450, 0, 1]]));
    expect(box('sp').textContent).toBe('1450rpm');
  });
});

describe('value sizes', () => {
  it('draws the number at the document font size its box was laid out for, label and unit smaller', () => {
    const page: AppPage = {
      ...(sample as unknown as AppPage),
      document: {
        ...(sample as unknown as AppPage).document,
        components: [
          { id: 'sized', type: 'display.value', x: 0, y: 0, w: 172, h: 24, props: { unit: 'rpm', label: 'Speed' }, style: { fontSize: 18 }, bindings: { value: { kind: 'tag', tag: 'press_01.Temperature' } } },
          { id: 'plain', type: 'display.value', x: 0, y: 40, w: 140, h: 40, props: { unit: 'rpm' }, bindings: { value: { kind: 'tag', tag: 'press_01.Temperature' } } },
        ],
      },
    };
    setup(page);
    const part = (id: string, cls: string) => box(id).querySelector<HTMLElement>(`.rt-value__${cls}`)!;
    // 18 px in a 24 px box: a multiple of it would not fit the box's height. Each is
    // raised only to the canvas's smallest readable text.
    expect(part('sized', 'num').style.fontSize).toBe('max(18px, var(--rt-min-text, 0px))');
    expect(part('sized', 'unit').style.fontSize).toBe('max(13px, var(--rt-min-text, 0px))');
    expect(part('sized', 'label').style.fontSize).toBe('max(13px, var(--rt-min-text, 0px))');
    // Without a size the style sheet's proportions stay.
    expect(part('plain', 'num').style.fontSize).toBe('');
    expect(part('plain', 'unit').style.fontSize).toBe('');
  });
});

describe('web content', () => {
  it.each([
    ['/app/other', [], true],
    ['/api/v1/auth/me', [], false],
    ['//evil.example/x', ['https://evil.example'], false],
    ['javascript:alert(1)', ['javascript:'], false],
    ['https://intranet.plant/board', ['https://intranet.plant'], true],
    ['https://intranet.plant.evil/board', ['https://intranet.plant'], false],
    ['https://other.example/', ['https://intranet.plant'], false],
  ] as const)('%s with %j allowed: %s', (url, allowed, want) => {
    expect(webAllowed(url, allowed)).toBe(want);
  });
});

describe('pictures', () => {
  it('shows an uploaded picture named by src or assetId, and nothing from elsewhere', () => {
    const base = sample as unknown as AppPage;
    const image = (id: string, props: Record<string, unknown>): Component => ({ id, type: 'basic.image', x: 0, y: 0, w: 100, h: 80, props });
    setup({
      ...base,
      document: {
        ...base.document,
        components: [image('a', { assetId: 'as_abc123', fit: 'contain' }), image('b', { src: 'as_def456' }), image('c', { assetId: 'https://example.com/x.png' })],
      },
    });
    expect(box('a').querySelector('img')?.getAttribute('src')).toBe('/api/v1/app/assets/as_abc123');
    expect(box('b').querySelector('img')?.getAttribute('src')).toBe('/api/v1/app/assets/as_def456');
    expect(box('c').querySelector('img')).toBeNull();
  });
});

describe('tags read from props', () => {
  it('shows machine status, machine grids, info card texts and bindings inside props', async () => {
    const page: AppPage = {
      ...(sample as unknown as AppPage),
      tagMap: { 'press_01.$status': -17, 'oven_02.$status': -33, 'press_01.Temperature': 2, 'Press_01.Level': 1 },
      document: {
        ...(sample as unknown as AppPage).document,
        components: [
          { id: 'ms', type: 'display.machineStatus', x: 0, y: 0, w: 200, h: 30, props: { machine: 'press_01' } },
          { id: 'mg', type: 'display.machineGrid', x: 0, y: 40, w: 300, h: 60, props: { machines: ['press_01', 'oven_02', ' '] } },
          { id: 'ic', type: 'display.infoCard', x: 0, y: 110, w: 300, h: 60, props: { text: 'Oven at {press_01.Temperature} now', decimals: 0 } },
          { id: 'pen', type: 'data.barChart', x: 0, y: 180, w: 300, h: 60, props: { pens: [{ kind: 'tag', tag: 'press_01.level' }] } },
        ],
      },
    };
    const t = setup(page);
    t.values([
      [-17, 1, 0, 1],
      [-33, 2, 0, 1],
      [2, 181.6, 0, 1],
      [1, 5, 2, 1],
    ]);
    expect(box('ms').textContent).toBe('press_01Online');
    expect(box('mg').textContent).toBe('press_01Onlineoven_02Offline');
    expect(box('ic').textContent).toContain('Oven at 182 now');
    // A pen written inside props is subscribed and counts for the quality shown.
    expect(box('pen').dataset.quality).toBe('stale');
    await act(async () => {
      await new Promise((r) => setTimeout(r, 5));
    });
    expect(t.subscribe).toHaveBeenLastCalledWith([-33, -17, 1, 2]);
  });

  it.each([
    [true, 'on'],
    [1, 'on'],
    ['Running', 'on'],
    ['open', 'on'],
    [2, 'fault'],
    ['tripped', 'fault'],
    [0, 'off'],
    [null, 'off'],
    ['closed', 'off'],
  ] as const)('equipment state %j is %s', (v, want) => expect(stateOf(v)).toBe(want));
});

describe('charts over time', () => {
  it.each([
    [{}, 10],
    [{ range: '30m' }, 30],
    [{ range: '8h' }, 480],
    [{ range: '2d' }, 2880],
    [{ range: '99d' }, 10080],
    [{ range: 'soon' }, 10],
    [{ minutes: 0 }, 1],
  ])('range of %j is %d minutes', (p, want) => expect(rangeMinutes(p, 10)).toBe(want));

  it('takes pens written as bindings or as objects holding one, at most 16', () => {
    const pen = { kind: 'tag' as const, tag: 'a01.x' };
    const c: Component = { id: 'c', type: 'data.trend', x: 0, y: 0, w: 1, h: 1, props: { pens: [pen, { color: '#f00', label: 'B', source: pen }, 'junk', ...Array(20).fill(pen)] } };
    const pens = pensOf(c, 'pens', 16);
    expect(pens).toHaveLength(15);
    expect(pens[1]).toEqual({ binding: pen, color: '#f00', label: 'B' });
    expect(pensOf({ ...c, props: {}, bindings: { value: pen } }, 'pens', 16)).toEqual([{ binding: pen }]);
  });

  it('draws a state timeline from the changes of its row', async () => {
    const now = Date.now();
    const page: AppPage = {
      ...(sample as unknown as AppPage),
      document: {
        ...(sample as unknown as AppPage).document,
        components: [
          {
            id: 'tl',
            type: 'data.stateTimeline',
            x: 0,
            y: 0,
            w: 800,
            h: 60,
            props: { range: '1h', rows: [{ kind: 'tag', tag: 'press_01.Running' }], states: [{ value: 0, label: 'Stopped', color: '#adb5bd' }, { value: 1, label: 'Running', color: '#2f9e44' }] },
          },
        ],
      },
    };
    const store = new ValueStore((cb) => cb());
    const seen: string[] = [];
    renderScreen(<PageView page={page} params={{}} link={new RuntimeLink(store, vi.fn())} frame={null} hooks={fakeHooks()} connected />, {
      'GET /app/tags/3/history': (req) => {
        seen.push(req.search);
        return { status: 200, body: { points: [[now - 3_600_000, 0], [now - 1_800_000, 1], [now - 900_000, 0]] } };
      },
    });
    await waitFor(() => expect(box('tl').querySelectorAll('rect')).toHaveLength(3), SLOW);
    expect(new URLSearchParams(seen[0]).get('mode')).toBe('changes');
    const fills = [...box('tl').querySelectorAll('rect')].map((r) => r.getAttribute('fill'));
    expect(fills).toEqual(['#adb5bd', '#2f9e44', '#adb5bd']);
    expect(box('tl').textContent).toContain('Stopped · Running');
  });
});
