// Own account (profile, two-step sign-in) and the administrators' account routes: users,
// the audit log and API keys.
import { queryString, type ApiClient } from './client';
import type { User } from './types';

// One account as user administration answers it.
export interface UserView extends User {
  homePage: string;
  locked: boolean;
  lines: number[];
}

export interface UserRequest {
  username?: string;
  displayName?: string;
  email?: string;
  password?: string;
  role?: string;
  isKiosk?: boolean;
  hideNavigation?: boolean;
  mustChangePassword?: boolean;
  disabled?: boolean;
}

export interface ProfileChange {
  displayName: string;
  email: string;
  phone: string;
  // Sent only when the hint is changed; a non-empty hint needs the password.
  hint?: string;
  password?: string;
}

export interface ProfileAnswer {
  user: User;
  passwordHint: string;
}

export interface TwoFactorSetup {
  secret: string;
  uri: string;
}

export interface AuditEntry {
  id: number;
  ts: string;
  userId: number | null;
  username: string;
  action: string;
  entity: string;
  entityId: string | null;
  details: unknown;
  hash: string;
}

export interface AuditPage {
  items: AuditEntry[];
  nextCursor: string | null;
}

export interface AuditFilter {
  from?: string;
  to?: string;
  user?: string;
  action?: string;
  entity?: string;
  cursor?: string | null;
  limit?: number;
}

export interface AuditVerify {
  ok: boolean;
  rows: number;
  brokenAt?: number;
  message: string;
}

export interface APIKey {
  id: number;
  name: string;
  prefix: string;
  createdBy: string;
  createdAt: string;
  expiresAt: string | null;
  lastUsedAt: string | null;
  revokedAt: string | null;
  // The key itself, only in the answer that made it.
  key?: string;
}

const act = { activity: true };

export const accounts = {
  putProfile: (api: ApiClient, p: ProfileChange) => api.put<ProfileAnswer>('/auth/profile', p, act),
  setupTwoFactor: (api: ApiClient, password: string) =>
    api.post<TwoFactorSetup>('/auth/two-factor/setup', { password }, act),
  enableTwoFactor: (api: ApiClient, code: string) => api.post<void>('/auth/two-factor/enable', { code }, act),
  disableTwoFactor: (api: ApiClient, password: string, code: string) =>
    api.post<void>('/auth/two-factor/disable', { password, code }, act),

  listUsers: (api: ApiClient) => api.get<UserView[]>('/admin/users'),
  createUser: (api: ApiClient, u: UserRequest) => api.post<UserView>('/admin/users', u, act),
  updateUser: (api: ApiClient, id: number, u: UserRequest) => api.put<UserView>(`/admin/users/${id}`, u, act),
  deleteUser: (api: ApiClient, id: number) => api.del<void>(`/admin/users/${id}`, act),
  // Without a password the server draws one and answers it.
  resetPassword: (api: ApiClient, id: number, password?: string) =>
    api.post<{ password: string }>(`/admin/users/${id}/reset-password`, password ? { password } : undefined, act),
  unlockUser: (api: ApiClient, id: number) => api.post<void>(`/admin/users/${id}/unlock`, undefined, act),
  resetTwoFactor: (api: ApiClient, id: number) => api.post<void>(`/admin/users/${id}/reset-two-factor`, undefined, act),

  listAudit: (api: ApiClient, f: AuditFilter) =>
    api.get<AuditPage>(
      '/admin/audit' +
        queryString({ from: f.from, to: f.to, user: f.user, action: f.action, entity: f.entity, cursor: f.cursor, limit: f.limit }),
    ),
  verifyAudit: (api: ApiClient) => api.post<AuditVerify>('/admin/audit/verify', undefined, act),

  listKeys: (api: ApiClient) => api.get<APIKey[]>('/admin/api-keys'),
  createKey: (api: ApiClient, name: string, expiresAt?: string) =>
    api.post<APIKey>('/admin/api-keys', expiresAt ? { name, expiresAt } : { name }, act),
  revokeKey: (api: ApiClient, id: number) => api.del<void>(`/admin/api-keys/${id}`, act),
};

export interface GroupRole {
  group: string;
  role: string;
}

export interface DirectorySettings {
  enabled: boolean;
  url: string;
  startTls: boolean;
  allowPlain: boolean;
  caCert: string;
  bindDn: string;
  // Never sent back; an empty one keeps the stored password while the server stays.
  bindPassword?: string;
  baseDn: string;
  userFilter: string;
  nameAttr: string;
  nestedGroups: boolean;
  groups: GroupRole[];
  defaultRole: string;
  passwordSet?: boolean;
}

export interface DirectoryTest {
  ok: boolean;
  message: string;
  role?: string;
  groups?: string[];
  displayName?: string;
}

export const directoryApi = {
  get: (api: ApiClient) => api.get<DirectorySettings>('/admin/directory'),
  put: (api: ApiClient, c: DirectorySettings) => api.put<DirectorySettings>('/admin/directory', c, { activity: true }),
  test: (api: ApiClient, config: DirectorySettings, username: string, password: string) =>
    api.post<DirectoryTest>('/admin/directory/test', { config, username, password }, { activity: true }),
};
