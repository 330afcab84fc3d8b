// When the alarm sound plays: the most urgent alarm that is active, not acknowledged, not
// shelved and not silenced decides, through its priority's audio setting. A pure step
// function, driven by a timer, so the rules can be tested without audio.
import type { Alarm, AlarmAudio, PriorityAudio } from '../api/alarms';

export const DEFAULT_AUDIO: AlarmAudio = {
  enabled: true,
  volume: 70,
  autoSilenceSec: 0,
  priorities: {
    '1': { sound: 'siren', mode: 'continuous', repeatSec: 2 },
    '2': { sound: 'beep', mode: 'repeat', repeatSec: 2 },
    '3': { sound: 'chime', mode: 'once', repeatSec: 2 },
    '4': { sound: 'beep', mode: 'off', repeatSec: 2 },
  },
};

// How long each built-in sound lasts; "continuous" plays it back to back.
export const BUILTIN_MS: Record<string, number> = { siren: 1600, klaxon: 1000, beep: 400, chime: 1200, bell: 1500 };
const CUSTOM_MS = 2000;

export function soundLength(sound: string): number {
  return BUILTIN_MS[sound] ?? CUSTOM_MS;
}

export interface SoundState {
  // When the current sounding began (null: silent), for the automatic silence.
  startedAt: number | null;
  lastPlayAt: number | null;
  // Alarms silenced by the person or by the automatic silence.
  silenced: Set<string>;
  // Alarms of mode "once" that have been heard.
  heard: Set<string>;
}

export function newSoundState(): SoundState {
  return { startedAt: null, lastPlayAt: null, silenced: new Set(), heard: new Set() };
}

export interface Play {
  sound: string;
  priority: number;
  volume: number;
}

function priorityAudio(audio: AlarmAudio, p: number): PriorityAudio | undefined {
  return audio.priorities[String(p)] ?? DEFAULT_AUDIO.priorities[String(p)];
}

function calling(a: Alarm, audio: AlarmAudio, st: SoundState): boolean {
  if (!a.active || a.acked || a.shelved || st.silenced.has(a.key)) return false;
  const pa = priorityAudio(audio, a.priority);
  if (!pa || pa.mode === 'off') return false;
  return pa.mode !== 'once' || !st.heard.has(a.key);
}

// One step at time `now`: the sound to start now, or null. Updates `st`.
export function stepSound(alarms: readonly Alarm[], audio: AlarmAudio, st: SoundState, now: number): Play | null {
  // Keys of alarms that went away are forgotten: an alarm raised again sounds again.
  const present = new Set(alarms.filter((a) => a.active && !a.acked).map((a) => a.key));
  for (const k of st.silenced) if (!present.has(k)) st.silenced.delete(k);
  for (const k of st.heard) if (!present.has(k)) st.heard.delete(k);

  if (!audio.enabled || audio.volume <= 0) {
    st.startedAt = null;
    return null;
  }
  const callers = alarms.filter((a) => calling(a, audio, st));
  if (callers.length === 0) {
    st.startedAt = null;
    return null;
  }
  if (st.startedAt === null) {
    st.startedAt = now;
    st.lastPlayAt = null;
  }
  if (audio.autoSilenceSec > 0 && now - st.startedAt >= audio.autoSilenceSec * 1000) {
    for (const a of callers) st.silenced.add(a.key);
    st.startedAt = null;
    return null;
  }
  const top = Math.min(...callers.map((a) => a.priority));
  const pa = priorityAudio(audio, top)!;
  const every = pa.mode === 'repeat' ? Math.max(1, pa.repeatSec) * 1000 : soundLength(pa.sound);
  if (pa.mode === 'once') {
    for (const a of callers) if (a.priority === top) st.heard.add(a.key);
  } else if (st.lastPlayAt !== null && now - st.lastPlayAt < every) {
    return null;
  }
  st.lastPlayAt = now;
  return { sound: pa.sound, priority: top, volume: audio.volume / 100 };
}

// The person's "Silence": every alarm calling now stays quiet until a new one comes.
export function silenceAll(alarms: readonly Alarm[], audio: AlarmAudio, st: SoundState): void {
  for (const a of alarms) if (calling(a, audio, st)) st.silenced.add(a.key);
  st.startedAt = null;
}

export function anyCalling(alarms: readonly Alarm[], audio: AlarmAudio, st: SoundState): boolean {
  return audio.enabled && audio.volume > 0 && alarms.some((a) => calling(a, audio, st));
}
