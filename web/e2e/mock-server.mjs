// A stand-in for the server's HTTP API and live channel, enough for the browser client's
// end-to-end test and for looking at the screens before the real server exists. It serves
// the built client and fakes the first set-up, sign-in (with two-step codes and forced
// password changes), sign-out, session slots, /auth/me, the live snapshot and /ws with a
// small simulated plant, and (mock-admin.mjs) the alarm, user, audit, API key, data-table,
// machine and line routes. It listens on 127.0.0.1 only.
//
//   node e2e/mock-server.mjs [--port 8080] [--seed] [--tags 1000]
//
// --seed adds accounts for trying the other screens (password "operator-pass-1"):
// "op.1" with two-step sign-in (code 123456) and "new.user", who must change the password,
// and three raised alarms.
import { randomBytes } from 'node:crypto';
import { readFile, stat } from 'node:fs/promises';
import { createServer } from 'node:http';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { WebSocketServer } from 'ws';
import { makeAdmin } from './mock-admin.mjs';
import { makeRuntime } from './mock-runtime.mjs';
import { makeOps } from './mock-ops.mjs';
import { makeDesigner } from './mock-designer.mjs';
import { makeLibrary } from './mock-library.mjs';
import { makeProduction } from './mock-production.mjs';

const HERE = path.dirname(fileURLToPath(import.meta.url));
export const DEFAULT_DIST = path.resolve(HERE, '../../internal/web/dist');
const BODY_LIMIT = 8 << 20;
const SLOT_RE = /^[a-z0-9]{4,16}$/;
const USERNAME_RE = /^[a-zA-Z0-9_.-]{3,32}$/;
const SESSION_SECONDS = 12 * 3600;
export const SEED_PASSWORD = 'operator-pass-1';
const CSP =
  "default-src 'self'; img-src 'self' data: blob:; style-src 'self' 'unsafe-inline'; script-src 'self'; connect-src " +
  "'self'" +
  "; font-src 'self' data:; object-src 'none'; base-uri 'self'; frame-ancestors 'self'; form-action 'self'; frame-src " +
  "'self'";
export const SEED_CODE = '123456';

const TYPES = {
  '.html': 'text/html; charset=utf-8',
  '.js': 'text/javascript; charset=utf-8',
  '.css': 'text/css; charset=utf-8',
  '.png': 'image/png',
  '.svg': 'image/svg+xml',
  '.woff': 'font/woff',
  '.woff2': 'font/woff2',
  '.txt': 'text/plain; charset=utf-8',
  '.json': 'application/json',
};

class HttpError extends Error {
  constructor(status, code, message, field) {
    super(message);
    this.status = status;
    this.code = code;
    this.field = field;
  }
}

// JSON with keys in alphabetical order, as the live channel writes its objects.
function sortedJSON(obj) {
  const out = {};
  for (const k of Object.keys(obj).sort()) out[k] = obj[k];
  return JSON.stringify(out);
}

function hex(n) {
  return randomBytes(n).toString('hex');
}

function isLoopback(addr) {
  return addr === '127.0.0.1' || addr === '::1' || addr === '::ffff:127.0.0.1' || /^127\./.test(addr ?? '');
}

function parseCookies(header) {
  const out = {};
  for (const part of (header ?? '').split(';')) {
    const i = part.indexOf('=');
    if (i > 0) out[part.slice(0, i).trim()] = decodeURIComponent(part.slice(i + 1).trim());
  }
  return out;
}

