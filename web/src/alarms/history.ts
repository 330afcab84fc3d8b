// The alarm history's filters: the period sent to the server, and the kind, priority and
// text applied to the rows it answered.
import type { AlarmEvent } from '../api/alarms';

export interface HistoryFilter {
  // Local date-time texts of <input type="datetime-local">, empty for the default.
  from: string;
  to: string;
  kind: string;
  priority: string;
  text: string;
}

export const KIND_LABEL: Record<string, string> = {
  active: 'Raised',
  clear: 'Cleared',
  ack: 'Acknowledged',
  shelve: 'Shelved',
  unshelve: 'Unshelved',
};

// A local date-time as the server's RFC 3339 instant; empty or unreadable gives undefined.
export function localToISO(local: string): string | undefined {
  if (!local) return undefined;
  const t = new Date(local).getTime();
  return Number.isFinite(t) ? new Date(t).toISOString() : undefined;
}

// The local date-time text of an instant, for the inputs.
export function isoToLocal(ms: number): string {
  const d = new Date(ms);
  const p = (n: number) => String(n).padStart(2, '0');
  return `${d.getFullYear()}-${p(d.getMonth() + 1)}-${p(d.getDate())}T${p(d.getHours())}:${p(d.getMinutes())}`;
}

export function filterEvents(events: readonly AlarmEvent[], f: HistoryFilter): AlarmEvent[] {
  const q = f.text.trim().toLowerCase();
  return events.filter(
    (e) =>
      (f.kind === '' || e.kind === f.kind) &&
      (f.priority === '' || String(e.priority) === f.priority) &&
      (q === '' ||
        e.name.toLowerCase().includes(q) ||
        e.source.toLowerCase().includes(q) ||
        e.message.toLowerCase().includes(q) ||
        (e.username ?? '').toLowerCase().includes(q) ||
        (e.note ?? '').toLowerCase().includes(q)),
  );
}

export function kindsOf(events: readonly AlarmEvent[]): string[] {
  return [...new Set(events.map((e) => e.kind))].sort();
}
