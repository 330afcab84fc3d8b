import { describe, expect, it } from 'vitest';
import { ALL_TYPES } from '../palette';
import { choicesOf, componentDef, slotsOf } from './catalogue';
import { mainBinding } from './main';

describe('component catalogue as the panel reads it', () => {
  const types = [...ALL_TYPES, 'symbol'];

  it('gives every choice list distinct values of one form, and a type’s default is one of them', () => {
    for (const type of types) {
      const e = componentDef(type)!;
      for (const s of e.settings.filter((x) => x.kind === 'select')) {
        const values = choicesOf(s).map((c) => c.value);
        expect(values.length, `${type} ${s.key}`).toBeGreaterThan(0);
        expect(new Set(values).size, `${type} ${s.key}`).toBe(values.length);
        expect(new Set(values.map((v) => typeof v)).size, `${type} ${s.key}`).toBe(1);
        if (s.key in e.defaults) expect(values, `${type} ${s.key}`).toContain(e.defaults[s.key]);
      }
    }
    const decimals = componentDef('display.gauge')!.settings.find((s) => s.key === 'decimals')!;
    expect(choicesOf(decimals).slice(0, 2)).toEqual([
      { value: 0, label: 'none' },
      { value: 1, label: '1 digit' },
    ]);
  });

  it('puts the binding the page check asks for first, with the catalogue’s words for it', () => {
    for (const type of types) {
      const slots = slotsOf(type);
      expect(slots[0].key, type).toBe(mainBinding(type) ?? 'value');
      expect(new Set(slots.map((s) => s.key)).size, type).toBe(slots.length);
    }
    expect(slotsOf('display.tank').map((s) => [s.key, s.label, !!s.required])).toEqual([['level', 'Level', true]]);
    expect(slotsOf('process.motor').map((s) => s.key)).toEqual(['state', 'running', 'fault']);
  });
});
