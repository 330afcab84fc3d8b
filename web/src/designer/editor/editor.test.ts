import { describe, expect, it } from 'vitest';
import type { Action, PageDocument } from '../../runtime/document';
import { writeProblems } from '../Actions';
import { attrText, snappedTravel } from '../Canvas';
import {
  addComponent,
  align,
  commonStyle,
  distribute,
  group,
  moveComponents,
  normaliseAngle,
  pasteComponents,
  rebaseChange,
  removeComponents,
  resizeComponent,
  restack,
  rotateComponent,
  setBinding,
  setPage,
  setProp,
  setStyleAll,
  topLevel,
  turnComponents,
  ungroup,
  ungroupBlocker,
  updateComponent,
} from '../doc';
import { History } from '../history';
import { bindingOf } from './Binding';
import { exprProblem, indexOfByte } from './expr';
import { scalarOf } from './fields';
import { branches, def, fieldsOf, problem } from './schema';
import { shortcutOf, type KeyLike } from './shortcuts';
import { pageRecord } from '../../test/records';

function page(): PageDocument {
  return pageRecord([
    { id: 'a', type: 'basic.rect', x: 16, y: 16, w: 80, h: 40 },
    { id: 'b', type: 'basic.rect', x: 200, y: 104, w: 80, h: 40, z: 2 },
    null,
    { id: 'c', type: 'display.value', x: 400, y: 200, w: 120, h: 40, props: { decimals: 1 } },
  ]);
}

// A small deterministic generator, so that a failure can be replayed.
function rng(seed: number) {
  let s = seed >>> 0;
  return () => {
    s = (s * 1664525 + 1013904223) >>> 0;
    return s / 2 ** 32;
  };
}

describe('undo and redo', () => {
  it('walk back over 50 mixed steps to the exact bytes and forward again', () => {
    for (const seed of [1, 7, 42]) {
      const r = rng(seed);
      const pick = <T,>(l: T[]) => l[Math.floor(r() * l.length)];
      const start = page();
      const startText = JSON.stringify(start);
      const h = new History(start);
      const states: string[] = [startText];
      const ids = () => topLevel(h.present).map((c) => c.id);
      const steps: ((d: PageDocument) => PageDocument)[] = [
        (d) => addComponent(d, pick(['display.tank', 'basic.text', 'control.button']), r() * 800, r() * 600).doc,
        (d) => moveComponents(d, [pick(ids())], r() * 90 - 45, r() * 90 - 45),
        (d) => resizeComponent(d, pick(ids()), pick(['se', 'nw', 'e', 's'] as const), r() * 60 - 30, r() * 60 - 30),
        (d) => rotateComponent(d, pick(ids()), r() * 720 - 360, 15),
        (d) => group(d, [pick(ids()), pick(ids())])?.doc ?? d,
        (d) => ungroup(d, ids()).doc,
        (d) => updateComponent(d, pick(ids()), (c) => setProp(c, 'label', `L${Math.floor(r() * 100)}`)),
        (d) => updateComponent(d, pick(ids()), (c) => setBinding(c, 'value', { kind: 'expr', expr: '{press_01.Speed} * 2' })),
        (d) => restack(d, [pick(ids())], r() > 0.5),
        (d) => align(d, ids().slice(0, 3), 'left'),
        (d) => distribute(d, ids(), true),
        (d) => pasteComponents(d, topLevel(d).slice(0, 2), 16, 16).doc,
        (d) => removeComponents(d, [pick(ids())]),
        (d) => setPage(d, { name: `Page ${Math.floor(r() * 10)}`, grid: pick([4, 8, 10]) }),
      ];
      let n = 0;
      for (let i = 0; n < 50 && i < 500; i++) {
        const before = h.present;
        h.push(pick(steps)(before));
        if (h.present !== before) {
          n++;
          states.push(JSON.stringify(h.present));
        }
      }
      expect(n).toBe(50);
      // Nothing a step did may have changed an earlier document in place.
      for (let i = states.length - 1; i > 0; i--) {
        expect(JSON.stringify(h.present)).toBe(states[i]);
        h.undo();
      }
      expect(JSON.stringify(h.present)).toBe(startText);
      expect(h.canUndo).toBe(false);
      for (let i = 1; i < states.length; i++) expect(JSON.stringify(h.redo())).toBe(states[i]);
      expect(h.canRedo).toBe(false);
    }
  });
});

