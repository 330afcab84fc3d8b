import { cleanup, fireEvent, screen, waitFor } from '@testing-library/react';
import { afterEach, describe, expect, it } from 'vitest';
import { envelope } from '../test/fakes';
import { renderScreen } from '../test/screen';
import type { Report } from './api';
import { ResetRunsDialog } from './ResetRuns';

afterEach(cleanup);

const REPORTS = [
  { id: 3, name: 'Shift output' },
  { id: 7, name: 'Monthly utility report' },
] as Report[];

function counted(body: { reportIds: number[]; check: boolean; data: boolean; password: string }) {
  if (body.password !== 'right-pass') return envelope(422, 'VALIDATION_FAILED', 'The password is not correct; no reports were deleted.', 'password');
  if (body.check) return { status: 200, body: body.data ? { count: 4, tables: 2, rows: 1200 } : { count: body.reportIds.length ? 1 : 4 } };
  return { status: 200, body: body.data ? { deleted: 5, tables: 2, rows: 1200 } : { deleted: body.reportIds.length ? 1 : 5 } };
}

describe('deleting made reports', () => {
  it('counts first, then deletes what was counted, with the password and the choice the server takes', async () => {
    const f = renderScreen(<ResetRunsDialog reports={REPORTS} onClose={() => {}} />, { 'POST /admin/reports/runs/reset': (r) => counted(r.body as never) });
    const del = screen.getByRole('button', { name: 'Delete them' });
    expect((del as HTMLButtonElement).disabled).toBe(true);
    fireEvent.click(screen.getByLabelText(/Only the reports chosen here/));
    fireEvent.click(screen.getByLabelText('Monthly utility report'));
    fireEvent.change(screen.getByLabelText('Your password'), { target: { value: 'wrong' } });
    fireEvent.click(screen.getByRole('button', { name: 'Count what goes' }));
    const refused = await screen.findByText('The password is not correct; no reports were deleted.');
    expect(refused.className).toBe('field__error');
    fireEvent.change(screen.getByLabelText('Your password'), { target: { value: 'right-pass' } });
    fireEvent.click(screen.getByRole('button', { name: 'Count what goes' }));
    await screen.findByText('This deletes 1 made report. It cannot be undone.');
    fireEvent.click(del);
    await screen.findByText('Deleted 1.');
    const bodies = f.sent.filter((s) => s.path === '/admin/reports/runs/reset').map((s) => s.body);
    expect(bodies).toEqual([
      { password: 'wrong', reportIds: [7], check: true, data: false },
      { password: 'right-pass', reportIds: [7], check: true, data: false },
      { password: 'right-pass', reportIds: [7], check: false, data: false },
    ]);
  });

  it('clears logged data only with every report, and a changed choice needs a new count', async () => {
    const f = renderScreen(<ResetRunsDialog reports={REPORTS} onClose={() => {}} />, { 'POST /admin/reports/runs/reset': (r) => counted(r.body as never) });
    fireEvent.change(screen.getByLabelText('Your password'), { target: { value: 'right-pass' } });
    fireEvent.click(screen.getByRole('button', { name: 'Count what goes' }));
    await screen.findByText('This deletes 4 made reports and saved dashboard copies. It cannot be undone.');
    fireEvent.click(screen.getByLabelText(/Also erase every logged row/));
    expect((screen.getByRole('button', { name: 'Delete them' }) as HTMLButtonElement).disabled).toBe(true);
    fireEvent.click(screen.getByRole('button', { name: 'Count what goes' }));
    await screen.findByText('This deletes 4 made reports and saved dashboard copies, and 1200 logged rows in 2 data tables. It cannot be undone.');
    fireEvent.click(screen.getByRole('button', { name: 'Delete them' }));
    await screen.findByText('Deleted 5. 1200 logged rows were erased from 2 data tables.');
    // Choosing reports takes the data option away.
    await waitFor(() => expect(f.sent.at(-1)?.body).toEqual({ password: 'right-pass', reportIds: [], check: false, data: true }));
    fireEvent.click(screen.getByLabelText(/Only the reports chosen here/));
    expect(screen.queryByLabelText(/Also erase every logged row/)).toBeNull();
  });
});
