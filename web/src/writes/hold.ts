// One hold-to-run control: press, heartbeats every 200 ms while held, release. The
// heartbeat runs on a plain timer outside React, so rendering never decides its pace;
// the server ends a hold whose heartbeats stop, which is what a frozen or closed page
// should get. The phase shown is the one the server confirmed.
import { newId, type HoldAnswer, type PressRequest, type WriteClient } from './client';

export const HEARTBEAT_MS = 200;

export type HoldPhase = 'idle' | 'pressing' | 'held' | 'releasing' | 'released' | 'failed' | 'release_failed';

export interface HoldView {
  phase: HoldPhase;
  message: string | null;
  code: string | null;
}

export interface Confirmed {
  confirmToken?: string;
  reason?: string;
  password?: string;
}

export interface HoldOptions {
  client: WriteClient;
  request: PressRequest;
  onChange: (v: HoldView) => void;
  heartbeatMs?: number;
  // Follow the connection from construction to dispose (default); false leaves it to
  // watchDrops.
  followDrops?: boolean;
}

export const DROPPED = 'The live connection dropped; the server releases the control.';

export class HoldController {
  private holdId: string | null = null;
  private beat: ReturnType<typeof setInterval> | null = null;
  private wantRelease = false;
  private view: HoldView = { phase: 'idle', message: null, code: null };
  private offBeat: (() => void) | null = null;

  private offDrop: (() => void) | null = null;

  constructor(private readonly o: HoldOptions) {
    // A component that is mounted again (the same controller) follows with watchDrops.
    if (o.followDrops !== false) this.offDrop = this.watchDrops();
  }

  // Follows the live connection while the control is on screen; gives the way to stop.
  watchDrops(): () => void {
    return this.o.client.onDrop(() => {
      if (!this.active) return;
      this.stopBeat();
      this.finish();
      this.set('released', DROPPED, 'CONNECTION_LOST');
    });
  }

  get phase(): HoldPhase {
    return this.view.phase;
  }

  // Pressing or held: a release is owed.
  get active(): boolean {
    return this.holdId !== null;
  }

  press(c: Confirmed = {}): void {
    if (this.active) return;
    const id = newId('h');
    this.holdId = id;
    this.wantRelease = false;
    this.set('pressing', null, null);
    this.offBeat = this.o.client.onHeartbeat(id, (a) => this.onBeat(id, a));
    // From the press on: the server counts the hold's silence from its registration,
    // and the press write itself may take longer than the heartbeat time-out.
    this.beat = setInterval(() => this.o.client.heartbeat(id), this.o.heartbeatMs ?? HEARTBEAT_MS);
    void this.o.client.press(id, { ...this.o.request, ...c }).then((a) => this.onPress(id, a));
  }

  release(): void {
    const id = this.holdId;
    if (!id) return;
    this.stopBeat();
    if (this.view.phase === 'pressing') {
      // Sent once the press is answered: a release that overtakes its press finds no
      // hold, and its answer would be kept for the same hold id.
      this.wantRelease = true;
      return;
    }
    this.sendRelease(id);
  }

  dispose(): void {
    this.release();
    this.offDrop?.();
    this.offDrop = null;
  }

  private sendRelease(id: string): void {
    this.set('releasing', null, null);
    void this.o.client.release(id).then((a) => {
      if (this.holdId !== id) return;
      this.finish();
      if (a.state === 'release_failed') this.set('release_failed', a.message ?? null, a.code ?? null);
      else this.set('released', a.code === 'NO_ANSWER' || a.code === 'NOT_CONNECTED' ? (a.message ?? null) : null, a.code ?? null);
    });
  }

  private onPress(id: string, a: HoldAnswer): void {
    if (this.holdId !== id) return;
    if (a.state === 'held') {
      if (this.wantRelease) return this.sendRelease(id);
      this.set('held', null, null);
      return;
    }
    this.stopBeat();
    this.finish();
    if (a.state === 'failed') this.set('failed', a.message ?? null, a.code ?? null);
    else if (a.state === 'release_failed') this.set('release_failed', a.message ?? null, a.code ?? null);
    else this.set('released', a.message ?? null, a.code ?? null);
  }

  private onBeat(id: string, a: HoldAnswer): void {
    // Before the press is answered the hold may not be registered yet.
    if (this.holdId !== id || this.view.phase !== 'held') return;
    if (a.state === 'released') {
      // The server ended the hold (longest hold reached, or a time-out).
      this.stopBeat();
      this.finish();
      this.set('released', 'The server released the control.', null);
    }
  }

  private finish(): void {
    this.holdId = null;
    this.offBeat?.();
    this.offBeat = null;
  }

  private stopBeat(): void {
    if (this.beat) clearInterval(this.beat);
    this.beat = null;
  }

  private set(phase: HoldPhase, message: string | null, code: string | null): void {
    this.view = { phase, message, code };
    this.o.onChange(this.view);
  }
}
