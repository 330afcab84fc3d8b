import { act, cleanup, fireEvent, render, screen } from '@testing-library/react';
import { useState } from 'react';
import { afterEach, describe, expect, it } from 'vitest';
import { ApiError } from '../api/client';
import { DateTimeField, FormError } from './controls';

describe('FormError', () => {
  it('shows a failed save only when no field of the form carries it', () => {
    const cases: [string, unknown, string | null][] = [
      ['nothing failed', null, null],
      ['a refusal without a field', new ApiError(409, 'CONFLICT', 'Changed by someone else.'), 'Changed by someone else.'],
      ['a plain failure', new Error('The server is down'), 'The server is down'],
      ['a refusal at one field', new ApiError(422, 'VALIDATION_FAILED', 'Name is taken.', { field: 'name' }), null],
      ['a refusal listing fields', new ApiError(422, 'VALIDATION_FAILED', 'Two problems.', { details: [{ field: 'task', message: 'Task is empty.' }] }), null],
    ];
    for (const [name, error, want] of cases) {
      const { container, unmount } = render(<FormError error={error} />);
      expect(container.querySelector('[role="alert"]')?.textContent ?? null, name).toBe(want);
      unmount();
    }
  });
});

describe('DateTimeField', () => {
  afterEach(cleanup);

  // The field as a screen holds it: the value it was given, and every value it sent.
  function Holder({ start, sent }: { start: string; sent: string[] }) {
    const [v, setV] = useState(start);
    return (
      <DateTimeField
        label="From"
        value={v}
        onChange={(e) => {
          sent.push(e.target.value);
          setV(e.target.value);
        }}
      />
    );
  }
  const parts = () => [screen.getByLabelText('From') as HTMLInputElement, screen.getByLabelText('From, time (24 h)') as HTMLInputElement] as const;
  const type = (date: string, time: string) => {
    const [d, t] = parts();
    fireEvent.change(d, { target: { value: date } });
    fireEvent.change(t, { target: { value: time } });
    fireEvent.blur(t);
  };
  // jsdom has no browser picker; each test gives the one it needs.
  const givePicker = (fn: (this: HTMLInputElement) => void) => {
    Object.defineProperty(HTMLInputElement.prototype, 'showPicker', { configurable: true, writable: true, value: fn });
  };
  afterEach(() => {
    delete (HTMLInputElement.prototype as { showPicker?: unknown }).showPicker;
  });
  const alert = () => document.querySelector('.field__error')?.textContent ?? null;

  it('reads the date as yyyy-mm-dd and the time on the 24-hour clock, whatever else is typed', () => {
    const cases: { typed: [string, string]; value: string; shows?: [string, string]; error?: string }[] = [
      { typed: ['2026-12-18', '14:05'], value: '2026-12-18T14:05' },
      { typed: ['2026-12-8', '9.05'], value: '2026-12-08T09:05', shows: ['2026-12-08', '09:05'] },
      { typed: [' 2026-12-18 ', ''], value: '2026-12-18T00:00', shows: ['2026-12-18', ''] },
      { typed: ['2028-02-29', '2359'], value: '2028-02-29T23:59', shows: ['2028-02-29', '23:59'] },
      // Another order is not guessed: 12/01/2026 means two days.
      { typed: ['18.12.2026', '14:05'], value: 'unchanged', error: 'Enter the date as yyyy-mm-dd.' },
      { typed: ['12/18/2026', '14:05'], value: 'unchanged', error: 'Enter the date as yyyy-mm-dd.' },
      { typed: ['26-12-18', '14:05'], value: 'unchanged', error: 'Enter the date as yyyy-mm-dd.' },
      { typed: ['2026-02-30', '14:05'], value: 'unchanged', error: 'There is no such day: 2026-02-30.' },
      { typed: ['2026-13-01', '14:05'], value: 'unchanged', error: 'There is no such day: 2026-13-01.' },
      { typed: ['2026-12-18', '24:00'], value: 'unchanged', error: 'Enter the time as hh:mm, 00:00 to 23:59.' },
      { typed: ['2026-12-18', '2 pm'], value: 'unchanged', error: 'Enter the time as hh:mm, 00:00 to 23:59.' },
      // No date is no moment, whatever the time says.
      { typed: ['', '14:05'], value: '' },
      // Only days the server can keep (a day inside the ends, whatever the zone).
      { typed: ['1678-01-02', '00:00'], value: '1678-01-02T00:00' },
      { typed: ['2261-12-30', '23:59'], value: '2261-12-30T23:59' },
      { typed: ['1677-12-30', '12:00'], value: 'unchanged', error: 'Enter a date from 1678-01-01 to 2261-12-31.' },
      { typed: ['2262-01-02', '00:00'], value: 'unchanged', error: 'Enter a date from 1678-01-01 to 2261-12-31.' },
      { typed: ['1000-01-01', '00:00'], value: 'unchanged', error: 'Enter a date from 1678-01-01 to 2261-12-31.' },
    ];
    for (const c of cases) {
      const sent: string[] = [];
      render(<Holder start="2026-01-01T06:00" sent={sent} />);
      type(...c.typed);
      const name = c.typed.join(' ');
      if (c.value === 'unchanged') expect(sent, name).toEqual([]);
      else expect(sent.at(-1), name).toBe(c.value);
      expect(alert(), name).toBe(c.error ?? null);
      const [d, t] = parts();
      expect([d.value, t.value], name).toEqual(c.shows ?? c.typed);
      if (c.error) expect(d.getAttribute('aria-describedby') ?? t.getAttribute('aria-describedby'), name).toBeTruthy();
      // A form that checks its inputs before saving sees the refusal too.
      expect(d.validity.valid && t.validity.valid, name).toBe(!c.error);
      cleanup();
    }
  });

  it('shows a value set from outside in the same form, and a new one replaces what was typed', () => {
    const { rerender } = render(<DateTimeField label="From" value="2026-12-18T14:05" onChange={() => {}} />);
    const [d, t] = parts();
    expect([d.value, t.value]).toEqual(['2026-12-18', '14:05']);
    expect(d.type).toBe('text');
    expect(d.placeholder).toBe('yyyy-mm-dd');
    fireEvent.change(d, { target: { value: '18.12.2026' } });
    fireEvent.blur(d);
    expect(alert()).toBe('Enter the date as yyyy-mm-dd.');
    rerender(<DateTimeField label="From" value="2026-03-05T07:30" onChange={() => {}} />);
    expect([d.value, t.value]).toEqual(['2026-03-05', '07:30']);
    expect(alert()).toBeNull();
    rerender(<DateTimeField label="From" value="" onChange={() => {}} />);
    expect([d.value, t.value]).toEqual(['', '']);
  });

  it('sends a date confirmed with Enter with the time already shown, and nothing for what did not change', () => {
    const sent: string[] = [];
    render(<Holder start="2026-12-01T14:05" sent={sent} />);
    const [d, t] = parts();
    fireEvent.keyDown(d, { key: 'Enter' });
    fireEvent.blur(t);
    expect(sent).toEqual([]);
    fireEvent.change(d, { target: { value: '2026-12-18' } });
    fireEvent.keyDown(d, { key: 'Enter' });
    expect(sent).toEqual(['2026-12-18T14:05']);
  });

  it('keeps a time typed while the date just left is being sent', () => {
    const sent: string[] = [];
    render(<Holder start="" sent={sent} />);
    const [d, t] = parts();
    fireEvent.change(d, { target: { value: '2026-12-18' } });
    // Focus moving on and the first keys arrive before the screen has drawn the date's value.
    act(() => {
      fireEvent.blur(d);
      fireEvent.change(t, { target: { value: '14:05' } });
    });
    expect(t.value).toBe('14:05');
    fireEvent.blur(t);
    expect(sent).toEqual(['2026-12-18T00:00', '2026-12-18T14:05']);
  });

  it('takes a day picked on the calendar the same way as a typed one', () => {
    const opened: string[] = [];
    givePicker(function () {
      opened.push(this.value);
    });
    const sent: string[] = [];
    const { container } = render(<Holder start="2026-12-01T14:05" sent={sent} />);
    fireEvent.click(screen.getByRole('button', { name: 'From, pick the date' }));
    // The calendar opens at the day shown.
    expect(opened).toEqual(['2026-12-01']);
    const native = container.querySelector('input[type="date"]') as HTMLInputElement;
    fireEvent.change(native, { target: { value: '2026-12-18' } });
    expect(sent).toEqual(['2026-12-18T14:05']);
    expect(parts()[0].value).toBe('2026-12-18');
    // Emptied on the calendar, the moment is none.
    fireEvent.change(native, { target: { value: '' } });
    expect(sent).toEqual(['2026-12-18T14:05', '']);
    expect(parts()[0].value).toBe('');
  });

  it('leaves the date to typing where the browser has no picker to open', () => {
    givePicker(() => {
      throw new DOMException('no picker', 'NotSupportedError');
    });
    render(<DateTimeField label="From" value="" onChange={() => {}} />);
    fireEvent.click(screen.getByRole('button', { name: 'From, pick the date' }));
    expect(document.activeElement).toBe(parts()[0]);
  });
});
