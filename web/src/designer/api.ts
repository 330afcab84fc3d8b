// The designer's routes under /admin: pages, drafts under revision, the edit lock,
// validation and publishing, templates and the tag list for the picker.
import type { ApiClient, CallOptions } from '../api/client';
import type { PageDocument, PageKind, Parameter } from '../runtime/document';

export interface Issue {
  severity: 'error' | 'warning';
  code: string;
  componentId?: string;
  path?: string;
  message: string;
}

export interface PageSummary {
  id: number;
  publicId: string;
  name: string;
  slug: string;
  kind: PageKind;
  icon: string;
  publishedVersion: number | null;
  publishedAt: string | null;
  lastVersion: number;
  draftUpdatedAt: string;
  draftUpdatedBy: string;
  draftRev: number;
  unpublishedChanges: boolean;
  lockedBy?: string;
  lockExpires?: string;
  symbols: string[];
  outdatedSymbols: string[];
  parameters: Parameter[];
  grantCount: number;
  allUsers?: string;
}

export interface Page extends PageSummary {
  draft: PageDocument | null;
}

export interface CreateRequest {
  name: string;
  slug?: string;
  kind: PageKind;
  icon?: string;
  width?: number;
  height?: number;
  templateId?: number;
}

export interface Template {
  id: number;
  name: string;
  description: string;
  kind: PageKind;
  builtIn: boolean;
  createdBy?: string;
  createdAt?: string;
}

export interface Reference {
  kind: 'navigation' | 'home_page' | 'page';
  name: string;
}

export interface PickerTag {
  id: number;
  name: string;
  fullName: string;
  machineId: number;
  machineName: string;
  lineName: string;
  dataType?: string;
  unit?: string;
}

export interface LockAnswer {
  lockedBy: string;
  expires: string;
}

export interface Version {
  version: number;
  publishedAt: string;
  publishedBy: string;
  note: string;
  current: boolean;
}

export interface PublishResult {
  version: number;
  issues: Issue[];
}

const act: CallOptions = { activity: true };

// The editing session tells two tabs of one user apart: the server's form is up to 64
// letters, digits, "-" or "_".
export function newEditSession(): string {
  const b = new Uint8Array(12);
  crypto.getRandomValues(b);
  return 'ed-' + Array.from(b, (x) => x.toString(16).padStart(2, '0')).join('');
}

const withSession = (session: string, extra: Record<string, string> = {}): CallOptions => ({
  ...act,
  headers: { 'X-Edit-Session': session, ...extra },
});

export const designerApi = {
  pages: (api: ApiClient, signal?: AbortSignal) => api.get<PageSummary[]>('/admin/pages', { signal }),
  page: (api: ApiClient, id: number, signal?: AbortSignal) => api.get<Page>(`/admin/pages/${id}`, { signal }),
  create: (api: ApiClient, req: CreateRequest) => api.post<Page>('/admin/pages', req, act),
  duplicate: (api: ApiClient, id: number, name = '', slug = '') => api.post<Page>(`/admin/pages/${id}/duplicate`, { name, slug }, act),
  references: (api: ApiClient, id: number) => api.get<Reference[]>(`/admin/pages/${id}/references`),
  remove: (api: ApiClient, id: number, confirm: boolean) => api.del<void>(`/admin/pages/${id}${confirm ? '?confirm=true' : ''}`, act),
  templates: (api: ApiClient, signal?: AbortSignal) => api.get<Template[]>('/admin/page-templates', { signal }),
  tags: (api: ApiClient, search: string, signal?: AbortSignal) =>
    api.get<PickerTag[]>(`/admin/tags${search ? `?search=${encodeURIComponent(search)}` : ''}`, { signal }),

  lock: (api: ApiClient, id: number, session: string) => api.post<LockAnswer>(`/admin/pages/${id}/lock`, undefined, withSession(session)),
  takeover: (api: ApiClient, id: number, session: string) => api.post<LockAnswer>(`/admin/pages/${id}/takeover`, undefined, withSession(session)),
  unlock: (api: ApiClient, id: number, session: string) =>
    api.post<void>(`/admin/pages/${id}/unlock`, undefined, { ...withSession(session), keepalive: true }),
  saveDraft: (api: ApiClient, id: number, session: string, rev: number, doc: PageDocument) =>
    api.put<{ draftRev: number }>(`/admin/pages/${id}/draft`, doc, withSession(session, { 'If-Match': `"${rev}"` })),
  validate: (api: ApiClient, id: number, doc: PageDocument) => api.post<{ issues: Issue[] }>(`/admin/pages/${id}/validate`, doc, act),
  publish: (api: ApiClient, id: number, session: string, note: string) =>
    api.post<PublishResult>(`/admin/pages/${id}/publish`, { note }, withSession(session)),
  versions: (api: ApiClient, id: number, signal?: AbortSignal) => api.get<Version[]>(`/admin/pages/${id}/versions`, { signal }),
  rollback: (api: ApiClient, id: number, version: number) => api.post<PublishResult>(`/admin/pages/${id}/rollback/${version}`, undefined, act),
  unpublish: (api: ApiClient, id: number) => api.post<void>(`/admin/pages/${id}/unpublish`, undefined, act),
};
