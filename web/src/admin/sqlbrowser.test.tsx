import { cleanup, fireEvent, screen, waitFor } from '@testing-library/react';
import { afterEach, describe, expect, it } from 'vitest';
import { meOf, renderScreen } from '../test/screen';
import { OutsideData } from './SqlBrowser';

afterEach(cleanup);

const supervisor = meOf({ role: 'supervisor', username: 'sup.ravi' });
const routes = (canWrite: boolean) => ({
  'GET /sql/connections': () => ({ status: 200, body: [{ id: 5, name: 'Quality DB', engine: 'postgres', canWrite }] }),
  'GET /sql/connections/5/tables': () => ({ status: 200, body: [{ schema: 'public', name: 'batches', view: false }] }),
  'GET /sql/connections/5/columns': () => ({
    status: 200,
    body: [
      { name: 'id', type: 'integer', class: 'number', nullable: false, key: true },
      { name: 'qty', type: 'integer', class: 'number', nullable: true, key: false },
    ],
  }),
  'POST /sql/connections/5/read': () => ({ status: 200, body: { columns: [{ name: 'id' }, { name: 'qty' }], rows: [[7, 70]], total: 1, page: 1, pageSize: 50 } }),
  'POST /sql/connections/5/preview-write': () => ({ status: 200, body: { mode: 'insert', before: null, after: { id: 8, qty: 80 }, version: '' } }),
  'POST /sql/connections/5/write': () => ({ status: 200, body: { mode: 'insert', before: null, after: { id: 8, qty: 80 }, version: 'v1' } }),
});

describe('outside data for supervisors', () => {
  it('offers no change on a connection their role may only read', async () => {
    renderScreen(<OutsideData />, routes(false), { me: supervisor });
    fireEvent.click(await screen.findByRole('button', { name: 'public.batches' }));
    await screen.findByRole('table', { name: 'Rows of batches' });
    expect(screen.getByText(/read only/)).toBeTruthy();
    expect(screen.queryByRole('button', { name: /Change row|New row/ })).toBeNull();
  });

  it('adds a row by its typed key: the change is shown first, then written with the version it showed and the confirmation', async () => {
    const f = renderScreen(<OutsideData />, routes(true), { me: supervisor });
    fireEvent.click(await screen.findByRole('button', { name: 'public.batches' }));
    fireEvent.click(await screen.findByRole('button', { name: 'New row' }));
    fireEvent.change(screen.getByLabelText('id (integer, key)'), { target: { value: '8' } });
    fireEvent.change(screen.getByLabelText('qty (integer)'), { target: { value: '80' } });
    const write = screen.getByRole('button', { name: 'Write it to Quality DB' }) as HTMLButtonElement;
    expect(write.disabled).toBe(true);
    fireEvent.click(screen.getByRole('button', { name: 'Show the change' }));
    await screen.findByRole('table', { name: 'The change' });
    fireEvent.click(write);
    await screen.findByText('Written, and recorded in the audit log.');
    const sent = f.sent.filter((s) => s.path.includes('-write') || s.path.endsWith('/write')).map((s) => [s.path, s.body]);
    expect(sent).toEqual([
      ['/sql/connections/5/preview-write', { schema: 'public', table: 'batches', key: { id: '8' }, values: { qty: '80' } }],
      ['/sql/connections/5/write', { schema: 'public', table: 'batches', key: { id: '8' }, values: { qty: '80' }, version: '', confirm: true }],
    ]);
    await waitFor(() => expect(f.sent.filter((s) => s.path.endsWith('/read')).length).toBeGreaterThan(1));
  });
});
