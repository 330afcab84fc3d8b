import { act, cleanup, fireEvent, screen } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import type { ServerMessage } from '../../live/channel';
import { ValueStore } from '../../live/store';
import { fakeHooks, RecordingLink } from '../../test/fakes';
import { renderScreen } from '../../test/screen';
import { WriteClient } from '../../writes/client';
import type { AppPage, Component } from '../document';
import { RuntimeLink } from '../link';
import { PageView } from '../Page';
import sample from '../testdata/line-page.json';


const momentary = (id: string, extra: Record<string, unknown> = {}) => ({
  id,
  trigger: 'click',
  timing: 'momentary',
  ...extra,
  command: { type: 'writeTag', tag: 'press_01.Start', op: 'momentary' },
});

const COMPONENTS = [
  { id: 'jog', type: 'control.button', x: 0, y: 0, w: 120, h: 48, props: { label: 'Jog' }, actions: [momentary('j1')] },
  { id: 'inch', type: 'control.button', x: 0, y: 60, w: 120, h: 48, props: { label: 'Inch' }, actions: [momentary('i1', { releaseOnLeave: false })] },
  { id: 'pwr', type: 'control.powerButton', x: 0, y: 120, w: 48, h: 48, props: { label: 'Hydraulics' }, actions: [momentary('p1')] },
  // A jog that also counts its pushes with a plain click action.
  {
    id: 'count',
    type: 'control.button',
    x: 0,
    y: 180,
    w: 120,
    h: 48,
    props: { label: 'Count' },
    actions: [momentary('c1'), { id: 'c2', trigger: 'click', timing: 'onUp', command: { type: 'writeTag', tag: 'press_01.Setpoint', op: 'increment' } }],
  },
  { id: 'fill', type: 'control.button', x: 0, y: 240, w: 120, h: 48, props: { label: 'Fill' }, actions: [{ id: 'f1', trigger: 'click', timing: 'whileDown', intervalMs: 100, command: { type: 'writeTag', tag: 'press_01.Setpoint', op: 'increment' } }] },
  // Disabled while the press runs.
  {
    id: 'lock',
    type: 'control.button',
    x: 200,
    y: 0,
    w: 120,
    h: 48,
    props: { label: 'Interlocked' },
    actions: [momentary('l1')],
    dynamics: [{ type: 'disable', input: { kind: 'tag', tag: 'press_01.Running' } }],
  },
] as unknown as Component[];

function pageOf(level: 'operate' | 'view'): AppPage {
  return { ...sample, id: 'pg_Jog', level, document: { ...sample.document, id: 'pg_Jog', components: COMPONENTS } } as unknown as AppPage;
}

function setup(level: 'operate' | 'view' = 'operate') {
  const link = new RecordingLink();
  link.client = new WriteClient(link);
  const store = new ValueStore((cb) => cb());
  const rl = new RuntimeLink(store, vi.fn());
  const hooks = fakeHooks(link.client);
  const { notes } = hooks;
  renderScreen(<PageView page={pageOf(level)} params={{}} link={rl} frame={null} hooks={hooks} connected />, {});
  const button = (name: string) => screen.getByRole('button', { name });
  // The server takes the last press.
  const held = async () => {
    const holdId = link.of('momentary.press').at(-1)?.holdId;
    act(() => void link.client.handle({ v: 1, t: 'momentary.state', for: 'press', holdId, state: 'held' } as unknown as ServerMessage));
    await act(() => vi.advanceTimersByTimeAsync(0));
  };
  return { link, store, hooks, notes, button, held };
}

function hideTab() {
  Object.defineProperty(document, 'visibilityState', { value: 'hidden', configurable: true });
  fireEvent(document, new Event('visibilitychange'));
  Object.defineProperty(document, 'visibilityState', { value: 'visible', configurable: true });
}

beforeEach(() => vi.useFakeTimers());
afterEach(() => {
  cleanup();
  vi.useRealTimers();
});

