// Typed client of the HTTP API under /api/v1. Every failure becomes an ApiError whose
// message is a sentence for the person: the envelope's own message when the server sent
// one, a plain explanation otherwise, never the raw body.
import type {
  Credentials,
  LiveSnapshot,
  MeResponse,
  PasswordChange,
  SetupStatus,
  UserAnswer,
} from './types';

export const API_BASE = '/api/v1';

export class ApiError extends Error {
  readonly status: number;
  readonly code: string;
  readonly field?: string;
  readonly details?: unknown;
  readonly correlationId?: string;

  constructor(
    status: number,
    code: string,
    message: string,
    extra: { field?: string; details?: unknown; correlationId?: string } = {},
  ) {
    super(message);
    this.name = 'ApiError';
    this.status = status;
    this.code = code;
    this.field = extra.field;
    this.details = extra.details;
    this.correlationId = extra.correlationId;
  }
}

export const NETWORK_MESSAGE =
  'The server cannot be reached. Check the network connection, then try again.';

export interface CallOptions {
  // The request was caused by the person (a click, a key); only such requests keep the
  // session alive, background refreshes must not.
  activity?: boolean;
  signal?: AbortSignal;
  headers?: Record<string, string>;
  // Outlives the page: for a release sent while the tab closes.
  keepalive?: boolean;
}

export interface ApiClientOptions {
  base?: string;
  fetch?: typeof fetch;
  // The browser tab's session slot, sent with every request when set.
  slot?: () => string | null;
  // Called when a signed-in route answers 401 UNAUTHENTICATED or 403
  // PASSWORD_CHANGE_REQUIRED, so the application can leave the signed-in screens.
  onAuthProblem?: (err: ApiError) => void;
}

// Reads the error envelope {"error":{"code","message",...}}; null when the body is not one.
export function parseEnvelope(status: number, text: string): ApiError | null {
  let body: unknown;
  try {
    body = JSON.parse(text);
  } catch {
    return null;
  }
  if (typeof body !== 'object' || body === null) return null;
  // A refused write answers its result ({"ok":false,"code","message"}) rather than the envelope.
  const e = (body as { error?: unknown; ok?: unknown }).ok === false ? body : (body as { error?: unknown }).error;
  if (typeof e !== 'object' || e === null) return null;
  const { code, message, field, details, correlationId } = e as Record<string, unknown>;
  if (typeof code !== 'string' || typeof message !== 'string' || message === '') return null;
  return new ApiError(status, code, message, {
    field: typeof field === 'string' ? field : undefined,
    details,
    correlationId: typeof correlationId === 'string' ? correlationId : undefined,
  });
}

// The sentence shown when an answer carries no envelope (a proxy page, an empty body).
export function fallbackMessage(status: number): string {
  if (status === 401) return 'Please sign in.';
  if (status === 403) return 'You are not allowed to do this.';
  if (status === 404) return 'The server does not know this request. It may need an update.';
  if (status === 413) return 'The request is too large.';
  if (status === 429) return 'Too many requests. Please slow down.';
  if (status === 502 || status === 503 || status === 504)
    return 'The server is not available right now. Try again in a minute.';
  return `The server could not answer the request (status ${status}). Try again.`;
}

export class ApiClient {
  private readonly base: string;
  private readonly fetchImpl: typeof fetch;
  private readonly slot: () => string | null;
  onAuthProblem?: (err: ApiError) => void;

  constructor(opts: ApiClientOptions = {}) {
    this.base = opts.base ?? API_BASE;
    this.fetchImpl = opts.fetch ?? ((input, init) => globalThis.fetch(input, init));
    this.slot = opts.slot ?? (() => null);
    this.onAuthProblem = opts.onAuthProblem;
  }

  // The tab's session slot, for carrying it to another server of the pair.
  get tabSlot(): string | null {
    return this.slot();
  }

