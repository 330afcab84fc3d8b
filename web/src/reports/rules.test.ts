import { describe, expect, it } from 'vitest';
import type { Definition, Report, Widget } from './api';
import { ceilMinute, definitionErrors, newReport, newWidget, nextMeaning, presetRange, reportErrors, splitAddresses, widgetErrors } from './rules';

const col = (over: Partial<Report['columns'][number]> = {}) => ({ tagId: 7, fn: 'avg', label: '', decimals: 1, ...over });
const report = (over: Partial<Report>): Report => ({ ...newReport(), name: 'Daily energy', columns: [col()], ...over });

describe('report definition rules', () => {
  it.each<[string, Partial<Report>, Record<string, string>]>([
    ['a day of hourly rows', {}, {}],
    ['a name with a slash', { name: 'a/b' }, { name: 'Use 1 to 60 letters, digits, spaces, dots, dashes or underscores' }],
    ['a name starting with a space', { name: ' x' }, { name: 'Use 1 to 60 letters, digits, spaces, dots, dashes or underscores' }],
    ['rows as long as the period', { period: 'day', rowsPer: 'day' }, { rowsPer: 'Rows must be shorter than the report period' }],
    ['a month of daily rows', { period: 'month', rowsPer: 'day' }, {}],
    ['an hourly report', { period: 'hour' }, { period: 'A report covers a shift, a day, a week or a month' }],
    ['no tags and no section', { columns: [] }, { columns: 'Choose 1 to 20 tags, or add OEE, logbook, alarms, audit, utilities or a form' }],
    ['no tags but an alarm section', { columns: [], alarms: { events: true } }, {}],
    ['21 tags', { columns: Array.from({ length: 21 }, () => col()) }, { columns: 'Choose 1 to 20 tags, or add OEE, logbook, alarms, audit, utilities or a form' }],
    ['a column without its tag and function', { columns: [col(), col({ tagId: 0, fn: 'median' })] }, { 'columns[1].tagId': 'Choose a tag', 'columns[1].fn': 'Choose what to show' }],
    ['seven decimals', { columns: [col({ decimals: 7 })] }, { 'columns[0].label': 'Labels up to 60 characters, 0 to 6 decimals' }],
    ['a wrong address', { email: ['shift@plant.example', 'nobody'] }, { email: '"nobody" is not an email address' }],
    ['a trigger beside the schedule', { schedule: true, trigger: { tagId: 3, when: 'rising' } }, { trigger: 'A report runs on its schedule or on a tag trigger, not both' }],
    ['a trigger without its tag', { trigger: { tagId: 0, when: 'sometimes' } }, { 'trigger.tagId': 'Choose the tag that starts the report', 'trigger.when': 'When it goes on, goes off, or changes' }],
  ])('%s', (_, over, errors) => {
    expect(reportErrors(report(over))).toEqual(errors);
  });

  it('reads addresses typed one per line or with commas', () => {
    expect(splitAddresses(' a@x.example,\nb@x.example ;; ')).toEqual(['a@x.example', 'b@x.example']);
  });

  it('asks for review, then approval', () => {
    expect(['waiting_review', 'waiting_approval', 'done', undefined].map(nextMeaning)).toEqual(['Reviewed', 'Approved', 'Prepared', 'Prepared']);
  });
});

const widget = (over: Partial<Widget>): Widget => ({ id: 'w1', kind: 'rows', x: 0, y: 0, w: 12, h: 10, title: 'Rows', ...over });
const def = (widgets: Widget[], name = 'Overview'): Definition => ({ tabs: [{ id: 't1', name, widgets }] });

describe('dashboard definition rules', () => {
  it.each<[string, Definition, Record<string, string>]>([
    ['a full-width table', def([widget({})]), {}],
    ['no tab', { tabs: [] }, { tabs: 'A dashboard has 1 to 20 tabs' }],
    ['a tab without a name', def([], '  '), { 'tabs[0].name': 'Give each tab a name of up to 60 characters' }],
    ['two widgets with one id', def([widget({}), widget({ y: 10 })]), { 'tabs[0].widgets[1].id': 'Each widget needs its own id' }],
    ['a widget past the right edge', def([widget({ x: 6, w: 7 })]), { 'tabs[0].widgets[0]': 'The widget is outside the grid' }],
    ['a widget 61 rows high', def([widget({ h: 61 })]), { 'tabs[0].widgets[0]': 'The widget is outside the grid' }],
    ['an unknown kind', def([widget({ kind: 'sparkline' })]), { 'tabs[0].widgets[0].kind': 'Unknown kind of widget' }],
  ])('%s', (_, d, errors) => {
    expect(definitionErrors(d)).toEqual(errors);
  });

  it('places a new widget below the others with an id not yet used', () => {
    const ws = [widget({ id: 'w2', h: 10 }), widget({ id: 'w9', y: 10, h: 4, w: 6 })];
    expect(newWidget('kpi', ws, new Set(['w2', 'w3', 'w9']))).toMatchObject({ id: 'w4', kind: 'kpi', x: 0, y: 14, w: 3, h: 4 });
  });

  it('finds the server findings of one widget, with or without the definition prefix', () => {
    const e = { 'definition.tabs[0].widgets[2].props': 'The widget’s settings are too large', 'tabs[0].widgets[2]': 'The widget is outside the grid', 'tabs[0].widgets[20].id': 'x' };
    expect(widgetErrors(e, 0, 2)).toEqual({ props: 'The widget’s settings are too large', grid: 'The widget is outside the grid' });
  });

  it('makes the quick ranges end now, or at midnight for yesterday', () => {
    const now = new Date(2026, 11, 16, 14, 30);
    expect(presetRange('today', now)).toEqual({ from: new Date(2026, 11, 16), to: now });
    expect(presetRange('yesterday', now)).toEqual({ from: new Date(2026, 11, 15), to: new Date(2026, 11, 16) });
    // Shown to the minute, a range ending now ends at the next minute, never before now.
    expect(ceilMinute(new Date(2026, 11, 16, 14, 30, 12))).toEqual(new Date(2026, 11, 16, 14, 31));
    expect(ceilMinute(new Date(2026, 11, 16))).toEqual(new Date(2026, 11, 16));
  });
});
