// The designer's library routes under /admin: symbols, the menu, grants, kiosk
// rotations, templates, assets, tag usages and replacement, and project exchange.
import type { ApiClient, CallOptions } from '../../api/client';
import type { AppPage, Navigation, Parameter, RotationEntry, SymbolDocument } from '../../runtime/document';
import type { Issue, PublishResult, Reference, Template } from '../api';

export interface SymbolInfo {
  id: number;
  publicId: string;
  name: string;
  category: string;
  builtIn: boolean;
  currentVersion: number | null;
  draftRev: number;
  updatedAt: string;
  draft?: SymbolDocument;
  published?: SymbolDocument;
}

export interface Usage {
  pageId: number;
  publicId: string;
  name: string;
  publishedWith: number;
  outdated: boolean;
  instances: number;
  unpublishedChanges: boolean;
}

export interface RepublishResult {
  pageId: number;
  name: string;
  ok: boolean;
  version?: number;
  issues?: Issue[];
}

export type NavKind = 'folder' | 'page' | 'view' | 'heading' | 'divider';

export interface NavItem {
  kind: NavKind;
  label: string;
  icon: string;
  pageId?: string;
  view?: string;
  params?: Record<string, unknown>;
  children?: NavItem[];
  lines?: number[];
}

export interface Grant {
  userId: number | null;
  username?: string;
  level: 'view' | 'operate';
}

export interface Asset {
  id: number;
  publicId: string;
  filename: string;
  mime: string;
  size: number;
  createdAt: string;
}

export interface TagRef {
  componentId?: string;
  path?: string;
  tag?: string;
  [key: string]: unknown;
}

export interface TagUsage {
  kind: string;
  id: number;
  publicId: string;
  name: string;
  refs: TagRef[];
  templates: TagRef[];
  inDraft: boolean;
  inPublished: boolean;
}

export interface Rename {
  from: string;
  to: string;
  machine?: boolean;
}

export interface ReplaceRequest {
  renames: Rename[];
  pageIds: number[];
  symbols: boolean;
  publish: boolean;
  dryRun: boolean;
}

export interface ReplaceResult {
  kind: string;
  id: number;
  name: string;
  changes: number;
  version?: number;
  skipped?: string;
  issues?: Issue[];
  published: boolean;
}

export type ImportStatus = 'new' | 'same' | 'conflict';
export type ImportChoice = 'create' | 'skip' | 'overwrite' | 'rename';

export interface ImportItem {
  key: string;
  kind: string;
  name: string;
  status: ImportStatus;
  choice: ImportChoice;
  detail?: string;
}

export interface ImportPreview {
  items: ImportItem[];
  exportedAt: string;
  appVersion: string;
  site: string;
}

export interface ImportResult {
  created: number;
  updated: number;
  skipped: number;
  published: number;
  warnings: string[];
}

export interface UserRef {
  id: number;
  username: string;
  displayName?: string;
  role: string;
  isKiosk?: boolean;
}

const act: CallOptions = { activity: true };

// The project file can hold 96 MiB of request body: its Base64 text and a few keys.
export const IMPORT_BODY_LIMIT = 100_663_296;
// The upload body limit of assets, the same way.
export const UPLOAD_BODY_LIMIT = 34_956_629;

// Standard Base64 with padding, in slices so that a large file does not overflow the
// argument list of fromCharCode.
export function toBase64(bytes: Uint8Array): string {
  let bin = '';
  const step = 0x8000;
  for (let i = 0; i < bytes.length; i += step) bin += String.fromCharCode(...bytes.subarray(i, i + step));
  return btoa(bin);
}

// The length of the Base64 text of n bytes.
export function base64Length(n: number): number {
  return Math.ceil(n / 3) * 4;
}

