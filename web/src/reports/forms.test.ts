import { describe, expect, it } from 'vitest';
import { acrossOf, gridCells, gridColumnsOf, rowCountOf, setGridCell } from './forms';

const cols = gridColumnsOf({
  gridColumns: [
    { name: 'No', kind: 'no' },
    { name: 'Check', kind: 'text' },
    { name: 'A', kind: 'number' },
    { name: 'B', kind: 'input' },
    { name: 'Mean', kind: 'avg', of: [2, 3], decimals: 1 },
    { name: 'Dev', kind: 'dev', of: [2], ref: 50, decimals: 0 },
    { name: 'Dev AB', kind: 'dev', of: [2, 3], decimals: 2 },
    // Reads cells to its right, still empty when it is filled.
    { name: 'Late', kind: 'avg', of: [8], decimals: 0 },
    { name: 'C', kind: 'input' },
  ],
});

describe('the entry table', () => {
  it('fills its cells left to right as the PDF does', () => {
    const typed = [
      ['x', 'y', '52', ' 48 % ', null, null, null, null, '7'],
      [null, null, 'abc', '10'],
      'not a row',
    ];
    expect(gridCells(cols, 3, { 1: ['Seal', 'Torque'] }, typed)).toEqual([
      ['1', 'Seal', '52', ' 48 % ', '50.0', '4%', '8.33%', '', '7'],
      ['2', 'Torque', 'abc', '10', '10.0', '', '', '', ''],
      ['3', '', '', '', '', '', '', '', ''],
    ]);
  });

  it('gives no deviation against a reference of 0', () => {
    const c = gridColumnsOf({ gridColumns: [{ name: 'A', kind: 'input' }, { name: 'D', kind: 'dev', of: [0], ref: 0 }] });
    expect(gridCells(c, 1, undefined, [['5']])).toEqual([['5', '']]);
  });

  it('keeps typed cells as rows of texts and nulls', () => {
    expect(setGridCell(undefined, 2, 3, 1, 2, '9')).toEqual([
      [null, null, null],
      [null, null, '9'],
    ]);
    expect(setGridCell([['a', 'b']], 1, 2, 0, 0, '')).toEqual([[null, 'b']]);
  });

  it('bounds rows and fields per row as the PDF does', () => {
    expect([0, -2, 5, 61].map((n) => rowCountOf({ rowCount: n }))).toEqual([3, 3, 5, 60]);
    expect([0, 1, 3, 7].map((a) => acrossOf({ across: a }))).toEqual([2, 1, 3, 3]);
  });
});
