// Undo and redo over whole documents. Each step keeps the document as it stood, so going
// back returns exactly the earlier document, not a recomputed one.
export const HISTORY_LIMIT = 200;

export class History<T> {
  private past: T[] = [];
  private future: T[] = [];
  present: T;

  constructor(initial: T) {
    this.present = initial;
  }

  // A change: the new document becomes current and the redo list is dropped.
  push(next: T): void {
    if (next === this.present) return;
    this.past.push(this.present);
    if (this.past.length > HISTORY_LIMIT) this.past.shift();
    this.present = next;
    this.future = [];
  }

  get canUndo(): boolean {
    return this.past.length > 0;
  }

  get canRedo(): boolean {
    return this.future.length > 0;
  }

  undo(): T {
    const prev = this.past.pop();
    if (prev !== undefined) {
      this.future.push(this.present);
      this.present = prev;
    }
    return this.present;
  }

  redo(): T {
    const next = this.future.pop();
    if (next !== undefined) {
      this.past.push(this.present);
      this.present = next;
    }
    return this.present;
  }

  // A document loaded from the server starts a new history.
  reset(doc: T): void {
    this.past = [];
    this.future = [];
    this.present = doc;
  }
}
