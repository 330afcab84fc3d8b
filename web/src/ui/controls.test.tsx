import { render } from '@testing-library/react';
import { describe, expect, it } from 'vitest';
import { ApiError } from '../api/client';
import { FormError } from './controls';

describe('FormError', () => {
  it('shows a failed save only when no field of the form carries it', () => {
    const cases: [string, unknown, string | null][] = [
      ['nothing failed', null, null],
      ['a refusal without a field', new ApiError(409, 'CONFLICT', 'Changed by someone else.'), 'Changed by someone else.'],
      ['a plain failure', new Error('The server is down'), 'The server is down'],
      ['a refusal at one field', new ApiError(422, 'VALIDATION_FAILED', 'Name is taken.', { field: 'name' }), null],
      ['a refusal listing fields', new ApiError(422, 'VALIDATION_FAILED', 'Two problems.', { details: [{ field: 'task', message: 'Task is empty.' }] }), null],
    ];
    for (const [name, error, want] of cases) {
      const { container, unmount } = render(<FormError error={error} />);
      expect(container.querySelector('[role="alert"]')?.textContent ?? null, name).toBe(want);
      unmount();
    }
  });
});
