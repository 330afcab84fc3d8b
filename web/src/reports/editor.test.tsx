import { cleanup, fireEvent, screen, waitFor } from '@testing-library/react';
import { afterEach, describe, expect, it } from 'vitest';
import { envelope } from '../test/fakes';
import { renderScreen } from '../test/screen';
import { newReport } from './rules';
import { ReportEdit } from './Reports';

afterEach(cleanup);

describe('report columns', () => {
  it('keeps a refusal on the column it was sent for when a column above it is removed', async () => {
    const bad = 'This tag is not logged in any data table';
    const report = {
      ...newReport(),
      id: 5,
      name: 'Shift output',
      columns: [
        { tagId: 1, fn: 'avg', label: 'Temperature', decimals: 1 },
        { tagId: 2, fn: 'max', label: 'Speed', decimals: 0 },
      ],
    };
    const tags = [
      { id: 1, name: 'temperature', fullName: 'oven.temperature' },
      { id: 2, name: 'speed', fullName: 'press.speed' },
    ];
    renderScreen(
      <ReportEdit />,
      {
        'GET /admin/reports': () => ({ status: 200, body: [report] }),
        'GET /admin/tags': () => ({ status: 200, body: tags }),
        'PUT /admin/reports/5': () => envelope(422, 'VALIDATION_FAILED', bad, 'columns[1].tagId'),
      },
      { path: '/admin/reports/5', pattern: '/admin/reports/:id' },
    );
    fireEvent.click(await screen.findByRole('button', { name: 'Save' }));
    await waitFor(() => expect(screen.getByLabelText('Tag of column 2').getAttribute('aria-invalid')).toBe('true'));
    expect(screen.getByLabelText('Tag of column 1').getAttribute('aria-invalid')).not.toBe('true');
    fireEvent.click(screen.getAllByRole('button', { name: /Remove/ })[0]);
    expect((screen.getByLabelText('Heading of column 1') as HTMLInputElement).value).toBe('Speed');
    expect(screen.getByLabelText('Tag of column 1').getAttribute('aria-invalid')).toBe('true');
  });
});
