import { describe, expect, it } from 'vitest';
import { MAX_ROWS, flatten, needsCurrent, proposedChange } from './change';
import type { Item } from './chat';

type Approval = Extract<Item, { kind: 'approval' }>;
const card = (c: Partial<Approval>): Approval => ({ kind: 'approval', id: 'a', action: 'Do it', method: '', path: '', body: '', state: 'waiting', error: '', ...c });

describe('the change an approval would make', () => {
  it('a builder summary is all new, in the person\'s words', () => {
    expect(proposedChange(card({ method: 'POST', body: '{"machines":"a, b","tags":"3: x, y, z"}' }), 'create_equipment')?.rows).toEqual([
      { what: 'Machines', before: null, after: 'a, b' },
      { what: 'Simulated tags', before: null, after: '3 new: x, y, z' },
    ]);
    expect(proposedChange(card({ method: 'POST', body: '{"folder":"Line 1","screens":"Boilers, 7"}' }), 'add_to_menu')?.rows).toEqual([
      { what: 'Menu folder', before: null, after: 'Line 1' },
      { what: 'Menu entries', before: null, after: 'Boilers, 7' },
    ]);
    // Nothing readable: no table, the card keeps its sentence.
    for (const body of ['', 'not json', '[1]', '{}']) expect(proposedChange(card({ method: 'POST', body }), 'x')).toBeNull();
  });

  it('a write shows the value now and the value to be written', () => {
    const w = card({ write: { tag: 'sim_01.speed_sp', label: 'Speed set point', machine: 'sim_01', current: '900', value: '1200', unit: 'rpm' } });
    expect(proposedChange(w, 'request_write')).toEqual({
      rows: [{ what: 'Speed set point (sim_01.speed_sp)', before: '900 rpm', after: '1200 rpm' }],
      same: 0,
      more: 0,
      unknownBefore: false,
    });
    expect(needsCurrent(w)).toBe(false);
  });

  it('a change of something that exists lists only the fields that differ', () => {
    const put = card({ method: 'PUT', path: '/admin/machines/4', body: JSON.stringify({ name: 'Press 2', scanMs: 500, tags: [{ name: 'a' }, { name: 'b2' }], enabled: true }) });
    expect(needsCurrent(put)).toBe(true);
    const now = { id: 4, name: 'Press', scanMs: 500, enabled: true, tags: [{ name: 'a' }, { name: 'b' }, { name: 'c' }], createdAt: '2026-01-01' };
    expect(proposedChange(put, 'do_action', now)).toEqual({
      rows: [
        { what: 'name', before: 'Press', after: 'Press 2' },
        { what: 'tags[1].name', before: 'b', after: 'b2' },
        // The list gets shorter; fields the answer has besides (id, createdAt) are not shown as removed.
        { what: 'tags[2].name', before: 'c', after: null },
      ],
      same: 3,
      more: 0,
      unknownBefore: false,
    });
    // Not read (yet, or the path cannot be read): every field sent, the value now unknown.
    expect(proposedChange(put, 'do_action')).toMatchObject({ unknownBefore: true, same: 0 });
    expect(proposedChange(put, 'do_action')?.rows[0]).toEqual({ what: 'name', before: null, after: 'Press 2' });
  });

  it('a deletion shows what goes; a path with a placeholder or a POST is not read first', () => {
    const del = card({ method: 'DELETE', path: '/admin/pages/9' });
    expect(proposedChange(del, 'do_action', { id: 9, name: 'Old', grants: [1] })?.rows).toEqual([
      { what: 'id', before: '9', after: null },
      { what: 'name', before: 'Old', after: null },
      { what: 'grants', before: '1', after: null },
    ]);
    expect(proposedChange(del, 'do_action')?.rows).toEqual([{ what: '/admin/pages/9', before: 'as it is now', after: null }]);
    expect(needsCurrent(card({ method: 'PUT', path: '/admin/pages/{id}/grants' }))).toBe(false);
    expect(needsCurrent(card({ method: 'POST', path: '/admin/pages/9/publish' }))).toBe(false);
    expect(proposedChange(card({ method: 'POST', path: '/admin/pages', body: '{"name":"New"}' }), 'do_action')?.rows).toEqual([{ what: 'name', before: null, after: 'New' }]);
    // A body cut for the card is no JSON: the card shows it as sent.
    expect(proposedChange(card({ method: 'PUT', path: '/admin/navigation', body: '[{"label":"A"…' }), 'do_action')).toBeNull();
  });

  it('a long change is cut to a readable card', () => {
    const body = JSON.stringify(Object.fromEntries(Array.from({ length: MAX_ROWS + 5 }, (_, i) => [`f${i}`, i])));
    const c = proposedChange(card({ method: 'POST', path: '/admin/x', body }), 'do_action');
    expect(c?.rows).toHaveLength(MAX_ROWS);
    expect(c?.more).toBe(5);
  });

  it('flattens nested values to dotted paths with plain values', () => {
    expect([...flatten({ a: { b: 1, c: null }, l: ['x', 2], e: [], o: {}, s: 't' })]).toEqual([
      ['a.b', '1'],
      ['a.c', 'none'],
      ['l', 'x, 2'],
      ['e', 'empty list'],
      ['o', 'nothing'],
      ['s', 't'],
    ]);
  });
});