describe('turning', () => {
  it.each([
    [0, 15, 0],
    [7, 15, 0],
    [8, 15, 15],
    [181, 1, -179],
    [-190, 15, 165],
    [360, 15, 0],
    [-45, 15, -45],
    [1000, 1, -80],
    [Number.NaN, 15, 0],
  ])('%s° at %s° steps is %s°', (deg, step, want) => {
    expect(normaliseAngle(deg, step)).toBe(want);
  });

  it('stores the turn and leaves no member when it returns to 0', () => {
    const d = rotateComponent(page(), 'a', 47, 15);
    expect(d.components[0]!.rotation).toBe(45);
    const back = rotateComponent(d, 'a', 359, 15);
    expect('rotation' in back.components[0]!).toBe(false);
    expect(rotateComponent(back, 'a', 3, 15)).toBe(back);
  });

  it('turns each of several components by one step from where it stands', () => {
    const d = turnComponents(rotateComponent(page(), 'b', 170, 1), ['a', 'b', 'c'], 15);
    expect(topLevel(d).map((c) => c.rotation)).toEqual([15, 180, 15]);
    const back = turnComponents(d, ['a', 'c'], -15);
    expect(topLevel(back).map((c) => 'rotation' in c)).toEqual([false, true, false]);
  });
});

describe('groups', () => {
  it('puts components into a group placed around them, at the frontmost one’s place', () => {
    const r = group(page(), ['a', 'b'])!;
    const list = r.doc.components.map((c) => c?.id ?? null);
    expect(list).toEqual(['group1', null, 'c']);
    const g = r.doc.components[0]!;
    expect([g.type, g.x, g.y, g.w, g.h]).toEqual(['basic.group', 16, 16, 264, 128]);
    expect(g.children!.map((k) => [k!.id, k!.x, k!.y])).toEqual([
      ['a', 0, 0],
      ['b', 184, 88],
    ]);
    expect(group(page(), ['a'])).toBeNull();
  });

  it('takes a group apart where its children were drawn, its turn carried over', () => {
    const g = group(page(), ['a', 'b'])!;
    const back = ungroup(g.doc, [g.id]);
    expect(back.ids).toEqual(['a', 'b']);
    const byId = Object.fromEntries(topLevel(back.doc).map((c) => [c.id, c]));
    expect([byId.a.x, byId.a.y, byId.b.x, byId.b.y]).toEqual([16, 16, 200, 104]);
    expect(byId.b.z).toBe(2);

    // A group of one 40×40 child in its right half, turned 90° about its centre.
    const turned: PageDocument = {
      ...page(),
      components: [{ id: 'g', type: 'basic.group', x: 0, y: 0, w: 80, h: 40, rotation: 90, children: [{ id: 'k', type: 'basic.rect', x: 40, y: 0, w: 40, h: 40, rotation: -90 }] }],
    };
    const k = topLevel(ungroup(turned, ['g']).doc)[0];
    expect([k.id, k.x, k.y, 'rotation' in k]).toEqual(['k', 20, 20, false]);
  });

  it('keeps a group whose own bindings, dynamics or actions would be lost', () => {
    const g = group(page(), ['a', 'b'])!;
    const bound = updateComponent(g.doc, g.id, (c) => setBinding(c, 'visible', { kind: 'tag', tag: 'press_01.Running' }));
    expect(ungroupBlocker(topLevel(bound).find((c) => c.id === g.id)!)).toMatch(/has bindings, dynamics or actions/);
    expect(ungroup(bound, [g.id])).toEqual({ doc: bound, ids: [] });
  });
});

