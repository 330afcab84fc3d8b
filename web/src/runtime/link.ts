// The runtime's own live channel: the values of the tags its pages show and the write
// commands of their controls, matched to their answers by request id.
import { LiveChannel, type ChannelState, type ServerMessage } from '../live/channel';
import { ValueStore } from '../live/store';

export interface WriteCommand {
  pageId: string;
  componentId: string;
  actionId: string;
  tagId: number;
  op: string;
  value?: unknown;
  params?: Record<string, string>;
  confirmToken?: string;
  reason?: string;
  password?: string;
}

export interface WriteAnswer {
  ok: boolean;
  code: string;
  message: string;
  readBack?: unknown;
  // write.prepare only
  confirmToken?: string;
  confirm?: string;
  current?: unknown;
  next?: unknown;
  unit?: string;
  tag?: string;
  machine?: string;
  description?: string;
  label?: string;
}

export const ANSWER_TIMEOUT_MS = 15_000;
export const HEARTBEAT_MS = 1000;
const MAX_PENDING = 64;

const CODE_TEXT: Record<string, string> = {
  WRITES_DISABLED: 'Writing to machines is not available on this server.',
  RATE_LIMITED: 'Too many commands at once. Wait a moment, then try again.',
  TIMEOUT: 'The server did not answer in time. The command may not have been carried out.',
  OFFLINE: 'Not connected to the server. The command was not sent.',
  BUSY: 'Too many commands are waiting for an answer.',
};

export function codeText(code: string, message?: string): string {
  return message && message !== '' ? message : CODE_TEXT[code] ?? `The command was refused (${code}).`;
}

interface Pending {
  resolve: (a: WriteAnswer) => void;
  timer: ReturnType<typeof setTimeout>;
}

export interface RuntimeLinkOptions {
  url: () => string;
  WebSocketImpl?: typeof WebSocket;
  onState?: (s: ChannelState) => void;
  onSessionEnded?: (reason: string) => void;
}

export class RuntimeLink {
  readonly store = new ValueStore();
  private readonly channel: LiveChannel;
  private pending = new Map<string, Pending>();
  private seq = 0;
  private ids = new Map<number, number>(); // tag id → number of components using it
  private subTimer: ReturnType<typeof setTimeout> | null = null;
  private ws: WebSocket | null = null;
  private lastSent = '';

  constructor(o: RuntimeLinkOptions) {
    // The channel's socket is reached for the commands: the channel sends only the
    // messages it owns (sub, ping), so the commands go out on the same connection.
    const Impl = o.WebSocketImpl ?? WebSocket;
    const self = this;
    const Capture = function (this: unknown, url: string) {
      const ws = new Impl(url);
      self.ws = ws;
      return ws;
    } as unknown as typeof WebSocket;
    this.channel = new LiveChannel({
      url: o.url,
      WebSocketImpl: Capture,
      onSnap: (vals) => this.store.applySnap(vals),
      onChg: (vals) => this.store.applyChg(vals),
      onState: (s) => {
        if (s !== 'open') this.failAll('OFFLINE', 'The connection to the server was lost before the answer came.');
        o.onState?.(s);
      },
      onSessionEnded: o.onSessionEnded,
      onMessage: (m) => this.onMessage(m),
    });
  }

  start(): void {
    this.channel.start();
  }

  stop(): void {
    if (this.subTimer) clearTimeout(this.subTimer);
    this.subTimer = null;
    this.channel.stop();
    this.failAll('OFFLINE', '');
  }

  get state(): ChannelState {
    return this.channel.state;
  }

  // Components announce the tags they show; the subscription follows within a tick.
  use(ids: readonly number[]): () => void {
    for (const id of ids) this.ids.set(id, (this.ids.get(id) ?? 0) + 1);
    this.resubscribe();
    return () => {
      for (const id of ids) {
        const n = (this.ids.get(id) ?? 0) - 1;
        if (n <= 0) this.ids.delete(id);
        else this.ids.set(id, n);
      }
      this.resubscribe();
    };
  }