// The simulated plant: a few machines with moving values, or `tagCount` tags spread over
// machines of 100 tags each, all changing every tick.
function makePlant(tagCount) {
  const machines = [];
  const tags = [];
  let id = 1;
  const add = (machine, tag, unit, gen) => {
    const t = { tagId: id++, machine, tag, unit, gen, v: null, q: 'good', ts: 0 };
    tags.push(t);
    return t;
  };
  if (tagCount > 0) {
    const perMachine = 100;
    const n = Math.ceil(tagCount / perMachine);
    for (let m = 0; m < n; m++) {
      const name = `cell_${String(m + 1).padStart(2, '0')}`;
      machines.push({ machineId: m + 1, machine: name, lineId: 1, status: 'online' });
      for (let k = 0; k < perMachine && tags.length < tagCount; k++) {
        const phase = Math.random() * 6.28;
        add(name, `value_${String(k + 1).padStart(3, '0')}`, 'bar', (t) => +(50 + 40 * Math.sin(t / 3000 + phase)).toFixed(2));
      }
    }
  } else {
    machines.push({ machineId: 1, machine: 'press_01', lineId: 1, status: 'online' });
    machines.push({ machineId: 2, machine: 'oven_02', lineId: 1, status: 'online' });
    machines.push({
      machineId: 3,
      machine: 'filler_03',
      lineId: 2,
      status: 'offline',
      errorCode: 'TIMEOUT',
      errorMessage: 'The device did not answer in time. Check that it is switched on and reachable.',
    });
    let cycles = 18240;
    let energy = 5123.4;
    add('press_01', 'Temperature', '°C', (t) => +(71 + 6 * Math.sin(t / 7000)).toFixed(1));
    add('press_01', 'Pressure', 'bar', (t) => +(5.2 + 0.4 * Math.sin(t / 3100)).toFixed(2));
    add('press_01', 'Spindle speed', 'rpm', (t) => Math.round(1450 + 60 * Math.sin(t / 5000)));
    add('press_01', 'Running', '', () => true);
    add('press_01', 'Cycle count', '', () => (cycles += 1));
    add('press_01', 'Mode', '', () => 'Automatic');
    add('oven_02', 'Zone 1 temperature', '°C', (t) => +(182 + 2 * Math.sin(t / 9000)).toFixed(1));
    add('oven_02', 'Zone 2 temperature', '°C', (t) => +(195 + 3 * Math.sin(t / 8000)).toFixed(1));
    add('oven_02', 'Belt speed', 'm/min', (t) => +(2.4 + 0.1 * Math.sin(t / 4000)).toFixed(2));
    add('oven_02', 'Door open', '', () => false);
    add('oven_02', 'Energy', 'kWh', () => +(energy += 0.05).toFixed(2));
    add('oven_02', 'Exhaust fan', '%', () => 64).q = 'stale';
    add('filler_03', 'Fill level', '%', () => 37.5).q = 'bad';
    add('filler_03', 'Bottles per minute', '1/min', () => 0).q = 'bad';
  }
  const now = Date.now();
  for (const t of tags) {
    t.v = t.gen(now);
    t.ts = now - (t.q === 'good' ? 0 : 600_000);
  }
  for (const m of machines) {
    m.lastSeen = m.status === 'online' ? now : now - 600_000;
    m.latencyMs = m.status === 'online' ? 12 : 0;
  }
  return { machines, tags, byId: new Map(tags.map((t) => [t.tagId, t])) };
}