describe('several at once', () => {
  it('shows the look members all share and changes one member on all of them', () => {
    let d = updateComponent(page(), 'a', (c) => ({ ...c, style: { fill: '#fff', stroke: '#000' } }));
    d = updateComponent(d, 'b', (c) => ({ ...c, style: { fill: '#fff', stroke: '#111', radius: 4 } }));
    expect(commonStyle(d, ['a', 'b'])).toEqual({ fill: '#fff' });
    const n = setStyleAll(d, ['a', 'b'], { fill: undefined, dash: 'dashed' });
    expect(topLevel(n).map((c) => c.style)).toEqual([{ stroke: '#000', dash: 'dashed' }, { stroke: '#111', radius: 4, dash: 'dashed' }, undefined]);
    expect('style' in topLevel(setStyleAll(page(), ['a'], { fill: undefined }))[0]).toBe(false);
  });
});

describe('panel changes', () => {
  it('carry onto a component that moved after the panel last drew it', () => {
    const before = page().components[0]!;
    const moved = { ...before, x: 160, y: 80 };
    const named = { ...before, name: 'Inlet' };
    expect(rebaseChange(before, named, moved)).toEqual({ ...moved, name: 'Inlet' });
    const unnamed = { ...before };
    expect('name' in rebaseChange({ ...before, name: 'x' }, unnamed, { ...moved, name: 'x' })).toBe(false);
    expect(rebaseChange(before, named, before)).toBe(named);
  });
});

describe('moving', () => {
  it('shows during a drag exactly where the drop lands', () => {
    const d = { ...page(), components: [{ id: 'odd', type: 'basic.rect', x: 13, y: 5, w: 8, h: 8 }, ...page().components] };
    const r = rng(3);
    for (let i = 0; i < 40; i++) {
      const dx = r() * 200 - 100;
      const dy = r() * 200 - 100;
      const [sx, sy] = snappedTravel(d, d.components[0]!, dx, dy);
      const moved = moveComponents(d, ['odd', 'a'], sx, sy);
      const direct = moveComponents(d, ['odd', 'a'], dx, dy);
      expect(moved).toEqual(direct);
    }
  });
});

describe('finding drawn components', () => {
  it.each(['plain-id_1', 'quote"] x', 'back\\slash', 'line\nbreak'])('finds the element of id %j and no other', (id) => {
    document.body.innerHTML = '';
    for (const v of [id, `${id}x`, 'other']) {
      const el = document.createElement('div');
      el.dataset.id = v;
      document.body.append(el);
    }
    const found = document.querySelectorAll<HTMLElement>(`[data-id="${attrText(id)}"]`);
    expect([...found].map((e) => e.dataset.id)).toEqual([id]);
  });
});

