// Plays alarm sounds: the built-in tones drawn with Web Audio, uploaded sounds from the
// server by id. Browsers refuse sound until the person has interacted with the page;
// `blocked` tells the screen to offer "Enable sound", whose click calls `unlock`.
import { soundURL } from '../api/alarms';
import { soundLength, type Play } from './sound';

type Tone = { f0: number; f1: number; type: OscillatorType; at: number; len: number };

// Each built-in sound as a few tones: frequency from f0 to f1, start and length in seconds.
const TONES: Record<string, Tone[]> = {
  siren: [
    { f0: 600, f1: 1200, type: 'sawtooth', at: 0, len: 0.8 },
    { f0: 1200, f1: 600, type: 'sawtooth', at: 0.8, len: 0.8 },
  ],
  klaxon: [
    { f0: 420, f1: 420, type: 'square', at: 0, len: 0.45 },
    { f0: 350, f1: 350, type: 'square', at: 0.5, len: 0.45 },
  ],
  beep: [{ f0: 1000, f1: 1000, type: 'sine', at: 0, len: 0.25 }],
  chime: [
    { f0: 880, f1: 880, type: 'sine', at: 0, len: 0.6 },
    { f0: 660, f1: 660, type: 'sine', at: 0.5, len: 0.7 },
  ],
  bell: [{ f0: 1320, f1: 1310, type: 'triangle', at: 0, len: 1.5 }],
};

export class AlarmPlayer {
  private ctx: AudioContext | null = null;
  private current: HTMLAudioElement | null = null;
  private blockedValue = false;
  onBlockedChange?: (blocked: boolean) => void;

  get blocked(): boolean {
    return this.blockedValue;
  }

  private setBlocked(b: boolean) {
    if (b === this.blockedValue) return;
    this.blockedValue = b;
    this.onBlockedChange?.(b);
  }

  private context(): AudioContext | null {
    if (this.ctx) return this.ctx;
    const Ctx = globalThis.AudioContext ?? (globalThis as { webkitAudioContext?: typeof AudioContext }).webkitAudioContext;
    if (!Ctx) return null;
    this.ctx = new Ctx();
    return this.ctx;
  }

  // Called from the person's click.
  async unlock(): Promise<void> {
    const ctx = this.context();
    try {
      await ctx?.resume();
    } catch {
      // stays blocked
    }
    this.setBlocked(ctx !== null && ctx.state !== 'running');
  }

  play(p: Play): void {
    if (p.sound.startsWith('custom:')) {
      this.playFile(p.sound.slice(7), p.volume);
      return;
    }
    const ctx = this.context();
    if (!ctx) return;
    if (ctx.state !== 'running') {
      // Not yet allowed: try, and tell the screen when it stays refused.
      ctx.resume().then(
        () => this.setBlocked((ctx.state as string) !== 'running'),
        () => this.setBlocked(true),
      );
      this.setBlocked(true);
      return;
    }
    this.setBlocked(false);
    const t0 = ctx.currentTime + 0.01;
    for (const t of TONES[p.sound] ?? TONES.beep) {
      const osc = ctx.createOscillator();
      const gain = ctx.createGain();
      osc.type = t.type;
      osc.frequency.setValueAtTime(t.f0, t0 + t.at);
      osc.frequency.linearRampToValueAtTime(t.f1, t0 + t.at + t.len);
      gain.gain.setValueAtTime(0.0001, t0 + t.at);
      gain.gain.exponentialRampToValueAtTime(Math.max(0.0002, 0.5 * p.volume), t0 + t.at + 0.02);
      gain.gain.exponentialRampToValueAtTime(0.0001, t0 + t.at + t.len);
      osc.connect(gain).connect(ctx.destination);
      osc.start(t0 + t.at);
      osc.stop(t0 + t.at + t.len + 0.05);
    }
  }

  private playFile(id: string, volume: number): void {
    if (!/^\d+$/.test(id)) return;
    this.current?.pause();
    const a = new Audio(soundURL(id));
    a.volume = Math.min(1, Math.max(0, volume));
    this.current = a;
    // Never longer than a built-in would take: a long upload must not drown the next.
    const stop = setTimeout(() => a.pause(), soundLength('custom:' + id) * 3);
    a.play().then(
      () => this.setBlocked(false),
      (err: unknown) => {
        clearTimeout(stop);
        if ((err as { name?: string })?.name === 'NotAllowedError') this.setBlocked(true);
      },
    );
  }

  stop(): void {
    this.current?.pause();
    this.current = null;
    void this.ctx?.close().catch(() => {});
    this.ctx = null;
  }
}
