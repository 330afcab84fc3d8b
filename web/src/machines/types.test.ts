import { describe, expect, it } from 'vitest';
import { tagOfNode } from './commission';
import { typeChoices, typeShown, typeValue } from './types';

describe('type names by protocol', () => {
  it.each([
    // Modbus TCP stores the IEC names; a tag not saved yet is shown so already.
    [{ protocol: 'modbus_tcp' }, 'DINT', 'DINT'],
    [{ protocol: 'modbus_tcp' }, 'UINT16', 'UINT'],
    // Logix stores the plain names and shows the controller's.
    [{ protocol: 'logix' }, 'INT32', 'DINT'],
    [{ protocol: 'logix' }, 'FLOAT32', 'REAL'],
    [{ protocol: 'logix' }, 'BOOL', 'BOOL'],
    // Every other protocol, an internal machine and an unknown one: as stored.
    [{ protocol: 'opcua' }, 'INT32', 'INT32'],
    [{ protocol: 'modbus_tcp', internal: true }, 'FLOAT32', 'FLOAT32'],
    [undefined, 'FLOAT32', 'FLOAT32'],
  ])('%j %s reads %s', (m, stored, shown) => expect(typeShown(m, stored)).toBe(shown));

  it('offers the choices in the protocol names, keeping the stored value', () => {
    const logix = typeChoices({ protocol: 'logix' }, 'INT32');
    expect(logix).toContainEqual(['INT32', 'DINT']);
    expect(logix).toContainEqual(['FLOAT32', 'REAL']);
    expect(logix.some(([v]) => v === 'BCD16')).toBe(false);
    const modbus = typeChoices({ protocol: 'modbus_tcp' }, 'UINT16');
    expect(modbus).toContainEqual(['UINT', 'UINT']);
    expect(modbus.map(([v]) => v)).not.toContain('UINT16');
    expect(typeValue({ protocol: 'modbus_tcp' }, 'UINT16')).toBe('UINT');
    // A type outside the list stays choosable instead of the select showing another.
    expect(typeChoices({ protocol: 'opcua' }, 'DATETIME')).toContainEqual(['DATETIME', 'DATETIME']);
  });

  it('imports a browsed tag writable only where the device says so', () => {
    expect(tagOfNode({ address: 'Counter', name: 'Counter', dataType: 'INT32', writable: true })).toMatchObject({ name: 'Counter', item: 'Counter', dataType: 'INT32', writable: true });
    expect(tagOfNode({ address: 'ns=2;s=Speed', name: 'Speed', dataType: 'FLOAT64' }).writable).toBe(false);
  });
});
