// Screen writes and momentary holds over the live channel: "write.prepare" and "write"
// answered by request id, "momentary.press", ".release" and ".heartbeat" answered by hold
// id. The server decides everything; this only pairs answers with their questions and
// turns a lost connection or a missing answer into a sentence for the operator.
import type { ServerMessage } from '../live/channel';

export type Confirmation = 'none' | 'confirm' | 'confirm_with_reason' | 'confirm_with_password' | string;

// The screen control that asks, and what it asks for.
export interface WriteRequest {
  pageId: string;
  componentId: string;
  actionId: string;
  tagId: number;
  op?: string;
  value?: unknown;
  params?: Record<string, string>;
  preview?: boolean;
  confirmToken?: string;
  reason?: string;
  password?: string;
}

export interface WritePrepared {
  rid: string;
  ok: boolean;
  code?: string;
  message?: string;
  confirmToken?: string;
  confirm?: Confirmation;
  current?: unknown;
  new?: unknown;
  unit?: string;
  machine?: string;
  tag?: string;
  description?: string;
  label?: string;
}

export interface WriteResult {
  rid: string;
  ok: boolean;
  code?: string;
  message?: string;
  readBack?: unknown;
  latencyMs?: number;
  correlationId?: string;
}

export type HoldStateName = 'held' | 'released' | 'failed' | 'release_failed';

export interface HoldAnswer {
  for: 'press' | 'release' | 'heartbeat';
  holdId: string;
  state: HoldStateName;
  code?: string;
  message?: string;
}

export type PressRequest = Omit<WriteRequest, 'op' | 'value'>;

// What the client needs of the live channel.
export interface CommandLink {
  command(m: { t: string; [key: string]: unknown }): boolean;
}

export const ANSWER_TIMEOUT_MS = 15_000;

export const NOT_CONNECTED = 'The live connection is down, so nothing was sent. Wait until it is back and try again.';
export const CONNECTION_LOST = 'The live connection dropped before the server answered. Check the value before trying again.';
export const NO_ANSWER = 'The server did not answer in time. The write may have been applied: check the value.';
export const CONTROL_OFF = 'Control is not available on this server.';

interface Pending {
  resolve: (m: ServerMessage) => void;
  timer: ReturnType<typeof setTimeout>;
  // What a lost connection or a missing answer resolves to.
  lost: (message: string) => ServerMessage;
}

// Request and hold ids: unique per page load, never reused for another command.
export function newId(prefix: string): string {
  const b = new Uint8Array(8);
  crypto.getRandomValues(b);
  return prefix + Array.from(b, (x) => x.toString(16).padStart(2, '0')).join('');
}

export class WriteClient {
  private readonly byRid = new Map<string, Pending>();
  private readonly byHold = new Map<string, Pending>();
  private readonly beatListeners = new Map<string, (a: HoldAnswer) => void>();
  private readonly dropListeners = new Set<() => void>();

  constructor(
    private readonly link: CommandLink,
    private readonly timeoutMs = ANSWER_TIMEOUT_MS,
  ) {}

  prepare(req: WriteRequest): Promise<WritePrepared> {
    const rid = newId('p');
    return this.ask(this.byRid, rid, { ...req, t: 'write.prepare', rid }, (message) => ({ v: 1, t: 'write.prepared', rid, ok: false, code: 'NO_ANSWER', message })).then(
      (m) => (m.t === 'write.prepared' ? (m as unknown as WritePrepared) : refusal(m, rid)),
    );
  }

  execute(req: WriteRequest): Promise<WriteResult> {
    const rid = newId('w');
    return this.ask(this.byRid, rid, { ...req, t: 'write', rid }, (message) => ({ v: 1, t: 'write.result', rid, ok: false, code: 'NO_ANSWER', message })).then(
      (m) => (m.t === 'write.result' ? (m as unknown as WriteResult) : refusal(m, rid)),
    );
  }

  press(holdId: string, req: PressRequest): Promise<HoldAnswer> {
    return this.hold(holdId, 'press', { ...req, t: 'momentary.press', holdId, rid: holdId });
  }

  release(holdId: string): Promise<HoldAnswer> {
    return this.hold(holdId, 'release', { t: 'momentary.release', holdId, rid: holdId });
  }

  // Sent without waiting: heartbeats must keep their pace whatever the answers do. The
  // answer reaches the hold's listener.
  heartbeat(holdId: string): boolean {
    return this.link.command({ t: 'momentary.heartbeat', holdId });
  }