describe('the schema behind the panels', () => {
  it('gives every component member an input of its form', () => {
    const kinds = Object.fromEntries(fieldsOf(def('component')).map((f) => [f.key, f.kind]));
    expect(kinds).toMatchObject({
      name: 'string',
      rotation: 'number',
      z: 'integer',
      locked: 'boolean',
      opacity: 'number',
      pivot: 'object',
      tooltip: 'object',
      style: 'object',
      props: 'map',
      dynamics: 'list',
      actions: 'list',
    });
    const dyn = Object.fromEntries(fieldsOf(def('dynamic')).map((f) => [f.key, f.kind]));
    expect(dyn).toMatchObject({ type: 'enum', input: 'binding', when: 'binding', cases: 'list', rateMs: 'integer', startColor: 'string' });
    expect([...branches(def('command'), 'type').keys()].sort()).toEqual(
      ['closePopup', 'logout', 'navigate', 'navigateBack', 'openPopup', 'openUrl', 'recipe', 'setParameter', 'writeTag'].sort(),
    );
    expect([...branches(def('binding'), 'kind').keys()]).toEqual(['static', 'tag', 'expr', 'map', 'param']);
  });

  const style = fieldsOf(def('style'));
  const node = (list: typeof style, key: string) => list.find((f) => f.key === key)!.node;
  const comp = fieldsOf(def('component'));
  const url = fieldsOf(branches(def('command'), 'type').get('openUrl')!).find((f) => f.key === 'url')!.node;
  it.each([
    ['colour hex', node(style, 'fill'), '#12ab', undefined],
    ['colour token', node(style, 'fill'), 'token:accent-2', undefined],
    ['colour rgba', node(style, 'fill'), 'rgba(1, 2, 3, 0.5)', undefined],
    ['colour with style text', node(style, 'fill'), 'red;background:url(x)', 'Not in the form this setting takes.'],
    ['font size too small', node(style, 'fontSize'), 5, 'At least 6.'],
    ['font weight not listed', node(style, 'fontWeight'), 450, 'One of 400, 500, 600, 700.'],
    ['opacity above 1', node(comp, 'opacity'), 1.5, 'At most 1.'],
    ['z not whole', node(comp, 'z'), 1.5, 'A whole number.'],
    ['rotation in range', node(comp, 'rotation'), -360, undefined],
    ['name too long', node(comp, 'name'), 'x'.repeat(101), 'At most 100 characters.'],
    ['site path', url, '/app/line-1', undefined],
    ['protocol-relative address', url, '//evil.example/x', 'Not in the form this setting takes.'],
    ['script address', url, 'javascript:alert(1)', 'Not in the form this setting takes.'],
    ['tag path', def('tagPath'), 'press_01.Speed', undefined],
    ['navigation parameters', def('commandParams'), { machine: 'press_01', shift: 2 }, undefined],
    ['navigation parameter of a list', def('commandParams'), { machine: ['a'] }, 'machine: A string or number or boolean.'],
    ['navigation parameter badly named', def('commandParams'), { '1st': 'x' }, '1st: not a name this setting takes.'],
    ['tag path without a machine', def('tagPath'), 'Speed', 'Not in the form this setting takes.'],
  ])('%s', (_, n, v, want) => {
    expect(problem(n, v)).toBe(want);
  });

  it.each([
    ['12', 12],
    ['-0.5', -0.5],
    ['1e3', 1000],
    ['true', true],
    ['null', 'null'],
    ['0x10', '0x10'],
    ['  ', undefined],
    ['12 bar', '12 bar'],
  ] as const)('reads typed %j as %j', (t, want) => {
    expect(scalarOf(t)).toBe(want);
  });
});

describe('expressions', () => {
  it.each([
    ['{m01.x} = 1', 'Use == to compare; assignment is not allowed (at character 9)', 8],
    ['"Öl" + {m01.x} = 2', 'Use == to compare; assignment is not allowed (at character 17)', 15],
    ['{m01.x} * 2', undefined, 0],
  ])('%j', (text, message, index) => {
    expect(exprProblem(text)).toEqual(message === undefined ? undefined : { message, index });
  });

  it('turns byte offsets into text positions past multi-byte letters', () => {
    expect(indexOfByte('ab', 1)).toBe(1);
    expect(indexOfByte('Öl x', 3)).toBe(2);
    expect(indexOfByte('😀x', 4)).toBe(2);
    expect(indexOfByte('ab', 99)).toBe(2);
  });

  it('keeps the tag when a binding changes kind', () => {
    expect(bindingOf('expr', { kind: 'tag', tag: 'press_01.Speed' })).toEqual({ kind: 'expr', expr: '{press_01.Speed}' });
    expect(bindingOf('map', { kind: 'tag', tag: 'press_01.Speed' })).toEqual({ kind: 'map', tag: 'press_01.Speed', cases: [] });
    expect(bindingOf('none', { kind: 'tag', tag: 'x' })).toBeUndefined();
  });
});