  async request<T>(method: string, path: string, body?: unknown, opts: CallOptions = {}): Promise<T> {
    const headers: Record<string, string> = {
      Accept: 'application/json',
      // The server refuses changing requests without it; sending it always keeps one rule.
      'X-Requested-With': 'XMLHttpRequest',
    };
    const slot = this.slot();
    if (slot) headers['X-Session-Slot'] = slot;
    if (opts.activity) headers['X-User-Activity'] = '1';
    let payload: string | undefined;
    if (body !== undefined) {
      payload = JSON.stringify(body);
      headers['Content-Type'] = 'application/json';
    }
    Object.assign(headers, opts.headers);

    let res: Response;
    try {
      res = await this.fetchImpl(this.base + path, {
        method,
        headers,
        body: payload,
        credentials: 'same-origin',
        cache: 'no-store',
        signal: opts.signal,
        keepalive: opts.keepalive,
      });
    } catch (err) {
      if (isAbort(err)) throw err;
      throw new ApiError(0, 'NETWORK', NETWORK_MESSAGE);
    }

    let text = '';
    try {
      text = await res.text();
    } catch (err) {
      if (isAbort(err)) throw err;
      throw new ApiError(0, 'NETWORK', NETWORK_MESSAGE);
    }

    if (!res.ok) {
      const err =
        parseEnvelope(res.status, text) ??
        new ApiError(res.status, `HTTP_${res.status}`, fallbackMessage(res.status));
      if (
        (err.code === 'UNAUTHENTICATED' && res.status === 401) ||
        err.code === 'PASSWORD_CHANGE_REQUIRED'
      ) {
        this.onAuthProblem?.(err);
      }
      throw err;
    }
    if (res.status === 204 || text.trim() === '') return undefined as T;
    try {
      return JSON.parse(text) as T;
    } catch {
      throw new ApiError(res.status, 'BAD_ANSWER', 'The server sent an answer that could not be read.');
    }
  }

