import { cleanup, fireEvent, screen, within } from '@testing-library/react';
import { useState } from 'react';
import { afterEach, describe, expect, it } from 'vitest';
import type { Component } from '../../runtime/document';
import { renderScreen } from '../../test/screen';
import { PagePanel, PropertyPanel } from '../Properties';
import { PageInfoProvider } from './context';

afterEach(cleanup);

const routes = {
  'GET /admin/tags': () => ({
    status: 200,
    body: [
      { id: 1, name: 'Temperature', fullName: 'press_01.Temperature', machineId: 1, machineName: 'press_01', lineName: '' },
      { id: 2, name: 'Pressure', fullName: 'press_01.Pressure', machineId: 1, machineName: 'press_01', lineName: '' },
    ],
  }),
  'GET /admin/pages': () => ({ status: 200, body: [] }),
};

// The panel over one component; every change replaces the component shown, as the
// editor does, and is kept for the test to read.
function Harness({ start, seen }: { start: Component; seen: Component[] }) {
  const [c, setC] = useState(start);
  return (
    <PageInfoProvider value={{ parameters: [{ name: 'machine', type: 'machine' }, { name: 'limit', type: 'number' }] }}>
      <PropertyPanel
        c={c}
        editable
        onChange={(n) => {
          seen.push(n);
          setC(n);
        }}
      />
    </PageInfoProvider>
  );
}

function panel(start: Component) {
  const seen: Component[] = [];
  renderScreen(<Harness start={start} seen={seen} />, routes);
  return { seen, last: () => seen[seen.length - 1] };
}

const commit = (el: HTMLElement, v: string) => {
  fireEvent.change(el, { target: { value: v } });
  fireEvent.blur(el);
};

