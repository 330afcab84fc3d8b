import { describe, expect, it } from 'vitest';
import { ApiError } from '../api/client';
import type { PageDocument } from '../runtime/document';
import { addComponent, align, distribute, moveComponents, pasteComponents, removeComponents, resizeComponent, restack, setBinding, setPage, setProp, snap, updateComponent } from './doc';
import { History } from './history';
import { EditLock, RENEW_MS, type LockState } from './lock';
import { ALL_TYPES, searchTypes, typeLabel } from './palette';
import { commandOf, newActionId } from './Actions';
import { matchTags } from './Properties';
import { pageRecord } from '../test/records';

function page(grid = 8): PageDocument {
  return pageRecord(
    [
      { id: 'a', type: 'basic.rect', x: 16, y: 16, w: 80, h: 40 },
      { id: 'b', type: 'basic.rect', x: 200, y: 100, w: 80, h: 40 },
    ],
    { canvas: { width: 1280, height: 720, grid, scaleMode: 'fit' } },
  );
}

describe('palette', () => {
  it('lists every component type once and finds them by name', () => {
    expect(ALL_TYPES).toHaveLength(116);
    expect(new Set(ALL_TYPES).size).toBe(ALL_TYPES.length);
    expect(typeLabel('display.linearGauge')).toBe('Linear gauge');
    expect(searchTypes('tank')).toEqual(['display.tank', 'display.shapedTank', 'process.tank']);
  });

  it.each([
    ['display.oeeTile', 'OEE tile'],
    ['display.scene3d', '3D scene'],
    ['data.xyChart', 'XY chart'],
    ['display.tank', 'Tank level'],
    ['process.tank', 'Tank'],
    ['basic.rect', 'Rectangle'],
    ['control.numericEntry', 'Numeric entry'],
  ])('names %s "%s"', (type, name) => {
    expect(typeLabel(type)).toBe(name);
  });

  it('gives no two component types the same name, so a palette entry is never ambiguous', () => {
    const byName = new Map<string, string[]>();
    for (const t of ALL_TYPES) byName.set(typeLabel(t), [...(byName.get(typeLabel(t)) ?? []), t]);
    expect([...byName.values()].filter((ts) => ts.length > 1)).toEqual([]);
  });
});

describe('document changes', () => {
  it('snaps moves to the grid and keeps the distance between moved components', () => {
    expect(snap(13, 8)).toBe(16);
    expect(snap(-3, 8)).toBe(-0);
    const d = moveComponents(page(), ['a', 'b'], 11, 3);
    const [a, b] = d.components as { x: number; y: number }[];
    expect([a.x, a.y]).toEqual([24, 16]);
    expect([b.x, b.y]).toEqual([208, 100]);
    // A travel that snaps back to where it started is no change at all.
    const p0 = page();
    expect(moveComponents(p0, ['a'], 3, -2)).toBe(p0);
  });

  it.each([
    ['se', 21, 9, { x: 16, y: 16, w: 104, h: 48 }],
    ['nw', 9, 30, { x: 24, y: 48, w: 72, h: 8 }],
    ['w', 500, 0, { x: 92, y: 16, w: 4, h: 40 }],
    ['n', 0, -30, { x: 16, y: -16, w: 80, h: 72 }],
  ] as const)('resizes from the %s handle on the grid', (handle, dx, dy, want) => {
    const c = resizeComponent(page(), 'a', handle, dx, dy).components[0]!;
    expect({ x: c.x, y: c.y, w: c.w, h: c.h }).toEqual(want);
  });

  it('adds components with fresh ids and drops empty props and bindings', () => {
    let d = page();
    const r1 = addComponent(d, 'display.tank', 101, 37);
    const r2 = addComponent(r1.doc, 'display.tank', 0, 0);
    expect([r1.id, r2.id]).toEqual(['tank1', 'tank2']);
    d = r2.doc;
    const t = d.components.find((c) => c?.id === 'tank1')!;
    expect([t.x, t.y]).toEqual([104, 40]);
    expect(t.props).toEqual({ min: 0, max: 100 });
    d = updateComponent(d, 'tank1', (c) => setBinding(c, 'value', { kind: 'tag', tag: 'press_01.Temperature' }));
    d = updateComponent(d, 'tank1', (c) => setBinding(setProp(setProp(c, 'min', undefined), 'max', undefined), 'value', undefined));
    const back = d.components.find((c) => c?.id === 'tank1')!;
    expect('props' in back || 'bindings' in back).toBe(false);
    expect(removeComponents(d, ['tank1', 'a']).components.map((c) => c?.id)).toEqual(['b', 'tank2']);
  });
});

