// Keeping a tab signed in across a failover of a redundant pair. While signed in, the tab
// holds a fresh one-time ticket from its server; when that server stops answering (or
// turns Standby) and the partner named by the pair's identity answer is Active, the tab
// moves to the partner with the ticket and its slot in the address's fragment, where the
// start of the client trades them for the same session. A single server has no identity
// answer, and the tab then does nothing of this.
import { ApiError, type ApiClient } from './client';
import { validSlot } from './slot';

// The server keeps a ticket for 3 minutes; a new one each minute leaves room for a late one.
export const TICKET_EVERY_MS = 60_000;
const TICKET_FRESH_MS = 170_000;
const RETRY_MS = 2000;
const WHOAMI_TIMEOUT_MS = 3000;
const WHOAMI = '/api/v1/redundancy/whoami';
const TICKET_RE = /^[0-9a-f]{48}$/;

export interface PairIdentity {
  server: string;
  role: string;
  partnerUrl: string;
}

export interface Handoff {
  ticket: string;
  slot: string | null;
}

// The ticket and slot a tab carried over from the partner, when the fragment holds one.
export function readHandoff(hash: string): Handoff | null {
  const q = new URLSearchParams(hash.replace(/^#/, ''));
  const ticket = q.get('failover');
  if (!ticket || !TICKET_RE.test(ticket)) return null;
  const slot = q.get('slot');
  return { ticket, slot: validSlot(slot) ? slot : null };
}

export function handoffURL(partner: string, here: string, h: Handoff): string {
  const q = new URLSearchParams({ failover: h.ticket });
  if (h.slot) q.set('slot', h.slot);
  return `${partner.replace(/\/+$/, '')}${here}#${q.toString()}`;
}

export interface GuardOptions {
  api: ApiClient;
  // Moves the tab to another address.
  go: (url: string) => void;
  // The path and query of the screen the tab shows.
  here: () => string;
  slot: () => string | null;
  fetch?: typeof fetch;
  now?: () => number;
  retryMs?: number;
}

export class FailoverGuard {
  private partner = '';
  private ticket = '';
  private ticketAt = 0;
  private timer: ReturnType<typeof setInterval> | undefined;
  private checking = false;
  private stopped = false;
  // Bumped by every start and stop, so a start overtaken by a stop sets up nothing.
  private gen = 0;
  private readonly fetchImpl: typeof fetch;
  private readonly now: () => number;

  constructor(private readonly o: GuardOptions) {
    this.fetchImpl = o.fetch ?? ((input, init) => globalThis.fetch(input, init));
    this.now = o.now ?? Date.now;
  }

  async start(): Promise<void> {
    clearInterval(this.timer);
    this.stopped = false;
    const gen = ++this.gen;
    const me = await this.whoami('');
    if (gen !== this.gen || !me?.partnerUrl) return;
    this.partner = me.partnerUrl.replace(/\/+$/, '');
    await this.take();
    if (gen !== this.gen || !this.partner) return;
    this.timer = setInterval(() => void this.take(), TICKET_EVERY_MS);
  }

  stop(): void {
    this.stopped = true;
    this.gen++;
    clearInterval(this.timer);
  }

  // True while the tab holds a ticket the partner would still take.
  get ready(): boolean {
    return this.ticket !== '' && this.now() - this.ticketAt < TICKET_FRESH_MS;
  }

  private async take(): Promise<void> {
    try {
      const t = await this.o.api.post<{ ticket: string }>('/auth/failover-ticket');
      if (t && TICKET_RE.test(t.ticket)) {
        this.ticket = t.ticket;
        this.ticketAt = this.now();
      }
    } catch (err) {
      if (err instanceof ApiError && err.code === 'NOT_REDUNDANT') {
        this.partner = '';
        this.stop();
      } else if (err instanceof ApiError && (err.status === 0 || err.status >= 502)) {
        void this.serverLost();
      }
    }
  }

  // The tab lost its server (the live channel dropped, a request found nobody): while the
  // ticket lasts, look for the server that answers as Active and go there.
  async serverLost(): Promise<void> {
    if (this.checking || this.stopped || !this.partner) return;
    this.checking = true;
    try {
      while (!this.stopped && this.ready) {
        const own = await this.whoami('');
        if (own?.role === 'active') return;
        const other = await this.whoami(this.partner);
        if (other?.role === 'active' && this.ready) {
          this.stop();
          this.o.go(handoffURL(this.partner, this.o.here(), { ticket: this.ticket, slot: this.o.slot() }));
          return;
        }
        await new Promise((r) => setTimeout(r, this.o.retryMs ?? RETRY_MS));
      }
    } finally {
      this.checking = false;
    }
  }

  private async whoami(base: string): Promise<PairIdentity | null> {
    try {
      const r = await this.fetchImpl(base + WHOAMI, { cache: 'no-store', credentials: 'omit', signal: AbortSignal.timeout(WHOAMI_TIMEOUT_MS) });
      if (!r.ok) return null;
      const v = (await r.json()) as Partial<PairIdentity>;
      if (typeof v.role !== 'string') return null;
      return { server: String(v.server ?? ''), role: v.role, partnerUrl: typeof v.partnerUrl === 'string' ? v.partnerUrl : '' };
    } catch {
      return null;
    }
  }
}