describe('generated property panel', () => {
  it('edits a trend’s pens with the tag picker, their labels and colours', async () => {
    const p = panel({ id: 't1', type: 'data.trend', x: 0, y: 0, w: 400, h: 200, props: { range: '1h' } });
    const pens = screen.getByRole('group', { name: 'Pens' });
    // No raw JSON field for the list: it has its own editor.
    expect(screen.queryByLabelText('pens')).toBeNull();
    expect(within(screen.getByRole('group', { name: 'Settings' })).queryByLabelText('Pens')).toBeNull();
    fireEvent.click(within(pens).getByRole('button', { name: 'Add a pen' }));
    fireEvent.click(within(pens).getByRole('button', { name: 'Add a pen' }));
    commit(screen.getByLabelText('Tag of pen 1'), 'press_01.Temperature');
    commit(screen.getByLabelText('Tag of pen 2'), 'press_01.Pressure');
    commit(screen.getByLabelText('Label of pen 2'), 'Pressure');
    fireEvent.change(screen.getByLabelText('Colour of pen 1'), { target: { value: '#ff0000' } });
    expect(p.last().props).toEqual({
      range: '1h',
      pens: [
        { color: '#ff0000', tag: { kind: 'tag', tag: 'press_01.Temperature' } },
        { color: expect.any(String), tag: { kind: 'tag', tag: 'press_01.Pressure' }, label: 'Pressure' },
      ],
    });
    fireEvent.click(screen.getByRole('button', { name: 'Remove pen 1' }));
    expect((p.last().props?.pens as unknown[]).length).toBe(1);
    fireEvent.click(screen.getByRole('button', { name: 'Remove pen 1' }));
    expect(p.last().props).toEqual({ range: '1h' });
  });

  // A pen's input holds a refused number until it is mended; when a pen above it goes,
  // that number and its reason stay with their pen and no other pen shows them.
  it('keeps a pen’s refused entry on that pen when a pen above it is removed', () => {
    const trend = { id: 't1', type: 'data.trend', x: 0, y: 0, w: 400, h: 200, props: { pens: [{ label: 'Speed' }, { label: 'Level' }, { label: 'Flow' }] } };
    panel(trend as Component);
    commit(screen.getByLabelText('Own minimum of pen 2'), 'low');
    expect(screen.getByLabelText('Own minimum of pen 2').getAttribute('aria-invalid')).toBe('true');
    fireEvent.click(screen.getByRole('button', { name: 'Remove pen 1' }));
    expect((screen.getByLabelText('Label of pen 1') as HTMLInputElement).value).toBe('Level');
    expect((screen.getByLabelText('Own minimum of pen 1') as HTMLInputElement).value).toBe('low');
    expect(screen.getByLabelText('Own minimum of pen 1').getAttribute('aria-invalid')).toBe('true');
    expect((screen.getByLabelText('Own minimum of pen 2') as HTMLInputElement).value).toBe('');
    expect(screen.getByLabelText('Own minimum of pen 2').getAttribute('aria-invalid')).toBeNull();
  });

  it('keeps a map case’s refused entry on that case when a case above it is removed', () => {
    const cases = [
      { eq: 0, value: 'off' },
      { eq: 1, value: 'on' },
      { eq: 2, value: 'fault' },
    ];
    panel({ id: 'l1', type: 'display.lamp', x: 0, y: 0, w: 40, h: 40, bindings: { fill: { kind: 'map', tag: 'press_01.State', cases } } } as Component);
    commit(screen.getByLabelText('When the tag is (2)'), '');
    expect(screen.getByLabelText('When the tag is (2)').getAttribute('aria-invalid')).toBe('true');
    fireEvent.click(screen.getByRole('button', { name: 'Remove case 1' }));
    expect((screen.getByLabelText('Show (1)') as HTMLInputElement).value).toBe('on');
    expect(screen.getByLabelText('When the tag is (1)').getAttribute('aria-invalid')).toBe('true');
    expect((screen.getByLabelText('When the tag is (2)') as HTMLInputElement).value).toBe('2');
    expect(screen.getByLabelText('When the tag is (2)').getAttribute('aria-invalid')).toBeNull();
  });

  it('takes values the schema allows and keeps a refused one out of the document with the reason', () => {
    const p = panel({ id: 'v1', type: 'display.value', x: 0, y: 0, w: 80, h: 40 });
    // Folded parts draw nothing until opened.
    expect(screen.queryByLabelText('Opacity')).toBeNull();
    fireEvent.click(screen.getByText('Component'));
    fireEvent.click(screen.getByText('Look'));
    commit(screen.getByLabelText('Opacity'), '1.5');
    expect(screen.getByText('At most 1.')).toBeTruthy();
    expect(p.seen).toHaveLength(0);
    commit(screen.getByLabelText('Opacity'), '0.5');
    expect(p.last().opacity).toBe(0.5);
    commit(screen.getByLabelText('Fill'), 'red;x:y');
    expect(screen.getByText('Not in the form this setting takes.')).toBeTruthy();
    commit(screen.getByLabelText('Fill'), '#ff0000');
    fireEvent.change(screen.getByLabelText('Font weight'), { target: { value: '2' } });
    expect(p.last().style).toEqual({ fill: '#ff0000', fontWeight: 600 });
    // Nested members carry their parent's name, so no label is used twice.
    fireEvent.click(screen.getByText('Tooltip'));
    commit(screen.getByLabelText('Tooltip text'), 'Speed of the press');
    fireEvent.change(screen.getByLabelText('Tooltip enabled'), { target: { value: '0' } });
    expect(p.last().tooltip).toEqual({ text: 'Speed of the press', enabled: true });
    // An emptied member goes away instead of staying as an empty text.
    commit(screen.getByLabelText('Tooltip text'), '');
    expect(p.last().tooltip).toEqual({ enabled: true });
  });

  it('shows the checker’s sentence for an expression and marks the place', () => {
    const p = panel({ id: 'v1', type: 'display.value', x: 0, y: 0, w: 80, h: 40 });
    fireEvent.change(screen.getByLabelText('Binding of value'), { target: { value: 'expr' } });
    const box = screen.getByLabelText('Expression');
    fireEvent.change(box, { target: { value: '{press_01.Speed} = 2' } });
    const alert = screen.getByRole('alert');
    expect(alert.textContent).toContain('Use == to compare; assignment is not allowed (at character 18)');
    expect(alert.querySelector('mark')!.textContent).toBe('=');
    fireEvent.change(box, { target: { value: '{press_01.Speed} == 2' } });
    expect(screen.queryByRole('alert')).toBeNull();
    fireEvent.blur(box);
    expect(p.last().bindings).toEqual({ value: { kind: 'expr', expr: '{press_01.Speed} == 2' } });
  });

  it('edits a map binding and a parameter binding on another property', () => {
    const p = panel({ id: 'l1', type: 'display.lamp', x: 0, y: 0, w: 40, h: 40 });
    // The lamp's type names no binding of its fill: it is bound by its name.
    fireEvent.click(screen.getByText('Other binding'));
    fireEvent.change(screen.getByLabelText('Property name'), { target: { value: 'fill' } });
    fireEvent.click(screen.getByRole('button', { name: 'Bind it' }));
    fireEvent.change(screen.getByLabelText('Binding of fill'), { target: { value: 'map' } });
    commit(screen.getByLabelText('Tag of fill'), 'press_01.State');
    fireEvent.click(screen.getByRole('button', { name: 'Add a case' }));
    commit(screen.getByLabelText('Show (1)'), '"#00ff00"');
    commit(screen.getByLabelText('Otherwise'), '"#888888"');
    expect(p.last().bindings!.fill).toEqual({ kind: 'map', tag: 'press_01.State', cases: [{ eq: 0, value: '#00ff00' }], default: '#888888' });
    fireEvent.change(screen.getByLabelText('Binding of state'), { target: { value: 'param' } });
    fireEvent.change(screen.getByLabelText('Parameter'), { target: { value: 'limit' } });
    expect(p.last().bindings!.value).toEqual({ kind: 'param', name: 'limit' });
  });

  it('gives an input control the write of the tag its value is bound to, unless it has actions', () => {
    const p = panel({ id: 'n1', type: 'control.numericEntry', x: 0, y: 0, w: 120, h: 44 });
    const group = screen.getByRole('group', { name: 'Bindings' });
    fireEvent.change(within(group).getByLabelText('Binding of read-back value'), { target: { value: 'tag' } });
    commit(within(group).getByLabelText('Tag'), 'press_01.Temperature');
    expect(p.last().actions).toEqual([{ id: 'a1', trigger: 'valueCommit', timing: 'onUp', command: { type: 'writeTag', tag: 'press_01.Temperature', op: 'value' } }]);
    // The write follows the binding to another tag.
    commit(within(group).getByLabelText('Tag'), 'press_01.Pressure');
    expect(p.last().actions?.[0].command.tag).toBe('press_01.Pressure');
    cleanup();

    const t = panel({ id: 's1', type: 'control.toggle', x: 0, y: 0, w: 120, h: 44 });
    fireEvent.change(screen.getByLabelText('Binding of read-back value'), { target: { value: 'tag' } });
    commit(screen.getByLabelText('Tag'), 'press_01.Running');
    expect(t.last().actions?.[0].command).toEqual({ type: 'writeTag', tag: 'press_01.Running', op: 'toggle' });
  });

  it.each([
    // The catalogue calls a tank's level "value"; the page check asks for "level".
    ['display.tank', 'level', ['minimum', 'maximum']],
    ['process.pump', 'state', ['running', 'fault']],
    ['process.controlValve', 'position', ['state', 'fault']],
    ['basic.rect', 'value', []],
  ])('offers a %s its %s binding first, then its type’s others, and binds it by the plain tag field', (type, main, others) => {
    const p = panel({ id: 'k1', type, x: 0, y: 0, w: 80, h: 80, bindings: { fill: { kind: 'tag', tag: 'press_01.State' } } });
    const group = screen.getByRole('group', { name: 'Bindings' });
    const selects = [...group.querySelectorAll('label')].map((l) => l.textContent).filter((t) => t?.startsWith('Binding of '));
    expect(selects).toEqual([`Binding of ${main}`, ...others.map((o) => `Binding of ${o}`), 'Binding of fill']);
    fireEvent.change(within(group).getByLabelText(`Binding of ${main}`), { target: { value: 'tag' } });
    commit(within(group).getByLabelText('Tag'), 'press_01.Level');
    expect(p.last().bindings).toEqual({ fill: { kind: 'tag', tag: 'press_01.State' }, [main]: { kind: 'tag', tag: 'press_01.Level' } });
  });

  it('adds a dynamic edited through the schema’s own form', () => {
    const p = panel({ id: 'r1', type: 'basic.rect', x: 0, y: 0, w: 40, h: 40 });
    fireEvent.change(screen.getByLabelText('New dynamic'), { target: { value: 'blink' } });
    fireEvent.click(screen.getByRole('button', { name: 'Add the dynamic' }));
    const dyn = screen.getByRole('group', { name: 'Dynamics' });
    commit(within(dyn).getByLabelText('Rate (ms)'), '50');
    expect(within(dyn).getByText('At least 100.')).toBeTruthy();
    commit(within(dyn).getByLabelText('Rate (ms)'), '500');
    fireEvent.change(within(dyn).getByLabelText('Binding of when'), { target: { value: 'tag' } });
    commit(within(dyn).getByLabelText('Tag of when'), 'press_01.Alarm');
    expect(p.last().dynamics).toEqual([{ type: 'blink', rateMs: 500, when: { kind: 'tag', tag: 'press_01.Alarm' } }]);
  });

  it('offers every action kind and checks a write as the server does', () => {
    const p = panel({ id: 'b1', type: 'control.button', x: 0, y: 0, w: 80, h: 40 });
    fireEvent.click(screen.getByRole('button', { name: 'Add an action' }));
    const kinds = [...(screen.getByLabelText('Do') as HTMLSelectElement).options].map((o) => o.value);
    expect(kinds.sort()).toEqual(['closePopup', 'logout', 'navigate', 'navigateBack', 'openPopup', 'openUrl', 'recipe', 'setParameter', 'writeTag'].sort());
    // A set without its value is the server's "missing its values".
    expect(screen.getByText('This write operation is missing its values.')).toBeTruthy();
    // A value is read as the test write reads it: on and off are true and false.
    for (const [typed, stored] of [['on', true], ['OFF', false], ['1', 1], ['Auto', 'Auto']] as const) {
      commit(screen.getByLabelText('Value'), typed);
      expect(p.last().actions![0].command).toMatchObject({ type: 'writeTag', value: stored });
    }
    fireEvent.change(screen.getByLabelText('Do'), { target: { value: 'openUrl' } });
    commit(screen.getByLabelText('Address'), '//elsewhere.example');
    expect(screen.getByText('Not in the form this setting takes.')).toBeTruthy();
    commit(screen.getByLabelText('Address'), '/app/line-1');
    expect(p.last().actions![0].command).toEqual({ type: 'openUrl', url: '/app/line-1' });
    fireEvent.change(screen.getByLabelText('Do'), { target: { value: 'recipe' } });
    fireEvent.change(screen.getByLabelText('Operation'), { target: { value: '2' } });
    expect(p.last().actions![0].command).toEqual({ type: 'recipe', op: 'new' });
  });
});

