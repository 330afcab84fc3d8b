import { describe, expect, it } from 'vitest';
import type { UpdateStatus } from '../api/admin';
import { installPhase, installResult, onlineFailureText, type Started } from './updates';

const T0 = Date.parse('2026-12-17T05:00:00Z');
const started: Started = { from: '1.4.0', to: '1.5.0', at: T0, backup: true };

function status(over: Partial<UpdateStatus>): UpdateStatus {
  return { current: '1.4.0', folder: '/d/updates', onlineConfigured: false, available: null, rejected: [], installing: false, pair: false, ...over };
}

describe('following an install', () => {
  it.each([
    ['the helper is running', status({ installing: true, target: '1.5.0' }), true, 'running', undefined],
    ['the server is down for the setup', undefined, false, 'restarting', undefined],
    ['the server is down, an older answer kept', status({ installing: true }), false, 'restarting', undefined],
    [
      'the new version reports success',
      status({ current: '1.5.0', last: { from: '1.4.0', to: '1.5.0', ok: true, at: '2026-12-17T05:03:00Z' } }),
      true,
      'done',
      { ok: true, rolledBack: false },
    ],
    [
      'the new version was unhealthy and the old one put back',
      status({ last: { from: '1.4.0', to: '1.5.0', ok: false, at: '2026-12-17T05:06:00Z', rolledBack: true, message: 'Kelvanor 1.5.0 did not answer. Version 1.4.0 was put back (its files were restored).' } }),
      true,
      'done',
      { ok: false, rolledBack: true, text: 'Version 1.5.0 was not installed: version 1.4.0 was put back.' },
    ],
    ['a failure without rollback', status({ last: { from: '1.4.0', to: '1.5.0', ok: false, at: '2026-12-17T05:06:00Z' } }), true, 'done', { ok: false, rolledBack: false }],
    ['the new version runs before any result is kept', status({ current: '1.5.0' }), true, 'done', { ok: true }],
    // A result of an earlier attempt at the same version is not this install's outcome.
    ['an old result of the same version', status({ installing: true, last: { from: '1.4.0', to: '1.5.0', ok: false, at: '2026-12-10T08:00:00Z' } }), true, 'running', undefined],
    ['an old result of another version', status({ installing: true, last: { from: '1.3.0', to: '1.4.0', ok: true, at: '2026-12-17T05:01:00Z' } }), true, 'running', undefined],
  ] as const)('%s', (_, st, reachable, step, more) => {
    const p = installPhase(started, st, reachable);
    expect(p.step).toBe(step);
    if (more) expect(p).toMatchObject(more);
  });

  it('reads only a well-formed result and drops an empty message', () => {
    expect(installResult(undefined)).toBeNull();
    expect(installResult({ from: '1', to: '2' })).toBeNull();
    expect(installResult({ from: '1', to: '2', ok: 'yes', at: 'x' })).toBeNull();
    expect(installResult({ from: '1', to: '2', ok: true, at: '2026-12-17T05:00:00Z', message: '' })).toEqual({ from: '1', to: '2', ok: true, at: '2026-12-17T05:00:00Z', message: undefined, rolledBack: false });
  });
});

describe('the online check\'s failure', () => {
  it.each([
    ['Get "https://updates.example.com/latest.json": dial tcp: lookup updates.example.com on 127.0.0.53:53: no such host', /could not be found by name/],
    ['Could not resolve host: updates.example.com', /could not be found by name/],
    ['dial tcp 10.0.0.9:443: connect: connection refused', /refused the connection/],
    ['Get "https://u/": context deadline exceeded (Client.Timeout exceeded while awaiting headers)', /did not answer in time/],
    ['Operation timed out after 10001 milliseconds', /did not answer in time/],
    ['dial tcp: connect: network is unreachable', /network is unreachable/],
    ['x509: certificate signed by unknown authority', /certificate was not accepted/],
    ['unexpected status 503 from https://u/latest.json', /HTTP 503/],
  ])('reads %j as a sentence', (raw, text) => {
    const s = onlineFailureText(raw);
    expect(s).toMatch(text);
    expect(s).not.toMatch(/https?:|dial tcp|lookup|x509/);
  });

  it('keeps what it does not recognise as the server gave it', () => {
    expect(onlineFailureText('The signing key of the feed changed')).toBe('The signing key of the feed changed');
  });
});
