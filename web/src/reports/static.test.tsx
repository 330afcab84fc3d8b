import { cleanup, fireEvent, render, screen } from '@testing-library/react';
import { useState } from 'react';
import { afterEach, describe, expect, it } from 'vitest';
import { cellFindings, colName, gridSize, StaticEditor, withCell } from './StaticEditor';

afterEach(cleanup);

describe('static table editor', () => {
  it('names columns and reads the grid as the server does', () => {
    expect([0, 25, 26, 27, 701, 702].map(colName)).toEqual(['A', 'Z', 'AA', 'AB', 'ZZ', 'AAA']);
    expect(gridSize({})).toEqual([4, 4]);
    expect(gridSize({ staticRows: 0, staticCols: -2 })).toEqual([4, 4]);
    expect(gridSize({ staticRows: 3, staticCols: 7 })).toEqual([3, 7]);
  });

  it('keeps only what a cell holds', () => {
    let p = withCell({ tableId: 3 }, 'B2', { text: '=A1*2' });
    expect(p).toEqual({ tableId: 3, cells: { B2: { text: '=A1*2' } } });
    p = withCell(p, 'B2', { bold: true });
    p = withCell(p, 'B2', { text: '' });
    expect(p.cells).toEqual({ B2: { bold: true } });
    p = withCell(p, 'B2', { bold: undefined });
    expect(p.cells).toEqual({});
    expect(cellFindings({ 'props.cells.B2': 'x', 'props.cells': 'y', title: 'z', 'props.cells.b2': 'w' })).toEqual({ B2: 'x' });
  });

  it("shows the server's finding at its cell and edits cells", () => {
    let last: Record<string, unknown> = {};
    function Host() {
      const [props, setProps] = useState<Record<string, unknown>>({ staticRows: 2, staticCols: 3, cells: { B2: { text: '=A1/(2' }, C1: { mode: 'auto', column: 'flow', agg: 'sum' } } });
      last = props;
      return <StaticEditor props={props} errors={{ 'props.cells.B2': 'The formula cannot be read (#ERROR!)' }} onChange={setProps} />;
    }
    render(<Host />);
    const b2 = screen.getByLabelText('B2') as HTMLInputElement;
    expect(b2.getAttribute('aria-invalid')).toBe('true');
    expect(b2.className).toContain('sted__cell--bad');
    expect(screen.getByRole('alert').textContent).toBe('B2: The formula cannot be read (#ERROR!)');
    expect(screen.getByText('Cell B2')).toBeTruthy();
    expect((screen.getByLabelText('C1') as HTMLInputElement).value).toBe('(sum flow)');
    expect(screen.queryByLabelText('A3')).toBeNull();

    fireEvent.change(screen.getByLabelText('A1'), { target: { value: '7' } });
    expect((last.cells as Record<string, unknown>).A1).toEqual({ text: '7' });
    fireEvent.focus(screen.getByLabelText('A2'));
    fireEvent.click(screen.getByLabelText('Value from the data table'));
    fireEvent.change(screen.getByLabelText('Column'), { target: { value: 'ts' } });
    expect((last.cells as Record<string, unknown>).A2).toEqual({ mode: 'auto', column: 'ts' });
  });
});
