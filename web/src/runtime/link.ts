// The tags the drawn components show, gathered into one subscription of the session's
// live channel. Components announce their tags as they mount and unmount; the channel
// is told the union once per tick, and only when it changed.
import type { ValueStore } from '../live/store';

export class RuntimeLink {
  private ids = new Map<number, number>(); // tag id → components using it
  private timer: ReturnType<typeof setTimeout> | null = null;
  private lastSent = '';
  private closed = false;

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
    if (this.closed) return;
    const ids = [...this.ids.keys()].sort((a, b) => a - b);
    const key = ids.join(',');
    if (key === this.lastSent) return;
    this.lastSent = key;
    this.subscribe(ids);
  }

  // The screen has gone: the channel's subscription belongs to the next screen, so
  // components unmounting after this change nothing.
  // (Re)starts the subscription of the components' tags (after a close, as React's
  // development mode does when it mounts a screen twice).
  open(): void {
    this.closed = false;
    this.lastSent = '-';
    this.schedule();
  }

  close(): void {
    this.closed = true;
    if (this.timer) clearTimeout(this.timer);
    this.timer = null;
  }

  private schedule(): void {
    if (this.timer || this.closed) return;
    this.timer = setTimeout(() => this.flush(), 0);
  }
}
