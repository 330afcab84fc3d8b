import { describe, expect, it, vi } from 'vitest';
import type { Alarm } from '../api/alarms';
import type { AlarmPlayer } from './player';
import { DEFAULT_AUDIO } from './sound';
import { AlarmSounder } from './sounder';

function alarm(key: string, priority: number, over: Partial<Alarm> = {}): Alarm {
  return { key, kind: 'limit', machineId: 1, source: 'press_01', name: key, message: '', priority, category: '', active: true, acked: false, activeAt: '2026-12-16T08:00:00Z', value: 1, shelved: false, canAck: true, ...over };
}

function fakePlayer() {
  const p = {
    blocked: false,
    onBlockedChange: undefined as ((b: boolean) => void) | undefined,
    play: vi.fn(),
    stop: vi.fn(),
    unlock: vi.fn(async () => {
      p.blocked = false;
      p.onBlockedChange?.(false);
    }),
  };
  return p;
}

describe('the tab alarm sound', () => {
  it('is one sound for every control that shows it: one silence quiets it for all', () => {
    const player = fakePlayer();
    const s = new AlarmSounder(player as unknown as AlarmPlayer);
    const bell = vi.fn();
    const header = vi.fn();
    const offBell = s.subscribe(bell);
    const offHeader = s.subscribe(header);
    s.feed([alarm('a', 1)], DEFAULT_AUDIO);
    s.tick(0);
    expect(player.play).toHaveBeenCalledTimes(1);
    expect(s.snapshot()).toEqual({ calling: true, blocked: false });
    expect([bell.mock.calls.length, header.mock.calls.length]).toEqual([1, 1]);
    s.silence();
    expect(s.snapshot().calling).toBe(false);
    s.tick(5000);
    expect(player.play).toHaveBeenCalledTimes(1);
    // A new alarm calls again, whichever control silenced the one before.
    s.feed([alarm('a', 1), alarm('b', 2)], DEFAULT_AUDIO);
    s.tick(6000);
    expect(player.play).toHaveBeenCalledTimes(2);
    expect(player.play.mock.calls[1][0]).toMatchObject({ priority: 2 });
    offBell();
    expect(player.stop).not.toHaveBeenCalled();
    offHeader();
    expect(player.stop).toHaveBeenCalledTimes(1);
  });

  it('tells its controls when the browser holds the sound back and when it is let through', async () => {
    const player = fakePlayer();
    const s = new AlarmSounder(player as unknown as AlarmPlayer);
    const off = s.subscribe(vi.fn());
    s.feed([alarm('a', 1)], DEFAULT_AUDIO);
    player.play.mockImplementation(() => {
      player.blocked = true;
      player.onBlockedChange?.(true);
    });
    s.tick(0);
    expect(s.snapshot()).toEqual({ calling: true, blocked: true });
    await s.unlock();
    expect(s.snapshot()).toEqual({ calling: true, blocked: false });
    // Acknowledged: nothing calls any more.
    s.feed([alarm('a', 1, { acked: true })], DEFAULT_AUDIO);
    s.tick(100);
    expect(s.snapshot().calling).toBe(false);
    off();
  });
});
