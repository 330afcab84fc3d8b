// A stand-in for a redundant pair in front of one real server, for the browser's side of a
// failover where the machine cannot run two servers. Server A (127.0.0.1) and server B
// (127.0.0.2, so the browser keeps their cookies apart) both pass every request to the
// real server, which plays the shared database; each answers the pair's identity itself
// and adds its partner to the pages' connect-src, as a pair does. A issues failover tickets
// for the session its request carries; B redeems each once, within 3 minutes, by setting
// that session's cookies for the tab's slot and the main sign-in, as the takeover server
// does. stopA() makes A stop answering; B then answers as Active.
import { randomBytes } from 'node:crypto';
import http from 'node:http';
import net from 'node:net';

const TICKET_LIFE_MS = 3 * 60_000;
const COOKIE = 'tolvane_session';

function cookies(header = '') {
  const out = {};
  for (const part of header.split(';')) {
    const i = part.indexOf('=');
    if (i > 0) out[part.slice(0, i).trim()] = part.slice(i + 1).trim();
  }
  return out;
}

function json(res, status, body, extra = {}) {
  res.writeHead(status, { 'Content-Type': 'application/json', 'Cache-Control': 'no-store', ...extra });
  res.end(body === undefined ? '' : JSON.stringify(body));
}

export async function startPair(target) {
  const real = new URL(target);
  const tickets = new Map(); // ticket -> { token, expires, used }
  const state = { aUp: true, issued: 0, redeemed: 0, refused: 0 };
  const servers = {};

  const proxy = (partner) => (req, res) => {
    const up = http.request({ host: real.hostname, port: real.port, method: req.method, path: req.url, headers: req.headers }, (r) => {
      const headers = { ...r.headers };
      const csp = headers['content-security-policy'];
      if (csp) headers['content-security-policy'] = String(csp).replace(/connect-src ([^;]*)/, `connect-src $1 ${partner()}`);
      res.writeHead(r.statusCode, headers);
      r.pipe(res);
    });
    up.on('error', () => json(res, 502, { error: { code: 'BAD_GATEWAY', message: 'The server is not available right now.' } }));
    req.pipe(up);
  };

  const make = (name, host, handle) => {
    const sockets = new Set();
    const srv = http.createServer(handle);
    srv.on('connection', (s) => {
      sockets.add(s);
      s.on('close', () => sockets.delete(s));
    });
    // The live channel: the upgrade passes through untouched.
    srv.on('upgrade', (req, sock, head) => {
      sockets.add(sock);
      const up = net.connect(Number(real.port), real.hostname, () => {
        up.write(`${req.method} ${req.url} HTTP/1.1\r\n${Object.entries(req.headers).map(([k, v]) => `${k}: ${v}`).join('\r\n')}\r\n\r\n`);
        if (head.length) up.write(head);
        up.pipe(sock);
        sock.pipe(up);
      });
      const end = () => {
        up.destroy();
        sock.destroy();
      };
      up.on('error', end);
      sock.on('error', end);
      sock.on('close', () => up.destroy());
    });
    servers[name] = { srv, sockets, host };
    return new Promise((resolve) => srv.listen(0, host, () => resolve(`http://${host}:${srv.address().port}`)));
  };

  let urlA = '';
  let urlB = '';
  const passA = proxy(() => urlB);
  const passB = proxy(() => urlA);

  urlA = await make('a', '127.0.0.1', (req, res) => {
    const path = req.url.split('?')[0];
    if (path === '/api/v1/redundancy/whoami') return json(res, 200, { server: 'plant-a', role: 'active', partnerUrl: urlB }, { 'Access-Control-Allow-Origin': '*' });
    if (path === '/api/v1/auth/failover-ticket' && req.method === 'POST') {
      const slot = req.headers['x-session-slot'];
      const jar = cookies(req.headers.cookie);
      const token = (slot && jar[`${COOKIE}_${slot}`]) || jar[COOKIE];
      if (!token) return json(res, 401, { error: { code: 'UNAUTHENTICATED', message: 'Please sign in.' } });
      const ticket = randomBytes(24).toString('hex');
      // One ticket per session: a new one replaces the last.
      for (const [k, v] of tickets) if (v.token === token) tickets.delete(k);
      tickets.set(ticket, { token, expires: Date.now() + TICKET_LIFE_MS });
      state.issued++;
      return json(res, 200, { ticket });
    }
    return passA(req, res);
  });

  urlB = await make('b', '127.0.0.2', (req, res) => {
    const path = req.url.split('?')[0];
    if (path === '/api/v1/redundancy/whoami') return json(res, 200, { server: 'plant-b', role: state.aUp ? 'standby' : 'active', partnerUrl: urlA }, { 'Access-Control-Allow-Origin': '*' });
    if (state.aUp) return json(res, 503, { error: { code: 'STANDBY', message: 'This is the Standby server plant-b. Use the Active server.' } });
    if (path === '/api/v1/auth/failover' && req.method === 'POST') {
      let body = '';
      req.on('data', (d) => (body += d));
      req.on('end', () => {
        let ticket = '';
        try {
          ticket = String(JSON.parse(body).ticket ?? '');
        } catch {
          // An unreadable body is a refused ticket.
        }
        const t = tickets.get(ticket);
        tickets.delete(ticket);
        if (!t || Date.now() >= t.expires) {
          state.refused++;
          return json(res, 401, { error: { code: 'UNAUTHENTICATED', message: 'Please sign in.' } });
        }
        state.redeemed++;
        const slot = req.headers['x-session-slot'];
        const set = (name) => `${name}=${t.token}; Path=/; HttpOnly; SameSite=Strict`;
        res.writeHead(204, { 'Set-Cookie': slot ? [set(`${COOKIE}_${slot}`), set(COOKIE)] : [set(COOKIE)] });
        res.end();
      });
      return;
    }
    return passB(req, res);
  });

  const close = (name) =>
    new Promise((resolve) => {
      const s = servers[name];
      if (!s) return resolve();
      s.srv.close(() => resolve());
      for (const sock of s.sockets) sock.destroy();
      delete servers[name];
    });

  return {
    urlA,
    urlB,
    state,
    async stopA() {
      state.aUp = false;
      await close('a');
    },
    async close() {
      await close('a');
      await close('b');
    },
  };
}
