import { act, cleanup, fireEvent, render, screen } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { RecordingLink } from '../test/fakes';
import { CONNECTION_LOST, NO_ANSWER, NOT_CONNECTED, WriteClient } from './client';
import { WritesContext } from './context';
import { HoldButton } from './HoldButton';
import { DROPPED, HoldController, type HoldView } from './hold';
import { useScreenWrite } from './useScreenWrite';
import { ConfirmWrite } from './ConfirmWrite';
import { controlLabel } from '../runtime/actions';


function setup(timeoutMs?: number) {
  const link = new RecordingLink();
  link.client = new WriteClient(link, timeoutMs);
  return link;
}

const REQ = { pageId: 'p1', componentId: 'c1', actionId: 'a1', tagId: 7 };

beforeEach(() => vi.useFakeTimers());
afterEach(() => {
  cleanup();
  vi.useRealTimers();
});

describe('write client', () => {
  it('pairs answers with their requests by id, whatever the order', async () => {
    const link = setup();
    const a = link.client.execute({ ...REQ, op: 'set', value: 1 });
    const b = link.client.execute({ ...REQ, op: 'set', value: 2 });
    const [ra, rb] = link.of('write').map((m) => m.rid as string);
    expect(ra).not.toBe(rb);
    expect(link.of('write')[1]).toMatchObject({ ...REQ, op: 'set', value: 2 });
    link.answer({ t: 'write.result', rid: rb, ok: true, readBack: 2, latencyMs: 5 });
    link.answer({ t: 'write.result', rid: ra, ok: false, code: 'RATE_LIMITED', message: 'Too many commands. Wait a moment and try again.' });
    expect(await b).toMatchObject({ ok: true, readBack: 2 });
    expect(await a).toMatchObject({ ok: false, code: 'RATE_LIMITED' });
    // A late duplicate answer belongs to nobody.
    expect(link.answer({ t: 'write.result', rid: ra, ok: true })).toBe(false);
  });

  it('turns a refusal without a message, a closed link, a lost connection and silence into sentences', async () => {
    const link = setup(1000);
    const off = link.client.prepare(REQ);
    link.answer({ t: 'error', rid: link.of('write.prepare')[0].rid, code: 'WRITES_DISABLED' });
    expect(await off).toMatchObject({ ok: false, code: 'WRITES_DISABLED', message: 'Control is not available on this server.' });

    const lost = link.client.execute(REQ);
    link.client.connectionLost();
    expect(await lost).toMatchObject({ ok: false, message: CONNECTION_LOST });

    const silent = link.client.execute(REQ);
    vi.advanceTimersByTime(1000);
    expect(await silent).toMatchObject({ ok: false, message: NO_ANSWER });

    link.open = false;
    expect(await link.client.press('h1', REQ)).toMatchObject({ state: 'failed', code: 'NOT_CONNECTED', message: NOT_CONNECTED });
  });

  it('answers a press refused for want of a command slot by its hold id', async () => {
    const link = setup();
    const p = link.client.press('h9', REQ);
    link.answer({ t: 'write.result', rid: 'h9', ok: false, code: 'RATE_LIMITED', message: 'Too many commands at once.' });
    expect(await p).toMatchObject({ for: 'press', state: 'failed', code: 'RATE_LIMITED', message: 'Too many commands at once.' });
  });
});

