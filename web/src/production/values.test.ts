import { describe, expect, test } from 'vitest';
import { checkEntry, type RecordColumn, type RecordOptions } from './values';

const COLUMNS: RecordColumn[] = [
  { key: 'batch', label: 'Batch', type: 'text', required: true, maxLength: 8 },
  { key: 'temp', label: 'Temperature', type: 'number', unit: '°C', min: 20, max: 90 },
  { key: 'count', label: 'Count', type: 'integer' },
  { key: 'ok', label: 'Passed', type: 'bool' },
  { key: 'day', label: 'Day', type: 'date' },
  { key: 'at', label: 'Taken', type: 'datetime' },
  { key: 'shift', label: 'Shift', type: 'choice', choices: ['Early', 'Late'] },
  { key: 'low', label: 'Low', type: 'number' },
  { key: 'high', label: 'High', type: 'number' },
  { key: 'total', label: 'Total', type: 'number', formula: '=low+high', required: true },
];
const OPTIONS: RecordOptions = {
  rules: [
    { left: 'low', op: '<', right: 'high' },
    { left: 'high', op: '<=', right: '100', message: 'High stays at most 100.', severity: 'warning' },
  ],
};

// Each case: what was typed (beside a valid batch), the values kept and the findings by field.
const CASES: { name: string; typed: Record<string, string | number | boolean | null>; values?: Record<string, unknown>; problems: Record<string, string> }[] = [
  { name: 'a valid row', typed: { temp: '45.5', count: '3', ok: 'Yes', shift: 'late' }, values: { temp: 45.5, count: 3, ok: true, shift: 'Late' }, problems: {} },
  { name: 'required text left empty', typed: { batch: '  ' }, problems: { batch: 'Batch is required.' } },
  { name: 'text too long', typed: { batch: 'B-2026-001' }, problems: { batch: 'Batch is longer than 8 characters.' } },
  { name: 'not a number', typed: { temp: 'warm' }, problems: { temp: 'Temperature must be a number.' } },
  { name: 'the unit after the number', typed: { temp: '45 °C' }, values: { temp: 45 }, problems: {} },
  { name: 'below the minimum', typed: { temp: '12' }, problems: { temp: 'Temperature (12 °C) is below the minimum 20 °C.' } },
  { name: 'above the maximum', typed: { temp: '95.5' }, problems: { temp: 'Temperature (95.5 °C) is above the maximum 90 °C.' } },
  { name: 'a fraction for a whole number', typed: { count: '2.5' }, problems: { count: 'Count must be a whole number.' } },
  { name: 'thousands with commas', typed: { count: '1,200' }, values: { count: 1200 }, problems: {} },
  { name: 'yes or no', typed: { ok: 'maybe' }, problems: { ok: 'Passed must be yes or no.' } },
  { name: 'a day in the plant form', typed: { day: '31-12-2026' }, values: { day: '2026-12-31' }, problems: {} },
  { name: 'a day that does not exist', typed: { day: '31-02-2026' }, problems: { day: 'Day must be a date (31-12-2026).' } },
  { name: 'an unreadable time', typed: { at: 'noon' }, problems: { at: 'Taken must be a date and time (31-12-2026 14:30).' } },
  { name: 'a time with its zone', typed: { at: '2026-12-16T10:00:00Z' }, values: { at: '2026-12-16T10:00:00Z' }, problems: {} },
  { name: 'a choice not offered', typed: { shift: 'Night' }, problems: { shift: 'Shift must be one of: Early, Late.' } },
  { name: 'a rule between two columns', typed: { low: '8', high: '5' }, problems: { low: 'Low (8) must be less than High (5).' } },
  { name: 'a rule with its own words', typed: { high: '120' }, problems: { high: 'High stays at most 100.' } },
  { name: 'a bad value is not checked further', typed: { temp: 'x', low: 'x', high: '1' }, problems: { temp: 'Temperature must be a number.', low: 'Low must be a number.' } },
];

describe('record entry checks', () => {
  test.each(CASES)('$name', ({ typed, values, problems }) => {
    const got = checkEntry(COLUMNS, OPTIONS, { batch: 'B-1', ...typed });
    const byField = Object.fromEntries(got.problems.map((p) => [p.field, p.message]));
    expect(byField).toEqual(problems);
    if (values) expect(got.values).toMatchObject(values);
  });

  test('a warning is marked as one', () => {
    const got = checkEntry(COLUMNS, OPTIONS, { batch: 'B-1', high: '101' });
    expect(got.problems).toEqual([{ field: 'high', code: 'rule', message: 'High stays at most 100.', severity: 'warning' }]);
  });
});