  onHeartbeat(holdId: string, fn: (a: HoldAnswer) => void): () => void {
    this.beatListeners.set(holdId, fn);
    return () => {
      if (this.beatListeners.get(holdId) === fn) this.beatListeners.delete(holdId);
    };
  }

  // Called when the live connection is lost: the server releases every hold of that
  // connection, and no answer can arrive any more.
  onDrop(fn: () => void): () => void {
    this.dropListeners.add(fn);
    return () => this.dropListeners.delete(fn);
  }

  // Takes the channel's messages; true when the message was an answer of this client.
  handle(m: ServerMessage): boolean {
    switch (m.t) {
      case 'write.prepared':
      case 'write.result':
      case 'error': {
        const rid = typeof m.rid === 'string' ? m.rid : '';
        // A refused press or release (all command slots taken) answers with its rid,
        // which is the hold id.
        if (this.settle(this.byRid, rid, m)) return true;
        if (rid && (this.settle(this.byHold, `press:${rid}`, m) || this.settle(this.byHold, `release:${rid}`, m))) return true;
        return false;
      }
      case 'momentary.state': {
        const holdId = typeof m.holdId === 'string' ? m.holdId : '';
        const a = m as unknown as HoldAnswer;
        if (a.for === 'heartbeat') {
          this.beatListeners.get(holdId)?.(a);
          return true;
        }
        return this.settle(this.byHold, `${a.for}:${holdId}`, m);
      }
      default:
        return false;
    }
  }

  connectionLost(): void {
    for (const map of [this.byRid, this.byHold]) {
      for (const [k, p] of [...map]) {
        map.delete(k);
        clearTimeout(p.timer);
        p.resolve(p.lost(CONNECTION_LOST));
      }
    }
    for (const fn of [...this.dropListeners]) fn();
  }

  private hold(holdId: string, what: 'press' | 'release', msg: { t: string; [k: string]: unknown }): Promise<HoldAnswer> {
    const lost = (message: string): ServerMessage => ({
      v: 1,
      t: 'momentary.state',
      for: what,
      holdId,
      state: what === 'press' ? 'failed' : 'released',
      code: 'NO_ANSWER',
      message,
    });
    return this.ask(this.byHold, `${what}:${holdId}`, msg, lost).then((m) => {
      if (m.t === 'momentary.state') return m as unknown as HoldAnswer;
      const r = refusal(m, holdId);
      return { for: what, holdId, state: what === 'press' ? 'failed' : 'released', code: r.code, message: r.message };
    });
  }

  private ask(map: Map<string, Pending>, key: string, msg: { t: string; [k: string]: unknown }, lost: (message: string) => ServerMessage): Promise<ServerMessage> {
    return new Promise((resolve) => {
      if (!this.link.command(msg)) {
        const m = lost(NOT_CONNECTED);
        resolve({ ...m, code: 'NOT_CONNECTED' });
        return;
      }
      const timer = setTimeout(() => {
        if (map.get(key)?.timer !== timer) return;
        map.delete(key);
        resolve(lost(NO_ANSWER));
      }, this.timeoutMs);
      map.set(key, { resolve, timer, lost });
    });
  }

  private settle(map: Map<string, Pending>, key: string, m: ServerMessage): boolean {
    const p = key ? map.get(key) : undefined;
    if (!p) return false;
    map.delete(key);
    clearTimeout(p.timer);
    p.resolve(m);
    return true;
  }
}

// An "error" answer (or any other) as a refused result.
function refusal(m: ServerMessage, rid: string): WriteResult & WritePrepared {
  const code = typeof m.code === 'string' ? m.code : 'INTERNAL';
  let message = typeof m.message === 'string' && m.message ? m.message : '';
  if (!message) message = code === 'WRITES_DISABLED' ? CONTROL_OFF : 'Something failed on the server. The details are in the log.';
  return { rid, ok: false, code, message };
}

// Where a refusal of the confirmation belongs in the dialog; the channel's answers carry
// the server's sentence but not its field.
export function confirmField(code: string | undefined, message: string | undefined): 'reason' | 'password' | null {
  if (code !== 'CONFIRMATION_REQUIRED') return null;
  if (message === 'Enter a reason for this action.') return 'reason';
  if (message === 'The password is not correct; the action was not signed.') return 'password';
  return null;
}
