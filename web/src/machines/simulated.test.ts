import { describe, expect, it } from 'vitest';
import { internalTagErrors, newInternalTag, newSimulatedForm, simulatedBody, writableShown, type InternalTagRow, type SimulatedForm } from './simulated';

const form = (patch: Partial<SimulatedForm> = {}, tags: Partial<InternalTagRow>[] = [{}]): SimulatedForm => ({
  ...newSimulatedForm({ enabled: true, suggestedName: 'sim_01' }),
  internal: true,
  ...patch,
  tags: tags.map((t, i) => ({ ...newInternalTag(i), ...t })),
});

describe('simulated and internal machines', () => {
  it('starts from the server: its suggested name, and internal tags when the simulator is off', () => {
    expect(newSimulatedForm({ enabled: true, suggestedName: 'cnc_02' })).toMatchObject({ name: 'cnc_02', internal: false });
    expect(newSimulatedForm({ enabled: false, suggestedName: '' })).toMatchObject({ name: '', internal: true });
  });

  it('sends a simulated Modbus machine without tags, and an unset scan period as the server default', () => {
    const r = simulatedBody(form({ internal: false, name: '  press_sim ', lineId: '4' }));
    expect(r.errors).toEqual({});
    expect(r.body).toEqual({ name: 'press_sim', lineId: 4, scanMs: 0, internal: false });
  });

  it('leaves writable out until the person chooses, so the server applies its default', () => {
    const r = simulatedBody(form({}, [{ pattern: 'calc', expr: '{a} + 1' }, { pattern: 'memory', writable: false }, { pattern: 'sine', writable: true }]));
    const tags = r.body!.tags!;
    expect('writable' in tags[0]).toBe(false);
    expect(tags[1].writable).toBe(false);
    expect(tags[2].writable).toBe(true);
    expect(tags[0].simulation).toEqual({ pattern: 'calc', min: 0, max: 100, periodS: 0, expr: '{a} + 1' });
    // What the box shows before a choice: the server's default.
    expect([newInternalTag(0), { ...newInternalTag(0), pattern: 'calc' }].map(writableShown)).toEqual([true, false]);
  });

  it('carries the fields of each signal and only those', () => {
    const cases: [Partial<InternalTagRow>, Record<string, unknown>][] = [
      [{ pattern: 'sine', periodS: '30' }, { pattern: 'sine', min: 0, max: 100, periodS: 30 }],
      [{ pattern: 'random', periodS: 'x' }, { pattern: 'random', min: 0, max: 100, periodS: 0 }],
      [{ pattern: 'list', values: '1, 2.5, ,on', periodS: '5' }, { pattern: 'list', min: 0, max: 100, periodS: 5, values: [1, 2.5, 'on'] }],
      [{ pattern: 'follow', source: ' speed ' }, { pattern: 'follow', min: 0, max: 100, periodS: 0, source: 'speed' }],
    ];
    for (const [row, sim] of cases) expect(simulatedBody(form({}, [row])).body!.tags![0].simulation, row.pattern).toEqual(sim);
  });

  it('refuses what cannot be sent as typed, at the field it belongs to', () => {
    const cases: [Partial<SimulatedForm>, Partial<InternalTagRow>[], string[]][] = [
      [{ name: ' ' }, [{}], ['name']],
      [{ scanMs: '250.5' }, [{}], ['scanMs']],
      [{ scanMs: '-1' }, [{}], ['scanMs']],
      [{}, [], ['tags']],
      [{}, [{}, { min: 'low' }], ['tags[1].simulation.min']],
      [{}, [{ pattern: 'ramp', periodS: '' }], ['tags[0].simulation.periodS']],
    ];
    for (const [patch, tags, fields] of cases) {
      const r = simulatedBody(form(patch, tags));
      expect(r.body, fields.join()).toBeUndefined();
      expect(Object.keys(r.errors), fields.join()).toEqual(fields);
    }
  });

  it('puts the server errors of the laid-out group on the tag rows', () => {
    expect(
      internalTagErrors({
        name: 'Name already taken',
        'groups[0].tags[2].simulation.periodS': 'Period must be 1–86400 seconds',
        'tags[0].name': 'Enter a name',
        'groups[0].name': 'odd',
      }),
    ).toEqual({
      own: { name: 'Name already taken', 'groups[0].name': 'odd' },
      rows: { 0: { name: 'Enter a name' }, 2: { 'simulation.periodS': 'Period must be 1–86400 seconds' } },
    });
  });
});
