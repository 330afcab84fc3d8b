import { describe, expect, it } from 'vitest';
import { ValueStore } from './store';

// A frame scheduler the test runs by hand.
function frames() {
  const queue: (() => void)[] = [];
  return {
    schedule: (cb: () => void) => queue.push(cb),
    run() {
      const due = queue.splice(0);
      for (const cb of due) cb();
      return due.length;
    },
    get pending() {
      return queue.length;
    },
  };
}

function watch(store: ValueStore, ids: number[]) {
  const calls = new Map<number, number>();
  for (const id of ids) store.subscribe(id, () => calls.set(id, (calls.get(id) ?? 0) + 1));
  return calls;
}

describe('ValueStore', () => {
  it('applies many changes in one frame and tells only the rows that changed', () => {
    const f = frames();
    const store = new ValueStore(f.schedule);
    const calls = watch(store, [1, 2, 3]);
    store.applySnap([
      [1, 10, 0, 100],
      [2, 20, 0, 100],
      [3, 30, 0, 100],
    ]);
    f.run();
    calls.clear();

    store.applyChg([[1, 11, 0, 200]]);
    store.applyChg([[1, 12, 0, 300]]);
    store.applyChg([[2, 20, 0, 100]]); // the same as before: no change
    expect(f.pending).toBe(1);
    expect(store.get(1)?.v).toBe(10); // nothing visible before the frame
    f.run();
    expect(store.get(1)).toEqual({ v: 12, q: 'good', ts: 300 });
    expect(Object.fromEntries(calls)).toEqual({ 1: 1 });
  });

  it('drops the values a new snapshot no longer carries', () => {
    const f = frames();
    const store = new ValueStore(f.schedule);
    const calls = watch(store, [1, 2]);
    store.applySnap([
      [1, 1, 0, 1],
      [2, 2, 0, 1],
    ]);
    f.run();
    calls.clear();
    store.applySnap([[1, 1, 2, 5]]);
    f.run();
    expect(store.get(2)).toBeUndefined();
    expect(store.get(1)).toEqual({ v: 1, q: 'stale', ts: 5 });
    expect(Object.fromEntries(calls)).toEqual({ 1: 1, 2: 1 });
  });

  it('orders a snapshot and changes within one frame by arrival', () => {
    const f = frames();
    const store = new ValueStore(f.schedule);
    store.applyChg([[1, 'old', 0, 1]]);
    store.applySnap([[1, 'snap', 0, 2]]);
    store.applyChg([[2, 'new', 1, 3]]);
    f.run();
    expect(store.get(1)?.v).toBe('snap');
    expect(store.get(2)).toEqual({ v: 'new', q: 'bad', ts: 3 });
  });

  it('lets a snapshot seed only what the channel has nothing newer for', () => {
    const f = frames();
    const store = new ValueStore(f.schedule);
    store.applyChg([[1, 'live', 0, 500]]);
    f.run();
    store.seed([
      [1, { v: 'older', q: 'good', ts: 400 }],
      [2, { v: 'seeded', q: 'stale', ts: 400 }],
    ]);
    f.run();
    expect(store.get(1)?.v).toBe('live');
    expect(store.get(2)?.v).toBe('seeded');
  });

  it('stops telling a row once it unsubscribed', () => {
    const f = frames();
    const store = new ValueStore(f.schedule);
    let n = 0;
    const off = store.subscribe(1, () => n++);
    store.applyChg([[1, 1, 0, 1]]);
    f.run();
    off();
    store.applyChg([[1, 2, 0, 2]]);
    f.run();
    expect(n).toBe(1);
  });
});
