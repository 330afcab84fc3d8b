// Latest value per tag, outside React. Updates from the live channel are gathered and
// applied once per animation frame; each screen row listens to its own tag only, so a
// frame with a thousand changes re-renders exactly the rows whose value changed.
import type { Quality, ScalarValue } from '../api/types';
import type { ValueTuple } from './channel';

export interface TagValue {
  v: ScalarValue;
  q: Quality;
  ts: number;
}

export type FrameScheduler = (cb: () => void) => void;

const QUALITY: readonly Quality[] = ['good', 'bad', 'stale'];

export function qualityOf(code: number): Quality {
  return QUALITY[code] ?? 'bad';
}

function defaultScheduler(cb: () => void): void {
  if (typeof requestAnimationFrame === 'function') requestAnimationFrame(() => cb());
  else setTimeout(cb, 16);
}

export class ValueStore {
  private values = new Map<number, TagValue>();
  private listeners = new Map<number, Set<() => void>>();
  private pending = new Map<number, TagValue>();
  // A "snap" replaces the whole set: ids it does not carry lose their value at the flush.
  private replaceWith: Set<number> | null = null;
  private scheduled = false;
  private readonly schedule: FrameScheduler;

  constructor(schedule: FrameScheduler = defaultScheduler) {
    this.schedule = schedule;
  }

  get(id: number): TagValue | undefined {
    return this.values.get(id);
  }

  subscribe(id: number, cb: () => void): () => void {
    let set = this.listeners.get(id);
    if (!set) {
      set = new Set();
      this.listeners.set(id, set);
    }
    set.add(cb);
    return () => {
      const s = this.listeners.get(id);
      if (!s) return;
      s.delete(cb);
      if (s.size === 0) this.listeners.delete(id);
    };
  }

  // The answer to a subscription: the complete current state of the subscribed tags.
  applySnap(vals: readonly ValueTuple[]): void {
    this.pending.clear();
    this.replaceWith = new Set();
    for (const [id, v, q, ts] of vals) {
      this.replaceWith.add(id);
      this.pending.set(id, { v, q: qualityOf(q), ts });
    }
    this.request();
  }

  applyChg(vals: readonly ValueTuple[]): void {
    for (const [id, v, q, ts] of vals) {
      if (this.replaceWith) this.replaceWith.add(id);
      this.pending.set(id, { v, q: qualityOf(q), ts });
    }
    if (vals.length > 0) this.request();
  }

  // Values from an HTTP snapshot: used only where the channel has nothing newer.
  seed(entries: Iterable<[number, TagValue]>): void {
    let any = false;
    for (const [id, val] of entries) {
      const cur = this.pending.get(id) ?? this.values.get(id);
      if (cur && cur.ts >= val.ts) continue;
      this.pending.set(id, val);
      any = true;
    }
    if (any) this.request();
  }

  // Applies what is pending now; normally called by the frame scheduler.
  flush(): void {
    this.scheduled = false;
    const changed: number[] = [];
    if (this.replaceWith) {
      for (const id of this.values.keys()) {
        if (!this.replaceWith.has(id)) {
          this.values.delete(id);
          changed.push(id);
        }
      }
      this.replaceWith = null;
    }
    for (const [id, val] of this.pending) {
      const cur = this.values.get(id);
      if (cur && cur.v === val.v && cur.q === val.q && cur.ts === val.ts) continue;
      this.values.set(id, val);
      changed.push(id);
    }
    this.pending.clear();
    for (const id of changed) {
      const set = this.listeners.get(id);
      if (set) for (const cb of Array.from(set)) cb();
    }
  }

  private request(): void {
    if (this.scheduled) return;
    this.scheduled = true;
    this.schedule(() => this.flush());
  }
}
