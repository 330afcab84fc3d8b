// Recipes: templates and their fields, recipes with versions and approval, loading with a
// preview, batch records, the deviation view, rules and the CSV exchange.
import type { ApiClient } from './client';
import { queryString } from './client';

export type RecipeValue = string | number | boolean | null;
export type Values = Record<string, RecipeValue>;

export interface RecipeOption {
  label: string;
  value: RecipeValue;
}

export interface RecipeField {
  key: string;
  label: string;
  kind: 'text' | 'number' | 'choice' | string;
  unit: string;
  tagId: number | null;
  tagRequired?: boolean;
  isKey: boolean;
  scalable: boolean;
  min: number | null;
  max: number | null;
  minField: string;
  maxField: string;
  options: RecipeOption[];
}

export interface RecipeTemplate {
  id: number;
  name: string;
  machineId: number | null;
  machine: string;
  interlockTagId: number | null;
  interlockRequired?: boolean;
  approvalRequired: boolean;
  fields: RecipeField[];
  recipeCount: number;
  createdAt: string;
  updatedAt: string;
}

// Who besides the administrators sees a template, as its save answers: the people a
// shared screen shows its machine to.
export interface TemplateAudience {
  people: { username: string; displayName: string; role: string; level: 'view' | 'operate' }[];
  more: number;
}

export type SavedTemplate = RecipeTemplate & { audience?: TemplateAudience };

export interface Recipe {
  id: number;
  templateId: number;
  name: string;
  values: Values;
  resolved: Values;
  inherited: string[];
  parentId?: number;
  parent: string;
  parentVersion: number;
  version: number;
  approvedVersion?: number;
  status: string;
  deletedAt?: string | null;
  deletedBy?: string;
  createdBy: string;
  updatedBy: string;
  createdAt: string;
  updatedAt: string;
  lastLoadedAt?: string | null;
  lastLoadedBy?: string;
}

export interface RecipeVersion {
  recipeId: number;
  version: number;
  values: Values;
  action: string;
  reason: string;
  createdBy: string;
  createdAt: string;
  status: string;
  reviewedBy: string;
  reviewedAt: string | null;
  reviewNote: string;
}

export interface LoadProblem {
  code: string;
  message: string;
}

export interface PreviewRow {
  key: string;
  label: string;
  unit: string;
  tag: string;
  stored?: boolean;
  source: 'own' | 'master';
  base: RecipeValue;
  scalable: boolean;
  current: RecipeValue;
  new: RecipeValue;
  changed: boolean;
  message?: string;
}

export type Confirmation = 'none' | 'confirm' | 'confirm_with_reason' | 'confirm_with_password';

export interface LoadPreview {
  blockers: LoadProblem[];
  confirm: Confirmation | string;
  factor: number;
  machine: string;
  ready: boolean;
  recipe: Recipe;
  rows: PreviewRow[];
  warnings: LoadProblem[];
}

export interface LoadItem {
  key: string;
  tagId: number;
  tag: string;
  status: string;
  old?: RecipeValue;
  new?: RecipeValue;
  readBack?: RecipeValue;
  code?: string;
  message?: string;
}

export interface LoadResult {
  ok: boolean;
  code?: string;
  message?: string;
  field?: string;
  items: LoadItem[];
  latencyMs: number;
  batchRecord?: number;
  notice?: string;
}

export interface BatchItem {
  key: string;
  label: string;
  unit: string;
  tag: string;
  base: RecipeValue;
  new: RecipeValue;
  old: RecipeValue;
  readBack: RecipeValue;
  status: string;
  code?: string;
  message?: string;
}

export interface BatchRecord {
  id: number;
  startedAt: string;
  finishedAt: string;
  templateId: number;
  template: string;
  recipeId: number;
  recipe: string;
  version: number;
  parentVersion: number;
  factor: number;
  machine: string;
  username: string;
  source: string;
  rule: string;
  reason: string;
  result: string;
  code: string;
  message: string;
  items: BatchItem[];
  hash: string;
  hashOK: boolean;
}

export interface VarianceField {
  key: string;
  label: string;
  unit: string;
  tag: string;
  recipe: RecipeValue;
  live: RecipeValue;
  state: string;
}

export interface Variance {
  templateId: number;
  template: string;
  recipeId: number;
  recipe: string;
  version: number;
  complete: boolean;
  loadedAt: string;
  loadedBy: string;
  state: 'ok' | 'variance' | 'unknown' | string;
  since: string | null;
  fields: VarianceField[];
}

export interface VarianceEntry {
  id: number;
  templateId: number;
  recipeId: number;
  recipe: string;
  version: number;
  fields: { key: string; label: string; recipe: RecipeValue; live: RecipeValue }[];
  startedAt: string;
  endedAt: string | null;
  endedHow: string;
}

export interface RecipeRule {
  id: number;
  name: string;
  templateId: number;
  selectorTagId: number | null;
  enabled: boolean;
  debounceMs: number;
  cooldownMs: number;
  lastValue?: string;
  lastAt?: string | null;
  lastResult?: string;
  lastMessage?: string;
  [key: string]: unknown;
}

