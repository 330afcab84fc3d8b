import { describe, expect, it } from 'vitest';
import type { Line, Machine, Protocol } from '../api/machines';
import { configBody, DEFAULT_STRING_LENGTH, newGroup, newTag, readNumber, saveProblems, withType } from './config';
import { machineRecord } from '../test/records';
import { rowKey } from '../ui/rowkey';
import { formToMachine, machineToForm, machineTree, newMachineForm } from './tree';

const proto = (over: Partial<Protocol>): Protocol => ({ id: 'modbus_tcp', name: 'Modbus TCP', detail: '', available: true, transport: 'tcp', items: false, unitId: true, defaultPort: 502, ...over });

const machine = (id: number, name: string, lineId: number | null, over: Partial<Machine> = {}) => machineRecord({ id, name, lineId, ...over });

describe('machine tree', () => {
  it('puts machines under their lines in line order and the rest last', () => {
    const lines: Line[] = [
      { id: 2, name: 'Packing', slug: 'packing', description: '', sortOrder: 2, machineCount: 1 },
      { id: 1, name: 'Pressing', slug: 'pressing', description: '', sortOrder: 1, machineCount: 2 },
    ];
    const tree = machineTree(lines, [machine(1, 'press_b', 1), machine(2, 'press_a', 1), machine(3, 'wrap', 2), machine(4, 'lab', null), machine(5, 'orphan', 99)]);
    expect(tree.map((l) => [l.name, l.machines.map((m) => m.name)])).toEqual([
      ['Pressing', ['press_a', 'press_b']],
      ['Packing', ['wrap']],
      ['No line', ['lab', 'orphan']],
    ]);
  });
});

describe('machine form', () => {
  it('sends only the protocol fields, and leaves an empty secret out so the stored one is kept', () => {
    const opc = proto({ id: 'opcua', transport: 'endpoint', unitId: false, settings: ['endpoint', 'username', 'password'] });
    const stored = machine(7, 'opc_1', null, { protocol: 'opcua', ip: '', port: 0, settings: { endpoint: 'opc.tcp://10.0.0.5:4840', username: 'plc' }, secretsSet: ['password'] });
    const f = machineToForm(stored);
    f.ip = 'ignored';
    f.settings.stray = 'x';
    const r = formToMachine(f, opc);
    expect(r.machine).toMatchObject({ ip: '', port: 0, unitId: 0, settings: { endpoint: 'opc.tcp://10.0.0.5:4840', username: 'plc' } });
    expect(r.machine?.settings).not.toHaveProperty('password');
    f.settings.password = 'new-secret';
    expect(formToMachine(f, opc).machine?.settings.password).toBe('new-secret');
  });

  it('reads the address of a TCP machine and refuses unreadable numbers', () => {
    const f = { ...newMachineForm(proto({})), name: 'press_01', ip: ' 10.0.0.7 ', unitId: '3' };
    expect(f.port).toBe('502');
    expect(formToMachine(f, proto({})).machine).toMatchObject({ ip: '10.0.0.7', port: 502, unitId: 3, lineId: null });
    expect(Object.keys(formToMachine({ ...f, port: '50 2', scanMs: '1.5' }, proto({})).errors).sort()).toEqual(['port', 'scanMs']);
  });
});

describe('tags editor', () => {
  it('puts the server refusals at the rows they were sent for, and says each in words', () => {
    const tag = (name: string) => ({ ...newTag(name, 0) });
    const g0 = { ...newGroup(0, false), tags: [tag('a')] };
    const g1 = { ...newGroup(1, false), name: 'Press', tags: [tag('x'), tag('y'), tag('z')] };
    const fe = {
      'groups[1].startAddress': 'Groups 1 and 2 overlap',
      'groups[1].tags[2].address': 'Outside the group',
      'groups[1].tags[2].name': 'Name used twice',
      'groups[10].name': 'not this group',
      'groups[0].tags': 'A group needs tags',
      'groups[0].tags[0].stringLength': 'Enter the string length',
    };
    // The screen draws the rows (and so names them) before a body is made of them.
    for (const g of [g0, g1]) [g, ...g.tags].forEach(rowKey);
    const sent = [g0, g1].map((g) => ({ ...g, tags: g.tags.map((t) => ({ ...t })) }));
    const p = saveProblems(fe, sent);
    // The rows on screen are the ones the body was made of, wherever they are now.
    expect(p.byRow).toEqual({
      [`${rowKey(g1)}.startAddress`]: 'Groups 1 and 2 overlap',
      [`${rowKey(g1.tags[2])}.address`]: 'Outside the group',
      [`${rowKey(g1.tags[2])}.name`]: 'Name used twice',
      [`${rowKey(g0)}.tags`]: 'A group needs tags',
      [`${rowKey(g0.tags[0])}.stringLength`]: 'Enter the string length',
    });
    expect(p.sentences).toEqual([
      'Press, Start address: Groups 1 and 2 overlap',
      'z, Address: Outside the group',
      'z, Name: Name used twice',
      'not this group',
      'Group 1, tags: A group needs tags',
      'a, Length: Enter the string length',
    ]);
  });

  it('gives a text its length and takes it from any other type', () => {
    const t = newTag('program', 0);
    expect(withType(t, 'STRING').stringLength).toBe(DEFAULT_STRING_LENGTH);
    expect(withType({ ...t, dataType: 'STRING', stringLength: 16 }, 'WSTRING').stringLength).toBe(16);
    expect(withType({ ...t, dataType: 'STRING', stringLength: 16 }, 'INT16').stringLength).toBeNull();
  });

  it('numbers the groups as shown and reads typed numbers strictly', () => {
    const gs = [newGroup(5, false), newGroup(0, true)];
    expect(configBody(gs).map((g) => [g.sortOrder, g.registerType, g.startAddress, g.endAddress])).toEqual([
      [0, 'holding_register', 0, 9],
      [1, 'items', 0, 0],
    ]);
    expect(readNumber(' 2.5 ', false)).toEqual({ value: 2.5, ok: true });
    expect(readNumber('', true)).toEqual({ value: null, ok: true });
    expect(readNumber('', false).ok).toBe(false);
    expect(readNumber('1e', false).ok).toBe(false);
  });
});
