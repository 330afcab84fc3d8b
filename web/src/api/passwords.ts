// Getting back in without the password: a reset link by e-mail, a request to the
// administrators, the hint, and the links (reset or invitation) that set a password; and
// the administrators' side: invitation links and deciding the requests.
import type { ApiClient } from './client';
import type { User } from './types';

export interface TokenInfo {
  kind: 'reset' | 'invite' | string;
  username: string;
  displayName: string;
  email: string;
}

export interface PasswordRequest {
  id: number;
  userId: number;
  username: string;
  displayName: string;
  role: string;
  note: string;
  ip: string;
  status: 'pending' | 'approved' | 'rejected' | 'done' | string;
  sentToTolvane: boolean;
  createdAt: string;
  decidedBy: string;
  decidedAt: string | null;
}

const act = { activity: true };

export const passwordsApi = {
  forgot: (api: ApiClient, email: string) => api.post<{ ok: true; emailConnected: boolean }>('/auth/forgot-password', { email }, act),
  help: (api: ApiClient, username: string, note: string) => api.post<{ ok: true }>('/auth/password-help', { username, note }, act),
  hint: (api: ApiClient, username: string) => api.post<{ hint: string }>('/auth/password-hint', { username }, act),
  checkToken: (api: ApiClient, token: string) => api.post<TokenInfo>('/auth/token/check', { token }),
  setByToken: (api: ApiClient, token: string, password: string) =>
    api.post<{ signedIn: true; user: User } | { signedIn: false; username: string }>('/auth/token', { token, password }, act),
  invite: (api: ApiClient, userId: number) => api.post<{ link: string; emailed: boolean; expiresInHours: number }>(`/admin/users/${userId}/invite`, undefined, act),
  requests: (api: ApiClient, status = 'pending') => api.get<PasswordRequest[] | null>(`/admin/password-requests?status=${encodeURIComponent(status)}`),
  approve: (api: ApiClient, id: number) =>
    api.post<{ username: string; oneTimePassword: string; oneTimeUntil: string }>(`/admin/password-requests/${id}/approve`, undefined, act),
  reject: (api: ApiClient, id: number) => api.post<void>(`/admin/password-requests/${id}/reject`, undefined, act),
};

// The token of a set-password link: "/set-password#t=…" (in the fragment, so it never
// reaches a server log).
export function linkToken(hash: string): string | null {
  const m = /(?:^#|&)t=([A-Za-z0-9_-]{40,64})(?:&|$)/.exec(hash);
  return m ? m[1] : null;
}
