// The operator alarm list: which alarms a view shows, in which order, and which of the
// chosen ones can be acknowledged.
import type { Alarm } from '../api/alarms';

export type AlarmView = 'active' | 'unacked' | 'shelved' | 'all';

export const VIEW_LABEL: Record<AlarmView, string> = {
  active: 'Active',
  unacked: 'Not acknowledged',
  shelved: 'Shelved',
  all: 'All',
};

export const PRIORITY_LABEL: Record<number, string> = { 1: 'Critical', 2: 'High', 3: 'Medium', 4: 'Low' };

export function priorityLabel(p: number): string {
  return PRIORITY_LABEL[p] ?? `Priority ${p}`;
}

// Shelved alarms are kept out of every view but their own: a shelf exists so that they
// stop asking for attention.
export function inView(a: Alarm, v: AlarmView): boolean {
  switch (v) {
    case 'active':
      return a.active && !a.shelved;
    case 'unacked':
      return !a.acked && !a.shelved;
    case 'shelved':
      return a.shelved;
    case 'all':
      return true;
  }
}

// Most urgent first: by priority, unacknowledged before acknowledged, active before
// cleared, then the newest.
export function compareAlarms(a: Alarm, b: Alarm): number {
  if (a.priority !== b.priority) return a.priority - b.priority;
  if (a.acked !== b.acked) return a.acked ? 1 : -1;
  if (a.active !== b.active) return a.active ? -1 : 1;
  const ta = Date.parse(a.activeAt) || 0;
  const tb = Date.parse(b.activeAt) || 0;
  if (ta !== tb) return tb - ta;
  return a.key < b.key ? -1 : a.key > b.key ? 1 : 0;
}

export function visibleAlarms(list: readonly Alarm[], v: AlarmView, text = ''): Alarm[] {
  const q = text.trim().toLowerCase();
  return list
    .filter((a) => inView(a, v))
    .filter(
      (a) =>
        q === '' ||
        a.name.toLowerCase().includes(q) ||
        a.source.toLowerCase().includes(q) ||
        a.message.toLowerCase().includes(q),
    )
    .sort(compareAlarms);
}

export function viewCounts(list: readonly Alarm[]): Record<AlarmView, number> {
  const out: Record<AlarmView, number> = { active: 0, unacked: 0, shelved: 0, all: list.length };
  for (const a of list) {
    if (inView(a, 'active')) out.active++;
    if (inView(a, 'unacked')) out.unacked++;
    if (inView(a, 'shelved')) out.shelved++;
  }
  return out;
}

// The keys an acknowledgement would send: chosen (or, with none chosen, all shown) alarms
// that this person may acknowledge and that still wait for it.
export function ackKeys(shown: readonly Alarm[], chosen: ReadonlySet<string> | null): string[] {
  return shown.filter((a) => a.canAck && !a.acked && (chosen === null || chosen.has(a.key))).map((a) => a.key);
}

// Drops chosen keys that are no longer shown, so a later acknowledgement cannot reach an
// alarm the person no longer sees.
export function pruneChosen(chosen: ReadonlySet<string>, shown: readonly Alarm[]): Set<string> {
  const keys = new Set(shown.map((a) => a.key));
  return new Set([...chosen].filter((k) => keys.has(k)));
}

// The view an address names (?view=unacked), else the active one.
export function parseView(v: string | null): AlarmView {
  return v !== null && Object.hasOwn(VIEW_LABEL, v) ? (v as AlarmView) : 'active';
}

// Where the header's count of alarms waiting for acknowledgement leads: the view that
// shows exactly those, also when they have cleared meanwhile.
export function bellTarget(waiting: number): string {
  return waiting > 0 ? '/alarms?view=unacked' : '/alarms';
}

// What an empty view says is waiting in the other views, most urgent first, each with
// the view that shows it; none when nothing waits anywhere.
export function waitingElsewhere(list: readonly Alarm[], v: AlarmView): { view: AlarmView; text: string }[] {
  const out: { view: AlarmView; text: string }[] = [];
  const n = viewCounts(list);
  const count = (k: number, one: string, many: string) => (k === 1 ? `1 ${one}` : `${k} ${many}`);
  if (v !== 'active' && v !== 'all' && n.active > 0) out.push({ view: 'active', text: `${count(n.active, 'alarm is', 'alarms are')} active.` });
  if (v !== 'unacked' && v !== 'all' && n.unacked > 0) {
    const cleared = list.filter((a) => inView(a, 'unacked') && !a.active).length;
    const what = v === 'active' && cleared === n.unacked ? ['cleared alarm waits', 'cleared alarms wait'] : ['alarm waits', 'alarms wait'];
    out.push({ view: 'unacked', text: `${count(n.unacked, what[0], what[1])} for acknowledgement.` });
  }
  if (v !== 'shelved' && v !== 'all' && n.shelved > 0) out.push({ view: 'shelved', text: `${count(n.shelved, 'alarm is', 'alarms are')} shelved.` });
  return out;
}
