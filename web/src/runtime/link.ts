// The tags the drawn components show, gathered into one subscription of the session's
// live channel. Components announce their tags as they mount and unmount; the channel
// is told the union once per tick, and only when it changed.
import type { ValueStore } from '../live/store';

export class RuntimeLink {
  private ids = new Map<number, number>(); // tag id → components using it
  private timer: ReturnType<typeof setTimeout> | null = null;
  private lastSent = '';

  constructor(
    readonly store: ValueStore,
    private readonly subscribe: (ids: number[]) => void,
  ) {}

  use(ids: readonly number[]): () => void {
    for (const id of ids) this.ids.set(id, (this.ids.get(id) ?? 0) + 1);
    this.schedule();
    return () => {
      for (const id of ids) {
        const n = (this.ids.get(id) ?? 0) - 1;
        if (n <= 0) this.ids.delete(id);
        else this.ids.set(id, n);
      }
      this.schedule();
    };
  }

  // Sends the current union now (also used when the screen closes).
  flush(): void {
    if (this.timer) clearTimeout(this.timer);
    this.timer = null;
    const ids = [...this.ids.keys()].sort((a, b) => a - b);
    const key = ids.join(',');
    if (key === this.lastSent) return;
    this.lastSent = key;
    this.subscribe(ids);
  }

  private schedule(): void {
    if (this.timer) return;
    this.timer = setTimeout(() => this.flush(), 0);
  }
}
