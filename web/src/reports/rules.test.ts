import { describe, expect, it } from 'vitest';
import type { Definition, Report, Widget } from './api';
import { ceilMinute, columnDecimals, definitionErrors, filterConds, filterErrors, filtersOf, newReport, newWidget, nextMeaning, placeErrors, presetRange, reportErrors, splitAddresses, widgetErrors, type DashFilter } from './rules';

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

  it('keeps each refusal on its own tab, widget and filter after others were removed or moved', () => {
    const tab = (id: string, ws: string[]) => ({ id, name: id, widgets: ws.map((w) => widget({ id: w })) });
    const sent: Definition = { tabs: [tab('t1', ['a', 'b', 'c']), tab('t2', ['d'])], filters: [{ id: 'f1' }, { id: 'f2' }] };
    const now: Definition = { tabs: [tab('t2', ['d']), tab('t1', ['c', 'a'])], filters: [{ id: 'f2' }] };
    const refused = {
      name: 'Give the dashboard a name',
      'definition.tabs[0].widgets[2].title': 'c: title',
      'tabs[0].widgets[1].props': 'b: gone with its widget',
      'tabs[0].widgets[0]': 'a: outside the grid',
      'tabs[1].name': 't2: name',
      'definition.filters[1].column': 'f2: column',
      'filters[0].value': 'f1: gone with its filter',
    };
    expect(placeErrors(refused, sent, now)).toEqual({
      name: 'Give the dashboard a name',
      'definition.tabs[1].widgets[0].title': 'c: title',
      'tabs[1].widgets[1]': 'a: outside the grid',
      'tabs[0].name': 't2: name',
      'definition.filters[0].column': 'f2: column',
    });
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

describe('dashboard filters', () => {
  const line: DashFilter = { id: 'line', name: 'Line', tableId: 7, column: 'line', op: '=', value: 'L2' };
  const batch: DashFilter = { id: 'batch', name: 'Batch', tableId: 9, column: 'batch', op: 'in', value: '' };
  const site: DashFilter = { id: 'site', name: 'Site', tableId: 3, column: 'site', op: '=', value: 'North', sameColumn: true };

  it.each([
    ['its own value on its own table', [line], {}, 7, [{ column: 'line', op: '=', values: ['L2'] }]],
    ['nothing on another table', [line], {}, 9, []],
    ['a same-column filter on every table', [line, site], {}, 9, [{ column: 'site', op: '=', values: ['North'] }]],
    ['a choice with an empty op keeps the filter op', [line], { line: { op: '', value: ' 5 ' } }, 7, [{ column: 'line', op: '=', values: ['5'] }]],
    ['a choice with an op replaces it', [line], { line: { op: '!=', value: 'L1' } }, 7, [{ column: 'line', op: '!=', values: ['L1'] }]],
    ['an emptied choice turns the filter off', [line], { line: { op: '', value: '  ' } }, 7, []],
    ['in splits at commas and drops blanks', [batch], { batch: { op: '', value: '3, ,4' } }, 9, [{ column: 'batch', op: 'in', values: ['3', '4'] }]],
    ['an in filter with no value adds nothing', [batch], {}, 9, []],
  ] as const)('%s', (_, filters, choices, table, want) => {
    expect(filterConds(filters, choices, table)).toEqual(want);
  });

  it('reads stored filters, leaving out entries without id or column', () => {
    expect(filtersOf({ tabs: [], filters: [{ id: 'a', name: 'A', tableId: 2, column: 'c', op: 'in' }, { name: 'x' }, 4] })).toEqual([{ id: 'a', name: 'A', tableId: 2, column: 'c', op: 'in', value: '', sameColumn: false }]);
  });

  it('refuses filters as the server does, at their fields', () => {
    expect(filterErrors([line, { ...line, name: ' ', tableId: 0, op: 'like', value: 'x'.repeat(2001) }])).toEqual({
      'filters[1].id': 'Each filter needs its own id',
      'filters[1].name': 'Give each filter a name of up to 60 characters',
      'filters[1].column': 'Choose the data table and column of each filter',
      'filters[1].op': 'Unknown condition',
      'filters[1].value': 'The value is too long',
    });
    expect(filterErrors([line, batch, site])).toEqual({});
    expect(filterErrors(Array.from({ length: 21 }, (_, i) => ({ ...line, id: `f${i}` })))).toEqual({ filters: 'At most 20 filters' });
  });
});

describe('columnDecimals', () => {
  it.each([
    ['delta', { dataType: 'INT32' }, 0],
    ['delta', { dataType: 'DINT' }, 0],
    ['delta', { dataType: 'UINT16', scaled: true }, 1],
    ['delta', { dataType: 'FLOAT32' }, 1],
    ['count', { dataType: 'FLOAT32' }, 0],
    ['max', { dataType: 'INT32' }, 1],
    ['delta', undefined, 1],
  ])('%s of %j starts with %d', (fn, tag, want) => {
    expect(columnDecimals(fn, tag)).toBe(want);
  });
});
