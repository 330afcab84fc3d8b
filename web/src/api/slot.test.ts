import { describe, expect, it } from 'vitest';
import { newSlot, tabSlot, validSlot } from './slot';

function memoryStorage(): Storage {
  const m = new Map<string, string>();
  return {
    get length() {
      return m.size;
    },
    clear: () => m.clear(),
    getItem: (k) => m.get(k) ?? null,
    key: (i) => [...m.keys()][i] ?? null,
    removeItem: (k) => void m.delete(k),
    setItem: (k, v) => void m.set(k, v),
  };
}

describe('slots', () => {
  it('draws six letters and digits without favouring the first ones', () => {
    // 252..255 would map to a-d again if they were not skipped.
    const bytes = [252, 253, 254, 255, 0, 35, 36, 25, 10, 15, 1, 2];
    expect(newSlot(() => Uint8Array.from(bytes))).toBe('a9azkp');
    for (let i = 0; i < 50; i++) expect(validSlot(newSlot())).toBe(true);
  });

  it('keeps the slot of the tab and takes the opener out of the address', () => {
    const storage = memoryStorage();
    history.replaceState(null, '', '/screens/line1?from=zz99yy&x=1');
    const first = tabSlot(storage, location);
    expect(validSlot(first.slot)).toBe(true);
    expect(first.from).toBe('zz99yy');
    expect(location.pathname + location.search).toBe('/screens/line1?x=1');

    const reload = tabSlot(storage, location);
    expect(reload).toEqual({ slot: first.slot, from: null });
  });

  it('ignores an opener slot that is not valid or is its own', () => {
    const storage = memoryStorage();
    storage.setItem('kelvanor.slot', 'ab12cd');
    for (const from of ['AB12CD', 'abc', 'a'.repeat(17), 'ab12cd']) {
      history.replaceState(null, '', `/?from=${from}`);
      expect(tabSlot(storage, location)).toEqual({ slot: 'ab12cd', from: null });
    }
  });
});
