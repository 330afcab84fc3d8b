import { cleanup, fireEvent, screen, waitFor, within } from '@testing-library/react';
import { afterEach, describe, expect, it } from 'vitest';
import { renderScreen } from '../test/screen';
import { LogbookPanel } from './Logbook';

afterEach(cleanup);

const config = { types: [{ value: 'note', label: 'Note' }], retentionDays: 0, exportRoles: [], canExport: false };

describe('the shift logbook', () => {
  it('filters by equipment the entries name and by who wrote them, and offers the equipment when writing', async () => {
    const f = renderScreen(<LogbookPanel />, {
      'GET /app/logbook/config': () => ({ status: 200, body: config }),
      'GET /app/logbook/sources': () => ({ status: 200, body: ['oven_02', 'press_01'] }),
      'GET /app/logbook': () => ({ status: 200, body: [] }),
    });
    const equipment = (await screen.findByRole('combobox', { name: 'Equipment' })) as HTMLSelectElement;
    await within(equipment).findByRole('option', { name: 'press_01' });
    fireEvent.change(equipment, { target: { value: 'press_01' } });
    fireEvent.change(screen.getByRole('searchbox', { name: 'Written by' }), { target: { value: ' maria ' } });
    await waitFor(() => {
      const last = f.sent.filter((s) => s.path === '/app/logbook').at(-1);
      const q = new URLSearchParams(last?.search);
      expect([q.get('source'), q.get('user')]).toEqual(['press_01', 'maria']);
    });
    // Writing an entry, the known equipment is offered.
    const field = screen.getByLabelText('Equipment (optional)') as HTMLInputElement;
    const list = document.getElementById(field.getAttribute('list') ?? '');
    expect([...(list?.querySelectorAll('option') ?? [])].map((o) => o.getAttribute('value'))).toEqual(['oven_02', 'press_01']);
  });

  it('on a page fixed to one machine, asks for no equipment and reads only its entries', async () => {
    const f = renderScreen(<LogbookPanel source="oven_02" />, {
      'GET /app/logbook/config': () => ({ status: 200, body: config }),
      'GET /app/logbook': () => ({ status: 200, body: [] }),
    });
    await screen.findByRole('searchbox', { name: 'Written by' });
    expect(screen.queryByRole('combobox', { name: 'Equipment' })).toBeNull();
    await waitFor(() => expect(new URLSearchParams(f.sent.find((s) => s.path === '/app/logbook')?.search).get('source')).toBe('oven_02'));
    expect(f.sent.some((s) => s.path === '/app/logbook/sources')).toBe(false);
  });
});
