// Client of the live channel /ws (protocol version 1): subscribes to tag ids, hands
// "snap" and "chg" value tuples to its owner, keeps the connection alive with "ping" and
// reconnects with a growing back-off when the connection drops.

export type QualityCode = 0 | 1 | 2; // good, bad, stale
export type ValueTuple = [tagId: number, value: number | boolean | string | null, q: QualityCode, ts: number];

export type ChannelState = 'idle' | 'connecting' | 'open' | 'waiting' | 'ended';

export interface ServerMessage {
  v: number;
  t: string;
  [key: string]: unknown;
}

export interface Banner {
  level: 'info' | 'warning' | 'error' | string;
  text: string;
  tagIds?: number[];
}

// WebSocket close statuses the server uses to end a sign-in; reconnecting cannot help.
const SESSION_CLOSE = 1008;

export interface BackoffOptions {
  initialMs: number;
  maxMs: number;
  // Each wait is scaled by a factor between 1 - jitter and 1, so that many browsers
  // reconnecting after a server restart do not arrive in step.
  jitter: number;
}

export const DEFAULT_BACKOFF: BackoffOptions = { initialMs: 1000, maxMs: 30000, jitter: 0.25 };

// The wait before reconnect attempt `attempt` (0-based).
export function backoffDelay(attempt: number, b: BackoffOptions, random: () => number): number {
  const base = Math.min(b.maxMs, b.initialMs * 2 ** Math.min(attempt, 30));
  return Math.round(base * (1 - b.jitter * random()));
}

export interface LiveChannelOptions {
  url: () => string;
  onSnap: (vals: ValueTuple[], denied: number) => void;
  onChg: (vals: ValueTuple[]) => void;
  onState?: (state: ChannelState) => void;
  // The server ended the sign-in (status 1008); the channel stays closed.
  onSessionEnded?: (reason: string) => void;
  // A connection attempt failed before it opened (the upgrade may have been refused
  // because the sign-in has gone); the channel keeps retrying.
  onConnectFailed?: (attempt: number) => void;
  onBanner?: (b: Banner) => void;
  onMessage?: (m: ServerMessage) => void;
  WebSocketImpl?: typeof WebSocket;
  backoff?: BackoffOptions;
  random?: () => number;
  pingMs?: number;
}

export class LiveChannel {
  private ws: WebSocket | null = null;
  private ids: number[] = [];
  private attempt = 0;
  private retryTimer: ReturnType<typeof setTimeout> | null = null;
  private pingTimer: ReturnType<typeof setInterval> | null = null;
  private running = false;
  private opened = false;
  private stateValue: ChannelState = 'idle';
  private readonly o: LiveChannelOptions;
  private readonly backoff: BackoffOptions;

  constructor(opts: LiveChannelOptions) {
    this.o = opts;
    this.backoff = opts.backoff ?? DEFAULT_BACKOFF;
  }

  get state(): ChannelState {
    return this.stateValue;
  }

  start(): void {
    if (this.running) return;
    this.running = true;
    this.attempt = 0;
    this.connect();
  }

  stop(): void {
    this.running = false;
    this.clearTimers();
    const ws = this.ws;
    this.ws = null;
    if (ws) {
      detach(ws);
      try {
        ws.close(1000);
      } catch {
        // already closing
      }
    }
    this.setState('idle');
  }

  // Replaces the subscription; sent at once when connected, else on the next open.
  subscribe(ids: readonly number[]): void {
    this.ids = ids.slice();
    this.send({ v: 1, t: 'sub', ids: this.ids });
  }

  // Sends a command (writes, holds) now; false when the connection is not open, so the
  // caller can refuse it at once instead of letting it wait for a reconnect.
  command(m: { t: string; [key: string]: unknown }): boolean {
    return this.send({ ...m, v: 1 });
  }

