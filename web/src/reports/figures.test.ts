import { describe, expect, it } from 'vitest';
import { bucketTable } from './ScreenWidgets';
import { change, combine, gaugeFraction, groupOrder, lamp, liveNumber, numText, tagsOf, thresholdColour, totalBucket, widgetWindow } from './figures';

const NOW = new Date(2026, 11, 17, 14, 30); // Thursday
const FROM = new Date(2026, 11, 1);
const TO = new Date(2026, 11, 2);

describe('a widget own time range', () => {
  it.each([
    ['', FROM, TO],
    ['today', new Date(2026, 11, 17), NOW],
    ['yesterday', new Date(2026, 11, 16), new Date(2026, 11, 17)],
    ['week', new Date(2026, 11, 14), NOW],
    ['month', new Date(2026, 11, 1), NOW],
    ['7d', new Date(2026, 11, 10, 14, 30), NOW],
    ['12h', new Date(2026, 11, 17, 2, 30), NOW],
    ['30m', new Date(2026, 11, 17, 14, 0), NOW],
    // Not presets: the dashboard's range applies.
    ['0h', FROM, TO],
    ['last24h', FROM, TO],
    ['5w', FROM, TO],
    ['d', FROM, TO],
  ])('%s', (preset, from, to) => {
    expect(widgetWindow(preset, FROM, TO, NOW)).toEqual({ from, to });
  });
});

describe('one figure over a range', () => {
  it('takes hour buckets up to a week and day buckets beyond', () => {
    expect(totalBucket(FROM, new Date(FROM.getTime() + 7 * 86_400_000))).toBe('hour');
    expect(totalBucket(FROM, new Date(FROM.getTime() + 7 * 86_400_000 + 1))).toBe('day');
  });

  it.each([
    ['avg', [2, null, 4, NaN], 3],
    ['max', [2, 9, 4], 9],
    ['min', [2, 9, -4], -4],
    ['last', [2, 9, 4, null], 4],
    ['sum', [1, 2, 3], 6],
    ['count', [1, 2, 3], 6],
    ['delta', [1, 2], 3],
    ['avg', [null, null], null],
  ] as const)('%s of %j', (fn, values, want) => {
    expect(combine(fn, values)).toBe(want);
  });

  it.each([
    [null, 1, '-'],
    [Infinity, 1, '-'],
    [12.345, 1, '12.3'],
    [12, 0, '12'],
    [1234567.5, 2, '1234567.50'],
    [0.1, -1, '0.1'],
  ])('prints %s with %i decimals as %s', (v, d, want) => {
    expect(numText(v, d)).toBe(want);
  });

  it('gives the change against the period before only when that had a figure other than 0', () => {
    expect(change(112.5, 100)).toBeCloseTo(12.5);
    expect(change(-50, -100)).toBeCloseTo(50);
    expect(change(80, 100)).toBeCloseTo(-20);
    expect(change(5, 0)).toBeNull();
    expect(change(null, 3)).toBeNull();
  });
});

describe('widget settings', () => {
  it('keeps only tag entries with a positive id', () => {
    expect(tagsOf({ tags: [{ tagId: 4, label: 'Flow' }, { tagId: 0 }, 'x', { tagId: '7', color: '#ff0000' }, null] })).toEqual([
      { tagId: 4, label: 'Flow', color: '' },
      { tagId: 7, label: '', color: '#ff0000' },
    ]);
    expect(tagsOf({})).toEqual([]);
  });

  it('colours a figure by the last threshold at or below it, in order of from', () => {
    const p = { thresholds: [{ from: 80, color: '#e03131' }, { from: 0, color: '#2f9e44' }, { from: 50, color: 'f08c00' }, { from: 90, color: 'not a colour' }] };
    expect(thresholdColour(p, -1)).toBeNull();
    expect(thresholdColour(p, 10)).toBe('#2f9e44');
    expect(thresholdColour(p, 50)).toBe('#f08c00');
    expect(thresholdColour(p, 85)).toBe('#e03131');
    expect(thresholdColour(p, 95)).toBeNull();
    expect(thresholdColour(p, null)).toBeNull();
  });

  it('lights the lamp by the current value', () => {
    expect(lamp({}, 1)).toEqual({ text: 'On', colour: '#2f9e44' });
    expect(lamp({ offText: 'Stopped' }, 0)).toEqual({ text: 'Stopped', colour: '#868e96' });
    expect(lamp({ onText: 'Running', onColor: '#0000ff' }, -3)).toEqual({ text: 'Running', colour: '#0000ff' });
    expect(lamp({}, null)).toEqual({ text: 'No value', colour: '#adb5bd' });
  });

  it('fills the gauge between its ends', () => {
    expect(gaugeFraction({}, 25)).toBe(0.25);
    expect(gaugeFraction({ min: 50, max: 150 }, 200)).toBe(1);
    expect(gaugeFraction({ min: 50, max: 150 }, 0)).toBe(0);
    expect(gaugeFraction({ min: 5, max: 5 }, 5)).toBe(0);
    expect(gaugeFraction({}, null)).toBe(0);
  });

  it('reads live values as numbers', () => {
    expect([true, false, 3.5, '12', ' -4.5 ', 'on', null, NaN].map(liveNumber)).toEqual([1, 0, 3.5, 12, -4.5, null, null, null]);
  });

  it('orders XY groups as numbers where both read as numbers', () => {
    expect(['10', '9', 'b', 'a', '1.5'].sort(groupOrder)).toEqual(['1.5', '9', '10', 'a', 'b']);
  });
});

describe('bucket table', () => {
  it('lines up the buckets of several tags by their start, with gaps', () => {
    const a = { unit: '', buckets: [{ start: 2, label: '02:00', value: 5 }, { start: 1, label: '01:00', value: 4 }] };
    const b = { unit: '', buckets: [{ start: 3, label: '03:00', value: 7 }, { start: 1, label: '01:00', value: null }] };
    expect(bucketTable([a, b, undefined])).toEqual({
      labels: ['01:00', '02:00', '03:00'],
      values: [
        [4, 5, null],
        [null, null, 7],
        [null, null, null],
      ],
    });
  });
});
