import { describe, expect, it } from 'vitest';
import type { Point } from './series';
import { durations, NO_DATA, stateColors, toSegments } from './timeline';

describe('state timeline bands', () => {
  it('holds each value until the next change, clipped to the period', () => {
    const cases: [string, Point[], [number, number], [number, number, unknown][]][] = [
      ['value in force from before the period', [[0, 'idle'], [150, 'run']], [100, 300], [[100, 150, 'idle'], [150, 300, 'run']]],
      ['equal neighbours merge', [[100, 1], [120, 1], [140, 2]], [100, 200], [[100, 140, 1], [140, 200, 2]]],
      ['a gap marker is a band of no data', [[100, true], [151, null], [180, true]], [100, 200], [[100, 151, true], [151, 180, null], [180, 200, true]]],
      ['1 and true stay apart', [[100, 1], [110, true]], [100, 120], [[100, 110, 1], [110, 120, true]]],
      ['points after the period draw nothing', [[100, 'a'], [250, 'b']], [100, 200], [[100, 200, 'a']]],
      ['no points', [], [100, 200], []],
    ];
    for (const [name, points, [from, to], want] of cases)
      expect(toSegments(points, from, to).map((s) => [s.from, s.to, s.value]), name).toEqual(want);
  });

  it('colours a value the same wherever it appears, and no data grey', () => {
    const a = stateColors(toSegments([[0, 'run'], [10, 'stop'], [20, null]], 0, 30));
    const b = stateColors(toSegments([[0, 'stop'], [10, 'run']], 0, 30));
    expect(a.get('string:run')).toBe(b.get('string:run'));
    expect(a.get('string:stop')).toBe(b.get('string:stop'));
    expect(a.get('string:run')).not.toBe(a.get('string:stop'));
    expect(a.get('null')).toBe(NO_DATA);
  });

  it('sums the time of each value, longest first', () => {
    expect(durations(toSegments([[0, 'a'], [10, 'b'], [40, 'a'], [50, null]], 0, 60))).toEqual([
      { value: 'b', ms: 30 },
      { value: 'a', ms: 20 },
      { value: null, ms: 10 },
    ]);
  });
});
