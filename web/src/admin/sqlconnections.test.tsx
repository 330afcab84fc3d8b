import { cleanup, fireEvent, screen, waitFor, within } from '@testing-library/react';
import { afterEach, describe, expect, it } from 'vitest';
import { envelope } from '../test/fakes';
import { renderScreen } from '../test/screen';
import { SqlConnections } from './SqlConnections';

afterEach(cleanup);

const HOST_ERROR = 'The server db.plant.local could not be reached';

describe('outside database connection', () => {
  it("drops a field's error once the field is changed, and a passing test takes away the save's refusal", async () => {
    let tests = 0;
    renderScreen(<SqlConnections />, {
      'GET /admin/sql-connections': () => ({ status: 200, body: [] }),
      'POST /admin/sql-connections': () => envelope(422, 'VALIDATION_FAILED', HOST_ERROR, 'host'),
      'POST /admin/sql-connections/test': () => (++tests === 1 ? envelope(422, 'VALIDATION_FAILED', HOST_ERROR, 'host') : { status: 200, body: { ok: true } }),
    });
    fireEvent.click(await screen.findByRole('button', { name: 'New connection' }));
    const dialog = screen.getByRole('dialog');
    const host = within(dialog).getByLabelText('Server (host)');
    fireEvent.change(host, { target: { value: 'db.plant.local' } });

    // Refused by the test: shown at the field until the field is changed.
    fireEvent.click(within(dialog).getByRole('button', { name: 'Test connection' }));
    expect(await within(dialog).findByText(HOST_ERROR)).toBeTruthy();
    fireEvent.change(host, { target: { value: 'db2.plant.local' } });
    expect(within(dialog).queryByText(HOST_ERROR)).toBeNull();
    fireEvent.change(host, { target: { value: 'db.plant.local' } });
    expect(within(dialog).getByText(HOST_ERROR)).toBeTruthy();

    // Refused by the save, then the same values pass a test: the refusal goes.
    fireEvent.change(host, { target: { value: 'db2.plant.local' } });
    fireEvent.click(within(dialog).getByRole('button', { name: 'Save connection' }));
    expect(await within(dialog).findByText(HOST_ERROR)).toBeTruthy();
    fireEvent.click(within(dialog).getByRole('button', { name: 'Test connection' }));
    await within(dialog).findByText('The database answered.');
    await waitFor(() => expect(within(dialog).queryByText(HOST_ERROR)).toBeNull());
  });
});