describe('stacking, pasting and page settings', () => {
  it('puts components above or below all others, whatever their z', () => {
    const d = { ...page(), components: [...page().components, { id: 'c', type: 'basic.rect', x: 0, y: 0, w: 8, h: 8, z: 3 }] };
    const front = restack(d, ['a'], true);
    expect(front.components.map((c) => [c!.id, c!.z])).toEqual([['b', undefined], ['c', 3], ['a', 3]]);
    const back = restack(front, ['c'], false);
    expect(back.components.map((c) => [c!.id, c!.z])).toEqual([['c', undefined], ['b', undefined], ['a', 3]]);
    // Where every z is 0 the list order alone decides, and no z is written.
    expect('z' in restack(page(), ['b'], false).components[0]!).toBe(false);
  });

  it('pastes copies under fresh ids, children included, and skips what is not a component', () => {
    const group = { id: 'g', type: 'basic.group', x: 10, y: 10, w: 100, h: 100, children: [{ id: 'a', type: 'basic.rect', x: 0, y: 0, w: 8, h: 8 }] };
    const r = pasteComponents(page(), [group, null, 'x', { id: 'b', type: 'basic.rect', x: 1e9, y: 0, w: -5, h: 8 }], 16, 16);
    expect(r.ids).toEqual(['group1', 'rect2']);
    const ids: string[] = [];
    const walk = (l: unknown[]) => l.forEach((c) => c && typeof c === 'object' && (ids.push((c as { id: string }).id), walk((c as { children?: unknown[] }).children ?? [])));
    walk(r.doc.components);
    expect(new Set(ids).size).toBe(ids.length);
    const pasted = r.doc.components.at(-1)!;
    expect([pasted.x, pasted.w]).toEqual([20000, 4]);
    expect(pasteComponents(page(), { not: 'a list' }, 0, 0).ids).toEqual([]);
  });

  it('aligns to the box around the selection and spreads with equal gaps', () => {
    const d = { ...page(), components: [...page().components, { id: 'c', type: 'basic.rect', x: 500, y: 40, w: 20, h: 20 }] };
    const geo = (x: PageDocument) => x.components.map((c) => [c!.x, c!.y]);
    expect(geo(align(d, ['a', 'b', 'c'], 'right'))).toEqual([[440, 16], [440, 100], [500, 40]]);
    expect(geo(align(d, ['a', 'c'], 'middle'))).toEqual([[16, 18], [200, 100], [500, 28]]);
    // Widths 80, 80, 20 over 16..520: the gaps become (504 - 180) / 2 = 162.
    expect(geo(distribute(d, ['a', 'b', 'c'], true))).toEqual([[16, 16], [258, 100], [500, 40]]);
    expect(distribute(d, ['a', 'b'], true)).toBe(d);
  });

  it('holds the canvas to the sizes a document may have', () => {
    const d = setPage(page(), { width: 99999, height: 10, grid: 0, name: 'Line 2' });
    expect([d.canvas.width, d.canvas.height, d.canvas.grid, d.name]).toEqual([7680, 40, 1, 'Line 2']);
  });
});

describe('history', () => {
  it('returns the document byte for byte after 50 mixed steps undone and redone', () => {
    const start = page();
    const before = JSON.stringify(start);
    const h = new History(start);
    let seed = 7;
    const rnd = (n: number) => (seed = (seed * 1103515245 + 12345) % 2147483648) % n;
    for (let i = 0; i < 50; i++) {
      const d = h.present;
      const ids = d.components.map((c) => c!.id);
      const pick = ids[rnd(ids.length)];
      const step = i % 5;
      if (step === 0) h.push(addComponent(d, ALL_TYPES[rnd(ALL_TYPES.length)], rnd(900), rnd(500)).doc);
      else if (step === 1) h.push(moveComponents(d, [pick], rnd(90) + 9, rnd(60) + 9));
      else if (step === 2) h.push(resizeComponent(d, pick, 'se', rnd(50) + 9, rnd(50) + 9));
      else if (step === 3) h.push(updateComponent(d, pick, (c) => setProp(c, 'label', `L${i}`)));
      else if (ids.length > 2) h.push(removeComponents(d, [pick]));
      else h.push(updateComponent(d, pick, (c) => ({ ...c, name: `n${i}` })));
    }
    const after = JSON.stringify(h.present);
    while (h.canUndo) h.undo();
    expect(JSON.stringify(h.present)).toBe(before);
    while (h.canRedo) h.redo();
    expect(JSON.stringify(h.present)).toBe(after);
    h.undo();
    h.push(page());
    expect(h.canRedo).toBe(false);
  });
});

describe('actions', () => {
  it('changes the command type keeping only what the new type has', () => {
    const w = { type: 'writeTag' as const, tag: 'press_01.Running', op: 'set' as const, value: true, min: 0 };
    expect(commandOf('navigate', w)).toEqual({ type: 'navigate', pageId: '' });
    expect(commandOf('writeTag', commandOf('navigate', w))).toEqual({ type: 'writeTag', tag: '', op: 'set' });
    expect(commandOf('writeTag', w)).toEqual({ type: 'writeTag', tag: 'press_01.Running', op: 'set', value: true });
    expect(commandOf('closePopup', w)).toEqual({ type: 'closePopup' });
    const a = (id: string) => ({ id, trigger: 'click' as const, timing: 'onUp' as const, command: { type: 'closePopup' as const } });
    expect(newActionId([a('a1'), a('a3')])).toBe('a2');
  });
});