describe('momentary buttons', () => {
  const key = (k: string) => (b: HTMLElement) => fireEvent.keyDown(b, { key: k });
  const pointer = (b: HTMLElement) => fireEvent.pointerDown(b, { button: 0, pointerId: 1 });
  it.each([
    ['Space', 'Jog', key(' '), (b: HTMLElement) => fireEvent.keyUp(b, { key: ' ' })],
    ['Enter', 'Hydraulics', key('Enter'), (b: HTMLElement) => fireEvent.keyUp(b, { key: 'Enter' })],
    ['Space', 'Jog', key(' '), (b: HTMLElement) => fireEvent.blur(b)],
    ['Space', 'Jog', key(' '), () => fireEvent.blur(window)],
    ['Enter', 'Jog', key('Enter'), hideTab],
    ['the pointer', 'Jog', pointer, hideTab],
    ['the pointer', 'Inch', pointer, () => fireEvent.blur(window)],
    ['the pointer', 'Inch', pointer, () => fireEvent(window, new Event('pagehide'))],
    ['the pointer', 'Jog', pointer, (b: HTMLElement) => fireEvent.pointerLeave(b)],
    ['the pointer', 'Inch', pointer, (b: HTMLElement) => fireEvent.pointerCancel(b)],
    ['the pointer', 'Inch', pointer, (b: HTMLElement) => fireEvent.lostPointerCapture(b)],
  ])('held with %s, %s lets go', async (_how, name, start, end) => {
    const t = setup();
    const b = t.button(name);
    start(b);
    // Key repeats and a second pointer do not press again.
    fireEvent.keyDown(b, { key: ' ', repeat: true });
    fireEvent.pointerDown(b, { button: 0, pointerId: 2 });
    expect(t.link.of('momentary.press')).toHaveLength(1);
    await t.held();
    vi.advanceTimersByTime(400);
    const beats = t.link.of('momentary.heartbeat').length;
    expect(beats).toBeGreaterThan(0);
    act(() => void end(b));
    expect(t.link.of('momentary.release')).toEqual([{ t: 'momentary.release', holdId: t.link.of('momentary.press')[0].holdId, rid: t.link.of('momentary.press')[0].holdId }]);
    vi.advanceTimersByTime(1000);
    expect(t.link.of('momentary.heartbeat')).toHaveLength(beats);
  });

  it('keeps a hold that does not let go on leaving while the pointer is off it, and ignores other buttons', async () => {
    const t = setup();
    const b = t.button('Inch');
    fireEvent.pointerDown(b, { button: 2, pointerId: 1 });
    expect(t.link.of('momentary.press')).toHaveLength(0);
    fireEvent.pointerDown(b, { button: 0, pointerId: 1 });
    await t.held();
    fireEvent.pointerLeave(b);
    fireEvent.pointerMove(b, { clientX: 5000, clientY: 5000 });
    expect(t.link.of('momentary.release')).toHaveLength(0);
    fireEvent.pointerUp(b);
    expect(t.link.of('momentary.release')).toHaveLength(1);
  });

  it('lets go when a captured pointer moves off a button that releases on leaving', async () => {
    const t = setup();
    const b = t.button('Jog');
    b.getBoundingClientRect = () => ({ left: 10, top: 10, right: 130, bottom: 58, width: 120, height: 48, x: 10, y: 10, toJSON: () => ({}) });
    fireEvent.pointerDown(b, { button: 0, pointerId: 1 });
    await t.held();
    const move = (x: number, y: number) => fireEvent(b, Object.assign(new Event('pointermove', { bubbles: true }), { clientX: x, clientY: y, pointerId: 1 }));
    move(60, 30);
    expect(t.link.of('momentary.release')).toHaveLength(0);
    move(60, 90);
    expect(t.link.of('momentary.release')).toHaveLength(1);
  });

  it('runs the click action of a held button once, from the key or from the pointer', async () => {
    const t = setup();
    const b = t.button('Count');
    fireEvent.keyDown(b, { key: ' ' });
    await t.held();
    fireEvent.keyUp(b, { key: ' ' });
    // The browser's click that follows the key.
    fireEvent.click(b, { detail: 0 });
    expect(t.hooks.write).toHaveBeenCalledTimes(1);
    expect(t.link.of('momentary.release')).toHaveLength(1);

    fireEvent.pointerDown(b, { button: 0, pointerId: 1 });
    fireEvent.pointerUp(b);
    fireEvent.click(b, { detail: 1 });
    expect(t.hooks.write).toHaveBeenCalledTimes(2);

    // A hold ended by the window losing focus is no click.
    fireEvent.keyDown(b, { key: 'Enter' });
    fireEvent.blur(window);
    fireEvent.keyUp(b, { key: 'Enter' });
    expect(t.hooks.write).toHaveBeenCalledTimes(2);
  });

  it('stops repeating a while-held action when the tab is hidden', () => {
    const t = setup();
    fireEvent.keyDown(t.button('Fill'), { key: ' ' });
    vi.advanceTimersByTime(350);
    expect(t.hooks.write).toHaveBeenCalledTimes(4);
    hideTab();
    vi.advanceTimersByTime(1000);
    expect(t.hooks.write).toHaveBeenCalledTimes(4);
  });

  it('stops the heartbeats when the live connection drops', async () => {
    const t = setup();
    fireEvent.keyDown(t.button('Jog'), { key: ' ' });
    await t.held();
    act(() => t.link.client.connectionLost());
    const beats = t.link.of('momentary.heartbeat').length;
    vi.advanceTimersByTime(1000);
    expect(t.link.of('momentary.heartbeat')).toHaveLength(beats);
  });
});

describe('disabled momentary buttons', () => {
  it('send nothing on a page shown at view level', () => {
    const t = setup('view');
    const b = t.button('Jog');
    expect(b).toHaveProperty('disabled', true);
    fireEvent.pointerDown(b, { button: 0, pointerId: 1 });
    fireEvent.keyDown(b, { key: ' ' });
    fireEvent.keyDown(b, { key: 'Enter' });
    fireEvent.keyUp(b, { key: ' ' });
    fireEvent.blur(window);
    vi.advanceTimersByTime(1000);
    expect(t.link.sent).toEqual([]);
    expect(t.hooks.write).not.toHaveBeenCalled();
  });

  it('let go of a hold when the button becomes disabled, and press nothing while it stays so', async () => {
    const t = setup();
    const b = t.button('Interlocked');
    fireEvent.keyDown(b, { key: ' ' });
    await t.held();
    act(() => t.store.applyChg([[3, true, 0, 1]]));
    expect(b).toHaveProperty('disabled', true);
    expect(t.link.of('momentary.release')).toHaveLength(1);
    fireEvent.keyDown(b, { key: ' ' });
    fireEvent.pointerDown(b, { button: 0, pointerId: 1 });
    expect(t.link.of('momentary.press')).toHaveLength(1);
  });
});
