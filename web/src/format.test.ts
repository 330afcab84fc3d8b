import { readFileSync } from 'node:fs';
import { dirname, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { describe, expect, it } from 'vitest';
import { TIME_RANGE_END, TIME_RANGE_REFUSAL, TIME_RANGE_START, formatDate, formatDateTime, formatIso, formatTime, inTimeRange, machineErrorText } from './format';
import { formatInstant } from './alarms/AlarmList';
import { when } from './production/ui';
import { timeText } from './runtime/widgets/trend';

// Local times, so the expectations hold in any time zone the tests run in.
const at = (y: number, mo: number, d: number, h: number, mi: number, s: number) => new Date(y, mo - 1, d, h, mi, s).getTime();
const T = at(2026, 12, 18, 0, 56, 8);
const PM = at(2026, 3, 5, 14, 5, 9);

describe('one way of writing a moment', () => {
  it.each([
    ['a time after midnight', formatDateTime(T), '2026-12-18 00:56:08'],
    ['an afternoon on the 24-hour clock', formatDateTime(PM), '2026-03-05 14:05:09'],
    ['without seconds', formatDateTime(PM, false), '2026-03-05 14:05'],
    ['a day', formatDate(PM), '2026-03-05'],
    ['a server time', formatIso(new Date(PM).toISOString()), '2026-03-05 14:05:09'],
    ['the alarm list', formatInstant(new Date(T).toISOString()), '2026-12-18 00:56:08'],
    ['the production screens', when(new Date(PM).toISOString()), '2026-03-05 14:05'],
    ['a trend’s time label, to the minute', timeText(PM, 60_000), '14:05'],
    ['a trend’s time label, ticks closer than a minute', timeText(PM, 10_000), '14:05:09'],
    ['a reading of today, by its time only', formatTime(PM, at(2026, 3, 5, 23, 0, 0)), '14:05:09'],
    ['a reading of another day, with its date', formatTime(T, at(2026, 12, 19, 8, 0, 0)), '2026-12-18 00:56:08'],
  ])('%s', (_, got, want) => {
    expect(got).toBe(want);
  });

  it.each([
    ['nothing', formatIso(null), '—'],
    ['what is not a time', formatIso('soon'), 'soon'],
    ['the zero time', when('0001-01-01T00:00:00Z'), '—'],
  ])('shows %s plainly', (_, got, want) => {
    expect(got).toBe(want);
  });
});

describe('a machine\'s failure', () => {
  it.each([
    ['TIMEOUT', 'No answer in time'],
    ['CONNECTION_REFUSED', 'Connection refused'],
    ['ILLEGAL_DATA_ADDRESS', 'The device has no such address'],
    ['SOMETHING_NEW', 'Something new'],
  ])('%s reads "%s"', (code, text) => {
    expect(machineErrorText(code)).toBe(text);
  });
});

// The date fields refuse what the server would refuse: the same ends as its own.
describe('the range of instants', () => {
  it('is the server\'s', () => {
    const header = readFileSync(resolve(dirname(fileURLToPath(import.meta.url)), '../../internal/core/timefmt.hpp'), 'utf8');
    const seconds = (name: string) => Number(new RegExp(`${name}\\{std::chrono::seconds\\((-?[\\d']+)\\)\\}`).exec(header)?.[1].replaceAll("'", ''));
    expect(seconds('kTimeRangeStart') * 1000).toBe(TIME_RANGE_START);
    expect(seconds('kTimeRangeEnd') * 1000).toBe(TIME_RANGE_END);
    expect(header).toContain('"must be a date from 1678-01-01 to 2261-12-31"');
    expect(TIME_RANGE_REFUSAL).toBe('Enter a date from 1678-01-01 to 2261-12-31.');
    expect([TIME_RANGE_START - 1, TIME_RANGE_START, TIME_RANGE_END - 1, TIME_RANGE_END].map(inTimeRange)).toEqual([false, true, true, false]);
  });
});
