import { cleanup, render, screen } from '@testing-library/react';
import { afterEach, describe, expect, it } from 'vitest';
import type { WidgetProps } from '../context';
import { lazyWidgets, PRODUCTION_TYPES, RECIPE_TYPES, REPORT_TYPES } from './lazyset';
import { PRODUCTION } from './production';
import { RECIPE } from './recipe';
import { REPORTS } from '../../reports/LiveReports';

afterEach(cleanup);

describe('component types loaded with their first page', () => {
  it.each([
    ['production records', PRODUCTION_TYPES, PRODUCTION],
    ['recipes', RECIPE_TYPES, RECIPE],
    ['report dashboards', REPORT_TYPES, REPORTS],
  ])('names every type of the %s module', (_what, types, set) => expect([...types].sort()).toEqual(Object.keys(set).sort()));

  it('loads the module once, on the first type drawn, and draws its widget', async () => {
    let loads = 0;
    const set = lazyWidgets(['a', 'b'], async () => {
      loads++;
      return { a: () => <p>drawn a</p>, b: () => <p>drawn b</p> };
    });
    expect(loads).toBe(0);
    const A = set.a;
    const B = set.b;
    render(
      <>
        <A {...({} as WidgetProps)} />
        <B {...({} as WidgetProps)} />
      </>,
    );
    expect(await screen.findByText('drawn a')).toBeTruthy();
    expect(await screen.findByText('drawn b')).toBeTruthy();
    expect(loads).toBe(1);
  });
});
