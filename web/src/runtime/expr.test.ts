import { describe, expect, it } from 'vitest';
import { ValueStore } from '../live/store';
import { readBinding, resolveRef, type Scope } from './bind';
import { evaluate, exprErrorText, parseExpr, type Scalar } from './expr';
import { formatValue } from './look';
import cases from './testdata/expr-cases.json';

describe('expression check (shared case table)', () => {
  it('refuses each failing expression with the server’s sentence and position', () => {
    for (const c of cases.fails) {
      const r = parseExpr(c.expr);
      expect(r.ok, c.expr).toBe(false);
      expect(exprErrorText(r.error!), c.expr).toBe(c.error);
      expect(r.tags).toEqual([]);
      expect(r.params).toEqual([]);
    }
  });

  it('accepts well-formed expressions and lists their references in order', () => {
    for (const c of cases.accepts) {
      const r = parseExpr(c.expr);
      expect(r.ok, `${c.expr}: ${r.error ? exprErrorText(r.error) : ''}`).toBe(true);
      expect(r.tags, c.expr).toEqual(c.tags);
      expect(r.params, c.expr).toEqual(c.params);
    }
  });

  it('evaluates to the table’s values', () => {
    const { tags, params } = cases.env as { tags: Record<string, Scalar>; params: Record<string, Scalar> };
    for (const c of cases.values) {
      const r = parseExpr(c.expr);
      expect(r.ok, c.expr).toBe(true);
      const v = evaluate(r.tree!, {
        tag: (ref) => {
          const p = resolveRef(ref, params);
          return p === null ? undefined : tags[p];
        },
        param: (n) => params[n],
      });
      if (typeof c.value === 'number' && typeof v === 'number') expect(v, c.expr).toBeCloseTo(c.value, 10);
      else expect(v, c.expr).toEqual(c.value);
    }
  });
});

describe('expression check: lengths, nesting and bytes', () => {
  const rep = (s: string, n: number) => s.repeat(n);
  it.each([
    ['11' + rep('+1', 999) + '1', 'The expression is too long (at character 1)'],
    [rep('(', 65) + '1' + rep(')', 65), 'The expression is nested too deeply (at character 66)'],
    [rep('-', 65) + '1', 'The expression is nested too deeply (at character 66)'],
    [rep('abs(', 65) + '1' + rep(')', 65), 'The expression is nested too deeply (at character 261)'],
  ])('refuses %#', (e, want) => {
    const r = parseExpr(e);
    expect(exprErrorText(r.error!)).toBe(want);
  });

  it.each([['11' + rep('+1', 999)], [rep('(', 64) + '1' + rep(')', 64)], [rep('-', 64) + '1'], [rep('!', 64) + 'true']])(
    'accepts the limits %#',
    (e) => expect(parseExpr(e).ok).toBe(true),
  );

  it('treats each blank byte alone as a separator, also inside multi-byte text', () => {
    for (const b of [9, 10, 11, 12, 13, 32, 0x85, 0xa0]) {
      const bytes = new Uint8Array([0x31, b, 0x2b, b, ...new TextEncoder().encode('{m01.x}'), b]);
      expect(parseExpr(bytes).ok, String(b)).toBe(true);
    }
    expect(parseExpr('1\x1f+2').ok).toBe(false);
  });
});

describe('bindings', () => {
  const store = new ValueStore((cb) => cb());
  store.applySnap([
    [1, 12.5, 0, 1],
    [2, 3, 2, 1],
    [3, 1, 1, 1],
  ]);
  const ids: Record<string, number> = { 'm01.speed': 1, 'm01.state': 2, 'Press1.speed': 3 };
  const scope: Scope = { store, connected: true, params: { machine: 'Press1', title: 'Hall' }, tagId: (p) => ids[p] };

  it.each([
    [{ kind: 'static', value: { any: 'json' } }, { any: 'json' }, null],
    [{ kind: 'param', name: 'title' }, 'Hall', null],
    [{ kind: 'tag', tag: 'm01.speed' }, 12.5, 'good'],
    [{ kind: 'tag', tag: '$machine.speed' }, 1, 'bad'],
    [{ kind: 'tag', tag: 'm01.unknown' }, null, 'bad'],
    [{ kind: 'map', tag: 'm01.state', cases: [{ eq: 1, value: 'green' }, { eq: 3, value: 'red' }], default: 'grey' }, 'red', 'stale'],
    [{ kind: 'map', tag: 'm01.state', cases: [{ eq: '3', value: 'text three' }], default: 'grey' }, 'text three', 'stale'],
    [{ kind: 'map', tag: 'm01.state', cases: [{ eq: 9, value: 'x' }], default: 'grey' }, 'grey', 'stale'],
    [{ kind: 'expr', expr: '{m01.speed} * 2 + {m01.state}' }, 28, 'stale'],
    [{ kind: 'expr', expr: '{m01.speed} >' }, null, 'bad'],
  ] as const)('reads %j', (b, v, q) => {
    const r = readBinding(scope, b as never);
    expect(r.v).toEqual(v);
    expect(r.q).toBe(q);
  });

  it('shows every tag value as offline while the live channel is down', () => {
    expect(readBinding({ ...scope, connected: false }, { kind: 'tag', tag: 'm01.speed' }).q).toBe('offline');
    expect(readBinding(scope, { kind: 'tag', tag: '$nope.speed' }).q).toBe('bad');
  });
});

describe('numbers as a person reads them', () => {
  it('rounds a value whose component sets no decimals to what a reading needs', () => {
    const cases: [unknown, unknown, string][] = [
      [66.331245, undefined, '66.33'],
      [0.8095238095238095, undefined, '0.81'],
      [1234.56, undefined, '1234.6'],
      [10, undefined, '10'],
      [-0.5, undefined, '-0.5'],
      [100, undefined, '100'],
      [2.5, 3, '2.500'],
      [66.331245, 0, '66'],
      [true, undefined, 'On'],
      [null, undefined, '—'],
    ];
    for (const [v, d, want] of cases) expect(formatValue(v, d), String(v)).toBe(want);
  });
});