// The text the field's hint and error add to its label.
const described = (el: HTMLElement) =>
  (el.getAttribute('aria-describedby') ?? '')
    .split(' ')
    .filter(Boolean)
    .map((id) => document.getElementById(id)?.textContent)
    .join(' ');

const settings = () => screen.getByRole('group', { name: 'Settings' });

describe('settings of a component’s type', () => {
  it('offers a gauge its settings by their labels, with their help, each in the input of its kind', () => {
    const p = panel({ id: 'g1', type: 'display.gauge', x: 0, y: 0, w: 200, h: 200, props: { min: 0, max: 100 } });
    const g = settings();
    const labels = [...g.querySelectorAll('label')].map((l) => l.textContent);
    expect(labels).toEqual(['Minimum', 'Maximum', 'Decimals', 'Unit', 'Arc colour']);
    // Grouped under the sections of the type: its own first, without a heading.
    expect(within(within(g).getByRole('group', { name: 'Text' })).getByLabelText('Unit')).toBeTruthy();
    expect(within(within(g).getByRole('group', { name: 'Appearance' })).getByLabelText('Arc colour')).toBeTruthy();
    expect(within(g).queryByLabelText('min')).toBeNull();

    const max = within(g).getByLabelText('Maximum') as HTMLInputElement;
    expect(max.value).toBe('100');
    expect(described(max)).toBe('The value at the full end.');
    commit(max, '250');
    expect(p.last().props).toEqual({ min: 0, max: 250 });

    // The decimals are the number the runtime reads, shown by their words.
    const dec = within(g).getByLabelText('Decimals') as HTMLSelectElement;
    expect([...dec.options].map((o) => o.text)).toEqual(['Default', 'none', '1 digit', '2 digits', '3 digits', '4 digits', '5 digits', '6 digits']);
    fireEvent.change(dec, { target: { value: [...dec.options].find((o) => o.text === '2 digits')!.value } });
    expect(p.last().props?.decimals).toBe(2);
    fireEvent.change(dec, { target: { value: '' } });
    expect(p.last().props).toEqual({ min: 0, max: 250 });

    // A colour picked, or typed in any form the page takes; another form stays out.
    fireEvent.change(within(g).getByLabelText('Arc colour picker'), { target: { value: '#ff0000' } });
    expect(p.last().props?.color).toBe('#ff0000');
    const colour = within(g).getByLabelText('Arc colour') as HTMLInputElement;
    expect(colour.value).toBe('#ff0000');
    const before = p.seen.length;
    commit(colour, 'red;x:y');
    expect(described(colour)).toContain('Not in the form this setting takes.');
    expect(p.seen).toHaveLength(before);
    commit(colour, 'token:alarm');
    expect(p.last().props?.color).toBe('token:alarm');

    // Emptied, a setting goes, and the type's default applies again.
    commit(within(g).getByLabelText('Unit'), 'bar');
    expect(p.last().props?.unit).toBe('bar');
    commit(within(g).getByLabelText('Unit'), '');
    expect(p.last().props).toEqual({ min: 0, max: 250, color: 'token:alarm' });
    commit(within(g).getByLabelText('Minimum'), '');
    expect(p.last().props).toEqual({ max: 250, color: 'token:alarm' });
  });

  it.each<[string, string, Record<string, unknown> | undefined, (el: HTMLElement) => void, Record<string, unknown> | undefined]>([
    // A choice is stored as the word the runtime reads, not as its shown text.
    ['display.value', 'Show time', undefined, (el) => fireEvent.change(el, { target: { value: optionOf(el, 'Age of the reading') } }), { showTime: 'age' }],
    ['basic.image', 'Fit', { fit: 'contain' }, (el) => fireEvent.change(el, { target: { value: optionOf(el, 'Fill and crop') } }), { fit: 'cover' }],
    ['data.trend', 'Period', undefined, (el) => fireEvent.change(el, { target: { value: optionOf(el, '8 hours') } }), { range: '8h' }],
    // Yes or no by a checkbox; the type's default shows until it is set.
    ['display.value', 'Thousands separator', undefined, (el) => fireEvent.click(el), { thousands: false }],
    ['display.bar', 'Show value', undefined, (el) => fireEvent.click(el), { showValue: true }],
    ['display.bar', 'Show value', { showValue: true }, (el) => fireEvent.click(el), { showValue: false }],
    ['display.ledStrip', 'LEDs', undefined, (el) => commit(el, '12'), { count: 12 }],
    ['control.slider', 'Step', { step: 5 }, (el) => commit(el, '0.5'), { step: 0.5 }],
  ])('a %s takes its “%s” as the runtime reads it', (type, label, props, act, want) => {
    const p = panel({ id: 'k1', type, x: 0, y: 0, w: 120, h: 60, ...(props ? { props } : {}) });
    act(within(settings()).getByLabelText(label));
    expect(p.last().props).toEqual(want);
  });

  it('shows a yes-or-no the type gives no default as neither, and puts a set one back to the default', () => {
    const p = panel({ id: 'b1', type: 'display.bar', x: 0, y: 0, w: 84, h: 200 });
    const box = within(settings()).getByLabelText('Show value') as HTMLInputElement;
    expect(box.indeterminate).toBe(true);
    fireEvent.click(box);
    expect(p.last().props).toEqual({ showValue: true });
    expect(box.indeterminate).toBe(false);
    fireEvent.click(screen.getByRole('button', { name: 'Show value: back to the default' }));
    expect(p.last().props).toBeUndefined();
    expect(box.indeterminate).toBe(true);
  });

  it.each([
    ['display.value', 'Unit font size', ['3', 'At least 6.'], ['250', 'At most 200.'], '24', { unitFontSize: 24 }],
    ['data.alarmTable', 'Rows', ['0', 'At least 1.'], ['1x', 'A number, such as 12.5.'], '40', { rows: 40 }],
  ])('refuses a %s’s “%s” out of its range while it is typed, and keeps it out of the document', (type, label, low, high, good, want) => {
    const p = panel({ id: 'k1', type, x: 0, y: 0, w: 300, h: 200 });
    const input = within(settings()).getByLabelText(label);
    for (const [text, reason] of [low, high]) {
      fireEvent.change(input, { target: { value: text } });
      // Said before the field is left.
      expect(described(input)).toContain(reason);
      expect(input.getAttribute('aria-invalid')).toBe('true');
      fireEvent.blur(input);
      fireEvent.keyDown(input, { key: 'Enter' });
      expect(p.seen).toHaveLength(0);
    }
    commit(input, good);
    expect(input.getAttribute('aria-invalid')).toBeNull();
    expect(p.last().props).toEqual(want);
  });

  it('keeps and edits what a stored component holds beyond its type’s settings, and names one more', () => {
    const p = panel({ id: 'g1', type: 'display.gauge', x: 0, y: 0, w: 200, h: 200, props: { decimals: 8, needle: 'thin', marks: [0, 50, 100] } });
    const g = settings();
    // A value none of the choices gives is shown as it is, not lost to "Default".
    const dec = within(g).getByLabelText('Decimals') as HTMLSelectElement;
    expect(dec.selectedOptions[0].text).toBe('8 (not one of the choices)');
    const other = within(g).getByRole('group', { name: 'Other settings' });
    commit(within(other).getByLabelText('needle'), 'wide');
    expect(p.last().props).toEqual({ decimals: 8, needle: 'wide', marks: [0, 50, 100] });
    const marks = within(other).getByLabelText('marks');
    expect((marks as HTMLTextAreaElement).value).toBe('[0,50,100]');
    commit(marks, '[0, 25');
    expect(screen.getByText('Not JSON: lists in [ ], objects in { }, texts in double quotes.')).toBeTruthy();
    commit(marks, '[0, 25, 50]');
    expect(p.last().props?.marks).toEqual([0, 25, 50]);

    // The free name is there for what the type leaves open, not for what it offers.
    fireEvent.click(screen.getByText('Other setting'));
    const name = within(g).getByLabelText('Setting name');
    const add = within(g).getByRole('button', { name: 'Add the setting' });
    fireEvent.change(name, { target: { value: 'max' } });
    expect(described(name)).toBe('Offered above as “Maximum”.');
    expect((add as HTMLButtonElement).disabled).toBe(true);
    fireEvent.change(name, { target: { value: 'tickColour' } });
    fireEvent.click(add);
    commit(within(other).getByLabelText('tickColour'), '#333333');
    expect(p.last().props?.tickColour).toBe('#333333');
  });

  it('binds a setting the type lets be bound, marks the required binding and gives each slot its words', () => {
    const p = panel({ id: 'g1', type: 'display.gauge', x: 0, y: 0, w: 200, h: 200, props: { min: 0, max: 100 } });
    const group = screen.getByRole('group', { name: 'Bindings' });
    const main = within(group).getByLabelText('Binding of value');
    expect(main.getAttribute('aria-required')).toBe('true');
    expect(main.closest('.field')!.textContent).toContain('Required');
    expect(within(group).getByLabelText('Binding of minimum').getAttribute('aria-required')).toBeNull();
    fireEvent.change(within(group).getByLabelText('Binding of minimum'), { target: { value: 'tag' } });
    commit(within(group).getByLabelText('Tag of minimum'), 'press_01.Pressure');
    expect(p.last().bindings).toEqual({ min: { kind: 'tag', tag: 'press_01.Pressure' } });
    // The setting says where its value comes from while the page runs.
    expect(described(within(settings()).getByLabelText('Minimum'))).toContain('Its binding gives it while the page runs.');
    cleanup();

    panel({ id: 'l1', type: 'display.lamp', x: 0, y: 0, w: 120, h: 40 });
    expect(described(screen.getByLabelText('Binding of state'))).toBe('On while 1 or true.');
  });
});

function optionOf(el: HTMLElement, text: string): string {
  const o = [...(el as HTMLSelectElement).options].find((x) => x.text === text);
  if (!o) throw new Error(`no option ${text}`);
  return o.value;
}

describe('page settings', () => {
  // An empty background is the runtime's dark grey, and the box says so rather than
  // staying blank beside a dark canvas.
  it('shows the background a page without one is drawn on', () => {
    const seen: unknown[] = [];
    const doc = { schemaVersion: 1, id: 'pg_a', name: 'Line 1', slug: 'line-1', kind: 'page', canvas: { width: 1280, height: 720, grid: 8, scaleMode: 'fit', background: '' }, components: [] };
    renderScreen(<PagePanel doc={doc as never} editable onChange={(p) => seen.push(p)} />, routes);
    const box = screen.getByLabelText('Background') as HTMLInputElement;
    expect(box.value).toBe('');
    expect(box.placeholder).toBe('Default, #121212');
    expect((screen.getByLabelText('Background picker') as HTMLInputElement).value).toBe('#121212');
    commit(box, '#203040');
    expect(seen).toEqual([{ background: '#203040' }]);
  });
});

