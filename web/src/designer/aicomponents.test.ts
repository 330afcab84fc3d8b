import { describe, expect, it } from 'vitest';
import catalogueText from '../../../internal/api/assistant/data/aicomponents.json?raw';
import { ALL_TYPES } from './palette';

// The assistant's component catalogue is carried by the server; it must describe exactly
// the components the designer offers (and symbol instances, placed from the library).
describe('assistant component catalogue', () => {
  it('holds the palette types and symbol, each once', () => {
    const entries = JSON.parse(catalogueText) as { type: string }[];
    const types = entries.map((e) => e.type);
    expect(new Set(types).size).toBe(types.length);
    expect([...types].sort()).toEqual([...ALL_TYPES, 'symbol'].sort());
  });
});
