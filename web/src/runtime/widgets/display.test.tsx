import { act, cleanup, render, screen } from '@testing-library/react';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { ValueStore } from '../../live/store';
import { renderScreen } from '../../test/screen';
import type { AppPage, Component } from '../document';
import { RuntimeLink } from '../link';
import { DEFAULT_TOKENS } from '../look';
import { PageView, type Hooks } from '../Page';
import sample from '../testdata/line-page.json';
import { lampState } from './display';
import { WIDGETS } from '.';

afterEach(cleanup);

// The running lamp as the demo plant and the equipment screens write it.
const runStop = [
  { when: true, color: 'token:running', label: 'Running' },
  { when: false, color: 'token:off', label: 'Stopped' },
];
const modes = [
  { when: 0, color: '#adb5bd', label: 'Idle' },
  { when: '1', color: '#2f9e44', label: 'Run' },
  { when: 2, color: '#e03131', label: 'Fault' },
  { when: 'maint', color: 'nonsense;', label: 'Service' },
];

describe('lamp states', () => {
  it.each([
    ['true', runStop, true, DEFAULT_TOKENS.running, 'Running'],
    ['false', runStop, false, DEFAULT_TOKENS.off, 'Stopped'],
    ['1 as true', runStop, 1, DEFAULT_TOKENS.running, 'Running'],
    ['0 as false', runStop, 0, DEFAULT_TOKENS.off, 'Stopped'],
    ['"true" text', runStop, 'true', DEFAULT_TOKENS.running, 'Running'],
    ['"0" text', runStop, '0', DEFAULT_TOKENS.off, 'Stopped'],
    ['no reading', runStop, null, '#4f4f4f', undefined],
    ['number state', modes, 2, '#e03131', 'Fault'],
    ['number against text when', modes, 1, '#2f9e44', 'Run'],
    ['text against number when', modes, '0', '#adb5bd', 'Idle'],
    ['text state, bad colour falls back', modes, 'maint', '#27ae60', 'Service'],
    ['no state matches', modes, 7, '#27ae60', undefined],
    ['text matches no number', modes, 'x', '#27ae60', undefined],
  ])('%s', (_name, states, value, fill, label) => {
    expect(lampState({ states, value })).toEqual({ fill, label });
  });

  it('keeps the on/off colours of lamps without states', () => {
    expect(lampState({ value: true })).toEqual({ fill: '#27ae60' });
    expect(lampState({ value: 0 })).toEqual({ fill: '#4f4f4f' });
    expect(lampState({ value: 1, onColor: '#123456', states: 'bad' })).toEqual({ fill: '#123456' });
    expect(lampState({ value: false, offColor: '#654321', states: [null, 3] })).toEqual({ fill: '#654321' });
  });

  it('draws the bound state with its label at its position', () => {
    const store = new ValueStore((cb) => cb());
    const lamp = (id: string, props: Record<string, unknown>): Component =>
      ({ id, type: 'display.lamp', x: 0, y: 0, w: 172, h: 28, props, style: { fontSize: 14 }, bindings: { value: { kind: 'tag', tag: 'press_01.Running' } } }) as Component;
    const page: AppPage = {
      ...(sample as unknown as AppPage),
      document: {
        ...(sample as unknown as AppPage).document,
        components: [lamp('run', { shape: 'circle', labelPosition: 'left', states: runStop }), lamp('old', {})],
      },
    };
    const r = renderScreen(<PageView page={page} params={{}} link={new RuntimeLink(store, vi.fn())} frame={null} hooks={{} as Hooks} connected />, {});
    act(() => store.applyChg([[3, true, 0, 1]]));
    const on = screen.getByText('Running');
    expect(on.closest('.rt-lamp')?.className).toContain('rt-lamp--left');
    expect(screen.getByRole('img', { name: 'Running' }).querySelector('circle')?.getAttribute('fill')).toBe(DEFAULT_TOKENS.running);
    // The stored lamp without states stays a bare circle.
    expect(r.view.container.querySelectorAll('.rt-lamp')).toHaveLength(1);
    expect(screen.getByRole('img', { name: 'On' }).querySelector('circle')?.getAttribute('fill')).toBe('#27ae60');

    act(() => store.applyChg([[3, false, 0, 2]]));
    expect(screen.getByText('Stopped')).toBeTruthy();
    expect(screen.getByRole('img', { name: 'Stopped' }).querySelector('circle')?.getAttribute('fill')).toBe(DEFAULT_TOKENS.off);
  });
});

