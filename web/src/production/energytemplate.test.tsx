import { cleanup, fireEvent, screen } from '@testing-library/react';
import { afterEach, describe, expect, it } from 'vitest';
import { meOf, renderScreen } from '../test/screen';
import { Energy } from './Energy';

afterEach(cleanup);

describe('the monthly utility report', () => {
  it.each([
    ['admin', true],
    ['supervisor', false],
    ['user', false],
  ])('is offered to the role %s: %s', async (role, offered) => {
    renderScreen(<Energy />, {}, { me: meOf({ role }), path: '/energy', pattern: '/energy' });
    await screen.findByRole('heading', { name: 'Energy and utilities' });
    expect(screen.queryByRole('button', { name: 'Make a monthly utility report' }) !== null).toBe(offered);
  });

  it('is made by the server and opened in the report editor', async () => {
    const f = renderScreen(
      <Energy />,
      { 'POST /energy/report-template': () => ({ status: 201, body: { id: 9, name: 'Monthly utility report' } }) },
      { me: meOf({ role: 'admin' }), path: '/energy', pattern: '/energy' },
    );
    fireEvent.click(await screen.findByRole('button', { name: 'Make a monthly utility report' }));
    expect(await screen.findByText('elsewhere')).toBeTruthy();
    expect(f.sent.filter((s) => s.path === '/energy/report-template')).toHaveLength(1);
  });
});
