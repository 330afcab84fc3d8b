import { describe, expect, it, vi } from 'vitest';
import { envelope, fakeFetch } from '../test/fakes';
import { ApiClient, ApiError, NETWORK_MESSAGE } from './client';

describe('error answers', () => {
  const cases: { name: string; status: number; raw: string; code: string; message: string; field?: string }[] = [
    {
      name: 'validation envelope with field',
      status: 422,
      raw: JSON.stringify(envelope(422, 'VALIDATION_FAILED', 'Use at least 10 characters', 'password').body),
      code: 'VALIDATION_FAILED',
      message: 'Use at least 10 characters',
      field: 'password',
    },
    {
      name: 'envelope whose message holds escaped angle brackets',
      status: 409,
      raw: '{"error":{"code":"SETUP_DONE","message":"a \\u003cb\\u003e c","correlationId":"1a2b3c4d"}}\n',
      code: 'SETUP_DONE',
      message: 'a <b> c',
    },
    {
      name: 'HTML page of a proxy',
      status: 502,
      raw: '<html><body><h1>502 Bad Gateway</h1></body></html>',
      code: 'HTTP_502',
      message: 'The server is not available right now. Try again in a minute.',
    },
    {
      name: 'JSON that is no envelope',
      status: 500,
      raw: '{"error":"boom"}',
      code: 'HTTP_500',
      message: 'The server could not answer the request (status 500). Try again.',
    },
    {
      name: 'envelope without a message',
      status: 403,
      raw: '{"error":{"code":"FORBIDDEN"}}',
      code: 'HTTP_403',
      message: 'You are not allowed to do this.',
    },
    { name: 'empty body', status: 401, raw: '', code: 'HTTP_401', message: 'Please sign in.' },
  ];

  it.each(cases)('$name becomes a sentence', async (c) => {
    const { fetch } = fakeFetch({ 'GET /auth/me': () => ({ status: c.status, raw: c.raw }) });
    const api = new ApiClient({ fetch });
    const err = await api.me().then(
      () => null,
      (e: unknown) => e,
    );
    expect(err).toBeInstanceOf(ApiError);
    const e = err as ApiError;
    expect(e.status).toBe(c.status);
    expect(e.code).toBe(c.code);
    expect(e.message).toBe(c.message);
    expect(e.field).toBe(c.field);
  });

  it('keeps the correlation id of the envelope', async () => {
    const { fetch } = fakeFetch({ 'GET /auth/me': () => envelope(500, 'INTERNAL', 'Something failed') });
    const e = (await new ApiClient({ fetch }).me().catch((x: unknown) => x)) as ApiError;
    expect(e.correlationId).toBe('1a2b3c4d');
  });

  it('turns an unreachable server into the network sentence and lets an abort through', async () => {
    const down = new ApiClient({
      fetch: () => Promise.reject(new TypeError('Failed to fetch')),
    });
    await expect(down.me()).rejects.toMatchObject({ code: 'NETWORK', message: NETWORK_MESSAGE });

    const aborting = new ApiClient({
      fetch: () => Promise.reject(new DOMException('aborted', 'AbortError')),
    });
    await expect(aborting.me()).rejects.toMatchObject({ name: 'AbortError' });
  });

  it('reports a lost sign-in and a forced password change, not a wrong password', async () => {
    const onAuthProblem = vi.fn();
    const { fetch } = fakeFetch({
      'GET /auth/me': () => envelope(401, 'UNAUTHENTICATED', 'Please sign in.'),
      'GET /admin/live': () => envelope(403, 'PASSWORD_CHANGE_REQUIRED', 'Change your password to continue.'),
      'POST /auth/login': () => envelope(401, 'INVALID_CREDENTIALS', 'Invalid username or password'),
    });
    const api = new ApiClient({ fetch, onAuthProblem });
    await api.me().catch(() => {});
    await api.liveSnapshot().catch(() => {});
    await api.login({ username: 'a', password: 'b' }).catch(() => {});
    expect(onAuthProblem.mock.calls.map(([e]) => (e as ApiError).code)).toEqual([
      'UNAUTHENTICATED',
      'PASSWORD_CHANGE_REQUIRED',
    ]);
  });
});

describe('request headers', () => {
  it('marks every request for the write-request rule and sends JSON only with a body', async () => {
    const { fetch, sent } = fakeFetch({
      'POST /auth/login': () => ({ status: 200, body: { user: { id: 1, username: 'a', role: 'admin' } } }),
      'POST /auth/logout': () => ({ status: 204 }),
      'GET /setup/status': () => ({ status: 200, body: { needsAdmin: true, mode: 'local' } }),
    });
    const api = new ApiClient({ fetch });
    await api.login({ username: 'a', password: 'correct horse' });
    await expect(api.logout()).resolves.toBeUndefined();
    await api.setupStatus();

    for (const r of sent) {
      expect(r.headers['x-requested-with']).toBeTruthy();
      expect(r.init.credentials).toBe('same-origin');
    }
    const [login, logout, status] = sent;
    expect(login.headers['content-type']).toBe('application/json');
    expect(login.body).toEqual({ username: 'a', password: 'correct horse' });
    expect(logout.headers['content-type']).toBeUndefined();
    expect(logout.init.body).toBeUndefined();
    expect(status.method).toBe('GET');
  });

  it("marks only the person's own actions as activity", async () => {
    const ok = { status: 200, body: {} };
    const { fetch, sent } = fakeFetch({
      'POST /auth/login': () => ok,
      'POST /setup/admin': () => ({ status: 201, body: {} }),
      'POST /auth/change-password': () => ok,
      'GET /admin/live': () => ok,
      'GET /auth/me': () => ok,
    });
    const api = new ApiClient({ fetch });
    await api.login({ username: 'a', password: 'b' });
    await api.setupAdmin('a', 'b');
    await api.changePassword({ currentPassword: '', newPassword: 'x' });
    await api.liveSnapshot();
    await api.me();
    expect(sent.map((r) => [r.path, r.headers['x-user-activity']])).toEqual([
      ['/auth/login', '1'],
      ['/setup/admin', '1'],
      ['/auth/change-password', '1'],
      ['/admin/live', undefined],
      ['/auth/me', undefined],
    ]);
  });

  it("sends the tab's slot and claims it from the opener's", async () => {
    const { fetch, sent } = fakeFetch({
      'POST /auth/slot': () => ({ status: 204 }),
      'GET /auth/me': () => ({ status: 200, body: {} }),
    });
    const api = new ApiClient({ fetch, slot: () => 'ab12cd' });
    await api.claimSlot('zz99yy');
    await api.claimSlot();
    await api.me();
    expect(sent.map((r) => [r.headers['x-session-slot'], r.headers['x-session-from']])).toEqual([
      ['ab12cd', 'zz99yy'],
      ['ab12cd', undefined],
      ['ab12cd', undefined],
    ]);
  });

  it('leaves out an empty two-step code', async () => {
    const { fetch, sent } = fakeFetch({ 'POST /auth/login': () => ({ status: 200, body: {} }) });
    const api = new ApiClient({ fetch });
    await api.login({ username: 'a', password: 'b', code: '' });
    await api.login({ username: 'a', password: 'b', code: '123 456' });
    expect(sent.map((r) => r.body)).toEqual([
      { username: 'a', password: 'b' },
      { username: 'a', password: 'b', code: '123 456' },
    ]);
  });
});