describe('gauge', () => {
  // Each kind of dial names the ends of its range at the arc's ends, and keeps every text
  // (number, unit, marks) inside its box with room to the edge.
  it.each(['display.gauge', 'display.simpleGauge', 'display.neonGauge'])('%s marks its range and keeps its texts off the edge', (type) => {
    const c = { id: 'g', type, x: 0, y: 0, w: 180, h: 180 } as Component;
    const Gauge = WIDGETS[type];
    const { container } = render(<Gauge c={c} p={{ value: 1200, min: 0, max: 3000 }} q={null} inner={{}} look={{ hidden: false, disabled: false, rotate: 0, blink: false }} depth={0} enabled fire={() => {}} unit="rpm" />);
    const marks = [...container.querySelectorAll('.rt-gauge__mark')];
    expect(marks.map((m) => m.textContent)).toEqual(['0', '3000']);
    expect(Number(marks[0].getAttribute('x'))).toBeLessThan(50);
    expect(Number(marks[1].getAttribute('x'))).toBeGreaterThan(50);
    for (const t of container.querySelectorAll('text')) {
      const size = Number(t.getAttribute('font-size'));
      const y = Number(t.getAttribute('y'));
      const half = ((t.textContent ?? '').length * size * 0.6) / 2;
      const x = Number(t.getAttribute('x'));
      expect(y + size * 0.25, `${t.textContent} reaches the bottom edge`).toBeLessThanOrEqual(97);
      expect(x - half, `${t.textContent} reaches the left edge`).toBeGreaterThanOrEqual(3);
      expect(x + half, `${t.textContent} reaches the right edge`).toBeLessThanOrEqual(97);
    }
  });

  // The needle, from its pivot to its tip, never reaches into the number's box, at any
  // value from below the range to above it and with a long number.
  it.each([-10, 0, 12.5, 50, 87.5, 100, 250])('keeps its needle off the number at %d', (value) => {
    const c = { id: 'g', type: 'display.gauge', x: 0, y: 0, w: 180, h: 180 } as Component;
    const Gauge = WIDGETS['display.gauge'];
    const { container } = render(<Gauge c={c} p={{ value: value * 1000.5, min: 0, max: 100_050 }} q={null} inner={{}} look={{ hidden: false, disabled: false, rotate: 0, blink: false }} depth={0} enabled fire={() => {}} unit="kPa" />);
    const line = container.querySelector('line')!;
    const [x2, y2] = [Number(line.getAttribute('x2')), Number(line.getAttribute('y2'))];
    const num = container.querySelector('text')!;
    const size = Number(num.getAttribute('font-size'));
    const top = Number(num.getAttribute('y')) - size * 0.75;
    const half = ((num.textContent ?? '').length * size * 0.6) / 2;
    // The lowest point of the needle lies at one of its ends.
    const low = Math.max(55, y2);
    const lowX = y2 > 55 ? x2 : 50;
    expect(low < top || Math.abs(lowX - 50) > half, `tip (${x2.toFixed(1)}, ${y2.toFixed(1)}), number top ${top} ±${half}`).toBe(true);
  });
});

describe('entries', () => {
  // The Label is drawn on the entry; without one its action's label; the unit sits in
  // the field's frame.
  it.each([
    ['control.numericEntry', { label: 'Speed setpoint' }, undefined, 'Speed setpoint'],
    ['control.numericEntry', {}, 'Set the speed', 'Set the speed'],
    ['control.numericEntry', {}, undefined, null],
    ['control.textEntry', { label: 'Batch' }, undefined, 'Batch'],
  ])('%s %j with action label %s draws %s', (type, props, actionLabel, want) => {
    const store = new ValueStore((cb) => cb());
    const c = {
      id: 'e',
      type,
      x: 0,
      y: 0,
      w: 180,
      h: 64,
      props,
      bindings: { value: { kind: 'tag', tag: 'press_01.Temperature' } },
      actions: [{ id: 'a1', trigger: 'valueCommit', timing: 'onUp', ...(actionLabel ? { label: actionLabel } : {}), command: { type: 'writeTag', tag: 'press_01.Setpoint', op: 'value' } }],
    } as unknown as Component;
    const page: AppPage = { ...(sample as unknown as AppPage), document: { ...(sample as unknown as AppPage).document, components: [c] } };
    const r = renderScreen(<PageView page={page} params={{}} link={new RuntimeLink(store, vi.fn())} frame={null} hooks={{} as Hooks} connected />, {});
    const label = r.view.container.querySelector('.rt-entry__label');
    expect(label?.textContent ?? null).toBe(want);
    if (want) expect(screen.getByRole('textbox', { name: want })).toBeTruthy();
    if (type === 'control.numericEntry') expect(r.view.container.querySelector('.rt-entry__box .rt-entry__unit')?.textContent).toBe('°C');
  });
});

