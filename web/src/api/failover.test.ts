import { describe, expect, it } from 'vitest';
import { ApiClient } from './client';
import { FailoverGuard, handoffURL, readHandoff } from './failover';

const TICKET = 'ab'.repeat(24);
const PARTNER = 'http://plant-b.test:8080';

// Two servers behind one fetch: the tab's own (relative addresses) and the partner.
function pair(own: { role: string | null }, partner: { role: string | null }, tickets: { answer: () => Response }) {
  const seen: string[] = [];
  const who = (s: { role: string | null }, name: string, other: string) =>
    s.role === null ? Promise.reject(new TypeError('Failed to fetch')) : Promise.resolve(new Response(JSON.stringify({ server: name, role: s.role, partnerUrl: other })));
  const fetch = (async (input: RequestInfo | URL) => {
    const url = String(input);
    seen.push(url);
    if (url === '/api/v1/redundancy/whoami') return who(own, 'a', `${PARTNER}/`);
    if (url === `${PARTNER}/api/v1/redundancy/whoami`) return who(partner, 'b', 'http://plant-a.test');
    if (url === '/api/v1/auth/failover-ticket') {
      if (own.role === null) throw new TypeError('Failed to fetch');
      return tickets.answer();
    }
    return new Response('{"error":{"code":"NOT_FOUND","message":"Not found"}}', { status: 404 });
  }) as typeof globalThis.fetch;
  return { fetch, seen };
}

const ticketAnswer = () => new Response(JSON.stringify({ ticket: TICKET }));

function guard(p: ReturnType<typeof pair>, clock = { t: 0 }) {
  const went: string[] = [];
  const g = new FailoverGuard({ api: new ApiClient({ fetch: p.fetch, slot: () => 'tab7' }), fetch: p.fetch, go: (u) => went.push(u), here: () => '/app/line-1?x=1', slot: () => 'tab7', now: () => clock.t, retryMs: 1 });
  return { g, went, clock };
}

describe('the failover ticket of a tab', () => {
  it('goes to the partner with the ticket and its slot once its own server is gone and the partner is Active', async () => {
    const own = { role: 'active' as string | null };
    const partner = { role: 'standby' as string | null };
    const p = pair(own, partner, { answer: ticketAnswer });
    const { g, went } = guard(p);
    await g.start();
    expect(g.ready).toBe(true);
    // Still its own server answering: a dropped channel alone moves nothing.
    await g.serverLost();
    expect(went).toEqual([]);
    own.role = null;
    partner.role = 'active';
    await g.serverLost();
    expect(went).toEqual([`${PARTNER}/app/line-1?x=1#failover=${TICKET}&slot=tab7`]);
    g.stop();
  });

  it.each([
    ['a single server, which has no identity answer', { role: null }, 0],
    ['a pair that says it is none', { role: 'active' }, 409],
  ])('does nothing on %s', async (_, own, ticketStatus) => {
    const p = pair(own, { role: 'active' }, { answer: () => new Response(JSON.stringify({ error: { code: 'NOT_REDUNDANT', message: 'This server is not one of a redundant pair.' } }), { status: ticketStatus }) });
    const { g, went } = guard(p);
    await g.start();
    own.role = null;
    await g.serverLost();
    expect(went).toEqual([]);
    expect(g.ready).toBe(false);
    g.stop();
  });

  it('keeps looking while the ticket lasts, and gives up once it is older than the server keeps it', async () => {
    const own = { role: 'active' as string | null };
    const partner = { role: 'standby' as string | null };
    const p = pair(own, partner, { answer: ticketAnswer });
    const { g, went } = guard(p);
    await g.start();
    own.role = null;
    let asked = 0;
    const looking = g.serverLost();
    // The partner turns Active after a few looks.
    while (asked < 3) {
      await new Promise((r) => setTimeout(r, 2));
      asked = p.seen.filter((u) => u.startsWith(PARTNER)).length;
    }
    partner.role = 'active';
    await looking;
    expect(went).toHaveLength(1);

    const late = guard(pair({ role: 'active' }, { role: 'active' }, { answer: ticketAnswer }));
    await late.g.start();
    late.clock.t = 3 * 60_000;
    await late.g.serverLost();
    expect(late.went).toEqual([]);
    g.stop();
    late.g.stop();
  });

  it.each([
    ['a ticket and a slot', `#failover=${TICKET}&slot=tab7`, { ticket: TICKET, slot: 'tab7' }],
    ['a ticket alone', `#failover=${TICKET}`, { ticket: TICKET, slot: null }],
    ['a slot that is no slot', `#failover=${TICKET}&slot=../x`, { ticket: TICKET, slot: null }],
    ['a short ticket', '#failover=abc', null],
    ['another fragment', '#t=reset-token', null],
  ])('reads %s from the address', (_, hash, want) => {
    expect(readHandoff(hash)).toEqual(want);
  });

  it('builds the address the partner reads back', () => {
    const h = { ticket: TICKET, slot: 'tab7' };
    const url = new URL(handoffURL('http://b.test/', '/reports', h));
    expect(url.origin + url.pathname).toBe('http://b.test/reports');
    expect(readHandoff(url.hash)).toEqual(h);
  });
});
