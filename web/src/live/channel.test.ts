import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { asWebSocket, FakeWebSocket } from '../test/fakes';
import { backoffDelay, LiveChannel, liveURL, type LiveChannelOptions, type ValueTuple } from './channel';

function channel(extra: Partial<LiveChannelOptions> = {}) {
  const snaps: ValueTuple[][] = [];
  const chgs: ValueTuple[][] = [];
  const ch = new LiveChannel({
    url: () => 'ws://plant.test/ws?slot=ab12cd',
    WebSocketImpl: asWebSocket,
    onSnap: (v) => snaps.push(v),
    onChg: (v) => chgs.push(v),
    random: () => 0,
    pingMs: 20000,
    ...extra,
  });
  return { ch, snaps, chgs };
}

beforeEach(() => {
  vi.useFakeTimers();
  FakeWebSocket.reset();
});

afterEach(() => {
  vi.useRealTimers();
});

describe('subscription and values', () => {
  it('subscribes on open and again at once when the list changes', () => {
    const { ch } = channel();
    ch.subscribe([3, 1, 2]);
    ch.start();
    const ws = FakeWebSocket.last();
    expect(ws.url).toBe('ws://plant.test/ws?slot=ab12cd');
    expect(ws.sent).toEqual([]);
    ws.open();
    expect(ws.sent).toEqual([{ v: 1, t: 'sub', ids: [3, 1, 2] }]);
    ch.subscribe([7]);
    expect(ws.sent[1]).toEqual({ v: 1, t: 'sub', ids: [7] });
  });

  it('passes snap and chg tuples on, drops malformed ones and maps quality codes', () => {
    const { ch, snaps, chgs } = channel();
    ch.start();
    const ws = FakeWebSocket.last();
    ws.open();
    ws.receive({ v: 1, t: 'snap', vals: [[1, 2.5, 0, 100], [2, 'x', 2, 100], [3, true, 7, 100]] });
    ws.receive({ v: 1, t: 'chg', vals: [[1, 3, 1, 200], ['bad', 1, 0, 1], [4, { o: 1 }, 0, 1], [5, null, 0]] });
    ws.receive({ v: 2, t: 'chg', vals: [[1, 9, 0, 300]] }); // another protocol version
    ws.receive('not json');
    expect(snaps).toEqual([[[1, 2.5, 0, 100], [2, 'x', 2, 100], [3, true, 1, 100]]]);
    expect(chgs).toEqual([[[1, 3, 1, 200]]]);
  });

  it('pings while open and stops pinging when closed', () => {
    const { ch } = channel();
    ch.start();
    const ws = FakeWebSocket.last();
    ws.open();
    vi.advanceTimersByTime(40000);
    expect(ws.sent.filter((m) => (m as { t: string }).t === 'ping')).toHaveLength(2);
    ch.stop();
    vi.advanceTimersByTime(60000);
    expect(ws.sent.filter((m) => (m as { t: string }).t === 'ping')).toHaveLength(2);
    expect(ws.closedWith).toBe(1000);
  });

  it('hands banners and other pushes to their callbacks', () => {
    const banners: unknown[] = [];
    const other: unknown[] = [];
    const { ch } = channel({ onBanner: (b) => banners.push(b), onMessage: (m) => other.push(m.t) });
    ch.start();
    const ws = FakeWebSocket.last();
    ws.open();
    ws.receive({ v: 1, t: 'banner', level: 'error', text: 'Release failed', tagIds: [4] });
    ws.receive({ v: 1, t: 'settings.updated' });
    ws.receive({ v: 1, t: 'pong' });
    expect(banners).toEqual([{ level: 'error', text: 'Release failed', tagIds: [4] }]);
    expect(other).toEqual(['settings.updated']);
  });
});

describe('reconnecting', () => {
  it('waits 1 s, doubling to 30 s, between failed attempts', () => {
    const failed: number[] = [];
    const { ch } = channel({ onConnectFailed: (n) => failed.push(n) });
    ch.start();
    const waits: number[] = [];
    for (let i = 0; i < 8; i++) {
      const before = FakeWebSocket.instances.length;
      FakeWebSocket.last().drop();
      expect(ch.state).toBe('waiting');
      // Count the milliseconds until the next attempt starts.
      let waited = 0;
      while (FakeWebSocket.instances.length === before) {
        vi.advanceTimersByTime(100);
        waited += 100;
        if (waited > 60000) throw new Error('no reconnect');
      }
      waits.push(waited);
    }
    expect(waits).toEqual([1000, 2000, 4000, 8000, 16000, 30000, 30000, 30000]);
    expect(failed).toEqual([1, 2, 3, 4, 5, 6, 7, 8]);
  });

  it('starts the back-off again once a subscription was answered, and resubscribes', () => {
    const { ch } = channel();
    ch.subscribe([5]);
    ch.start();
    FakeWebSocket.last().drop();
    vi.advanceTimersByTime(1000);
    FakeWebSocket.last().drop();
    vi.advanceTimersByTime(2000);
    const ws = FakeWebSocket.last();
    ws.open();
    ws.receive({ v: 1, t: 'snap', vals: [] });
    ws.drop(1012, 'server restarting');
    const count = FakeWebSocket.instances.length;
    vi.advanceTimersByTime(999);
    expect(FakeWebSocket.instances.length).toBe(count);
    vi.advanceTimersByTime(1);
    expect(FakeWebSocket.instances.length).toBe(count + 1);
    const again = FakeWebSocket.last();
    again.open();
    expect(again.sent).toEqual([{ v: 1, t: 'sub', ids: [5] }]);
  });

  it('does not reconnect after the server ended the sign-in', () => {
    const ended: string[] = [];
    const { ch } = channel({ onSessionEnded: (r) => ended.push(r) });
    ch.start();
    const ws = FakeWebSocket.last();
    ws.open();
    ws.drop(1008, 'signed out');
    vi.advanceTimersByTime(120000);
    expect(FakeWebSocket.instances).toHaveLength(1);
    expect(ended).toEqual(['signed out']);
    expect(ch.state).toBe('ended');
  });

  it('does not reconnect after stop, even with a retry pending', () => {
    const { ch } = channel();
    ch.start();
    FakeWebSocket.last().drop();
    ch.stop();
    vi.advanceTimersByTime(120000);
    expect(FakeWebSocket.instances).toHaveLength(1);
    expect(ch.state).toBe('idle');
  });

  it('spreads the waits by the jitter and caps them', () => {
    const b = { initialMs: 1000, maxMs: 30000, jitter: 0.25 };
    expect(backoffDelay(0, b, () => 0)).toBe(1000);
    expect(backoffDelay(0, b, () => 1)).toBe(750);
    expect(backoffDelay(3, b, () => 0.5)).toBe(7000);
    expect(backoffDelay(1000, b, () => 0)).toBe(30000);
  });
});

describe('liveURL', () => {
  it('follows the page scheme and carries the slot', () => {
    expect(liveURL({ protocol: 'https:', host: 'plant:8443' } as Location, 'ab12cd')).toBe(
      'wss://plant:8443/ws?slot=ab12cd',
    );
    expect(liveURL({ protocol: 'http:', host: 'localhost:8080' } as Location, null)).toBe('ws://localhost:8080/ws');
  });
});
