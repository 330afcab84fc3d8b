// The assistant: who may use it, the administrators' settings, one chat turn as a stream
// of events, answers to its approvals, and the person's stored chats and projects.
import type { ApiClient } from './client';

export type AIRole = 'admin' | 'supervisor' | 'user' | 'viewer';

export interface AIStatus {
  mode: 'own_key' | 'tolvane' | string;
  available: boolean;
  reason?: string;
  canBuild: boolean;
  canWrite: boolean;
  keySet: boolean;
}

export interface AISettings {
  roles: AIRole[];
  allowBuild: boolean;
  allowWrites: boolean;
  imageSearch: boolean;
  model?: string;
  keySet: boolean;
  mode: 'own_key' | 'tolvane' | string;
}

// What PUT takes: every field each time; ownKey only to set ("...") or remove ("") the key.
export interface AISettingsBody {
  roles: AIRole[];
  allowBuild: boolean;
  allowWrites: boolean;
  imageSearch: boolean;
  model: string;
  ownKey?: string;
}

export type Level = '' | 'auto' | 'low' | 'medium' | 'max';

export interface ChatRequest {
  conversationId: string;
  message: string;
  page?: { path: string; title: string };
  projectId?: number | null;
  autoApprove?: boolean;
  level?: Level;
}

// One line of the stream.
export interface AIEvent {
  type: string;
  text?: string;
  id?: string;
  tool?: string;
  summary?: string;
  ok?: boolean;
  data?: unknown;
}

export interface ChatRow {
  id: string;
  title: string;
  projectId: number | null;
  updatedAt: string;
}

export interface ProjectRow {
  id: number;
  name: string;
  instructions: string;
  chats: number;
  updatedAt: string;
}

export interface StoredChat extends ChatRow {
  display: unknown;
}

const act = { activity: true };
const enc = encodeURIComponent;

export const aiApi = {
  status: (api: ApiClient) => api.get<AIStatus>('/ai/status'),
  settings: (api: ApiClient) => api.get<AISettings>('/admin/ai'),
  saveSettings: (api: ApiClient, b: AISettingsBody) => api.put<AISettings>('/admin/ai', b, act),
  approve: (api: ApiClient, conversationId: string, id: string, approve: boolean) =>
    api.post<{ ok: boolean }>('/ai/approve', { conversationId, id, approve }, act),
  stop: (api: ApiClient, conversationId: string) => api.post<{ ok: boolean }>('/ai/stop', { conversationId }, act),
  chats: (api: ApiClient) => api.get<{ projects: ProjectRow[]; chats: ChatRow[] }>('/ai/chats'),
  chat: (api: ApiClient, id: string) => api.get<StoredChat>(`/ai/chats/${enc(id)}`),
  renameChat: (api: ApiClient, id: string, title: string) => api.put<void>(`/ai/chats/${enc(id)}`, { title }, act),
  moveChat: (api: ApiClient, id: string, projectId: number | null) => api.put<void>(`/ai/chats/${enc(id)}`, { projectId }, act),
  deleteChat: (api: ApiClient, id: string) => api.del<void>(`/ai/chats/${enc(id)}`, act),
  saveDisplay: (api: ApiClient, id: string, items: unknown[]) => api.put<void>(`/ai/chats/${enc(id)}/display`, { items }),
  newProject: (api: ApiClient, name: string, instructions: string) =>
    api.post<ProjectRow>('/ai/projects', { name, instructions }, act),
  saveProject: (api: ApiClient, id: number, p: { name?: string; instructions?: string }) => api.put<void>(`/ai/projects/${id}`, p, act),
  deleteProject: (api: ApiClient, id: number) => api.del<void>(`/ai/projects/${id}`, act),
};

// Runs one turn: every event as it arrives, in order. Lines that are not JSON objects are
// skipped; a refusal before the stream starts throws the server's ApiError.
export async function chatTurn(api: ApiClient, req: ChatRequest, onEvent: (e: AIEvent) => void, signal?: AbortSignal): Promise<void> {
  const res = await api.stream('/ai/chat', req, { activity: true, signal });
  if (!res.body) {
    for (const line of (await res.text()).split('\n')) emitLine(line, onEvent);
    return;
  }
  const reader = res.body.getReader();
  const dec = new TextDecoder();
  let buf = '';
  for (;;) {
    const { value, done } = await reader.read();
    if (done) break;
    buf += dec.decode(value, { stream: true });
    let nl: number;
    while ((nl = buf.indexOf('\n')) >= 0) {
      emitLine(buf.slice(0, nl), onEvent);
      buf = buf.slice(nl + 1);
    }
  }
  buf += dec.decode();
  emitLine(buf, onEvent);
}

function emitLine(line: string, onEvent: (e: AIEvent) => void) {
  if (line.trim() === '') return;
  let v: unknown;
  try {
    v = JSON.parse(line);
  } catch {
    return;
  }
  if (typeof v === 'object' && v !== null && typeof (v as AIEvent).type === 'string') onEvent(v as AIEvent);
}
