import { render, screen, within } from '@testing-library/react';
import { describe, expect, it, vi } from 'vitest';
import { EmptyState, FormActions, ListTable, ListView, type Column } from './list';

interface Row {
  id: number;
  name: string;
  size: number;
}
const COLUMNS: Column<Row>[] = [
  { header: 'Name', cell: (r) => r.name },
  { header: 'Size', num: true, cell: (r) => r.size },
];
const ROWS: Row[] = [
  { id: 1, name: 'press_log', size: 10 },
  { id: 2, name: 'oven_log', size: 20 },
];
const EMPTY = <EmptyState title="Nothing yet" text="Make the first one." />;

describe('ListView', () => {
  it('shows one of loading, failure, empty state or table, and keeps the failures of actions', () => {
    const cases: [string, { isPending: boolean; error: unknown; data?: Row[] }, unknown[], { spinner: boolean; alerts: string[]; empty: boolean; rows: number | null }][] = [
      ['loading', { isPending: true, error: null }, [], { spinner: true, alerts: [], empty: false, rows: null }],
      ['load failed', { isPending: false, error: new Error('The server is down') }, [], { spinner: false, alerts: ['The server is down'], empty: false, rows: null }],
      ['no rows', { isPending: false, error: null, data: [] }, [], { spinner: false, alerts: [], empty: true, rows: null }],
      ['rows and a failed action', { isPending: false, error: null, data: ROWS }, [new Error('Not switched')], { spinner: false, alerts: ['Not switched'], empty: false, rows: 2 }],
    ];
    for (const [name, query, errors, want] of cases) {
      const { unmount } = render(<ListView query={query} errors={errors} empty={EMPTY} columns={COLUMNS} rowKey={(r) => r.id} />);
      expect(screen.queryByText('Loading…') !== null, name).toBe(want.spinner);
      expect(
        screen.queryAllByRole('alert').map((a) => a.textContent),
        name,
      ).toEqual(want.alerts);
      expect(screen.queryByRole('heading', { name: 'Nothing yet' }) !== null, name).toBe(want.empty);
      const table = screen.queryByRole('table');
      expect(table ? within(table).getAllByRole('row').length - 1 : null, name).toBe(want.rows);
      unmount();
    }
  });

  it('draws column headers, numbers right-aligned, data attributes and the actions column', () => {
    const { container, unmount } = render(
      <ListView
        query={{ isPending: false, error: null, data: ROWS }}
        rows={ROWS.slice(1)}
        empty={EMPTY}
        columns={COLUMNS}
        rowKey={(r) => r.id}
        rowData={(r) => ({ 'data-row-name': r.name })}
        actions={(r) => <button type="button">Delete {r.name}</button>}
      />,
    );
    const heads = screen.getAllByRole('columnheader');
    expect(heads.map((h) => [h.textContent, h.getAttribute('scope'), h.className])).toEqual([
      ['Name', 'col', ''],
      ['Size', 'col', 'num'],
      ['Actions', 'col', 'col-actions'],
    ]);
    expect(within(heads[2]).getByText('Actions').className).toBe('sr-only');
    expect(container.querySelector('.table-wrap > table.grid')).not.toBeNull();
    const row = container.querySelector('tr[data-row-name="oven_log"]');
    expect(row?.querySelector('td.num')?.textContent).toBe('20');
    expect(row?.querySelector('td.col-actions button')?.textContent).toBe('Delete oven_log');
    expect(container.querySelectorAll('tbody tr')).toHaveLength(1);
    unmount();
  });
});

describe('ListTable', () => {
  it('marks rows and cells by their data, and says so in the body when there is no row', () => {
    const columns: Column<Row>[] = [...COLUMNS, { header: 'Fill', cell: (r) => r.size, className: (r) => (r.size > 15 ? 'full' : undefined), title: (r) => (r.size > 15 ? 'Over the mark' : undefined) }];
    const { container, rerender } = render(<ListTable rows={ROWS} columns={columns} rowKey={(r) => r.id} rowClass={(r) => (r.id === 2 ? 'row--bad' : undefined)} emptyText="No logs." />);
    expect([...container.querySelectorAll('tbody tr')].map((tr) => [tr.className, [...tr.querySelectorAll('td')].map((td) => td.className)])).toEqual([
      ['', ['', 'num', '']],
      ['row--bad', ['', 'num', 'full']],
    ]);
    expect([...container.querySelectorAll('tbody td:nth-child(3)')].map((td) => td.getAttribute('title'))).toEqual([null, 'Over the mark']);
    expect(screen.queryByText('No logs.')).toBeNull();
    // The empty line spans every column, the actions one included.
    for (const actions of [undefined, () => <button type="button">Open</button>]) {
      rerender(<ListTable rows={[]} columns={columns} rowKey={(r) => r.id} actions={actions} emptyText="No logs." />);
      const cell = screen.getByText('No logs.');
      expect([cell.tagName, cell.className, cell.getAttribute('colspan')]).toEqual(['TD', 'muted', actions ? '4' : '3']);
    }
    rerender(<ListTable rows={[]} columns={columns} rowKey={(r) => r.id} />);
    expect(container.querySelectorAll('tbody tr')).toHaveLength(0);
    expect(container.querySelector('table')?.className).toBe('grid');
    rerender(<ListTable rows={[]} columns={[{ ...columns[1], headClass: 'col-wide' }]} rowKey={(r) => r.id} className="traffic" />);
    expect(container.querySelector('table')?.className).toBe('grid traffic');
    expect(container.querySelector('th')?.className).toBe('num col-wide');
  });
});

describe('FormActions', () => {
  it('submits by default, says it is busy while pending, and can stand without a main button', () => {
    const cancel = vi.fn();
    const { rerender } = render(<FormActions onCancel={cancel} label="Save" pendingLabel="Saving…" pending={false} />);
    expect(screen.getByRole('button', { name: 'Save' }).getAttribute('type')).toBe('submit');
    expect(screen.getByRole('button', { name: 'Cancel' }).className).toBe('btn btn--ghost');
    rerender(<FormActions onCancel={cancel} label="Save" pendingLabel="Saving…" pending />);
    expect((screen.getByRole('button', { name: 'Saving…' }) as HTMLButtonElement).disabled).toBe(true);
    rerender(<FormActions onCancel={cancel} cancelLabel="Close" framedCancel />);
    expect(screen.getAllByRole('button').map((b) => [b.textContent, b.className])).toEqual([['Close', 'btn']]);
    screen.getByRole('button', { name: 'Close' }).click();
    expect(cancel).toHaveBeenCalledTimes(1);
  });

  it('puts further buttons before the cancel and the main one', () => {
    const { container } = render(
      <FormActions onCancel={() => {}} framedCancel label="Save plan">
        <button type="button" className="btn btn--danger">
          Delete plan
        </button>
      </FormActions>,
    );
    expect(within(container).getAllByRole('button').map((b) => b.textContent)).toEqual(['Delete plan', 'Cancel', 'Save plan']);
  });
});