describe('hold controller', () => {
  function hold(heartbeatMs = 200) {
    const link = setup();
    const views: HoldView[] = [];
    const ctl = new HoldController({ client: link.client, request: REQ, onChange: (v) => views.push(v), heartbeatMs });
    const holdId = () => link.of('momentary.press')[0].holdId as string;
    return { link, ctl, views, holdId };
  }

  it('beats every 200 ms from the press on and stops at the release', async () => {
    const { link, ctl, views, holdId } = hold();
    ctl.press();
    expect(views.at(-1)?.phase).toBe('pressing');
    // The press write is slow: heartbeats keep the hold alive meanwhile.
    vi.advanceTimersByTime(1000);
    expect(link.of('momentary.heartbeat')).toHaveLength(5);
    link.answer({ t: 'momentary.state', for: 'press', holdId: holdId(), state: 'held' });
    await vi.advanceTimersByTimeAsync(0);
    expect(views.at(-1)?.phase).toBe('held');
    vi.advanceTimersByTime(400);
    expect(link.of('momentary.heartbeat')).toHaveLength(7);
    ctl.release();
    expect(link.of('momentary.release')).toEqual([{ t: 'momentary.release', holdId: holdId(), rid: holdId() }]);
    vi.advanceTimersByTime(1000);
    expect(link.of('momentary.heartbeat')).toHaveLength(7);
    link.answer({ t: 'momentary.state', for: 'release', holdId: holdId(), state: 'released' });
    await vi.advanceTimersByTimeAsync(0);
    expect(views.at(-1)).toEqual({ phase: 'released', message: null, code: null });
  });

  it('sends a release that comes before the press answer only once the press is answered', async () => {
    const { link, ctl, holdId } = hold();
    ctl.press();
    ctl.release();
    expect(link.of('momentary.release')).toHaveLength(0);
    link.answer({ t: 'momentary.state', for: 'press', holdId: holdId(), state: 'held' });
    await vi.advanceTimersByTimeAsync(0);
    expect(link.of('momentary.release')).toHaveLength(1);
  });

  it('shows the server ending the hold, a refused press and a dropped connection', async () => {
    const { link, ctl, views, holdId } = hold();
    ctl.press();
    link.answer({ t: 'momentary.state', for: 'press', holdId: holdId(), state: 'held' });
    await vi.advanceTimersByTimeAsync(0);
    link.answer({ t: 'momentary.state', for: 'heartbeat', holdId: holdId(), state: 'released' });
    expect(views.at(-1)).toMatchObject({ phase: 'released', message: 'The server released the control.' });
    const beats = link.of('momentary.heartbeat').length;
    vi.advanceTimersByTime(600);
    expect(link.of('momentary.heartbeat')).toHaveLength(beats);

    ctl.press();
    const second = link.of('momentary.press')[1].holdId as string;
    expect(second).not.toBe(holdId());
    link.answer({ t: 'momentary.state', for: 'press', holdId: second, state: 'failed', code: 'FORBIDDEN', message: 'You can view this page but not operate its controls.' });
    await vi.advanceTimersByTimeAsync(0);
    expect(views.at(-1)).toMatchObject({ phase: 'failed', message: 'You can view this page but not operate its controls.' });

    ctl.press();
    link.client.connectionLost();
    await vi.advanceTimersByTimeAsync(0);
    expect(views.at(-1)).toMatchObject({ phase: 'released', message: DROPPED });
    expect(ctl.active).toBe(false);
  });
});

describe('hold button', () => {
  function renderButton() {
    const link = setup();
    render(
      <WritesContext.Provider value={link.client}>
        <HoldButton request={REQ} label="Jog" />
      </WritesContext.Provider>,
    );
    return { link, button: screen.getByRole('button', { name: 'Jog' }) };
  }

  it.each([
    ['letting go of the key', (b: HTMLElement) => fireEvent.keyUp(b, { key: ' ' })],
    ['losing focus', (b: HTMLElement) => fireEvent.blur(b)],
    ['the window losing focus', () => fireEvent.blur(window)],
    [
      'a hidden tab',
      () => {
        Object.defineProperty(document, 'visibilityState', { value: 'hidden', configurable: true });
        fireEvent(document, new Event('visibilitychange'));
        Object.defineProperty(document, 'visibilityState', { value: 'visible', configurable: true });
      },
    ],
  ])('held with the keyboard, releases on %s', async (_name, end) => {
    const { link, button } = renderButton();
    fireEvent.keyDown(button, { key: ' ' });
    fireEvent.keyDown(button, { key: ' ', repeat: true });
    expect(link.of('momentary.press')).toHaveLength(1);
    const holdId = link.of('momentary.press')[0].holdId;
    act(() => void link.answer({ t: 'momentary.state', for: 'press', holdId, state: 'held' }));
    await act(() => vi.advanceTimersByTimeAsync(0));
    expect(button.getAttribute('aria-pressed')).toBe('true');
    act(() => end(button));
    expect(link.of('momentary.release')).toHaveLength(1);
  });

  it('asks for the confirmation the server demands and carries it into the next hold', async () => {
    const { link, button } = renderButton();
    fireEvent.keyDown(button, { key: 'Enter' });
    const first = link.of('momentary.press')[0].holdId;
    act(() => void link.answer({ t: 'momentary.state', for: 'press', holdId: first, state: 'failed', code: 'CONFIRMATION_REQUIRED', message: 'Confirm this action first.' }));
    await act(() => vi.advanceTimersByTimeAsync(0));
    const prep = link.of('write.prepare')[0];
    expect(prep).toMatchObject({ ...REQ, op: 'momentary' });
    act(() =>
      void link.answer({ t: 'write.prepared', rid: prep.rid, ok: true, confirm: 'confirm_with_reason', confirmToken: 'tok1', tag: 'jog', machine: 'press_01', new: true, current: false }),
    );
    await act(() => vi.advanceTimersByTimeAsync(0));
    fireEvent.change(screen.getByLabelText('Reason'), { target: { value: 'Setting up the die' } });
    fireEvent.click(screen.getByRole('button', { name: 'Confirm' }));
    expect(screen.getByRole('status').textContent).toBe('Confirmed. Hold the button now.');
    fireEvent.keyDown(button, { key: 'Enter' });
    expect(link.of('momentary.press')[1]).toMatchObject({ confirmToken: 'tok1', reason: 'Setting up the die', tagId: 7 });
  });
});

