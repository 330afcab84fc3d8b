import { cleanup, screen } from '@testing-library/react';
import { afterEach, expect, it } from 'vitest';
import { meOf, renderScreen } from '../test/screen';
import { LoadOutcome } from './RecipeLoad';

afterEach(cleanup);

// Only the roles that may open batch records get the link to one.
it.each([
  ['user', false],
  ['supervisor', true],
  ['admin', true],
] as const)('a load by a %s names its batch record, linked: %s', (role, linked) => {
  renderScreen(<LoadOutcome result={{ ok: true, items: [], latencyMs: 12, batchRecord: 7 }} />, {}, { me: meOf({ role }) });
  expect(screen.getByText(/Batch record 7/)).toBeTruthy();
  expect(screen.queryByRole('link', { name: 'Batch record 7' }) !== null).toBe(linked);
});