export interface ImportRow {
  row: number;
  name: string;
  action: 'create' | 'overwrite' | 'unchanged' | 'error' | string;
  errors?: string[];
}

export interface ImportResult {
  ok: boolean;
  error?: string;
  rows: ImportRow[];
  create: number;
  overwrite: number;
  unchanged: number;
}

export interface BatchQuery {
  template?: number;
  recipe?: number;
  result?: string;
  q?: string;
  from?: string;
  to?: string;
  limit?: number;
  offset?: number;
}

export type TemplateInput = Omit<RecipeTemplate, 'id' | 'machine' | 'recipeCount' | 'createdAt' | 'updatedAt' | 'interlockRequired'>;

const act = { activity: true };

export const recipesApi = {
  templates: (api: ApiClient) => api.get<RecipeTemplate[]>('/app/recipes/templates'),
  adminTemplates: (api: ApiClient) => api.get<RecipeTemplate[]>('/admin/recipe-templates'),
  template: (api: ApiClient, id: number) => api.get<RecipeTemplate>(`/admin/recipe-templates/${id}`),
  createTemplate: (api: ApiClient, t: TemplateInput) => api.post<SavedTemplate>('/admin/recipe-templates', t, act),
  updateTemplate: (api: ApiClient, id: number, t: TemplateInput) => api.put<SavedTemplate>(`/admin/recipe-templates/${id}`, t, act),
  deleteTemplate: (api: ApiClient, id: number) => api.del<void>(`/admin/recipe-templates/${id}`, act),
  capture: (api: ApiClient, templateId: number) => api.get<{ values: Values; [k: string]: unknown }>(`/app/recipes/templates/${templateId}/capture`),

  list: (api: ApiClient, templateId: number, q = '', deleted = false) =>
    api.get<Recipe[]>(`/app/recipes${queryString({ template: templateId, q, deleted: deleted ? 'true' : '' })}`),
  get: (api: ApiClient, id: number) => api.get<Recipe>(`/app/recipes/${id}`),
  create: (api: ApiClient, body: { templateId: number; parentId?: number | null; values: Values; reason: string }) =>
    api.post<Recipe>('/app/recipes', body, act),
  overwrite: (api: ApiClient, id: number, body: { values: Values; reason: string; updatedAt: string }) =>
    api.put<Recipe>(`/app/recipes/${id}`, body, act),
  remove: (api: ApiClient, id: number) => api.del<void>(`/app/recipes/${id}`, act),
  undelete: (api: ApiClient, id: number) => api.post<Recipe>(`/app/recipes/${id}/undelete`, {}, act),

  versions: (api: ApiClient, id: number) => api.get<RecipeVersion[]>(`/app/recipes/${id}/versions`),
  restore: (api: ApiClient, id: number, version: number, body: { reason: string; updatedAt: string }) =>
    api.post<Recipe>(`/app/recipes/${id}/versions/${version}/restore`, body, act),
  review: (api: ApiClient, id: number, version: number, decision: 'approve' | 'reject', note: string) =>
    api.post<Recipe>(`/app/recipes/${id}/versions/${version}/review`, { decision, note }, act),

  preview: (api: ApiClient, id: number, factor: number) =>
    api.get<LoadPreview>(`/app/recipes/${id}/preview${queryString({ factor: factor === 1 ? '' : factor })}`),
  load: (
    api: ApiClient,
    id: number,
    body: { confirm: boolean; updatedAt: string; parentVersion: number; factor: number; reason: string; password: string },
  ) => api.post<LoadResult>(`/app/recipes/${id}/load`, body, act),

  variance: (api: ApiClient) => api.get<Variance[]>('/app/recipes/variance'),
  varianceLog: (api: ApiClient, templateId: number) => api.get<VarianceEntry[]>(`/app/recipes/variance/log?template=${templateId}`),

  batches: (api: ApiClient, q: BatchQuery) => api.get<BatchRecord[]>(`/app/recipes/batch-records${queryString({ ...q })}`),
  batch: (api: ApiClient, id: number) => api.get<BatchRecord>(`/app/recipes/batch-records/${id}`),
  batchesCSV: (api: ApiClient, q: BatchQuery) => api.download('GET', `/app/recipes/batch-records.csv${queryString({ ...q })}`, undefined, act),

  exportCSV: (api: ApiClient, templateId: number) => api.download('GET', `/app/recipes/export.csv?template=${templateId}`, undefined, act),
  importCSV: (api: ApiClient, body: { templateId: number; csv: string; apply: boolean; reason: string }) =>
    api.post<ImportResult>('/app/recipes/import', body, act),

  rules: (api: ApiClient) => api.get<RecipeRule[]>('/admin/recipe-rules'),
  saveRule: (api: ApiClient, r: RecipeRule) => (r.id ? api.put<RecipeRule>(`/admin/recipe-rules/${r.id}`, r, act) : api.post<RecipeRule>('/admin/recipe-rules', r, act)),
  deleteRule: (api: ApiClient, id: number) => api.del<void>(`/admin/recipe-rules/${id}`, act),
};
