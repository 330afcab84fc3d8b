import { cleanup, fireEvent, screen, waitFor, within } from '@testing-library/react';
import { afterEach, describe, expect, it } from 'vitest';
import { envelope } from '../test/fakes';
import { renderScreen } from '../test/screen';
import type { Report, ResetRuns } from './api';
import { Reports } from './Reports';
import { countText } from './ResetRuns';

afterEach(cleanup);

const report = (id: number, name: string) => ({ id, name, period: 'shift', rowsPer: 'hour', columns: [], enabled: true, requiresApproval: false }) as unknown as Report;

describe('deleting made reports', () => {
  it.each([
    [{ count: 0 }, false, 'Nothing has been made yet, so no report goes.'],
    [{ count: 1 }, false, '1 made report goes (runs, their files and saved copies).'],
    [{ count: 12 }, true, '12 made reports go (runs, their files and saved copies). Logged data goes too: 3,400 rows in 2 data tables.'],
  ])('counts %j as the person reads it', (answer, data, text) => {
    expect(countText({ ...answer, rows: 3400, tables: 2 }, data)).toBe(text);
  });

  it('counts first with the password, deletes only on a second step, and clears logged data only with every report', async () => {
    const f = renderScreen(<Reports />, {
      'GET /admin/reports': () => ({ status: 200, body: [report(1, 'Shift report'), report(2, 'Energy')] }),
      'POST /admin/reports/runs/reset': (req) => {
        const b = req.body as ResetRuns;
        if (b.password !== 'right') return envelope(422, 'VALIDATION_FAILED', 'The password is not correct; no reports were deleted.', 'password');
        return { status: 200, body: b.check ? { count: 4 } : { deleted: 4 } };
      },
    });
    fireEvent.click(await screen.findByRole('button', { name: 'Delete made reports…' }));
    const dialog = screen.getByRole('dialog', { name: 'Delete made reports' });
    const dataBox = within(dialog).getByLabelText('Also clear the logged data of every data table') as HTMLInputElement;
    fireEvent.change(within(dialog).getByLabelText('Of which report'), { target: { value: '2' } });
    expect(dataBox.disabled).toBe(true);

    fireEvent.change(within(dialog).getByLabelText('Your password'), { target: { value: 'wrong' } });
    fireEvent.click(within(dialog).getByRole('button', { name: 'Count what goes' }));
    expect(await within(dialog).findByText('The password is not correct; no reports were deleted.')).toBeTruthy();

    fireEvent.change(within(dialog).getByLabelText('Your password'), { target: { value: 'right' } });
    fireEvent.click(within(dialog).getByRole('button', { name: 'Count what goes' }));
    expect(await within(dialog).findByText('4 made reports go (runs, their files and saved copies).')).toBeTruthy();
    const resets = () => f.sent.filter((s) => s.path === '/admin/reports/runs/reset').map((s) => s.body as ResetRuns);
    expect(resets().every((b) => b.check)).toBe(true);

    fireEvent.click(within(dialog).getByRole('button', { name: 'Delete them' }));
    expect(await screen.findByText('4 deleted.')).toBeTruthy();
    await waitFor(() => expect(resets().at(-1)).toEqual({ password: 'right', data: false, reportIds: [2] }));
  });
});
