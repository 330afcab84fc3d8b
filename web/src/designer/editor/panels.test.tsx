import { cleanup, fireEvent, screen, within } from '@testing-library/react';
import { useState } from 'react';
import { afterEach, describe, expect, it } from 'vitest';
import type { Component } from '../../runtime/document';
import { renderScreen } from '../../test/screen';
import { PropertyPanel } from '../Properties';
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
    fireEvent.change(screen.getByLabelText('Bind another property'), { target: { value: 'fill' } });
    fireEvent.click(screen.getByRole('button', { name: 'Bind it' }));
    fireEvent.change(screen.getByLabelText('Binding of fill'), { target: { value: 'map' } });
    commit(screen.getByLabelText('Tag of fill'), 'press_01.State');
    fireEvent.click(screen.getByRole('button', { name: 'Add a case' }));
    commit(screen.getByLabelText('Show (1)'), '"#00ff00"');
    commit(screen.getByLabelText('Otherwise'), '"#888888"');
    expect(p.last().bindings!.fill).toEqual({ kind: 'map', tag: 'press_01.State', cases: [{ eq: 0, value: '#00ff00' }], default: '#888888' });
    fireEvent.change(screen.getByLabelText('Binding of value'), { target: { value: 'param' } });
    fireEvent.change(screen.getByLabelText('Parameter'), { target: { value: 'limit' } });
    expect(p.last().bindings!.value).toEqual({ kind: 'param', name: 'limit' });
  });

  it('gives an input control the write of the tag its value is bound to, unless it has actions', () => {
    const p = panel({ id: 'n1', type: 'control.numericEntry', x: 0, y: 0, w: 120, h: 44 });
    const group = screen.getByRole('group', { name: 'Bindings' });
    fireEvent.change(within(group).getByLabelText('Binding of value'), { target: { value: 'tag' } });
    commit(within(group).getByLabelText('Tag'), 'press_01.Temperature');
    expect(p.last().actions).toEqual([{ id: 'a1', trigger: 'valueCommit', timing: 'onUp', command: { type: 'writeTag', tag: 'press_01.Temperature', op: 'value' } }]);
    // The write follows the binding to another tag.
    commit(within(group).getByLabelText('Tag'), 'press_01.Pressure');
    expect(p.last().actions?.[0].command.tag).toBe('press_01.Pressure');
    cleanup();

    const t = panel({ id: 's1', type: 'control.toggle', x: 0, y: 0, w: 120, h: 44 });
    fireEvent.change(screen.getByLabelText('Binding of value'), { target: { value: 'tag' } });
    commit(screen.getByLabelText('Tag'), 'press_01.Running');
    expect(t.last().actions?.[0].command).toEqual({ type: 'writeTag', tag: 'press_01.Running', op: 'toggle' });
  });

  it.each([
    ['display.tank', 'level'],
    ['process.pump', 'state'],
    ['process.controlValve', 'position'],
    ['basic.rect', 'value'],
  ])('offers a %s its %s binding first and binds it by the plain tag field', (type, main) => {
    const p = panel({ id: 'k1', type, x: 0, y: 0, w: 80, h: 80, bindings: { fill: { kind: 'tag', tag: 'press_01.State' } } });
    const group = screen.getByRole('group', { name: 'Bindings' });
    const selects = [...group.querySelectorAll('label')].map((l) => l.textContent).filter((t) => t?.startsWith('Binding of '));
    expect(selects).toEqual([`Binding of ${main}`, 'Binding of fill']);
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