describe('screen write', () => {
  function Control() {
    const w = useScreenWrite();
    return (
      <div>
        <button type="button" onClick={() => void w.write({ ...REQ, op: 'value', value: 42 })}>
          Set
        </button>
        {w.outcome ? <p data-testid="outcome">{`${w.outcome.kind}: ${w.outcome.text}`}</p> : null}
        {w.dialog}
      </div>
    );
  }

  it('asks for a reason, keeps the dialog at a refused reason, then shows the read-back', async () => {
    const link = setup();
    render(
      <WritesContext.Provider value={link.client}>
        <Control />
      </WritesContext.Provider>,
    );
    fireEvent.click(screen.getByRole('button', { name: 'Set' }));
    const prep = link.of('write.prepare')[0];
    act(() =>
      void link.answer({ t: 'write.prepared', rid: prep.rid, ok: true, confirm: 'confirm_with_reason', confirmToken: 't1', current: 40, new: 42, unit: 'bar', tag: 'pressure_sp' }),
    );
    await act(() => vi.advanceTimersByTimeAsync(0));
    expect(screen.getByTestId('offer-current').textContent).toBe('40 bar');
    expect(screen.getByTestId('offer-new').textContent).toBe('42 bar');
    fireEvent.click(screen.getByRole('button', { name: 'Write' }));
    const w1 = link.of('write')[0];
    expect(w1).toMatchObject({ op: 'value', value: 42, confirmToken: 't1', reason: '' });
    act(() => void link.answer({ t: 'write.result', rid: w1.rid, ok: false, code: 'CONFIRMATION_REQUIRED', message: 'Enter a reason for this action.' }));
    await act(() => vi.advanceTimersByTimeAsync(0));
    expect(screen.getByLabelText('Reason').getAttribute('aria-invalid')).toBe('true');
    fireEvent.change(screen.getByLabelText('Reason'), { target: { value: 'Batch 12 needs more' } });
    fireEvent.click(screen.getByRole('button', { name: 'Write' }));
    const w2 = link.of('write')[1];
    expect(w2).toMatchObject({ confirmToken: 't1', reason: 'Batch 12 needs more' });
    act(() => void link.answer({ t: 'write.result', rid: w2.rid, ok: true, readBack: 42, latencyMs: 12 }));
    await act(() => vi.advanceTimersByTimeAsync(0));
    expect(screen.queryByRole('dialog')).toBeNull();
    expect(screen.getByTestId('outcome').textContent).toBe('ok: Written. The machine reads 42 bar.');
  });
});

describe('the confirmation title', () => {
  // The action's label first, then the control's own, then the tag's description; the raw
  // tag name only without all three.
  it.each([
    ['Open the inlet', 'Inlet valve', 'Main inlet valve', 'Open the inlet'],
    [undefined, 'Inlet valve', 'Main inlet valve', 'Inlet valve'],
    [undefined, undefined, 'Main inlet valve', 'Main inlet valve'],
    [undefined, undefined, undefined, 'inlet_valve'],
  ])('label %s, control %s, description %s: %s', (label, control, description, want) => {
    render(<ConfirmWrite offer={{ ok: true, confirm: 'confirm', tag: 'inlet_valve', label, description } as never} title={control} onConfirm={() => {}} onCancel={() => {}} />);
    expect(screen.getByRole('dialog', { name: want })).toBeTruthy();
    cleanup();
  });
});

describe('control labels', () => {
  it.each([
    [{ label: 'Open the inlet' }, { label: 'Inlet' }, 'Open the inlet'],
    [{}, { label: 'Inlet' }, 'Inlet'],
    [{}, { text: ' Start ' }, 'Start'],
    [{}, {}, 'start_button'],
  ])('%j %j', (a, props, want) => {
    expect(controlLabel({ id: 'a', trigger: 'click', command: { type: 'writeTag' }, ...a } as never, { id: 'c', type: 'control.button', x: 0, y: 0, w: 1, h: 1, name: 'start_button', props } as never)).toBe(want);
  });
});