export async function startMockServer(opts = {}) {
  const dist = opts.dist ?? DEFAULT_DIST;
  const tickMs = opts.tickMs ?? 1000;
  const plant = makePlant(opts.tags ?? 0);
  const state = {
    users: [],
    sessions: new Map(), // id -> { id, userId, parent }
    nextUserId: 1,
    refused: [], // requests refused by the write-request header rule
    requests: [],
  };
  const clients = new Set(); // live-channel connections

  const publicUser = (u) => ({
    id: u.id,
    username: u.username,
    displayName: u.displayName ?? '',
    email: u.email ?? '',
    role: u.role,
    isKiosk: !!u.isKiosk,
    hideNavigation: false,
    mustChangePassword: !!u.mustChangePassword,
    twoFactor: !!u.totpCode,
    authSource: 'local',
    disabled: false,
    createdAt: u.createdAt,
    lastLogin: u.lastLogin ?? null,
  });
  const addUser = (fields) => {
    const u = { id: state.nextUserId++, createdAt: new Date().toISOString(), ...fields };
    state.users.push(u);
    return u;
  };
  if (opts.seed) {
    addUser({ username: 'admin', password: SEED_PASSWORD, role: 'admin', displayName: 'Plant Administrator' });
    addUser({ username: 'op.1', password: SEED_PASSWORD, role: 'supervisor', displayName: 'Olivia Park', totpCode: SEED_CODE });
    addUser({ username: 'new.user', password: SEED_PASSWORD, role: 'user', mustChangePassword: true });
  }
  const seedAlarms = !!opts.seed;

  const slotOf = (req, url) => {
    const h = req.headers['x-session-slot'];
    const s = typeof h === 'string' && h !== '' ? h : url.searchParams.get('slot');
    return s && SLOT_RE.test(s) ? s : null;
  };
  const cookieName = (slot) => (slot ? `tolvane_session_${slot}` : 'tolvane_session');
  const cookie = (name, value, maxAge) =>
    `${name}=${value}; Path=/; Max-Age=${maxAge}; HttpOnly; SameSite=Strict`;

  function sessionUser(req, url, slot = slotOf(req, url)) {
    const sid = parseCookies(req.headers.cookie)[cookieName(slot)];
    const s = sid && state.sessions.get(sid);
    if (!s) return null;
    const user = state.users.find((u) => u.id === s.userId);
    return user ? { session: s, user } : null;
  }

  function newSession(res, req, url, user, parent = null) {
    const id = hex(24);
    state.sessions.set(id, { id, userId: user.id, parent });
    const slot = slotOf(req, url);
    const set = [];
    if (slot) set.push(cookie(cookieName(slot), id, SESSION_SECONDS));
    set.push(cookie('tolvane_session', id, SESSION_SECONDS));
    res.setHeader('Set-Cookie', set);
  }

  function me(user) {
    return {
      user: publicUser(user),
      site: 'Riverside Plant',
      runtime: { idleEnabled: true, idleMinutes: 30 },
      writesEnabled: true,
      idle: { enabled: true, minutes: 30, own: false, siteEnabled: true, siteMinutes: 30, kiosk: false },
      passwordHint: '',
    };
  }

  function snapshot() {
    return {
      machines: plant.machines.map((m) => ({
        machineId: m.machineId,
        machine: m.machine,
        lineId: m.lineId,
        ts: Date.now(),
        status: m.status,
        lastSeen: m.lastSeen,
        latencyMs: m.latencyMs,
        ...(m.errorCode ? { errorCode: m.errorCode, errorMessage: m.errorMessage } : { errorCode: '' }),
        overruns: 0,
        errorCount: m.status === 'online' ? 0 : 42,
      })),
      values: plant.tags.map((t) => ({
        tagId: t.tagId,
        machine: t.machine,
        tag: t.tag,
        ts: t.ts,
        v: t.v,
        q: t.q,
        ...(t.unit ? { u: t.unit } : {}),
      })),
    };
  }

  const tuple = (t) => [t.tagId, t.v, t.q === 'good' ? 0 : t.q === 'stale' ? 2 : 1, t.ts];

  async function readJSON(req) {
    const chunks = [];
    let size = 0;
    for await (const c of req) {
      size += c.length;
      if (size > BODY_LIMIT) throw new HttpError(413, 'PAYLOAD_TOO_LARGE', 'The request body is too large');
      chunks.push(c);
    }
    const text = Buffer.concat(chunks).toString('utf8');
    if (text.trim() === '') throw new HttpError(400, 'BAD_REQUEST', 'The request body is empty');
    try {
      return JSON.parse(text);
    } catch {
      throw new HttpError(400, 'BAD_REQUEST', 'The request body is not valid JSON');
    }
  }

  function sendJSON(res, status, value) {
    res.statusCode = status;
    res.setHeader('Content-Type', 'application/json');
    res.end(JSON.stringify(value) + '\n');
  }

  function sendError(res, err) {
    const body = { code: err.code, message: err.message };
    if (err.field) body.field = err.field;
    if (err.details) body.details = err.details;
    else if (err.code === 'VALIDATION_FAILED' && err.field) body.details = [{ field: err.field, message: err.message }];
    body.correlationId = res.getHeader('X-Correlation-Id');
    sendJSON(res, err.status, { error: body });
  }

  function closeSessions(ids, code, reason) {
    for (const c of clients) if (ids.has(c.session)) c.ws.close(code, reason);
  }

  const requireAuth = (req, res, url, pathName) => {
    const su = sessionUser(req, url);
    if (!su) {
      res.setHeader('Set-Cookie', cookie(cookieName(slotOf(req, url)), '', 0));
      throw new HttpError(401, 'UNAUTHENTICATED', 'Please sign in.');
    }
    const allowed = ['/auth/me', '/auth/logout', '/auth/change-password'];
    if (su.user.mustChangePassword && !allowed.includes(pathName))
      throw new HttpError(403, 'PASSWORD_CHANGE_REQUIRED', 'Change your password to continue.');
    return su;
  };

  const broadcast = (m) => {
    for (const c of clients) if (c.ws.readyState === c.ws.OPEN) c.ws.send(sortedJSON({ v: 1, ...m }));
  };
  const adminApi = makeAdmin({ state, plant, HttpError, readJSON, sendJSON, requireAuth, publicUser, broadcast });
  const runtimeApi = makeRuntime({ plant, HttpError, sendJSON, requireAuth, benchCount: opts.benchCount });
  const designerApi = makeDesigner({ plant, HttpError, readJSON, sendJSON, requireAuth });
  const libraryApi = makeLibrary({ state, designer: designerApi.state, HttpError, readJSON, sendJSON, requireAuth });
  const productionApi = makeProduction({ HttpError, readJSON, requireAuth });
  // Sends the changed tags to each live channel that subscribed them, as the server's live
  // cache does after a poll.
  const deliver = (changed) => {
    for (const c of clients) {
      const vals = changed.filter((t) => c.ids.has(t.tagId)).map(tuple);
      if (vals.length > 0 && c.ws.readyState === c.ws.OPEN) c.ws.send(sortedJSON({ t: 'chg', v: 1, vals }));
    }
  };
  const opsApi = makeOps({ state, plant, HttpError, readJSON, requireAuth, audit: adminApi.audit, deliver });

  function validatePassword(pw, username) {
    if (typeof pw !== 'string' || [...pw].length < 10) return 'Use at least 10 characters';
    if (Buffer.byteLength(pw) > 256) return 'Use at most 256 bytes';
    if (pw.trim().toLowerCase() === username.trim().toLowerCase()) return 'The password must not be the user name';
    return null;
  }

  async function api(req, res, url) {
    const p = url.pathname.slice('/api/v1'.length) || '/';
    res.setHeader('Cache-Control', 'no-store');
    const changing = ['POST', 'PUT', 'PATCH', 'DELETE'].includes(req.method);
    state.requests.push({ method: req.method, path: p, headers: { ...req.headers } });
    if (changing) {
      if (!req.headers['x-requested-with']) {
        state.refused.push({ method: req.method, path: p });
        throw new HttpError(403, 'CSRF_HEADER_MISSING', 'The request is missing the X-Requested-With header.');
      }
      const len = req.headers['content-length'];
      const hasBody = len === undefined ? req.headers['transfer-encoding'] !== undefined : len !== '0';
      const type = (req.headers['content-type'] ?? '').split(';')[0].trim().toLowerCase();
      if (hasBody && type !== 'application/json')
        throw new HttpError(415, 'UNSUPPORTED_MEDIA_TYPE', 'Send the request body as application/json.');
    }
    const route = `${req.method} ${p}`;
    switch (route) {
      case 'GET /setup/status':
        return sendJSON(res, 200, { needsAdmin: state.users.length === 0, mode: 'local' });

      case 'POST /setup/admin': {
        if (!isLoopback(req.socket.remoteAddress))
          throw new HttpError(403, 'FORBIDDEN', 'Create the first administrator on the Kelvanor PC itself: open http://localhost:8080 there.');
        const b = await readJSON(req);
        const username = String(b.username ?? '').trim();
        if (!USERNAME_RE.test(username))
          throw new HttpError(422, 'VALIDATION_FAILED', '3–32 characters: letters, numbers, . _ or -, no spaces', 'username');
        const bad = validatePassword(b.password, username);
        if (bad) throw new HttpError(422, 'VALIDATION_FAILED', bad, 'password');
        if (state.users.length > 0) throw new HttpError(409, 'SETUP_DONE', 'The admin account already exists. Please sign in.');
        const u = addUser({ username, password: b.password, role: 'admin' });
        newSession(res, req, url, u);
        return sendJSON(res, 201, { user: publicUser(u) });
      }

      case 'POST /auth/login': {
        const b = await readJSON(req);
        const name = String(b.username ?? '').trim().toLowerCase();
        const u = state.users.find((x) => x.username.toLowerCase() === name || (x.email && x.email.toLowerCase() === name));
        if (!u || u.password !== b.password) throw new HttpError(401, 'INVALID_CREDENTIALS', 'Invalid username or password');
        if (u.totpCode) {
          const code = String(b.code ?? '').replace(/\s+/g, '');
          if (code === '') throw new HttpError(401, 'TWO_FACTOR_REQUIRED', 'Enter the code from your authenticator app');
          if (code !== u.totpCode) throw new HttpError(401, 'TWO_FACTOR_INVALID', 'That code is not correct');
        }
        u.lastLogin = new Date().toISOString();
        adminApi.audit(u, 'login', 'session', null);
        newSession(res, req, url, u);
        return sendJSON(res, 200, { user: publicUser(u) });
      }

      case 'POST /auth/logout': {
        const su = sessionUser(req, url);
        if (su) {
          const root = su.session.parent ?? su.session.id;
          const ids = new Set();
          for (const s of state.sessions.values()) if (s.id === root || s.parent === root) ids.add(s.id);
          for (const id of ids) state.sessions.delete(id);
          closeSessions(ids, 1008, 'signed out');
        }
        const set = [cookie('tolvane_session', '', 0)];
        const slot = slotOf(req, url);
        if (slot) set.unshift(cookie(cookieName(slot), '', 0));
        res.setHeader('Set-Cookie', set);
        res.statusCode = 204;
        return res.end();
      }

      case 'POST /auth/slot': {
        const slot = req.headers['x-session-slot'];
        if (typeof slot !== 'string' || !SLOT_RE.test(slot))
          throw new HttpError(422, 'VALIDATION_FAILED', 'Send a slot of 4 to 16 lower-case letters and digits in X-Session-Slot', 'slot');
        const from = req.headers['x-session-from'];
        const parent = sessionUser(req, url, typeof from === 'string' && SLOT_RE.test(from) ? from : null);
        if (!parent) throw new HttpError(401, 'UNAUTHENTICATED', 'Please sign in.');
        const id = hex(24);
        state.sessions.set(id, { id, userId: parent.user.id, parent: parent.session.parent ?? parent.session.id });
        res.setHeader('Set-Cookie', cookie(cookieName(slot), id, SESSION_SECONDS));
        res.statusCode = 204;
        return res.end();
      }

      case 'GET /auth/me': {
        const { user } = requireAuth(req, res, url, p);
        return sendJSON(res, 200, me(user));
      }

      case 'POST /auth/change-password': {
        const { user, session } = requireAuth(req, res, url, p);
        const b = await readJSON(req);
        const cur = String(b.currentPassword ?? '');
        if (!(user.mustChangePassword && cur === '') && cur !== user.password)
          throw new HttpError(422, 'VALIDATION_FAILED', 'The current password is not correct', 'currentPassword');
        const bad = validatePassword(b.newPassword, user.username);
        if (bad) throw new HttpError(422, 'VALIDATION_FAILED', bad, 'newPassword');
        if (b.newPassword === user.password)
          throw new HttpError(422, 'VALIDATION_FAILED', 'Choose a password different from the current one', 'newPassword');
        user.password = b.newPassword;
        user.mustChangePassword = false;
        for (const s of [...state.sessions.values()]) if (s.userId === user.id && s.id !== session.id) state.sessions.delete(s.id);
        return sendJSON(res, 200, { user: publicUser(user) });
      }

      case 'GET /admin/live': {
        const { user } = requireAuth(req, res, url, p);
        if (user.role !== 'admin') throw new HttpError(403, 'FORBIDDEN', 'Only an administrator can do this.');
        return sendJSON(res, 200, snapshot());
      }

      default:
        if (await libraryApi.handle(req, res, url, p)) return;
        if (await designerApi.handle(req, res, url, p)) return;
        if (await adminApi.handle(req, res, url, p)) return;
        // Before the runtime's: it answers every other GET under /app itself.
        if (await productionApi.handle(req, res, url, p)) return;
        if (await opsApi.handle(req, res, url, p, sendJSON)) return;
        if (await runtimeApi.handle(req, res, url)) return;
        throw new HttpError(404, 'NOT_FOUND', 'Not found');
    }
  }

  async function serveStatic(req, res, url) {
    let rel = path.posix.normalize(decodeURIComponent(url.pathname)).replace(/^\/+/, '').replace(/\/+$/, '');
    if (rel.startsWith('..')) rel = '';
    const file = path.join(dist, rel);
    let body = null;
    if (rel !== '' && rel !== 'index.html' && file.startsWith(dist + path.sep)) {
      try {
        if ((await stat(file)).isFile()) body = await readFile(file);
      } catch {
        body = null;
      }
    }
    if (body) {
      if (rel.startsWith('assets/')) res.setHeader('Cache-Control', 'public, max-age=31536000, immutable');
      res.setHeader('Content-Type', TYPES[path.extname(file)] ?? 'application/octet-stream');
      res.statusCode = 200;
      return res.end(body);
    }
    let index;
    try {
      index = await readFile(path.join(dist, 'index.html'));
    } catch {
      index = Buffer.from('<!doctype html><title>Kelvanor</title><p>The web UI is not built. Run npm run build in web/.</p>');
    }
    res.setHeader('Content-Type', 'text/html; charset=utf-8');
    res.setHeader('Cache-Control', 'no-cache');
    res.statusCode = 200;
    res.end(index);
  }

  const server = createServer(async (req, res) => {
    res.setHeader('X-Correlation-Id', hex(4));
    // The server's security headers, so that the test notices a client that needs more.
    res.setHeader('Content-Security-Policy', CSP);
    res.setHeader('X-Frame-Options', 'SAMEORIGIN');
    res.setHeader('Referrer-Policy', 'no-referrer');
    res.setHeader('X-Content-Type-Options', 'nosniff');
    const url = new URL(req.url, 'http://mock.invalid');
    try {
      if (url.pathname === '/api/v1' || url.pathname.startsWith('/api/v1/')) return await api(req, res, url);
      if (url.pathname.startsWith('/api/')) throw new HttpError(404, 'NOT_FOUND', 'The API moved to /api/v1');
      if (url.pathname === '/ws') throw new HttpError(400, 'BAD_REQUEST', 'This address takes a WebSocket connection.');
      return await serveStatic(req, res, url);
    } catch (err) {
      if (err instanceof HttpError) return sendError(res, err);
      console.error(err);
      sendError(res, new HttpError(500, 'INTERNAL', 'Something failed on the server. The details are in the log.'));
    }
  });

  const wss = new WebSocketServer({ noServer: true, maxPayload: 65536 });
  server.on('upgrade', (req, socket, head) => {
    const url = new URL(req.url, 'http://mock.invalid');
    const refuse = (status, code, message) => {
      const body = JSON.stringify({ error: { code, message } }) + '\n';
      socket.end(
        `HTTP/1.1 ${status} Refused\r\nContent-Type: application/json\r\nContent-Length: ${Buffer.byteLength(body)}\r\nConnection: close\r\n\r\n${body}`,
      );
    };
    if (url.pathname !== '/ws') return refuse(404, 'NOT_FOUND', 'Not found');
    const origin = req.headers.origin;
    if (origin && new URL(origin).host !== req.headers.host) return refuse(403, 'FORBIDDEN', 'Cross-origin connection refused');
    const su = sessionUser(req, url);
    if (!su) return refuse(401, 'UNAUTHENTICATED', 'Please sign in.');
    if (su.user.mustChangePassword) return refuse(403, 'PASSWORD_CHANGE_REQUIRED', 'Change your password to continue.');
    wss.handleUpgrade(req, socket, head, (ws) => {
      const c = { ws, session: su.session.id, user: su.user, ids: new Set() };
      clients.add(c);
      const send = (m) => ws.readyState === ws.OPEN && ws.send(sortedJSON({ v: 1, ...m }));
      ws.on('message', (data, isBinary) => {
        let m;
        try {
          m = JSON.parse(isBinary ? '' : data.toString());
        } catch {
          m = null;
        }
        if (!m || typeof m !== 'object' || m.v !== 1)
          return send({ t: 'error', code: 'BAD_REQUEST', message: 'Messages must be JSON with "v":1', correlationId: hex(4) });
        switch (m.t) {
          case 'sub': {
            const ids = Array.isArray(m.ids) ? m.ids.slice(0, 5000) : [];
            c.ids = new Set(ids);
            const vals = ids
              .map((id) => plant.byId.get(id))
              .filter(Boolean)
              .sort((a, b) => a.tagId - b.tagId)
              .map(tuple);
            return send({ t: 'snap', vals });
          }
          case 'ping':
            return send({ t: 'pong' });
          case 'write':
          case 'write.prepare':
          case 'momentary.press':
          case 'momentary.release':
            return send({ t: 'error', code: 'WRITES_DISABLED', rid: m.rid || undefined, correlationId: m.rid || hex(4) });
          default:
            return send({ t: 'error', code: 'BAD_REQUEST', message: `Unknown message type ${m.t}`, correlationId: hex(4) });
        }
      });
      ws.on('close', () => clients.delete(c));
    });
  });

  if (seedAlarms) {
    adminApi.raiseAlarm();
    adminApi.raiseAlarm({ name: 'Filler not answering', priority: 2, source: 'filler_03', value: null, message: '' });
    adminApi.raiseAlarm({ name: 'Press oil level low', priority: 3, source: 'press_01', value: 18, message: 'Top up the oil' });
  }

  const onlineMachines = new Set(plant.machines.filter((m) => m.status === 'online').map((m) => m.machine));
  const timer = setInterval(() => {
    const now = Date.now();
    const changed = [];
    for (const t of plant.tags) {
      if (!onlineMachines.has(t.machine) || t.q !== 'good') continue;
      const v = t.gen(now);
      t.ts = now;
      if (v !== t.v) {
        t.v = v;
        changed.push(t);
      }
    }
    for (const m of plant.machines) if (m.status === 'online') m.lastSeen = now;
    deliver(changed);
  }, tickMs);

  await new Promise((resolve, reject) => {
    server.once('error', reject);
    server.listen(opts.port ?? 0, '127.0.0.1', resolve);
  });
  const { port } = server.address();
  return {
    url: `http://127.0.0.1:${port}`,
    state,
    clients,
    raiseAlarm: adminApi.raiseAlarm,
    designer: designerApi,
    library: libraryApi,
    async close() {
      clearInterval(timer);
      for (const c of clients) c.ws.terminate();
      wss.close();
      server.closeAllConnections?.();
      await new Promise((r) => server.close(() => r()));
    },
  };
}

if (process.argv[1] && path.resolve(process.argv[1]) === fileURLToPath(import.meta.url)) {
  const args = process.argv.slice(2);
  const opt = (name) => {
    const i = args.indexOf(name);
    return i >= 0 ? args[i + 1] : undefined;
  };
  const srv = await startMockServer({
    port: Number(opt('--port') ?? 8080),
    seed: args.includes('--seed'),
    tags: Number(opt('--tags') ?? 0),
    dist: opt('--dist'),
  });
  console.log(`mock server listening on ${srv.url}`);
  const stop = () => srv.close().then(() => process.exit(0));
  process.on('SIGINT', stop);
  process.on('SIGTERM', stop);
}
