// Operator alarm routes and the administrators' alarm definitions, sounds and audio.
import { queryString, type ApiClient } from './client';
import type { ScalarValue } from './types';

export interface Alarm {
  key: string;
  kind: string;
  defId?: number;
  tagId?: number;
  machineId: number;
  source: string;
  name: string;
  message: string;
  priority: number;
  category: string;
  active: boolean;
  acked: boolean;
  activeAt: string;
  clearedAt?: string;
  ackedAt?: string;
  ackedBy?: string;
  ackNote?: string;
  shelvedUntil?: string;
  shelvedBy?: string;
  value: ScalarValue;
  shelved: boolean;
  canAck: boolean;
}

export interface AlarmEvent {
  id: number;
  ts: string;
  key: string;
  kind: string;
  priority: number;
  category: string;
  source: string;
  name: string;
  message: string;
  value: ScalarValue;
  username?: string;
  note?: string;
}

export interface AlarmDef {
  id: number;
  tagId: number;
  machineId?: number;
  name: string;
  condition: string;
  setpoint: number;
  deadband: number;
  delayMs: number;
  priority: number;
  message: string;
  enabled: boolean;
  category: string;
  tag?: string;
  unit?: string;
}

export type AlarmDefInput = Omit<AlarmDef, 'id' | 'tag' | 'unit'>;

export interface PriorityAudio {
  sound: string;
  mode: 'continuous' | 'repeat' | 'once' | 'off' | string;
  repeatSec: number;
}

export interface AlarmAudio {
  enabled: boolean;
  volume: number;
  autoSilenceSec: number;
  priorities: Record<string, PriorityAudio>;
}

export interface AlarmSound {
  id: number;
  name: string;
  mime: string;
  size: number;
  createdBy: string;
  createdAt: string;
}

export interface HistoryQuery {
  from?: string;
  to?: string;
  limit?: number;
}

const act = { activity: true };

export const alarmsApi = {
  list: (api: ApiClient, signal?: AbortSignal) => api.get<{ alarms: Alarm[] }>('/app/alarms', { signal }),
  ack: (api: ApiClient, keys: string[], note = '') =>
    api.post<{ acked: number; skipped: number }>('/app/alarms/ack', { keys, note }, act),
  // Zero minutes takes the alarm off the shelf.
  shelve: (api: ApiClient, key: string, minutes: number, note: string) =>
    api.post<void>('/app/alarms/shelve', { key, minutes, note }, act),
  history: (api: ApiClient, q: HistoryQuery) =>
    api.get<{ events: AlarmEvent[]; truncated: boolean }>(
      '/app/alarms/history' + queryString({ from: q.from, to: q.to, limit: q.limit }),
      act,
    ),

  listDefs: (api: ApiClient) => api.get<AlarmDef[]>('/admin/alarms'),
  createDef: (api: ApiClient, d: AlarmDefInput) => api.post<AlarmDef>('/admin/alarms', d, act),
  updateDef: (api: ApiClient, id: number, d: AlarmDefInput) => api.put<AlarmDef>(`/admin/alarms/${id}`, d, act),
  deleteDef: (api: ApiClient, id: number, force = false) =>
    api.del<void>(`/admin/alarms/${id}${force ? '?force=1' : ''}`, act),

  getAudio: (api: ApiClient) => api.get<AlarmAudio>('/admin/alarm-audio'),
  putAudio: (api: ApiClient, a: AlarmAudio) => api.put<AlarmAudio>('/admin/alarm-audio', a, act),
  listSounds: (api: ApiClient) => api.get<AlarmSound[]>('/admin/alarm-sounds'),
  uploadSound: (api: ApiClient, name: string, data: string) =>
    api.post<AlarmSound>('/admin/alarm-sounds', { name, data }, act),
  deleteSound: (api: ApiClient, id: number) => api.del<void>(`/admin/alarm-sounds/${id}`, act),
};

export const soundURL = (id: number | string) => `/api/v1/alarm-sounds/${id}`;
