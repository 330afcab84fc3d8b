import { ApiError } from '../api/client';

// Splits a failure into the message shown beside a form field (when the server named one
// of the form's fields) and the message shown above the form.
export function splitError(
  err: unknown,
  fields: readonly string[],
): { field: Record<string, string>; general: string | null } {
  if (err instanceof ApiError) {
    if (err.field && fields.includes(err.field)) return { field: { [err.field]: err.message }, general: null };
    return { field: {}, general: err.message };
  }
  return { field: {}, general: 'Something went wrong in the browser. Reload the page and try again.' };
}

export function isCode(err: unknown, code: string): boolean {
  return err instanceof ApiError && err.code === code;
}
