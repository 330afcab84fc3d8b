import { cleanup, fireEvent, screen, waitFor, within } from '@testing-library/react';
import { afterEach, expect, it } from 'vitest';
import { renderScreen } from '../test/screen';
import { RecipeTemplates } from './RecipeTemplates';

afterEach(cleanup);

// A refusal of a template's field stays on that field when a field above it goes.
it('keeps a refusal on the field it was sent for when a field above it is removed', async () => {
  const bad = 'The minimum must be below the maximum';
  renderScreen(<RecipeTemplates />, {
    'GET /admin/recipe-templates': () => ({ status: 200, body: [] }),
    'GET /admin/machines': () => ({ status: 200, body: [] }),
    'POST /admin/recipe-templates': () => ({
      status: 422,
      body: { error: { code: 'VALIDATION_FAILED', message: bad, field: 'fields[1].min', details: [{ field: 'fields[1].min', message: bad }] } },
    }),
  });
  fireEvent.click(await screen.findByRole('button', { name: 'New template' }));
  const dialog = screen.getByRole('dialog');
  fireEvent.click(within(dialog).getByRole('button', { name: 'Add a field' }));
  fireEvent.change(within(dialog).getByLabelText('Key of field 2'), { target: { value: 'speed' } });
  fireEvent.change(within(dialog).getByLabelText('Kind of field 2'), { target: { value: 'number' } });
  fireEvent.click(within(dialog).getByRole('button', { name: 'Save template' }));
  await waitFor(() => expect(within(dialog).getByLabelText('Minimum of field 2').getAttribute('aria-invalid')).toBe('true'));
  fireEvent.click(within(dialog).getByRole('button', { name: 'Remove field 1' }));
  expect((within(dialog).getByLabelText('Key of field 1') as HTMLInputElement).value).toBe('speed');
  expect(within(dialog).getByLabelText('Minimum of field 1').getAttribute('aria-invalid')).toBe('true');
});