  private connect(): void {
    this.setState('connecting');
    const Impl = this.o.WebSocketImpl ?? WebSocket;
    let ws: WebSocket;
    try {
      ws = new Impl(this.o.url());
    } catch {
      this.scheduleRetry();
      return;
    }
    this.ws = ws;
    this.opened = false;
    ws.onopen = () => {
      if (this.ws !== ws) return;
      this.opened = true;
      this.setState('open');
      this.send({ v: 1, t: 'sub', ids: this.ids });
      this.pingTimer = setInterval(() => this.send({ v: 1, t: 'ping' }), this.o.pingMs ?? 20000);
    };
    ws.onmessage = (ev: MessageEvent) => {
      if (this.ws !== ws) return;
      this.handle(ev.data);
    };
    ws.onclose = (ev: CloseEvent) => {
      if (this.ws !== ws) return;
      this.ws = null;
      this.clearTimers();
      if (!this.running) return;
      if (ev.code === SESSION_CLOSE) {
        this.running = false;
        this.setState('ended');
        this.o.onSessionEnded?.(ev.reason);
        return;
      }
      if (!this.opened) this.o.onConnectFailed?.(this.attempt + 1);
      this.scheduleRetry();
    };
    // An error is always followed by a close event, which does the work.
    ws.onerror = () => {};
  }

  private handle(data: unknown): void {
    if (typeof data !== 'string') return;
    let m: ServerMessage;
    try {
      m = JSON.parse(data) as ServerMessage;
    } catch {
      return;
    }
    if (typeof m !== 'object' || m === null || m.v !== 1) return;
    switch (m.t) {
      case 'snap':
        // A subscription answered: the connection works, so the next drop starts the
        // back-off from the beginning again.
        this.attempt = 0;
        this.o.onSnap(tuples(m.vals), typeof m.denied === 'number' ? m.denied : 0);
        break;
      case 'chg':
        this.o.onChg(tuples(m.vals));
        break;
      case 'pong':
        break;
      case 'banner':
        if (typeof m.text === 'string') {
          this.o.onBanner?.({
            level: typeof m.level === 'string' ? m.level : 'info',
            text: m.text,
            tagIds: Array.isArray(m.tagIds) ? (m.tagIds as number[]) : undefined,
          });
        }
        break;
      default:
        this.o.onMessage?.(m);
    }
  }

  private scheduleRetry(): void {
    if (!this.running) return;
    this.setState('waiting');
    const delay = backoffDelay(this.attempt, this.backoff, this.o.random ?? Math.random);
    this.attempt++;
    this.retryTimer = setTimeout(() => {
      this.retryTimer = null;
      if (this.running) this.connect();
    }, delay);
  }

  private send(m: object): boolean {
    const ws = this.ws;
    if (!ws || ws.readyState !== 1 /* OPEN */) return false;
    try {
      ws.send(JSON.stringify(m));
      return true;
    } catch {
      // The close event follows.
      return false;
    }
  }

  private clearTimers(): void {
    if (this.retryTimer) clearTimeout(this.retryTimer);
    if (this.pingTimer) clearInterval(this.pingTimer);
    this.retryTimer = null;
    this.pingTimer = null;
  }

  private setState(s: ChannelState): void {
    if (s === this.stateValue) return;
    this.stateValue = s;
    this.o.onState?.(s);
  }
}

function detach(ws: WebSocket): void {
  ws.onopen = null;
  ws.onmessage = null;
  ws.onclose = null;
  ws.onerror = null;
}

// Keeps only well-formed tuples; a malformed one is dropped rather than shown wrongly.
function tuples(raw: unknown): ValueTuple[] {
  if (!Array.isArray(raw)) return [];
  const out: ValueTuple[] = [];
  for (const t of raw) {
    if (!Array.isArray(t) || t.length < 4) continue;
    const [id, v, q, ts] = t;
    if (typeof id !== 'number' || typeof ts !== 'number') continue;
    if (v !== null && typeof v !== 'number' && typeof v !== 'boolean' && typeof v !== 'string') continue;
    out.push([id, v, q === 0 || q === 2 ? q : 1, ts]);
  }
  return out;
}

// The address of the live channel on the page's own server.
export function liveURL(loc: Location, slot: string | null): string {
  const scheme = loc.protocol === 'https:' ? 'wss:' : 'ws:';
  const q = slot ? `?slot=${encodeURIComponent(slot)}` : '';
  return `${scheme}//${loc.host}/ws${q}`;
}
