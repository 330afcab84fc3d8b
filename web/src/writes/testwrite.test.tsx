import { cleanup, fireEvent, render, screen } from '@testing-library/react';
import { afterEach, describe, expect, it } from 'vitest';
import { ApiClient } from '../api/client';
import { fakeFetch, type Handler } from '../test/fakes';
import { parseWriteValue, TestWriteDialog } from './TestWrite';

afterEach(cleanup);

describe('test write', () => {
  it.each([
    ['42', 42],
    [' -1.5 ', -1.5],
    ['on', true],
    ['OFF', false],
    ['true', true],
    ['12a', '12a'],
    ['', ''],
  ])('reads %j as %j', (text, value) => expect(parseWriteValue(text)).toEqual(value));

  function open(answer: Handler) {
    const f = fakeFetch({ 'POST /admin/test-write': answer });
    render(<TestWriteDialog api={new ApiClient({ fetch: f.fetch })} tag={{ id: 9, name: 'speed_sp', machine: 'press_01', unit: 'rpm' }} onClose={() => {}} />);
    fireEvent.change(screen.getByLabelText('Value (rpm)'), { target: { value: '120' } });
    fireEvent.click(screen.getByRole('button', { name: 'Write to the machine' }));
    return f;
  }

  it('confirms the write to the server and shows the read-back', async () => {
    const f = open(() => ({ status: 200, body: { rid: 'test-write', ok: true, readBack: 120, latencyMs: 8 } }));
    expect((await screen.findByRole('status')).textContent).toBe('Written. The machine reads 120 rpm.');
    expect(f.sent[0].body).toEqual({ tagId: 9, value: 120, confirm: true });
    expect(f.sent[0].headers['x-requested-with']).toBe('XMLHttpRequest');
  });

  it('shows the refusal the server words in its write result, and an unconfirmed write as a warning', async () => {
    open(() => ({ status: 422, body: { rid: 'test-write', ok: false, code: 'OUT_OF_RANGE', message: 'Value must be between 0 and 100.', latencyMs: 0 } }));
    expect((await screen.findByRole('alert')).textContent).toBe('Value must be between 0 and 100.');
    cleanup();
    open(() => ({ status: 200, body: { rid: 'test-write', ok: true, code: 'WRITE_UNVERIFIED', message: 'The machine did not confirm the new value.', latencyMs: 9 } }));
    expect((await screen.findByRole('status')).textContent).toBe('The machine did not confirm the new value.');
  });
});
