// Test doubles shared by the unit tests: a scriptable fetch that answers like the server
// (JSON bodies, the error envelope), a WebSocket driven by the test, the live channel of
// the write client and the runtime page's hooks.
import { vi } from 'vitest';
import type { ServerMessage } from '../live/channel';
import type { Hooks } from '../runtime/Page';
import type { CommandLink, WriteClient } from '../writes/client';

export interface Sent {
  method: string;
  path: string;
  // The query string, with its "?" when present.
  search: string;
  headers: Record<string, string>;
  body: unknown;
  init: RequestInit;
}

export interface Answer {
  status: number;
  body?: unknown;
  raw?: string;
}

export type Handler = (req: Sent) => Answer | Promise<Answer>;

export function envelope(status: number, code: string, message: string, field?: string): Answer {
  return { status, body: { error: { code, message, ...(field ? { field } : {}), correlationId: '1a2b3c4d' } } };
}

// A fetch over a table of "METHOD /path" handlers; unknown routes answer 404 NOT_FOUND.
export function fakeFetch(routes: Record<string, Handler>) {
  const sent: Sent[] = [];
  const fn = async (input: RequestInfo | URL, init: RequestInit = {}): Promise<Response> => {
    const url = new URL(String(input), 'http://plant.test');
    const path = url.pathname.replace(/^\/api\/v1/, '');
    const headers: Record<string, string> = {};
    for (const [k, v] of Object.entries((init.headers as Record<string, string>) ?? {})) headers[k.toLowerCase()] = v;
    const req: Sent = {
      method: init.method ?? 'GET',
      path,
      search: url.search,
      headers,
      body: typeof init.body === 'string' ? JSON.parse(init.body) : undefined,
      init,
    };
    sent.push(req);
    const h = routes[`${req.method} ${path}`];
    const a = h ? await h(req) : envelope(404, 'NOT_FOUND', 'Not found');
    const text = a.raw ?? (a.body === undefined ? '' : JSON.stringify(a.body) + '\n');
    return new Response(a.status === 204 ? null : text, {
      status: a.status,
      headers: { 'Content-Type': 'application/json' },
    });
  };
  return { fetch: fn as typeof fetch, sent };
}

export class FakeWebSocket {
  static instances: FakeWebSocket[] = [];
  static reset() {
    FakeWebSocket.instances = [];
  }
  static last(): FakeWebSocket {
    const ws = FakeWebSocket.instances[FakeWebSocket.instances.length - 1];
    if (!ws) throw new Error('no WebSocket was opened');
    return ws;
  }

  readonly url: string;
  readyState = 0;
  sent: unknown[] = [];
  closedWith: number | null = null;
  onopen: ((ev: Event) => void) | null = null;
  onmessage: ((ev: MessageEvent) => void) | null = null;
  onclose: ((ev: CloseEvent) => void) | null = null;
  onerror: ((ev: Event) => void) | null = null;

  constructor(url: string) {
    this.url = url;
    FakeWebSocket.instances.push(this);
  }

  send(data: string) {
    this.sent.push(JSON.parse(data));
  }

  close(code = 1000) {
    this.closedWith = code;
    this.readyState = 3;
  }

  // --- driven by the test

  open() {
    this.readyState = 1;
    this.onopen?.(new Event('open'));
  }

  receive(msg: unknown) {
    this.onmessage?.(new MessageEvent('message', { data: typeof msg === 'string' ? msg : JSON.stringify(msg) }));
  }

  drop(code = 1006, reason = '') {
    this.readyState = 3;
    this.onclose?.({ code, reason } as CloseEvent);
  }
}

export const asWebSocket = FakeWebSocket as unknown as typeof WebSocket;

// A live channel stand-in: records the commands sent while open, and lets the test answer
// them as the server would.
export class RecordingLink implements CommandLink {
  sent: { t: string; [k: string]: unknown }[] = [];
  open = true;
  client!: WriteClient;
  command(m: { t: string; [k: string]: unknown }) {
    if (!this.open) return false;
    this.sent.push(m);
    return true;
  }
  of(t: string) {
    return this.sent.filter((m) => m.t === t);
  }
  answer(m: Record<string, unknown>) {
    return this.client.handle({ v: 1, ...m } as ServerMessage);
  }
}

// The runtime page's hooks, every action a mock, with the notices it gives kept in notes.
export function fakeHooks(client: WriteClient | null = null) {
  const notes: string[] = [];
  return {
    notes,
    client,
    write: vi.fn(),
    notify: (kind, text) => void notes.push(`${kind}: ${text}`),
    navigate: vi.fn(),
    openPopup: vi.fn(),
    closePopup: vi.fn(),
    back: vi.fn(),
    openUrl: vi.fn(),
    logout: vi.fn(),
  } satisfies Hooks & { notes: string[] };
}
