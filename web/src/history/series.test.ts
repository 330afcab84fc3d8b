import { describe, expect, it } from 'vitest';
import { extent, niceTicks, pan, pointsFor, timeTicks, toRuns, unitAxes, zoom, type Point } from './series';

describe('trend series', () => {
  it('breaks the line at gap markers and logged nulls, and draws booleans as 0 and 1', () => {
    const pts: Point[] = [
      [1000, 1],
      [2000, 2],
      [2001, null],
      [9000, 5],
      [10000, 'text'],
      [11000, true],
      [12000, false],
    ];
    const runs = toRuns(pts);
    expect(runs.map((r) => [Array.from(r.t), Array.from(r.v)])).toEqual([
      [
        [1000, 2000],
        [1, 2],
      ],
      [[9000], [5]],
      [
        [11000, 12000],
        [1, 0],
      ],
    ]);
    expect(extent(runs, 0, 5000)).toEqual([0.95, 2.05]);
    expect(extent(runs, 20000, 30000)).toBeNull();
  });

  it('asks for one point per pixel within the server limits', () => {
    expect([pointsFor(1), pointsFor(812.4), pointsFor(50000)]).toEqual([2, 812, 20000]);
  });

  it.each([
    [0, 1, 5, [0, 0.2, 0.4, 0.6, 0.8, 1]],
    [-3, 17, 4, [0, 5, 10, 15]],
    [1450, 1452, 2, [1450, 1451, 1452]],
  ])('ticks %d to %d', (lo, hi, n, ticks) => expect(niceTicks(lo, hi, n).map((x) => +x.toFixed(6))).toEqual(ticks));

  it('puts time ticks on whole steps and zooms around the pointer', () => {
    const from = Date.UTC(2026, 11, 16, 8, 0, 7);
    const { step, ticks } = timeTicks(from, from + 3_600_000, 5);
    expect(step).toBe(15 * 60_000);
    expect(ticks).toHaveLength(4);
    expect(ticks.every((t) => (t - from) > 0)).toBe(true);
    // Zooming in by half around a quarter of the window keeps that instant in place.
    const [a, b] = zoom(0, 40_000, 10_000, 0.5);
    expect([a, b]).toEqual([5000, 25000]);
    expect(zoom(0, 4000, 2000, 0.1)).toEqual([-3000, 7000]);
    expect(pan(0, 1000, -0.25)).toEqual([-250, 750]);
  });
});

describe('value axes by unit', () => {
  it.each([
    ['one unit', ['°C', '°C'], [{ unit: '°C', side: 'left', series: [0, 1] }]],
    [
      'a temperature and a speed',
      ['°C', 'rpm', '°C'],
      [
        { unit: '°C', side: 'left', series: [0, 2] },
        { unit: 'rpm', side: 'right', series: [1] },
      ],
    ],
    [
      'outside the first two',
      ['bar', 'rpm', '°C', '', 'kW'],
      [
        { unit: 'bar', side: 'left', series: [0] },
        { unit: 'rpm', side: 'right', series: [1] },
        { unit: '°C', side: 'left2', series: [2] },
        { unit: '', side: 'right2', series: [3] },
        { unit: 'kW', side: 'left', series: [4] },
      ],
    ],
    // A series with nothing to draw takes no axis.
    ['a pen without data', [undefined, 'rpm'], [{ unit: 'rpm', side: 'left', series: [1] }]],
  ] as const)('%s', (_, units, want) => expect(unitAxes(units)).toEqual(want));
});
