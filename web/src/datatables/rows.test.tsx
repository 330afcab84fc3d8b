import { cleanup, fireEvent, screen, waitFor, within } from '@testing-library/react';
import { afterEach, describe, expect, it } from 'vitest';
import type { ExportJob } from '../api/rows';
import { renderScreen } from '../test/screen';
import { DataTableRows } from './DataTableRows';

afterEach(cleanup);

const columns = [
  { name: 'ts', type: 'timestamptz', active: true },
  { id: 4, tagId: 1, name: 'temperature', type: 'double precision', active: true },
];

describe('data table rows', () => {
  it('heads each column with the tag it logs and its unit, not the database column', async () => {
    const defs = [
      { id: 1, tagId: 11, columnName: 'sim_01_temperature', columnType: 'double precision', active: true, sortOrder: 0, tagName: 'temperature', machineName: 'sim_01', unit: '°C' },
      { id: 2, tagId: 12, columnName: 'sim_01_running', columnType: 'boolean', active: true, sortOrder: 1, tagName: 'running', machineName: 'sim_01' },
      { id: 3, tagId: null, columnName: 'batch_no', columnType: 'text', active: true, sortOrder: 2 },
    ];
    const cols = ['ts', 'sim_01_temperature', 'sim_01_running', 'batch_no'].map((name) => ({ name, type: 'x', active: true }));
    renderScreen(
      <DataTableRows />,
      {
        'GET /admin/data-tables/7': () => ({ status: 200, body: { id: 7, name: 'oven_log', columns: defs } }),
        'GET /admin/data-tables/7/rows': () => ({ status: 200, body: { columns: cols, rows: [['2026-12-16T08:00:00Z', 71.2, true, 'B1']], quality: [null], nextCursor: null } }),
        'GET /app/export-jobs': () => ({ status: 200, body: [] }),
      },
      { path: '/admin/data-tables/7/rows', pattern: '/admin/data-tables/:id/rows' },
    );
    const rows = await screen.findByRole('region', { name: 'Rows' });
    await within(rows).findByText('71.2');
    await waitFor(() =>
      expect(within(rows).getAllByRole('columnheader').map((h) => h.textContent)).toEqual(['Time', 'sim_01.temperature (°C)', 'sim_01.running', 'batch_no']),
    );
  });

  it('pages back in time by cursor and marks readings of bad quality', async () => {
    const f = renderScreen(
      <DataTableRows />,
      {
        'GET /admin/data-tables/7': () => ({ status: 200, body: { id: 7, name: 'oven_log', columns: [] } }),
        'GET /admin/data-tables/7/rows': (req) =>
          new URLSearchParams(req.search).get('cursor')
            ? { status: 200, body: { columns, rows: [['2026-12-16T07:00:00Z', 68.5]], quality: [null], nextCursor: null } }
            : { status: 200, body: { columns, rows: [['2026-12-16T08:00:01Z', 71.2], ['2026-12-16T08:00:00Z', null]], quality: [null, { temperature: 'bad' }], nextCursor: '1797408000000000' } },
        'GET /app/export-jobs': () => ({ status: 200, body: [] }),
      },
      { path: '/admin/data-tables/7/rows', pattern: '/admin/data-tables/:id/rows' },
    );
    const rows = await screen.findByRole('region', { name: 'Rows' });
    expect(await within(rows).findByText('71.2')).toBeTruthy();
    expect(within(rows).getByTitle('Quality: bad').className).toBe('cell--bad');
    fireEvent.click(screen.getByRole('button', { name: 'Older' }));
    expect(await within(rows).findByText('68.5')).toBeTruthy();
    const sent = f.sent.filter((s) => s.path === '/admin/data-tables/7/rows').map((s) => new URLSearchParams(s.search).get('cursor'));
    expect(sent).toEqual([null, '1797408000000000']);
    fireEvent.click(screen.getByRole('button', { name: 'Newer' }));
    expect(await within(rows).findByText('71.2')).toBeTruthy();
  });

  it('starts a background export of the period and follows it until the file can be downloaded', async () => {
    let job: ExportJob | null = null;
    let polls = 0;
    const f = renderScreen(
      <DataTableRows />,
      {
        'GET /admin/data-tables/7': () => ({ status: 200, body: { id: 7, name: 'oven_log', columns: [] } }),
        'GET /admin/data-tables/7/rows': () => ({ status: 200, body: { columns, rows: [], quality: [], nextCursor: null } }),
        'POST /app/data-tables/7/export-jobs': () => {
          job = { id: 3, tableId: 7, title: 'oven_log', status: 'running', rows: 50000, sizeBytes: 0, createdAt: '2026-12-16T08:00:00Z' };
          return { status: 202, body: job };
        },
        'GET /app/export-jobs': () => {
          if (job && ++polls > 1) job = { ...job, status: 'done', rows: 120000, sizeBytes: 4096 };
          return { status: 200, body: job ? [job] : [] };
        },
      },
      { path: '/admin/data-tables/7/rows', pattern: '/admin/data-tables/:id/rows' },
    );
    fireEvent.change(await screen.findByLabelText('From'), { target: { value: '2026-12-01' } });
    // The time is typed on the 24-hour clock.
    const time = screen.getByLabelText('From, time (24 h)');
    fireEvent.change(time, { target: { value: '14:30' } });
    fireEvent.blur(time);
    fireEvent.click(screen.getByRole('button', { name: 'Show' }));
    fireEvent.click(screen.getByRole('button', { name: 'Export this period in the background' }));
    expect(await screen.findByText('Writing… 50,000 rows so far')).toBeTruthy();
    await waitFor(() => expect(screen.getByRole('button', { name: 'Download' })).toBeTruthy(), { timeout: 5000 });
    expect(screen.getByText('120,000 rows, 4.0 KiB')).toBeTruthy();
    const body = f.sent.find((s) => s.method === 'POST')?.body as { title: string; from: string };
    expect(body.title).toBe('oven_log');
    expect(body.from).toBe(new Date('2026-12-01T14:30').toISOString());
  });

  it('shows the logging status, saves the period as a view and opens a default view with the screen', async () => {
    const views = [
      { id: 5, key: 'data-table-rows:7', name: 'Night shift', mine: true, shared: false, role: '', isDefault: true, layout: { from: '2026-12-15T22:00', to: '2026-12-16T06:00', limit: 500 }, createdBy: 'ann', updatedAt: '' },
    ];
    const f = renderScreen(
      <DataTableRows />,
      {
        'GET /admin/data-tables/7': () => ({ status: 200, body: { id: 7, name: 'oven_log', columns: [] } }),
        'GET /admin/data-tables/7/rows': () => ({ status: 200, body: { columns, rows: [], quality: [], nextCursor: null } }),
        'GET /app/export-jobs': () => ({ status: 200, body: [] }),
        'GET /app/data-tables/7/status': () => ({
          status: 200,
          body: { status: 'logging', logMode: 'interval', intervalMs: 5000, enabled: true, lastInsert: null, backlogRows: 12, paused: false },
        }),
        'GET /app/table-views': () => ({ status: 200, body: views }),
        'POST /app/table-views': () => ({ status: 201, body: { id: 6 } }),
      },
      { path: '/admin/data-tables/7/rows', pattern: '/admin/data-tables/:id/rows' },
    );
    const status = await screen.findByLabelText('Logging status');
    expect(status.textContent).toContain('every 5 seconds');
    expect(status.textContent).toContain('12 rows waiting for the database');
    // The default view's period and page size are in force.
    await waitFor(() => expect((screen.getByLabelText('Page size') as HTMLSelectElement).value).toBe('500'));
    await waitFor(() => {
      const asked = f.sent.filter((s) => s.path === '/admin/data-tables/7/rows').map((s) => new URLSearchParams(s.search));
      expect(asked.some((q) => q.get('limit') === '500' && q.get('from') === new Date('2026-12-15T22:00').toISOString())).toBe(true);
    });
    fireEvent.change(screen.getByLabelText('Save this period as'), { target: { value: 'Last night' } });
    fireEvent.click(screen.getByRole('button', { name: 'Save view' }));
    await waitFor(() => expect(f.sent.some((s) => s.method === 'POST' && s.path === '/app/table-views')).toBe(true));
    const body = f.sent.find((s) => s.method === 'POST' && s.path === '/app/table-views')?.body;
    expect(body).toEqual({ key: 'data-table-rows:7', name: 'Last night', shared: false, isDefault: false, layout: { from: '2026-12-15T22:00', to: '2026-12-16T06:00', limit: 500 } });
  });
});
