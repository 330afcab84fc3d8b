// The edit lock of one page for this tab: taken on opening, renewed while the editor is
// open (the server's lock lasts 60 s), given up on closing. A lock held elsewhere or lost
// to a takeover is shown in the server's words, with the offer to take over.
import { ApiError } from '../api/client';

export const RENEW_MS = 15_000;

export type LockState =
  | { kind: 'taking' }
  | { kind: 'held'; expires: string }
  // Someone else (or this user in another tab) holds it; `lost` when it was ours before.
  | { kind: 'elsewhere'; message: string; lockedBy: string; lost: boolean }
  | { kind: 'failed'; message: string };

export interface LockCalls {
  lock(): Promise<{ expires: string }>;
  takeover(): Promise<{ expires: string }>;
  unlock(): Promise<void>;
}

export interface Timers {
  setInterval(fn: () => void, ms: number): unknown;
  clearInterval(h: unknown): void;
}

const realTimers: Timers = {
  setInterval: (fn, ms) => globalThis.setInterval(fn, ms),
  clearInterval: (h) => globalThis.clearInterval(h as ReturnType<typeof setInterval>),
};

export function heldElsewhere(err: unknown, lost: boolean): LockState {
  if (err instanceof ApiError && err.code === 'LOCK_HELD') {
    const d = (err.details ?? {}) as Record<string, unknown>;
    return { kind: 'elsewhere', message: err.message, lockedBy: typeof d.lockedBy === 'string' ? d.lockedBy : '', lost };
  }
  return { kind: 'failed', message: err instanceof Error ? err.message : String(err) };
}

export class EditLock {
  state: LockState = { kind: 'taking' };
  private timer: unknown = null;
  private stopped = false;

  constructor(
    private readonly calls: LockCalls,
    private readonly onChange: (s: LockState) => void,
    private readonly timers: Timers = realTimers,
  ) {}

  private set(s: LockState): void {
    this.state = s;
    if (!this.stopped) this.onChange(s);
  }

  start(): Promise<void> {
    return this.take(false);
  }

  takeover(): Promise<void> {
    return this.take(true);
  }

  private async take(over: boolean): Promise<void> {
    this.set({ kind: 'taking' });
    try {
      const a = over ? await this.calls.takeover() : await this.calls.lock();
      // The editor was left while the lock was on its way: give it back at once.
      if (this.stopped) return this.release();
      this.set({ kind: 'held', expires: a.expires });
      this.schedule();
    } catch (err) {
      this.set(heldElsewhere(err, false));
    }
  }

  private schedule(): void {
    if (this.timer !== null || this.stopped) return;
    this.timer = this.timers.setInterval(() => void this.renew(), RENEW_MS);
  }

  private clear(): void {
    if (this.timer !== null) this.timers.clearInterval(this.timer);
    this.timer = null;
  }

  async renew(): Promise<void> {
    if (this.state.kind !== 'held') return;
    try {
      const a = await this.calls.lock();
      if (this.stopped) return this.release();
      this.set({ kind: 'held', expires: a.expires });
    } catch (err) {
      // A network failure keeps trying; a lock taken by someone else ends the renewals.
      if (err instanceof ApiError && err.code === 'NETWORK') return;
      this.clear();
      this.set(heldElsewhere(err, true));
    }
  }

  // A save refused because the lock went elsewhere.
  lost(err: unknown): void {
    this.clear();
    this.set(heldElsewhere(err, true));
  }

  stop(): void {
    if (this.stopped) return;
    const held = this.state.kind === 'held';
    this.stopped = true;
    this.clear();
    if (held) this.release();
  }

  private release(): void {
    void this.calls.unlock().catch(() => {});
  }
}