export const libraryApi = {
  symbols: (api: ApiClient, signal?: AbortSignal) => api.get<SymbolInfo[]>('/admin/symbols', { signal }),
  symbol: (api: ApiClient, id: number, signal?: AbortSignal) => api.get<SymbolInfo>(`/admin/symbols/${id}`, { signal }),
  // The server gives a new symbol its public id.
  createSymbol: (api: ApiClient, doc: Omit<SymbolDocument, 'id'>) => api.post<SymbolInfo>('/admin/symbols', doc, act),
  saveSymbol: (api: ApiClient, id: number, rev: number, doc: SymbolDocument) =>
    api.put<{ draftRev: number }>(`/admin/symbols/${id}/draft`, doc, { ...act, headers: { 'If-Match': `"${rev}"` } }),
  publishSymbol: (api: ApiClient, id: number) => api.post<PublishResult>(`/admin/symbols/${id}/publish`, undefined, act),
  usages: (api: ApiClient, id: number, signal?: AbortSignal) => api.get<Usage[]>(`/admin/symbols/${id}/usages`, { signal }),
  republish: (api: ApiClient, id: number) => api.post<RepublishResult[]>(`/admin/symbols/${id}/republish-usages`, undefined, act),
  duplicateSymbol: (api: ApiClient, id: number, name: string) =>
    api.post<SymbolInfo>(`/admin/symbols/${id}/duplicate`, name.trim() ? { name: name.trim() } : undefined, act),
  deleteSymbol: (api: ApiClient, id: number) => api.del<void>(`/admin/symbols/${id}`, act),

  navigation: (api: ApiClient, signal?: AbortSignal) => api.get<NavItem[]>('/admin/navigation', { signal }),
  putNavigation: (api: ApiClient, items: NavItem[]) => api.put<NavItem[]>('/admin/navigation', items, act),
  previewNavigation: (api: ApiClient, userId: number, signal?: AbortSignal) =>
    api.get<Navigation>(`/admin/navigation/preview?userId=${userId}`, { signal }),

  grants: (api: ApiClient, pageId: number, signal?: AbortSignal) => api.get<Grant[]>(`/admin/pages/${pageId}/grants`, { signal }),
  putGrants: (api: ApiClient, pageId: number, list: Grant[]) =>
    api.put<Grant[]>(
      `/admin/pages/${pageId}/grants`,
      list.map((g) => ({ userId: g.userId, level: g.level })),
      act,
    ),

  rotation: (api: ApiClient, userId: number, signal?: AbortSignal) =>
    api.get<RotationEntry[]>(`/admin/users/${userId}/kiosk-rotation`, { signal }),
  putRotation: (api: ApiClient, userId: number, list: RotationEntry[]) =>
    api.put<RotationEntry[]>(
      `/admin/users/${userId}/kiosk-rotation`,
      list.map((e) => ({ pageId: e.pageId, seconds: e.seconds })),
      act,
    ),
  users: (api: ApiClient, signal?: AbortSignal) => api.get<UserRef[]>('/admin/users', { signal }),

  templates: (api: ApiClient, signal?: AbortSignal) => api.get<Template[]>('/admin/page-templates', { signal }),
  saveTemplate: (api: ApiClient, pageId: number, name: string, description: string) =>
    api.post<Template>('/admin/page-templates', { pageId, name, description }, act),
  deleteTemplate: (api: ApiClient, id: number) => api.del<void>(`/admin/page-templates/${id}`, act),

  assets: (api: ApiClient, signal?: AbortSignal) => api.get<Asset[]>('/admin/assets', { signal }),
  upload: (api: ApiClient, filename: string, bytes: Uint8Array) =>
    api.post<Asset>('/admin/assets', { filename, data: toBase64(bytes) }, act),
  deleteAsset: (api: ApiClient, id: number) => api.del<void>(`/admin/assets/${id}`, act),

  tagUsages: (api: ApiClient, tag: string, signal?: AbortSignal) =>
    api.get<TagUsage[]>(`/admin/tag-usages?tag=${encodeURIComponent(tag)}`, { signal }),
  replaceTags: (api: ApiClient, req: ReplaceRequest) => api.post<ReplaceResult[]>('/admin/tag-replace', req, act),

  exportProject: (api: ApiClient, machines: boolean) => api.download('POST', '/admin/export', { machines }, act),
  importPreview: (api: ApiClient, file: string) => api.post<ImportPreview>('/admin/import', { file, apply: false }, act),
  importApply: (api: ApiClient, file: string, choices: Record<string, ImportChoice>) =>
    api.post<ImportResult>('/admin/import', { file, apply: true, choices }, act),

  versionDocument: (api: ApiClient, pageId: number, version: number, signal?: AbortSignal) =>
    api.get<unknown>(`/admin/pages/${pageId}/versions/${version}`, { signal }),
  previewPage: (api: ApiClient, pageId: number, asUser: number | null, signal?: AbortSignal) =>
    api.get<AppPage>(`/admin/pages/${pageId}/preview${asUser !== null ? `?asUser=${asUser}` : ''}`, { signal }),
};

export type { Parameter, Reference };
