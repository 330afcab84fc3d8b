import { cleanup, fireEvent, screen, within } from '@testing-library/react';
import { afterEach, describe, expect, it } from 'vitest';
import type { NotifySettings } from '../api/notify';
import { envelope } from '../test/fakes';
import { renderScreen } from '../test/screen';
import { Notifications } from './Notifications';

afterEach(cleanup);

const settings = (): NotifySettings => ({
  via: 'tolvane',
  smtp: { host: '', port: 0, security: '', username: '', from: '' },
  passwordSet: false,
  rules: [
    { name: 'Plant administrators', enabled: true, channel: 'email', to: [], admins: true, url: '', header: '', body: '', maxPriority: 2, events: ['active', 'system', 'changes'], comm: true },
    { name: 'Chat', enabled: true, channel: 'webhook', to: [], admins: false, url: 'ftp://chat', header: '', body: '', maxPriority: 4, events: ['active'], comm: false },
  ],
});

const recent = { 'GET /admin/notifications/recent': () => ({ status: 200, body: { results: [], dropped: 0, retrying: 0 } }) };

describe('notifications', () => {
  it('shows a refused save at the field of the rule it names, and saves nothing else', async () => {
    const f = renderScreen(<Notifications />, {
      ...recent,
      'GET /admin/notifications': () => ({ status: 200, body: settings() }),
      'PUT /admin/notifications': () => envelope(422, 'VALIDATION_FAILED', 'Enter an http:// or https:// address', 'rules[1].url'),
    });
    const chat = await screen.findByRole('group', { name: 'Rule Chat' });
    fireEvent.click(screen.getByRole('button', { name: 'Save' }));
    expect(await within(chat).findByText('Enter an http:// or https:// address')).toBeTruthy();
    expect(within(chat).getByLabelText('Webhook address').getAttribute('aria-invalid')).toBe('true');
    const put = f.sent.find((s) => s.method === 'PUT');
    expect(put?.body).toMatchObject({ via: 'tolvane', rules: [{ name: 'Plant administrators', to: [] }, { name: 'Chat', url: 'ftp://chat' }] });
  });

  it('tests one rule with the route and server as typed and shows the result', async () => {
    const f = renderScreen(<Notifications />, {
      ...recent,
      'GET /admin/notifications': () => ({ status: 200, body: settings() }),
      'POST /admin/notifications/test': () => ({
        status: 200,
        body: { ts: '2026-12-16 08:00:00', rule: 'Plant administrators', channel: 'email', subject: '[Riverside] Test notification from Kelvanor', ok: false, error: 'The cloud relay is not set up' },
      }),
    });
    const rule = await screen.findByRole('group', { name: 'Rule Plant administrators' });
    fireEvent.change(within(rule).getByLabelText('E-mail addresses (one a line)'), { target: { value: 'shift@plant.example\nlead@plant.example' } });
    fireEvent.click(within(rule).getByRole('button', { name: 'Send a test' }));
    expect((await within(rule).findByRole('alert')).textContent).toBe('The test failed: The cloud relay is not set up');
    const sent = f.sent.find((s) => s.path === '/admin/notifications/test');
    expect(sent?.body).toMatchObject({ via: 'tolvane', rule: { name: 'Plant administrators', to: ['shift@plant.example', 'lead@plant.example'] } });
  });

  it('keeps a refusal and a test answer with their rule when the rules are moved', async () => {
    renderScreen(<Notifications />, {
      ...recent,
      'GET /admin/notifications': () => ({ status: 200, body: settings() }),
      'PUT /admin/notifications': () => envelope(422, 'VALIDATION_FAILED', 'Enter an http:// or https:// address', 'rules[1].url'),
      'POST /admin/notifications/test': () => ({
        status: 200,
        body: { ts: '2026-12-16 08:00:00', rule: 'Plant administrators', channel: 'email', subject: 'Test notification', ok: true },
      }),
    });
    const admins = await screen.findByRole('group', { name: 'Rule Plant administrators' });
    fireEvent.click(within(admins).getByRole('button', { name: 'Send a test' }));
    await within(admins).findByText('Test sent: Test notification');
    fireEvent.click(within(admins).getByRole('button', { name: 'Move down' }));
    expect(screen.getAllByRole('group', { name: /^Rule / }).map((g) => g.getAttribute('aria-label'))).toEqual(['Rule Chat', 'Rule Plant administrators']);
    expect(within(screen.getByRole('group', { name: 'Rule Plant administrators' })).getByText('Test sent: Test notification')).toBeTruthy();
    expect(within(screen.getByRole('group', { name: 'Rule Chat' })).queryByText('Test sent: Test notification')).toBeNull();
    fireEvent.click(within(screen.getByRole('group', { name: 'Rule Chat' })).getByRole('button', { name: 'Move down' }));
    fireEvent.click(screen.getByRole('button', { name: 'Save' }));
    const chat = screen.getByRole('group', { name: 'Rule Chat' });
    await within(chat).findByText('Enter an http:// or https:// address');
    // Chat moves to the top: its refusal goes with it; the other rule shows none.
    fireEvent.click(within(chat).getByRole('button', { name: 'Move up' }));
    const [first, second] = screen.getAllByRole('group', { name: /^Rule / });
    expect(first.getAttribute('aria-label')).toBe('Rule Chat');
    expect(within(first).getByLabelText('Webhook address').getAttribute('aria-invalid')).toBe('true');
    expect(within(second).queryByText('Enter an http:// or https:// address')).toBeNull();
  });
});