describe('tag picker', () => {
  it('matches the full name without regard to case and caps the list', () => {
    const tags = Array.from({ length: 80 }, (_, i) => ({ id: i, name: `t${i}`, fullName: `press_01.T${i}`, machineId: 1, machineName: 'press_01', lineName: '' }));
    expect(matchTags(tags, 'PRESS_01.t7').map((t) => t.fullName)).toEqual(['press_01.T7', 'press_01.T70', 'press_01.T71', 'press_01.T72', 'press_01.T73', 'press_01.T74', 'press_01.T75', 'press_01.T76', 'press_01.T77', 'press_01.T78', 'press_01.T79']);
    expect(matchTags(tags, '')).toHaveLength(50);
  });
});

function fakeTimers() {
  const fns: (() => void)[] = [];
  return {
    timers: { setInterval: (fn: () => void, ms: number) => (expect(ms).toBe(RENEW_MS), fns.push(fn), fns.length), clearInterval: (h: unknown) => (fns[(h as number) - 1] = () => {}) },
    tick: async () => {
      for (const f of [...fns]) f();
      await Promise.resolve();
      await Promise.resolve();
    },
  };
}

const held = (msg: string, details: Record<string, string>) => new ApiError(409, 'LOCK_HELD', msg, { details });

describe('edit lock', () => {
  it('renews while held and reports the takeover by someone else in their words', async () => {
    const calls: string[] = [];
    let refuse: ApiError | null = null;
    const t = fakeTimers();
    const states: LockState[] = [];
    const l = new EditLock(
      {
        lock: async () => {
          calls.push('lock');
          if (refuse) throw refuse;
          return { expires: 'soon' };
        },
        takeover: async () => (calls.push('takeover'), { expires: 'later' }),
        unlock: async () => void calls.push('unlock'),
      },
      (s) => states.push(s),
      t.timers,
    );
    await l.start();
    expect(l.state).toEqual({ kind: 'held', expires: 'soon' });
    await t.tick();
    expect(calls).toEqual(['lock', 'lock']);
    refuse = held('maria is editing this page.', { lockedBy: 'maria' });
    await t.tick();
    expect(l.state).toEqual({ kind: 'elsewhere', message: 'maria is editing this page.', lockedBy: 'maria', lost: true });
    // Renewals end once the lock is gone.
    await t.tick();
    expect(calls.filter((c) => c === 'lock')).toHaveLength(3);
    await l.takeover();
    expect(l.state.kind).toBe('held');
    l.stop();
    expect(calls.at(-1)).toBe('unlock');
  });

  it('gives back a lock whose answer or renewal arrives after the editor was left', async () => {
    const t = fakeTimers();
    const calls: string[] = [];
    let answer: (v: { expires: string }) => void = () => {};
    const l = new EditLock(
      {
        lock: () => (calls.push('lock'), new Promise((r) => (answer = r))),
        takeover: async () => ({ expires: 'x' }),
        unlock: async () => void calls.push('unlock'),
      },
      () => {},
      t.timers,
    );
    const taking = l.start();
    l.stop();
    answer({ expires: 'soon' });
    await taking;
    expect(calls).toEqual(['lock', 'unlock']);

    // A renewal on its way when the editor closes: released once when it comes back.
    calls.length = 0;
    const m = new EditLock(
      {
        lock: () => (calls.push('lock'), calls.length === 1 ? Promise.resolve({ expires: 'a' }) : new Promise((r) => (answer = r))),
        takeover: async () => ({ expires: 'x' }),
        unlock: async () => void calls.push('unlock'),
      },
      () => {},
      fakeTimers().timers,
    );
    await m.start();
    const renewing = m.renew();
    m.stop();
    m.stop();
    answer({ expires: 'b' });
    await renewing;
    expect(calls).toEqual(['lock', 'lock', 'unlock', 'unlock']);
  });

  it('shows a lock held by another tab as not lost, and keeps renewing through network failures', async () => {
    const t = fakeTimers();
    let answer: () => Promise<{ expires: string }> = async () => {
      throw held('This page is open for editing in another tab or window. Close it there, or take over editing here.', {
        lockedBy: 'You, in another tab or window,',
        otherTab: 'true',
      });
    };
    const l = new EditLock({ lock: () => answer(), takeover: async () => ({ expires: 'x' }), unlock: async () => {} }, () => {}, t.timers);
    await l.start();
    expect(l.state).toMatchObject({ kind: 'elsewhere', lockedBy: 'You, in another tab or window,', lost: false });
    await l.takeover();
    answer = async () => {
      throw new ApiError(0, 'NETWORK', 'no network');
    };
    await t.tick();
    expect(l.state.kind).toBe('held');
  });
});
