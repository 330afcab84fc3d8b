import { cleanup, fireEvent, render, screen, waitFor } from '@testing-library/react';
import { afterEach, describe, expect, it } from 'vitest';
import { envelope } from '../test/fakes';
import { renderScreen } from '../test/screen';
import { newReport } from './rules';
import { formatInstant } from '../alarms/AlarmList';
import { ReportEdit, ResultTable } from './Reports';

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

describe('report preview', () => {
  it('names its period once, in one form', () => {
    const from = '2026-12-29T06:00:00Z';
    const to = '2026-12-30T06:00:00Z';
    const result = { report: 'Daily', from, to, header: ['Period'], rows: [], labels: [], total: [], decimals: [] };
    const cases: [string, string, string][] = [
      ['the default title, which ends in the period', 'Daily \u2014 2026-12-29 06:00 to 2026-12-30 06:00', 'Daily'],
      ['a title of its own', 'Press line daily', 'Press line daily'],
      ['no title', '', 'Daily'],
    ];
    for (const [what, title, heading] of cases) {
      const { container, unmount } = render(<ResultTable result={{ ...result, title }} />);
      expect(container.querySelector('.card__title')?.textContent, what).toBe(`Preview: ${heading} ${formatInstant(from)} \u2013 ${formatInstant(to)}`);
      unmount();
    }
  });
});
