// What an import preview lets a person choose per item, and the sentences of its outcome.
import type { ImportChoice, ImportItem, ImportResult, ReplaceResult } from './api';

export const CHOICE_LABEL: Record<ImportChoice, string> = {
  create: 'Import',
  skip: 'Keep what is here',
  overwrite: 'Replace with the file’s',
  rename: 'Import as a copy',
};

const PAGE_KINDS = new Set(['page', 'popup', 'header', 'sidebar']);

// The choices that do something different for this item on the server: a new item is
// imported or left out; machines and data tables that exist are always kept; symbols,
// pages and assets that exist can also replace the one here or come in beside it; the
// menu only replaces the one here.
export function choiceOptions(it: ImportItem): ImportChoice[] {
  if (it.status === 'new') return ['create', 'skip'];
  if (it.kind === 'machine' || it.kind === 'data table') return ['skip'];
  if (it.kind === 'navigation') return ['skip', 'overwrite'];
  if (it.kind === 'symbol' || it.kind === 'asset' || PAGE_KINDS.has(it.kind)) return ['skip', 'overwrite', 'rename'];
  return [it.choice];
}

// The choices sent: the person's where given and offered, else the proposed one.
export function choicesFor(items: ImportItem[], picked: Record<string, ImportChoice>): Record<string, ImportChoice> {
  const out: Record<string, ImportChoice> = {};
  for (const it of items) {
    const p = picked[it.key];
    out[it.key] = p && choiceOptions(it).includes(p) ? p : it.choice;
  }
  return out;
}

export function importSummary(r: ImportResult): string {
  return `Imported: ${r.created} created, ${r.updated} replaced, ${r.skipped} kept or left out, ${r.published} published.`;
}

// One line per changed item of a find-and-replace, saying what happened or would happen.
export function replaceLine(r: ReplaceResult, dryRun: boolean): string {
  const n = `${r.changes} reference${r.changes === 1 ? '' : 's'}`;
  if (r.skipped) return `${r.name}: not changed, ${r.skipped}`;
  if (dryRun) return `${r.name}: ${n} would change`;
  if (r.version) return `${r.name}: ${n} changed, published as version ${r.version}`;
  if (r.issues?.length) return `${r.name}: ${n} changed in the draft, not published: ${r.issues[0].message}`;
  return `${r.name}: ${n} changed in the draft`;
}
