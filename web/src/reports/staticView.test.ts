import { describe, expect, it } from 'vitest';
import { cssColour, rowLimitOf, rowNumber, staticLayout } from './staticView';

describe('static table on screen', () => {
  it('lays out visible columns by weight, hidden ones leaving no gap', () => {
    const l = staticLayout({ staticRows: 2, staticCols: 4, colWidths: [2, 0, -1, 1], hiddenCols: [3] });
    expect(l.columns.map((c) => [c.letter, Math.round(c.percent)])).toEqual([
      ['A', 50],
      ['B', 25],
      ['C', 25],
    ]);
    expect(l.rows.map((r) => r.map((c) => c.key))).toEqual([
      ['A1', 'B1', 'C1'],
      ['A2', 'B2', 'C2'],
    ]);
    expect(staticLayout({ staticCols: 2, hiddenCols: [0, 1] })).toEqual({ columns: [], rows: [] });
    expect(staticLayout({}).rows.length).toBe(4);
  });

  it("takes each cell's look over the table's defaults", () => {
    const l = staticLayout({
      staticRows: 1,
      staticCols: 3,
      bold: true,
      align: 'right',
      color: '#abc',
      font: 'mono',
      wrap: false,
      textSize: 14,
      cells: { A1: { bold: false, align: 'left', size: 20, color: 'zz', bg: '00ff00', font: 'serif', wrap: true, italic: true }, B1: { color: '123456' } },
    });
    // A colour of its own that does not read is dark grey, not the table's.
    const [a, b, c] = l.rows[0].map((x) => x.look);
    expect(a).toEqual({ bold: false, italic: true, align: 'left', sizePx: 20, color: '#111111', bg: '#00ff00', font: 'serif', wrap: true });
    expect(b).toMatchObject({ bold: true, align: 'right', sizePx: 14, color: '#123456', bg: null, font: 'mono', wrap: false });
    expect(c.color).toBe('#aabbcc');
    const plain = staticLayout({ staticRows: 1, staticCols: 1 }).rows[0][0].look;
    expect(plain).toEqual({ bold: false, italic: false, align: 'center', sizePx: 12, color: '#111111', bg: null, font: 'sans', wrap: true });
    expect(['#FFF', ' 0a0b0c ', '#12345', 'red'].map(cssColour)).toEqual(['#FFFFFF', '#0a0b0c', null, null]);
  });
});

describe('logged rows on screen', () => {
  it('prints numbers with the widget decimals as the PDF does', () => {
    const cases: [number, number | undefined, string][] = [
      [12.3456, undefined, '12.35'],
      [12.3456, 1, '12.3'],
      [12.5, 3, '12.500'],
      [7, 3, '7'],
      [-0.001, 2, '-0.00'],
      [-0.004, undefined, '0'],
      [2.5, 0, '3'],
      [NaN, 1, 'NaN'],
      [-Infinity, 1, '-Inf'],
    ];
    for (const [v, d, want] of cases) expect(rowNumber(v, d), `${v} with ${d}`).toBe(want);
  });

  it('reads the most rows as the PDF does', () => {
    expect([{}, { rowLimit: 0 }, { rowLimit: 1 }, { rowLimit: 1000 }, { rowLimit: 1001 }, { rowLimit: 20.5 }, { rowLimit: '30' }].map(rowLimitOf)).toEqual([500, 500, 1, 1000, 500, 500, 500]);
  });
});
