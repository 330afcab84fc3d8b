// Tag lists in and out of one group: the tag list CSV (download, and upload checked by
// the server with its problems by row) and the tag lists of PLC engineering tools, which
// the server reads into proposed tags. Nothing is saved until the group is saved.
import { ApiError, type ApiClient } from '../api/client';
import type { Group, Tag } from '../api/machines';
import { newTag } from './config';

export interface CSVProblem {
  row: number;
  field: string;
  message: string;
}

export interface ImportedTag {
  name: string;
  address: string;
  dataType: string;
  stringLength?: number;
  description?: string;
}

export interface ImportResult {
  format: string;
  tags: ImportedTag[] | null;
  skipped?: string[];
}

// The largest file the server reads (16 MiB).
export const MAX_TAG_FILE = 16 * 1024 * 1024;

const act = { activity: true };

// The file shows addresses as the machine numbers them; the editor holds them from 0.
export function withBase(tags: readonly Tag[], base: number): Tag[] {
  return tags.map((t) => ({ ...t, address: t.address + base }));
}

export const tagFilesApi = {
  exportCSV: (api: ApiClient, filename: string, tags: readonly Tag[], base: number) =>
    api.download('POST', '/admin/tags/csv/export', { filename, tags: withBase(tags, base) }, act),
  importCSV: async (api: ApiClient, g: Group, base: number, csv: string): Promise<Tag[]> => {
    const r = await api.post<{ tags: Tag[] | null }>(
      '/admin/tags/csv/import',
      { csv, registerType: g.registerType, startAddress: g.startAddress + base, endAddress: g.endAddress + base, addressBase: base },
      act,
    );
    return withBase(r.tags ?? [], -base);
  },
  importFile: (api: ApiClient, fileName: string, contentBase64: string) =>
    api.post<ImportResult>('/admin/tags/import-file', { fileName, contentBase64 }, act),
};

// The problems of a refused upload, by row, from the envelope's details.
export function csvProblems(err: unknown): CSVProblem[] {
  if (!(err instanceof ApiError) || !Array.isArray(err.details)) return [];
  const out: CSVProblem[] = [];
  for (const d of err.details) {
    if (typeof d !== 'object' || d === null) continue;
    const { row, field, message } = d as Record<string, unknown>;
    if (typeof row === 'number' && typeof message === 'string') out.push({ row, field: typeof field === 'string' ? field : '', message });
  }
  return out;
}

// The group's file name as the server's group download names it.
export function csvName(machine: string, g: Group, base: number): string {
  return `${machine}_${g.registerType}_${g.startAddress + base}-${g.endAddress + base}`.replace(/[^A-Za-z0-9_-]+/g, '_');
}

// Proposed tags for an item group; names already in the group are not added twice.
export function importedTags(result: ImportResult, existing: readonly Tag[]): { tags: Tag[]; duplicates: number } {
  const names = new Set(existing.map((t) => t.name.toLowerCase()));
  const tags: Tag[] = [];
  let duplicates = 0;
  for (const x of result.tags ?? []) {
    const key = x.name.toLowerCase();
    if (names.has(key)) {
      duplicates++;
      continue;
    }
    names.add(key);
    tags.push({ ...newTag(x.name, 0), item: x.address, dataType: x.dataType, stringLength: x.stringLength ?? null, description: x.description ?? '' });
  }
  return { tags, duplicates };
}

export function toBase64(bytes: Uint8Array): string {
  let s = '';
  const CHUNK = 0x8000;
  for (let i = 0; i < bytes.length; i += CHUNK) s += String.fromCharCode(...bytes.subarray(i, i + CHUNK));
  return btoa(s);
}

export function saveBlob(blob: Blob, filename: string): void {
  const url = URL.createObjectURL(blob);
  const a = document.createElement('a');
  a.href = url;
  a.download = filename;
  document.body.appendChild(a);
  a.click();
  a.remove();
  setTimeout(() => URL.revokeObjectURL(url), 10_000);
}

const CSV_FIELDS = ['address', 'dataType', 'byteOrder', 'bitIndex', 'stringLength', 'scale', 'offset', 'unit', 'description', 'stringPadding'] as const;

// The uploaded list becomes the group's tags. A tag of the same name keeps its identity
// and the settings the file does not hold (writing, limits, deadband), so that saving
// does not make it a new tag.
export function mergeCSV(existing: readonly Tag[], read: readonly Tag[]): Tag[] {
  const byName = new Map(existing.map((t) => [t.name.toLowerCase(), t]));
  return read.map((r) => {
    const old = byName.get(r.name.toLowerCase());
    if (!old) return { ...newTag(r.name, r.address), ...pick(r) };
    return { ...old, name: r.name, ...pick(r) };
  });
}

function pick(t: Tag): Partial<Tag> {
  const base = newTag(t.name, 0);
  const out: Partial<Tag> = {};
  for (const k of CSV_FIELDS) (out as Record<string, unknown>)[k] = t[k] ?? base[k];
  return out;
}
