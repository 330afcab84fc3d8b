import { cleanup, fireEvent, screen, waitFor, within } from '@testing-library/react';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { renderScreen } from '../../test/screen';
import { TagPicker } from './TagPicker';

afterEach(cleanup);

const tag = (id: number, name: string, path: string, extra = {}) => ({ id, name, path, dataType: 'FLOAT32', unit: '', description: '', writable: false, ...extra });

describe('tag picker', () => {
  it('finds a tag in the plant tree by line and machine, or by a filter over paths and descriptions', async () => {
    const picked = vi.fn();
    renderScreen(<TagPicker value="" onPick={picked} />, {
      'GET /admin/tags': () => ({ status: 200, body: [] }),
      'GET /admin/tagtree': () => ({
        status: 200,
        body: {
          lines: [
            { id: 1, name: 'Line 1', machines: [{ id: 3, name: 'press_01', enabled: true, tags: [tag(7, 'speed', 'press_01.speed', { description: 'Main drive' }), tag(8, 'temp', 'press_01.temp')] }] },
            { id: null, name: 'Unassigned', machines: [{ id: 4, name: 'oven', enabled: false, tags: [tag(9, 'zone1', 'oven.zone1')] }] },
          ],
          system: [tag(0, '$sys.cpu', '$sys.cpu')],
        },
      }),
    });
    fireEvent.click(screen.getByRole('button', { name: 'Browse tags…' }));
    const dlg = await screen.findByRole('dialog');
    await within(dlg).findByText('Line 1');
    expect(within(dlg).getByText('oven (off)')).toBeTruthy();
    fireEvent.change(within(dlg).getByLabelText('Find'), { target: { value: 'drive' } });
    await waitFor(() => expect(within(dlg).queryByText('zone1')).toBeNull());
    expect(within(dlg).queryByText('temp')).toBeNull();
    fireEvent.click(within(dlg).getByRole('button', { name: 'speed' }));
    expect(picked).toHaveBeenCalledWith('press_01.speed');
    expect(screen.queryByRole('dialog')).toBeNull();
  });
});
