// The aggregate answer of the tag history route as charts use it. Kept apart from the
// widgets so that screens outside the runtime (the report dashboards) can read it without
// importing the runtime's renderer, which imports them back.
import { text } from '../look';

const MAX_BUCKETS = 400;

export interface AggBucket {
  start: number;
  label: string;
  value: number | null;
}

export interface Aggregate {
  unit: string;
  buckets: AggBucket[];
}

// The aggregate answer as the charts use it; malformed buckets are dropped.
export function cleanAggregate(raw: unknown): Aggregate {
  const r = raw && typeof raw === 'object' ? (raw as { unit?: unknown; buckets?: unknown }) : {};
  const list = Array.isArray(r.buckets) ? r.buckets.slice(0, MAX_BUCKETS) : [];
  const buckets = list.flatMap((b): AggBucket[] => {
    if (!b || typeof b !== 'object') return [];
    const x = b as { start?: unknown; label?: unknown; value?: unknown };
    const start = typeof x.start === 'string' ? Date.parse(x.start) : NaN;
    if (!Number.isFinite(start)) return [];
    const value = typeof x.value === 'number' && Number.isFinite(x.value) ? x.value : null;
    return [{ start, label: text(x.label).slice(0, 60), value }];
  });
  return { unit: text(r.unit).slice(0, 32), buckets };
}