  // A file answer (CSV, exports): the bytes and the name the server gave it. Failures are
  // read from the error envelope like any other answer.
  async download(method: string, path: string, body?: unknown, opts: CallOptions = {}): Promise<{ blob: Blob; filename: string }> {
    const headers: Record<string, string> = { 'X-Requested-With': 'XMLHttpRequest' };
    const slot = this.slot();
    if (slot) headers['X-Session-Slot'] = slot;
    if (opts.activity) headers['X-User-Activity'] = '1';
    if (body !== undefined) headers['Content-Type'] = 'application/json';
    let res: Response;
    try {
      res = await this.fetchImpl(this.base + path, {
        method,
        headers,
        body: body === undefined ? undefined : JSON.stringify(body),
        credentials: 'same-origin',
        cache: 'no-store',
        signal: opts.signal,
      });
    } catch (err) {
      if (isAbort(err)) throw err;
      throw new ApiError(0, 'NETWORK', NETWORK_MESSAGE);
    }
    if (!res.ok) {
      const text = await res.text().catch(() => '');
      throw parseEnvelope(res.status, text) ?? new ApiError(res.status, `HTTP_${res.status}`, fallbackMessage(res.status));
    }
    const disp = res.headers.get('Content-Disposition') ?? '';
    const m = /filename="?([^";]+)"?/i.exec(disp);
    return { blob: await res.blob(), filename: m ? m[1] : 'download' };
  }

  // A streamed answer (one JSON object a line): the response once its status is good;
  // a refusal before the stream starts is read from the envelope like any other answer.
  async stream(path: string, body: unknown, opts: CallOptions = {}): Promise<Response> {
    const headers: Record<string, string> = {
      Accept: 'application/x-ndjson',
      'X-Requested-With': 'XMLHttpRequest',
      'Content-Type': 'application/json',
    };
    const slot = this.slot();
    if (slot) headers['X-Session-Slot'] = slot;
    if (opts.activity) headers['X-User-Activity'] = '1';
    let res: Response;
    try {
      res = await this.fetchImpl(this.base + path, {
        method: 'POST',
        headers,
        body: JSON.stringify(body),
        credentials: 'same-origin',
        cache: 'no-store',
        signal: opts.signal,
      });
    } catch (err) {
      if (isAbort(err)) throw err;
      throw new ApiError(0, 'NETWORK', NETWORK_MESSAGE);
    }
    if (!res.ok) {
      const text = await res.text().catch(() => '');
      const err = parseEnvelope(res.status, text) ?? new ApiError(res.status, `HTTP_${res.status}`, fallbackMessage(res.status));
      if ((err.code === 'UNAUTHENTICATED' && res.status === 401) || err.code === 'PASSWORD_CHANGE_REQUIRED') this.onAuthProblem?.(err);
      throw err;
    }
    return res;
  }

  get<T>(path: string, opts?: CallOptions): Promise<T> {
    return this.request<T>('GET', path, undefined, opts);
  }

  post<T>(path: string, body?: unknown, opts?: CallOptions): Promise<T> {
    return this.request<T>('POST', path, body, opts);
  }

  put<T>(path: string, body?: unknown, opts?: CallOptions): Promise<T> {
    return this.request<T>('PUT', path, body, opts);
  }

  del<T>(path: string, opts?: CallOptions): Promise<T> {
    return this.request<T>('DELETE', path, undefined, opts);
  }

  // --- first set-up and sign-in

  setupStatus(opts?: CallOptions): Promise<SetupStatus> {
    return this.get('/setup/status', opts);
  }

  setupAdmin(username: string, password: string): Promise<UserAnswer> {
    return this.post('/setup/admin', { username, password }, { activity: true });
  }

  login(creds: Credentials): Promise<UserAnswer> {
    const body: Credentials = { username: creds.username, password: creds.password };
    if (creds.code !== undefined && creds.code !== '') body.code = creds.code;
    return this.post('/auth/login', body, { activity: true });
  }

  logout(): Promise<void> {
    return this.post('/auth/logout', undefined, { activity: true });
  }

  // Claims this tab's slot, as a child of the session of the slot `from` (or of the
  // browser's default sign-in).
  claimSlot(from?: string | null): Promise<void> {
    const headers: Record<string, string> = {};
    if (from) headers['X-Session-From'] = from;
    return this.post('/auth/slot', undefined, { headers });
  }

  // Attaches this tab to the session a ticket of the partner server names (after a failover).
  failoverLogin(ticket: string): Promise<void> {
    return this.post('/auth/failover', { ticket }, { activity: true });
  }

  me(opts?: CallOptions): Promise<MeResponse> {
    return this.get('/auth/me', opts);
  }

  changePassword(change: PasswordChange): Promise<UserAnswer> {
    return this.post('/auth/change-password', change, { activity: true });
  }

  // --- live values

  liveSnapshot(opts?: CallOptions): Promise<LiveSnapshot> {
    return this.get('/admin/live', opts);
  }
}

// The messages of a refusal by field: the envelope's list of field problems (a save can
// name several), else its one field. Fields are the server's paths ("columns[1].tagId").
export function fieldErrors(err: unknown): Record<string, string> {
  const out: Record<string, string> = {};
  if (!(err instanceof ApiError)) return out;
  if (Array.isArray(err.details)) {
    for (const d of err.details) {
      if (typeof d !== 'object' || d === null) continue;
      const { field, message } = d as { field?: unknown; message?: unknown };
      if (typeof field === 'string' && field !== '' && typeof message === 'string' && !(field in out)) out[field] = message;
    }
  }
  if (err.field && !(err.field in out)) out[err.field] = err.message;
  return out;
}

// The query string of the set values, in the order given; empty when none is set.
export function queryString(params: Record<string, string | number | boolean | null | undefined>): string {
  const q = new URLSearchParams();
  for (const [k, v] of Object.entries(params)) {
    if (v === undefined || v === null || v === '') continue;
    q.set(k, String(v));
  }
  const s = q.toString();
  return s ? `?${s}` : '';
}

function isAbort(err: unknown): boolean {
  return typeof err === 'object' && err !== null && (err as { name?: string }).name === 'AbortError';
}