describe('write checks', () => {
  const act = (timing: Action['timing'], command: Action['command']): Action => ({ id: 'a1', trigger: 'click', timing, command });
  it.each([
    ['a set with its value', act('onUp', { type: 'writeTag', tag: 'm01.x', op: 'set', value: 1 }), []],
    ['a set without a value', act('onUp', { type: 'writeTag', tag: 'm01.x', op: 'set' }), ['This write operation is missing its values.']],
    ['an increment of 0', act('onUp', { type: 'writeTag', tag: 'm01.x', op: 'increment', step: 0 }), ['This write operation is missing its values.']],
    ['a momentary on release', act('onUp', { type: 'writeTag', tag: 'm01.x', op: 'momentary', pressValue: 1, releaseValue: 0 }), ['The momentary write operation needs momentary timing.']],
    ['momentary timing on a set', act('momentary', { type: 'writeTag', tag: 'm01.x', op: 'set', value: 1 }), ['A momentary action needs the momentary write operation.']],
    ['a momentary without a release value', act('momentary', { type: 'writeTag', tag: 'm01.x', op: 'momentary', pressValue: 1 }), ['This write operation is missing its values.']],
    [
      'a pulse longer than the default hold',
      act('momentary', { type: 'writeTag', tag: 'm01.x', op: 'momentary', pressValue: 1, releaseValue: 0, pulseMs: 15000 }),
      ['The pulse cannot be longer than the maximum hold time.'],
    ],
    ['a pulse within a longer hold', act('momentary', { type: 'writeTag', tag: 'm01.x', op: 'momentary', pressValue: 1, releaseValue: 0, pulseMs: 15000, maxHoldMs: 20000 }), []],
    ['a pulse on a set', act('onUp', { type: 'writeTag', tag: 'm01.x', op: 'set', value: 1, pulseMs: 500 }), ['A pulse needs the momentary write operation.']],
    ['bounds the wrong way round', act('onUp', { type: 'writeTag', tag: 'm01.x', op: 'value', min: 10, max: 0 }), ['The maximum is below the minimum.']],
    ['not a write', act('onUp', { type: 'navigate', pageId: 'pg_x1' }), []],
  ] as [string, Action, string[]][])('%s', (_, a, want) => {
    expect(writeProblems(a).map((p) => p.message)).toEqual(want);
  });
});

describe('keyboard shortcuts', () => {
  const k = (key: string, mods: Partial<KeyLike> = {}): KeyLike => ({ key, ctrlKey: false, metaKey: false, shiftKey: false, altKey: false, ...mods });
  it.each([
    [k('z', { ctrlKey: true }), { kind: 'undo' }],
    [k('Z', { ctrlKey: true, shiftKey: true }), { kind: 'redo' }],
    [k('y', { metaKey: true }), { kind: 'redo' }],
    [k('g', { ctrlKey: true }), { kind: 'group' }],
    [k('G', { ctrlKey: true, shiftKey: true }), { kind: 'ungroup' }],
    [k(']', { ctrlKey: true }), { kind: 'front' }],
    [k('a', { ctrlKey: true }), { kind: 'selectAll' }],
    [k('ArrowLeft'), { kind: 'nudge', dx: -1, dy: 0, fine: false }],
    [k('ArrowDown', { shiftKey: true }), { kind: 'nudge', dx: 0, dy: 1, fine: true }],
    [k('R', { shiftKey: true }), { kind: 'rotate', by: -15 }],
    [k('Delete'), { kind: 'delete' }],
    [k('Escape'), { kind: 'deselect' }],
    [k('-'), { kind: 'zoom', by: -1 }],
    [k('r', { altKey: true }), null],
    [k('q', { ctrlKey: true }), null],
    [k('x'), null],
  ] as [KeyLike, unknown][])('%j', (e, want) => {
    expect(shortcutOf(e)).toEqual(want);
  });
});
