// The period a report is previewed or made for: its last whole period (what the server
// takes when asked for none), the period running now so far, today so far, or a chosen start
// and end within what the reports API accepts (a year for a preview, 93 days for a run).
import { useState } from 'react';
import { formatDateTime } from '../format';
import { Field, SelectField } from '../ui/controls';
import './reports.css';

export type RangeKind = 'last' | 'current' | 'today' | 'custom';

export interface RangeChoice {
  kind: RangeKind;
  from: string; // local date and 24-hour time as "2026-12-18 06:00", custom only
  to: string;
}

export interface RangeQuery {
  from?: string;
  to?: string;
}

const DAY = 86_400_000;
export const PREVIEW_DAYS = 366;
export const RUN_DAYS = 93;

const PERIOD_NOUN: Record<string, string> = { shift: 'shift', day: 'day', week: 'week', month: 'month' };

// The choices in the words of the report's period: the last whole one and the one running
// now so far, side by side.
export function rangeKinds(period?: string): [RangeKind, string][] {
  const noun = (period && PERIOD_NOUN[period]) || 'period';
  return [
    ['last', `The last whole ${noun}`],
    ['current', `This ${noun} so far`],
    ['today', 'Today so far, from midnight'],
    ['custom', 'From … to …'],
  ];
}

// The query for a choice at `now`, or the sentence that says what is wrong with it.
export function rangeQuery(c: RangeChoice, maxDays: number, now = new Date()): { query: RangeQuery } | { error: string; field: 'from' | 'to' } {
  switch (c.kind) {
    case 'last':
      return { query: {} };
    case 'current':
      return { query: { from: now.toISOString() } };
    case 'today': {
      const midnight = new Date(now.getFullYear(), now.getMonth(), now.getDate());
      return { query: { from: midnight.toISOString(), to: now.toISOString() } };
    }
    case 'custom': {
      const from = localTime(c.from);
      const to = localTime(c.to);
      if (!from) return { error: 'Enter the start as 2026-12-18 06:00.', field: 'from' };
      if (!to) return { error: 'Enter the end as 2026-12-18 14:00.', field: 'to' };
      if (to.getTime() <= from.getTime() || to.getTime() - from.getTime() > maxDays * DAY)
        return { error: maxDays === RUN_DAYS ? 'The end must be after the start, at most 93 days later.' : 'Choose an end after the start, at most a year later.', field: 'to' };
      return { query: { from: from.toISOString(), to: to.toISOString() } };
    }
  }
}

// "2026-12-18 06:00" (or with a T) in the browser's time zone; null when it is not one.
export function localTime(text: string): Date | null {
  const m = /^\s*(\d{4})-(\d{2})-(\d{2})[ T](\d{2}):(\d{2})\s*$/.exec(text);
  if (!m) return null;
  const [y, mo, d, h, mi] = m.slice(1).map(Number);
  const t = new Date(y, mo - 1, d, h, mi);
  return t.getFullYear() === y && t.getMonth() === mo - 1 && t.getDate() === d && t.getHours() === h && t.getMinutes() === mi ? t : null;
}

export function useRange(): [RangeChoice, (c: RangeChoice) => void] {
  return useState<RangeChoice>(() => {
    const now = new Date();
    return { kind: 'last', from: formatDateTime(new Date(now.getFullYear(), now.getMonth(), now.getDate()), false), to: formatDateTime(now, false) };
  });
}

export function RangeFields({ label, value, onChange, errors, period }: { label: string; value: RangeChoice; onChange(c: RangeChoice): void; errors?: { from?: string; to?: string }; period?: string }) {
  return (
    <div className="row report-range">
      <SelectField label={label} value={value.kind} options={rangeKinds(period)} onChange={(e) => onChange({ ...value, kind: e.target.value as RangeKind })} />
      {value.kind === 'custom' ? (
        <>
          <Field label="From" placeholder="2026-12-18 06:00" value={value.from} onChange={(e) => onChange({ ...value, from: e.target.value })} error={errors?.from} />
          <Field label="To" placeholder="2026-12-18 14:00" value={value.to} onChange={(e) => onChange({ ...value, to: e.target.value })} error={errors?.to} />
        </>
      ) : null}
    </div>
  );
}
