import { cleanup, fireEvent, screen, waitFor } from '@testing-library/react';
import { afterEach, expect, it } from 'vitest';
import { envelope } from '../test/fakes';
import { renderScreen } from '../test/screen';
import { Directory } from './Directory';

afterEach(cleanup);

// The empty group row is not sent, so the server counts the named one as the first.
it('shows a refusal of a directory group on the row that was sent, also after rows go', async () => {
  const bad = 'Choose viewer, user, supervisor or admin';
  renderScreen(<Directory />, {
    'GET /admin/directory': () => ({
      status: 200,
      body: {
        enabled: true,
        url: 'ldaps://dc.plant.example',
        startTls: false,
        allowPlain: false,
        caCert: '',
        bindDn: 'cn=kelvanor',
        baseDn: 'dc=plant',
        userFilter: '(sAMAccountName=%s)',
        nameAttr: 'displayName',
        nestedGroups: false,
        groups: [
          { group: '', role: 'user' },
          { group: 'Operators', role: 'user' },
        ],
        defaultRole: '',
        passwordSet: true,
      },
    }),
    'PUT /admin/directory': () => envelope(422, 'VALIDATION_FAILED', bad, 'groups[0].role'),
  });
  fireEvent.click(await screen.findByRole('button', { name: 'Save' }));
  await waitFor(() => expect(screen.getByLabelText('Role of group 2').getAttribute('aria-invalid')).toBe('true'));
  expect(screen.getByLabelText('Role of group 1').getAttribute('aria-invalid')).not.toBe('true');
  fireEvent.click(screen.getByRole('button', { name: 'Remove group 1' }));
  expect((screen.getByLabelText('Group 1') as HTMLInputElement).value).toBe('Operators');
  expect(screen.getByLabelText('Role of group 1').getAttribute('aria-invalid')).toBe('true');
});
