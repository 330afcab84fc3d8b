import { cleanup, fireEvent, render, screen } from '@testing-library/react';
import { afterEach, describe, expect, it } from 'vitest';
import { ApiClient } from '../api/client';
import { fakeFetch, type Handler } from '../test/fakes';
import type { Machine } from '../api/machines';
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

  it('keeps digits typed for a text tag as text', () => expect(parseWriteValue('0042', 'STRING')).toBe('0042'));

  const tagOf = (dataType: string, more: Record<string, unknown> = {}) => ({ id: 9, name: 't', address: 0, dataType, stringLength: null, writeMin: null, writeMax: null, ...more });
  const machineOf = (protocol: string, registerType: string, tag: ReturnType<typeof tagOf>) =>
    ({ id: 4, name: 'press_01', protocol, internal: false, groups: [{ name: 'g', registerType, startAddress: 0, endAddress: 9, sortOrder: 0, tags: [tag] }] }) as unknown as Machine;

  it.each([
    ['a text tag on a Logix machine', machineOf('logix', 'items', tagOf('STRING', { stringLength: 40 })), 'Text, up to 40 characters', 'The value goes straight to the machine, whatever screens allow.'],
    ['a DINT with limits on a Logix machine', machineOf('logix', 'items', tagOf('INT32', { writeMin: 0, writeMax: 3000 })), 'A whole number (DINT) from 0 to 3000', 'The value goes straight to the machine, whatever screens allow.'],
    ['a coil on a Modbus machine', machineOf('modbus_tcp', 'coil', tagOf('BOOL')), 'on or off (also true / false or 1 / 0)', 'The value goes straight to the machine, whatever screens allow. Only coils and holding registers can be written.'],
    ['a REAL in holding registers', machineOf('modbus_tcp', 'holding_register', tagOf('REAL', { writeMax: 10 })), 'A number (REAL), at most 10', 'The value goes straight to the machine, whatever screens allow. Only coils and holding registers can be written.'],
  ])('words the hint for %s', async (_what, machine, hint, sentence) => {
    const f = fakeFetch({
      'GET /admin/machines/4': () => ({ status: 200, body: machine }),
      'GET /admin/protocols': () => ({ status: 200, body: [{ id: 'logix', items: true }, { id: 'modbus_tcp', items: false }] }),
      'POST /admin/test-write': () => ({ status: 200, body: { rid: 'test-write', ok: true, latencyMs: 1 } }),
    });
    render(<TestWriteDialog api={new ApiClient({ fetch: f.fetch })} tag={{ id: 9, name: 't', machine: 'press_01', unit: '', machineId: 4 }} onClose={() => {}} />);
    expect(await screen.findByText(hint)).toBeTruthy();
    expect(screen.getByText(sentence)).toBeTruthy();
    if (hint.startsWith('Text')) {
      fireEvent.change(screen.getByLabelText('Value'), { target: { value: '12' } });
      fireEvent.click(screen.getByRole('button', { name: 'Write to the machine' }));
      await screen.findByRole('status');
      expect(f.sent.find((r) => r.method === 'POST')?.body).toEqual({ tagId: 9, value: '12', confirm: true });
    }
  });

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
