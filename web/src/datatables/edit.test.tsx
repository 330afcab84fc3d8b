import { cleanup, fireEvent, screen, waitFor } from '@testing-library/react';
import { afterEach, describe, expect, it } from 'vitest';
import { renderScreen } from '../test/screen';
import { DataTableEdit } from './DataTableEdit';

afterEach(cleanup);

const col = (id: number, name: string, sortOrder: number) => ({ id, tagId: 10 + id, columnName: name, columnType: 'double precision', active: true, sortOrder, tagName: name, machineName: 'sim_01' });
const table = {
  id: 5,
  name: 'oven_log',
  description: '',
  logMode: 'interval',
  intervalMs: 1000,
  retentionDays: 30,
  rollupRetentionDays: 0,
  options: {},
  enabled: true,
  createdAt: '',
  updatedAt: '',
  columns: [col(1, 'speed', 0), col(2, 'temperature', 1), col(3, 'pressure', 2)],
};

describe('data table columns', () => {
  it('keeps a refusal on the column it was sent for when another column stops logging', async () => {
    const taken = 'Another column has this name';
    renderScreen(
      <DataTableEdit />,
      {
        'GET /admin/data-tables/5': () => ({ status: 200, body: table }),
        'GET /admin/live': () => ({ status: 200, body: { values: [], machines: [] } }),
        'GET /admin/tagtree': () => ({ status: 200, body: { lines: [], system: [] } }),
        'PUT /admin/data-tables/5': () => ({
          status: 422,
          body: { error: { code: 'VALIDATION_FAILED', message: taken, field: 'columns[1].columnName', details: [{ field: 'columns[1].columnName', message: taken }] } },
        }),
      },
      { path: '/admin/data-tables/5', pattern: '/admin/data-tables/:id' },
    );
    const name = (c: string) => screen.getByLabelText(`Column name of ${c}`);
    fireEvent.click(await screen.findByRole('button', { name: 'Save' }));
    await waitFor(() => expect(name('sim_01 · temperature').getAttribute('aria-invalid')).toBe('true'));
    // The first column stops logging: the request's positions move, the refusal does not.
    fireEvent.click(screen.getAllByRole('button', { name: 'Stop logging' })[0]);
    expect(name('sim_01 · temperature').getAttribute('aria-invalid')).toBe('true');
    expect(name('sim_01 · pressure').getAttribute('aria-invalid')).not.toBe('true');
  });
});