  private resubscribe(): void {
    if (this.subTimer) return;
    this.subTimer = setTimeout(() => {
      this.subTimer = null;
      const ids = [...this.ids.keys()].sort((a, b) => a - b);
      const key = ids.join(',');
      if (key === this.lastSent) return;
      this.lastSent = key;
      this.channel.subscribe(ids);
    }, 0);
  }

  write(cmd: WriteCommand): Promise<WriteAnswer> {
    return this.command('write', cmd);
  }

  prepare(cmd: WriteCommand): Promise<WriteAnswer> {
    return this.command('write.prepare', cmd);
  }

  press(holdId: string, cmd: WriteCommand): Promise<WriteAnswer> {
    return this.command('momentary.press', { ...cmd, holdId }, holdId);
  }

  release(holdId: string): Promise<WriteAnswer> {
    return this.command('momentary.release', { holdId }, holdId);
  }

  heartbeat(holdId: string): void {
    this.send({ v: 1, t: 'momentary.heartbeat', holdId });
  }

  newHoldId(): string {
    return `h${Date.now().toString(36)}${(++this.seq).toString(36)}`;
  }

  private command(t: string, body: object, holdId?: string): Promise<WriteAnswer> {
    return new Promise((resolve) => {
      if (this.channel.state !== 'open') return resolve({ ok: false, code: 'OFFLINE', message: codeText('OFFLINE') });
      if (this.pending.size >= MAX_PENDING) return resolve({ ok: false, code: 'BUSY', message: codeText('BUSY') });
      const rid = holdId ?? `r${Date.now().toString(36)}${(++this.seq).toString(36)}`;
      const timer = setTimeout(() => {
        this.pending.delete(rid);
        resolve({ ok: false, code: 'TIMEOUT', message: codeText('TIMEOUT') });
      }, ANSWER_TIMEOUT_MS);
      this.pending.set(rid, { resolve, timer });
      if (!this.send({ v: 1, t, rid, ...body })) {
        clearTimeout(timer);
        this.pending.delete(rid);
        resolve({ ok: false, code: 'OFFLINE', message: codeText('OFFLINE') });
      }
    });
  }

  private send(m: object): boolean {
    const ws = this.ws;
    if (!ws || ws.readyState !== 1) return false;
    try {
      ws.send(JSON.stringify(m));
      return true;
    } catch {
      return false;
    }
  }

  private onMessage(m: ServerMessage): void {
    const key =
      m.t === 'momentary.state' ? (typeof m.holdId === 'string' ? m.holdId : '') : typeof m.rid === 'string' ? m.rid : '';
    if (m.t === 'momentary.state' && m.for === 'heartbeat') return;
    const p = key ? this.pending.get(key) : undefined;
    if (!p) return;
    const str = (v: unknown) => (typeof v === 'string' ? v : '');
    let a: WriteAnswer;
    if (m.t === 'error') {
      a = { ok: false, code: str(m.code) || 'ERROR', message: codeText(str(m.code), str(m.message)) };
    } else if (m.t === 'momentary.state') {
      const ok = m.state === 'held' || m.state === 'released';
      a = { ok, code: str(m.code), message: ok ? '' : codeText(str(m.code), str(m.message)) };
    } else if (m.t === 'write.result' || m.t === 'write.prepared') {
      const ok = m.ok === true;
      a = {
        ok,
        code: str(m.code),
        message: ok ? '' : codeText(str(m.code), str(m.message)),
        readBack: m.readBack,
        confirmToken: str(m.confirmToken),
        confirm: str(m.confirm),
        current: m.current,
        next: m.new,
        unit: str(m.unit),
        tag: str(m.tag),
        machine: str(m.machine),
        description: str(m.description),
        label: str(m.label),
      };
    } else {
      return;
    }
    clearTimeout(p.timer);
    this.pending.delete(key);
    p.resolve(a);
  }

  private failAll(code: string, message: string): void {
    for (const [rid, p] of this.pending) {
      clearTimeout(p.timer);
      p.resolve({ ok: false, code, message: codeText(code, message) });
      this.pending.delete(rid);
    }
  }
}
