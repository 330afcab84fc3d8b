import { describe, expect, it } from 'vitest';
import { localTime, PREVIEW_DAYS, rangeKinds, rangeQuery, RUN_DAYS, type RangeChoice } from './range';
import { formInput, typedForm } from './typed';

describe('report range', () => {
  it.each([
    ['day', 'The last whole day', 'This day so far'],
    ['shift', 'The last whole shift', 'This shift so far'],
    ['month', 'The last whole month', 'This month so far'],
    [undefined, 'The last whole period', 'This period so far'],
  ])('offers a %s report its last whole period and the running one so far', (period, last, current) => {
    const k = Object.fromEntries(rangeKinds(period));
    expect([k.last, k.current]).toEqual([last, current]);
  });

  const now = new Date(2026, 11, 18, 14, 30);
  const custom = (from: string, to: string): RangeChoice => ({ kind: 'custom', from, to });
  it.each([
    ['the last whole period asks for nothing', { kind: 'last', from: '', to: '' } as RangeChoice, PREVIEW_DAYS, { query: {} }],
    ['the running period from now', { kind: 'current', from: '', to: '' } as RangeChoice, PREVIEW_DAYS, { query: { from: now.toISOString() } }],
    ['today from midnight to now', { kind: 'today', from: '', to: '' } as RangeChoice, RUN_DAYS, { query: { from: new Date(2026, 11, 18).toISOString(), to: now.toISOString() } }],
    ['a chosen range', custom('2026-12-01 06:00', '2026-12-02 06:00'), RUN_DAYS, { query: { from: new Date(2026, 11, 1, 6).toISOString(), to: new Date(2026, 11, 2, 6).toISOString() } }],
    ['a start that is no time', custom('yesterday', '2026-12-02 06:00'), RUN_DAYS, { error: 'Enter the start as 2026-12-18 06:00.', field: 'from' }],
    ['an end before the start', custom('2026-12-02 06:00', '2026-12-01 06:00'), PREVIEW_DAYS, { error: 'Choose an end after the start, at most a year later.', field: 'to' }],
    ['a run longer than 93 days', custom('2026-01-01 00:00', '2026-04-05 00:00'), RUN_DAYS, { error: 'The end must be after the start, at most 93 days later.', field: 'to' }],
    ['a preview of 93 days and more', custom('2026-01-01 00:00', '2026-04-05 00:00'), PREVIEW_DAYS, { query: { from: new Date(2026, 0, 1).toISOString(), to: new Date(2026, 3, 5).toISOString() } }],
  ] as const)('%s', (_, choice, days, want) => {
    expect(rangeQuery(choice, days, now)).toEqual(want);
  });

  it('reads only real local times', () => {
    expect(localTime('2026-02-30 06:00')).toBeNull();
    expect(localTime('2026-12-18 24:00')).toBeNull();
    expect(localTime('2026-12-18T06:05')?.getMinutes()).toBe(5);
  });
});

describe('typed inputs', () => {
  const form = {
    fields: [
      { label: 'Batch', source: 'input' },
      { label: 'Shift', source: 'period' },
      { label: 'Batch', source: 'input' },
    ],
    checklist: { points: ['Guards closed'], options: ['OK', 'Not OK'] },
    conclusion: { options: ['Released', 'Blocked'] },
    remarks: true,
  };
  it('offers the fields typed when made once each, the checklist, the conclusion and remarks', () => {
    const t = typedForm(form)!;
    expect([t.fields, t.points, t.options, t.outcomes, t.conclusionTitle, t.remarks]).toEqual([['Batch'], ['Guards closed'], ['OK', 'Not OK'], ['Released', 'Blocked'], 'Conclusion', true]);
    expect(typedForm({ fields: [{ label: 'Shift', source: 'period' }] })).toBeNull();
    expect(typedForm('junk')).toBeNull();
  });
  it('sends only what was typed', () => {
    expect(formInput({ fields: { Batch: ' B-7 ', Lot: '' }, checks: [{}], conclusion: '', remarks: '  ' })).toEqual({ fields: { Batch: ' B-7 ' } });
    expect(formInput({})).toBeUndefined();
  });
});
