import { cleanup, fireEvent, render, screen, within } from '@testing-library/react';
import { afterEach, describe, expect, it } from 'vitest';
import { App } from '../App';
import { ApiClient } from '../api/client';
import { linkToken } from '../api/passwords';
import { asWebSocket, envelope, fakeFetch, type Handler } from '../test/fakes';
import { renderScreen } from '../test/screen';
import { PasswordRequests } from './PasswordRequests';

afterEach(cleanup);

const TOKEN = 'Ab_-'.repeat(10) + 'xyz';

const signedOut: Record<string, Handler> = {
  'GET /auth/me': () => envelope(401, 'UNAUTHENTICATED', 'Please sign in.'),
  'POST /auth/slot': () => envelope(401, 'UNAUTHENTICATED', 'Please sign in.'),
  'GET /setup/status': () => ({ status: 200, body: { needsAdmin: false, mode: 'local' } }),
};

function app(routes: Record<string, Handler>, path = '/', hash = '') {
  const f = fakeFetch({ ...signedOut, ...routes });
  render(<App api={new ApiClient({ fetch: f.fetch })} liveURL={() => 'ws://x/ws'} WebSocketImpl={asWebSocket} hostname="plant" port="" path={path} hash={hash} />);
  return f;
}

describe('password links', () => {
  it.each([
    [`#t=${TOKEN}`, TOKEN],
    [`#x=1&t=${TOKEN}`, TOKEN],
    ['#t=short', null],
    ['', null],
  ])('reads the token of %j', (hash, token) => expect(linkToken(hash)).toBe(token));

  it('sets the password of an invitation and sends the person to sign in', async () => {
    const f = app(
      {
        'POST /auth/token/check': () => ({ status: 200, body: { kind: 'invite', username: 'op.kim', displayName: 'Kim Operator', email: '' } }),
        'POST /auth/token': (req) =>
          (req.body as { password: string }).password.length < 10
            ? envelope(422, 'VALIDATION_FAILED', 'Use at least 10 characters', 'password')
            : { status: 200, body: { signedIn: false, username: 'op.kim' } },
      },
      '/set-password',
      `#t=${TOKEN}`,
    );
    await screen.findByRole('heading', { name: 'Welcome to Kelvanor' });
    expect(screen.getByText('For Kim Operator (user name op.kim)')).toBeTruthy();
    fireEvent.change(screen.getByLabelText('New password'), { target: { value: 'short' } });
    fireEvent.change(screen.getByLabelText('Repeat the new password'), { target: { value: 'short' } });
    fireEvent.click(screen.getByRole('button', { name: 'Set the password' }));
    expect(await screen.findByText('Use at least 10 characters')).toBeTruthy();
    fireEvent.change(screen.getByLabelText('New password'), { target: { value: 'a-long-password-1' } });
    fireEvent.change(screen.getByLabelText('Repeat the new password'), { target: { value: 'a-long-password-1' } });
    fireEvent.click(screen.getByRole('button', { name: 'Set the password' }));
    expect(await screen.findByText('Your password is set. Sign in as op.kim.')).toBeTruthy();
    expect(f.sent.filter((s) => s.path === '/auth/token').at(-1)?.body).toEqual({ token: TOKEN, password: 'a-long-password-1' });
    // The link page did not ask who is signed in first.
    expect(f.sent[0].path).toBe('/auth/token/check');
  });

  it('says so when the link was used or has expired', async () => {
    app({ 'POST /auth/token/check': () => envelope(410, 'LINK_INVALID', 'This link has expired or was already used. Ask your administrator for a new one, or use Forgot password.') }, '/set-password', `#t=${TOKEN}`);
    expect(await screen.findByText(/This link has expired or was already used/)).toBeTruthy();
  });
});

describe('password help', () => {
  it('sends a reset link, asks the administrators with the refusal at its field, and shows the hint', async () => {
    const f = app({
      'POST /auth/forgot-password': () => ({ status: 202, body: { ok: true, emailConnected: true } }),
      'POST /auth/password-help': (req) =>
        (req.body as { note: string }).note.length > 20 ? envelope(422, 'VALIDATION_FAILED', 'Keep the note under 500 characters', 'note') : { status: 202, body: { ok: true } },
      'POST /auth/password-hint': () => ({ status: 200, body: { hint: 'the dog' } }),
    });
    await screen.findByRole('heading', { name: 'Sign in' });
    fireEvent.change(screen.getByLabelText('User name'), { target: { value: 'op.kim' } });
    fireEvent.click(screen.getByRole('button', { name: 'Forgot your password?' }));
    fireEvent.change(screen.getByLabelText('Your email address'), { target: { value: 'kim@plant.example' } });
    fireEvent.click(screen.getByRole('button', { name: 'Send the link' }));
    expect(await screen.findByText(/a link to set a new password is on its way/)).toBeTruthy();

    fireEvent.click(screen.getByRole('tab', { name: 'Ask an administrator' }));
    expect((screen.getByLabelText('User name') as HTMLInputElement).value).toBe('op.kim');
    fireEvent.change(screen.getByLabelText('Note for the administrator (optional)'), { target: { value: 'x'.repeat(30) } });
    fireEvent.click(screen.getByRole('button', { name: 'Ask for a new password' }));
    expect(await screen.findByText('Keep the note under 500 characters')).toBeTruthy();
    expect(screen.getByLabelText('Note for the administrator (optional)').getAttribute('aria-invalid')).toBe('true');

    fireEvent.click(screen.getByRole('tab', { name: 'Show my hint' }));
    fireEvent.click(screen.getByRole('button', { name: 'Show the hint' }));
    expect(await screen.findByText('Your hint: the dog')).toBeTruthy();
    expect(f.sent.find((s) => s.path === '/auth/forgot-password')?.body).toEqual({ email: 'kim@plant.example' });
  });

  it('approves a request and shows the one-time password once', async () => {
    let list = [{ id: 4, userId: 9, username: 'op.kim', displayName: 'Kim', role: 'user', note: 'Back from leave', ip: '10.0.0.4', status: 'pending', sentToTolvane: false, createdAt: '2026-12-16T08:00:00Z', decidedBy: '', decidedAt: null }];
    renderScreen(<PasswordRequests />, {
      'GET /admin/password-requests': () => ({ status: 200, body: list }),
      'POST /admin/password-requests/4/approve': () => {
        list = [];
        return { status: 200, body: { username: 'op.kim', oneTimePassword: 'Q7k2mP9xTa', oneTimeUntil: '2026-12-17T08:00:00Z' } };
      },
    });
    const card = await screen.findByRole('region', { name: 'Password requests' });
    expect(within(card).getByText('“Back from leave”')).toBeTruthy();
    fireEvent.click(within(card).getByRole('button', { name: 'Approve' }));
    expect(await within(card).findByText('Q7k2mP9xTa')).toBeTruthy();
    expect(within(card).queryByRole('button', { name: 'Approve' })).toBeNull();
  });
});
