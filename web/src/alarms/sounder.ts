// One alarm sound per browser tab, whichever parts of the screen show its controls (the
// header's bell, a plant header's sound button): they share the player, the rules' state
// and so one "Silence". The tick runs only while something shows it.
import { useEffect, useSyncExternalStore } from 'react';
import type { Alarm, AlarmAudio } from '../api/alarms';
import { useAlarmAudio, useAlarmList } from './hooks';
import { AlarmPlayer } from './player';
import { anyCalling, DEFAULT_AUDIO, newSoundState, silenceAll, stepSound } from './sound';

const TICK_MS = 250;

export interface SoundView {
  calling: boolean;
  blocked: boolean;
}

export class AlarmSounder {
  private readonly player: AlarmPlayer;
  private readonly state = newSoundState();
  private alarms: readonly Alarm[] = [];
  private audio: AlarmAudio = DEFAULT_AUDIO;
  private readonly listeners = new Set<() => void>();
  private timer: ReturnType<typeof setInterval> | null = null;
  private view: SoundView = { calling: false, blocked: false };

  constructor(player = new AlarmPlayer()) {
    this.player = player;
    this.player.onBlockedChange = () => this.publish();
  }

  feed(alarms: readonly Alarm[], audio: AlarmAudio): void {
    this.alarms = alarms;
    this.audio = audio;
  }

  // One step of the rules; the timer calls it, tests call it with their own clock.
  tick(now: number): void {
    const play = stepSound(this.alarms, this.audio, this.state, now);
    if (play) this.player.play(play);
    this.publish();
  }

  silence(): void {
    silenceAll(this.alarms, this.audio, this.state);
    this.publish();
  }

  unlock(): Promise<void> {
    return this.player.unlock().then(() => this.publish());
  }

  snapshot = (): SoundView => this.view;

  subscribe = (fn: () => void): (() => void) => {
    this.listeners.add(fn);
    if (!this.timer) this.timer = setInterval(() => this.tick(Date.now()), TICK_MS);
    return () => {
      this.listeners.delete(fn);
      if (this.listeners.size === 0 && this.timer) {
        clearInterval(this.timer);
        this.timer = null;
        this.player.stop();
      }
    };
  };

  private publish(): void {
    const next = { calling: anyCalling(this.alarms, this.audio, this.state), blocked: this.player.blocked };
    if (next.calling === this.view.calling && next.blocked === this.view.blocked) return;
    this.view = next;
    for (const fn of this.listeners) fn();
  }
}

let shared: AlarmSounder | null = null;

function tabSounder(): AlarmSounder {
  return (shared ??= new AlarmSounder());
}

// The tab's alarm sound, fed with the alarm list and audio settings, and what it does now.
export function useAlarmSound(): SoundView & { silence(): void; unlock(): void } {
  const s = tabSounder();
  const { data } = useAlarmList();
  const audio = useAlarmAudio();
  useEffect(() => {
    s.feed(data ?? [], audio);
  }, [s, data, audio]);
  const view = useSyncExternalStore(s.subscribe, s.snapshot);
  return { ...view, silence: () => s.silence(), unlock: () => void s.unlock() };
}
