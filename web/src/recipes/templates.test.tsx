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

// A save tells the administrator who sees the template, or that no shared screen lets anybody yet.
it.each([
  [{ people: [], more: 0 }, 'Saved. No shared screen shows Mixer yet, so only administrators see “Mixer recipes”. Supervisors and operators see it once a published screen that shows Mixer is shared with them.'],
  [
    { people: [{ username: 'sue', displayName: 'Sue Hale', role: 'supervisor', level: 'view' }, { username: 'uli', displayName: '', role: 'user', level: 'operate' }], more: 2 },
    'Saved. Shared screens that show Mixer let these people see “Mixer recipes”: Sue Hale (supervisor, sees it), uli (operator, may load) and 2 more.',
  ],
])('says after a save who sees the template (%#)', async (audience, said) => {
  const saved = { id: 4, name: 'Mixer recipes', machineId: 3, machine: 'Mixer', interlockTagId: null, approvalRequired: false, fields: [], recipeCount: 0, createdAt: '', updatedAt: '', audience };
  renderScreen(<RecipeTemplates />, {
    'GET /admin/recipe-templates': () => ({ status: 200, body: [] }),
    'GET /admin/machines': () => ({ status: 200, body: [] }),
    'POST /admin/recipe-templates': () => ({ status: 201, body: saved }),
  });
  fireEvent.click(await screen.findByRole('button', { name: 'New template' }));
  const dialog = screen.getByRole('dialog');
  fireEvent.change(within(dialog).getByLabelText('Name'), { target: { value: 'Mixer recipes' } });
  fireEvent.click(within(dialog).getByRole('button', { name: 'Save template' }));
  expect(await screen.findByText(said)).toBeTruthy();
});
