import { cleanup, fireEvent, screen, within } from '@testing-library/react';
import { afterEach, describe, expect, it } from 'vitest';
import { meOf, renderScreen } from '../test/screen';
import { Oee, OVER_IDEAL } from './Oee';

afterEach(cleanup);

const period = { kind: 'shift', start: '2026-12-18T06:00:00Z', end: '2026-12-18T14:00:00Z', label: 'Early shift' };
const figures = (performance: number) => ({
  start: period.start,
  end: period.end,
  label: '',
  plannedHours: 8,
  runHours: 7,
  parts: 900,
  rejects: 10,
  good: 890,
  availability: 87.5,
  performance,
  quality: 98.9,
  oee: 87.5 * (performance / 100) * 0.989,
});
const machine = (id: number, name: string, performance: number) => ({ ...figures(performance), machineId: id, name, state: 'running', status: 'online', missing: [] });

describe('OEE figures', () => {
  it('marks a performance above 100 % and says why, and leaves a possible one plain', async () => {
    renderScreen(
      <Oee />,
      {
        'GET /app/oee': () => ({ status: 200, body: { period, settings: { good: 85, fair: 60 }, machines: [machine(1, 'press_01', 112.4), machine(2, 'oven_02', 96.2)], lines: [] } }),
        'GET /app/oee/machines/1': () => ({
          status: 200,
          body: { period, settings: { good: 85, fair: 60 }, name: 'press_01', summary: figures(112.4), machines: [], hours: [], stops: [], hasReasons: false, now: period.end },
        }),
      },
      { me: meOf({ role: 'user' }) },
    );
    const table = await screen.findByRole('table', { name: 'OEE by machine' });
    const row = (name: string) => within(table).getByRole('button', { name }).closest('tr') as HTMLElement;
    await within(table).findByRole('button', { name: 'press_01' });
    expect(within(row('press_01')).getByRole('img', { name: 'above the ideal rate' })).toBeTruthy();
    expect(within(row('press_01')).getByTitle(OVER_IDEAL).textContent).toContain('112.4 %');
    expect(within(row('oven_02')).queryByRole('img', { name: 'above the ideal rate' })).toBeNull();
    expect(within(row('oven_02')).getByText('96.2 %')).toBeTruthy();
    // The reason is written under the table, not only in a tooltip.
    expect(screen.getByText(`▲ ${OVER_IDEAL}`)).toBeTruthy();

    fireEvent.click(within(table).getByRole('button', { name: 'press_01' }));
    expect(await screen.findByRole('heading', { name: 'press_01' })).toBeTruthy();
    expect(screen.getAllByText(OVER_IDEAL).length).toBeGreaterThan(0);
  });
});
