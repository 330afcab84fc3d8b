// The administrators' notification settings: the mail route, the plant's own mail server,
// the rules, a test through one rule, and the latest delivery results.
import type { ApiClient } from './client';

export type Via = 'tolvane' | 'smtp' | '';

export interface SMTP {
  host: string;
  port: number;
  security: 'starttls' | 'tls' | 'none' | string;
  username: string;
  // Sent only when typed; the server keeps the stored one for the same server and account.
  password?: string;
  from: string;
}

export interface Rule {
  name: string;
  enabled: boolean;
  channel: 'email' | 'webhook' | string;
  to: string[];
  admins: boolean;
  url: string;
  header: string;
  body: string;
  maxPriority: number;
  events: string[];
  comm: boolean;
}

export interface NotifySettings {
  via: Via;
  smtp: SMTP;
  rules: Rule[];
  passwordSet?: boolean;
}

export interface Delivery {
  ts: string;
  rule: string;
  channel: string;
  subject: string;
  ok: boolean;
  error?: string;
}

export interface Recent {
  results: Delivery[] | null;
  dropped: number;
  retrying: number;
  // Rules that cannot deliver until someone changes something (nobody to send to), by name.
  ruleStates?: Record<string, string>;
}

const act = { activity: true };

export const notifyApi = {
  get: (api: ApiClient) => api.get<NotifySettings>('/admin/notifications'),
  put: (api: ApiClient, c: NotifySettings) => api.put<NotifySettings>('/admin/notifications', c, act),
  test: (api: ApiClient, via: Via, smtp: SMTP, rule: Rule) =>
    api.post<Delivery>('/admin/notifications/test', { via, smtp, rule }, act),
  recent: (api: ApiClient) => api.get<Recent>('/admin/notifications/recent'),
};
