import { describe, expect, it } from 'vitest';
import { defaultText } from './RecordData';
import { barScale, inCurrency } from './ui';

describe('the bars value scale', () => {
  it.each([
    // Round steps from 0 to the highest value or just past it.
    [37, false, 40, [0, 10, 20, 30, 40]],
    [40, false, 40, [0, 10, 20, 30, 40]],
    [0.42, false, 0.6, [0, 0.2, 0.4, 0.6]],
    // Nothing above 0 still draws a scale.
    [0, false, 1, [0, 0.5, 1]],
    // A fixed top (percent) stays the top.
    [100, true, 100, [0, 50, 100]],
  ])('highest %d (fixed %s): top %d', (high, fixed, top, ticks) => expect(barScale(high, fixed)).toEqual({ top, ticks }));
});

describe("a record column's default in words", () => {
  it.each([
    [{ key: 'at', label: 'At', type: 'datetime', default: 'now' }, 'Left empty: the time the row is saved'],
    [{ key: 'day', label: 'Day', type: 'date', default: 'TODAY' }, 'Left empty: the day the row is saved'],
    [{ key: 'n', label: 'No.', type: 'integer', default: 'next' }, 'Left empty: the next number'],
    [{ key: 'line', label: 'Line', type: 'text', default: 'L1' }, 'Left empty: L1'],
    [{ key: 'x', label: 'X', type: 'number' }, undefined],
    [{ key: 'y', label: 'Y', type: 'number', default: '1', formula: 'x * 2' }, undefined],
  ])('%j', (c, want) => expect(defaultText(c)).toBe(want));
});

describe('money headings', () => {
  it.each([
    ['EUR', 'Cost (€)'],
    ['CHF', 'Cost (CHF)'],
    ['INR', 'Cost (₹)'],
    ['', 'Cost'],
    ['XQZ', 'Cost (XQZ)'], // a code the browser does not know stays as written
  ])('%s', (code, want) => expect(inCurrency('Cost', code)).toBe(want));
});
