// Test relay on 127.0.0.1: takes the tunnel's WebSocket upgrade at /_relay/connect, checks
// its Bearer key and X-Relay-Site, and runs the stream multiplexer in the opening role over
// it, written here from the frame layout rather than taken from a package. Also a small
// CONNECT proxy that records Proxy-Authorization.
//
//   node relay.js <key> <site> [<cert.pem> <key.pem>]
//
// Prints {"relay":port,"proxy":port,"control":port} as its first line; with a certificate
// also "tlsRelay" and "tlsProxy", the same relay and proxy behind TLS. The test drives it
// over the control socket: one JSON command a line, one JSON answer a line each.
//   {"cmd":"refuse","status":401}   later upgrades get this status (0: accept)
//   {"cmd":"events"}                everything seen so far, as {"events":[...]}
//   {"cmd":"wait","ev":"up","n":1,"ms":20000}  answers once n events of a kind were seen
//   {"cmd":"request","raw":"GET / HTTP/1.1\r\n...","ms":20000}
//        a new stream, raw written (then half-closed with "fin":true), read until the
//        server ends the stream: {"response":"...","reset":b}; with "until":"text", as soon
//        as the answer holds that text (then the stream is half-closed)
//   {"cmd":"drop"}                  go-away normal, then the tunnel closes
// Streams held for the test (bytes as base64):
//   {"cmd":"open"}                  a new stream: {"stream":id}
//   {"cmd":"send","stream":id,"b64":"...","fin":b}
//   {"cmd":"recv","stream":id,"n":k | "until":"text" | "end":true,"ms":20000}
//        the bytes received so far up to k bytes, through the text, or all once the
//        server ended the stream: {"b64":"...","ended":b,"reset":b,"timeout":b}
// The session's rules:
//   {"cmd":"burst","n":300}         n streams opened at once, none written to
//   {"cmd":"burstCount","until":k,"ms":20000}  once k of them were acknowledged or reset:
//        {"acked":a,"reset":r}
//   {"cmd":"ping","value":v}        a ping request; its answer is seen as "pong"
//   {"cmd":"mute","on":b}           leave the server's pings unanswered (seen as "pinged")
//   {"cmd":"overrun"}               a new stream, then a data frame one byte past its window
// Exits when stdin closes.
'use strict';
const fs = require('fs');
const http = require('http');
const https = require('https');
const net = require('net');
const tls = require('tls');
const { WebSocketServer } = require('ws');

const [key, site, certFile, keyFile] = process.argv.slice(2);

// The wire: header layout and the points both ends agree on.
const HEADER = 12;
const T_DATA = 0, T_WINDOW = 1, T_PING = 2, T_GOAWAY = 3;
const SYN = 1, ACK = 2, FIN = 4, RST = 8;
const INITIAL_WINDOW = 262144;
const GOAWAY_NORMAL = 0, GOAWAY_PROTOCOL = 1;
const MAX_REPORTED = 1 << 20;

const events = [];
const waiters = [];
function poke() {
  for (const w of waiters.slice()) w();
}
function seen(ev) {
  events.push(ev);
  poke();
}
function count(kind) {
  return events.filter((e) => e.ev === kind).length;
}

function frame(type, flags, id, length, body) {
  const h = Buffer.alloc(HEADER);
  h.writeUInt8(0, 0);
  h.writeUInt8(type, 1);
  h.writeUInt16BE(flags, 2);
  h.writeUInt32BE(id >>> 0, 4);
  h.writeUInt32BE(length >>> 0, 8);
  return body ? Buffer.concat([h, body]) : h;
}

// One tunnel: the opening side of the multiplexer over a WebSocket.
class Session {
  constructor(ws) {
    this.ws = ws;
    this.next = 1;
    this.streams = new Map();
    this.buf = Buffer.alloc(0);
    this.ended = false;
    ws.on('message', (data, binary) => {
      if (!binary) return this.fail('text message');
      this.buf = Buffer.concat([this.buf, data]);
      this.parse();
    });
    ws.on('close', () => this.end('closed'));
    ws.on('error', () => this.end('error'));
  }
  send(b) {
    if (!this.ended) this.ws.send(b, { binary: true });
  }
  end(why) {
    if (this.ended) return;
    this.ended = true;
    for (const s of this.streams.values()) s.finish(true);
    this.streams.clear();
    seen({ ev: 'down', why });
    if (current === this) current = null;
  }
  fail(why) {
    this.send(frame(T_GOAWAY, 0, 0, GOAWAY_PROTOCOL));
    this.ws.close();
    this.end('protocol: ' + why);
  }
  goAway() {
    this.send(frame(T_GOAWAY, 0, 0, GOAWAY_NORMAL));
    this.ws.close();
    this.end('dropped');
  }
  parse() {
    while (this.buf.length >= HEADER) {
      const version = this.buf.readUInt8(0), type = this.buf.readUInt8(1);
      const flags = this.buf.readUInt16BE(2), id = this.buf.readUInt32BE(4);
      const length = this.buf.readUInt32BE(8);
      if (version !== 0 || type > 3) return this.fail('bad header');
      let body = null;
      if (type === T_DATA) {
        const s = this.streams.get(id);
        if (s && length > s.recvWindow) return this.fail('past the window');
        if (this.buf.length < HEADER + length) return;
        body = this.buf.subarray(HEADER, HEADER + length);
        this.buf = this.buf.subarray(HEADER + length);
      } else {
        this.buf = this.buf.subarray(HEADER);
      }
      this.onFrame(type, flags, id, length, body);
      if (this.ended) return;
    }
  }
  onFrame(type, flags, id, length, body) {
    if (type === T_PING) {
      if (!(flags & SYN)) return seen({ ev: 'pong', value: length, flags });
      if (mute) return seen({ ev: 'pinged', value: length });
      this.send(frame(T_PING, ACK, 0, length));
      return;
    }
    if (type === T_GOAWAY) {
      seen({ ev: 'goaway', code: length });
      return this.end('go-away ' + length);
    }
    const s = this.streams.get(id);
    if (!s) return; // a stream that no longer exists
    if (type === T_WINDOW) s.sendWindow += length;
    if (flags & ACK && !s.acked) {
      s.acked = true;
      s.onAck();
    }
    if (type === T_DATA && body.length > 0) s.onData(body);
    if (flags & RST) return s.finish(true);
    if (flags & FIN) {
      s.remoteFin = true;
      s.close();
    }
    s.pump();
    if (s.remoteFin && s.localFin) s.finish(false);
  }
  open(onData, onEnd, onAck) {
    const id = this.next;
    this.next += 2;
    const s = new Stream(this, id, onData, onEnd, onAck);
    this.streams.set(id, s);
    this.send(frame(T_WINDOW, SYN, id, 0));
    return s;
  }
}

class Stream {
  constructor(sess, id, onData, onEnd, onAck) {
    Object.assign(this, { sess, id, onData: null, onEnd, onAck: onAck || (() => {}) });
    this.sendWindow = INITIAL_WINDOW;
    this.recvWindow = INITIAL_WINDOW;
    this.taken = 0;
    this.out = Buffer.alloc(0);
    this.wantFin = false;
    this.localFin = false;
    this.remoteFin = false;
    this.acked = false;
    this.done = false;
    this.onData = (b) => {
      this.recvWindow -= b.length;
      this.taken += b.length;
      onData(b);
      // Handed on at once: credit goes back once half the window was taken.
      if (this.taken >= INITIAL_WINDOW / 2) {
        this.sess.send(frame(T_WINDOW, 0, this.id, this.taken));
        this.recvWindow += this.taken;
        this.taken = 0;
      }
    };
  }
  write(b) {
    this.out = Buffer.concat([this.out, b]);
    this.pump();
  }
  close() {
    this.wantFin = true;
    this.pump();
  }
  pump() {
    while (this.out.length > 0 && this.sendWindow > 0 && !this.done) {
      const n = Math.min(this.out.length, this.sendWindow, 65536);
      this.sess.send(frame(T_DATA, 0, this.id, n, this.out.subarray(0, n)));
      this.out = this.out.subarray(n);
      this.sendWindow -= n;
    }
    if (this.wantFin && !this.localFin && this.out.length === 0 && !this.done) {
      this.localFin = true;
      this.sess.send(frame(T_WINDOW, FIN, this.id, 0));
    }
  }
  finish(reset) {
    if (this.done) return;
    this.done = true;
    this.sess.streams.delete(this.id);
    this.onEnd(reset);
  }
}

let current = null;
let refuse = 0;
let mute = false;
// Streams of the stream commands by id: {s, buf, ended, reset}.
const held = new Map();
const burst = { acked: 0, reset: 0 };

const onRequest = (req, res) => {
  seen({ ev: 'http', path: req.url });
  res.writeHead(404).end();
};
const relay = http.createServer(onRequest);
const wss = new WebSocketServer({ noServer: true, maxPayload: 4 << 20 });
const reasons = { 401: 'Unauthorized', 404: 'Not Found', 502: 'Bad Gateway' };
const onUpgrade = (req, socket, head) => {
  const auth = req.headers['authorization'] || '';
  const got = req.headers['x-relay-site'] || '';
  let status = refuse;
  if (!status && auth !== 'Bearer ' + key) status = 401;
  if (!status && (req.url !== '/_relay/connect' || got !== site)) status = 404;
  seen({ ev: 'dial', path: req.url, authorization: auth, site: got, status: status || 101 });
  if (status) {
    const reason = reasons[status] || 'Refused';
    socket.end(`HTTP/1.1 ${status} ${reason}\r\nContent-Length: 0\r\nConnection: close\r\n\r\n`);
    return;
  }
  wss.handleUpgrade(req, socket, head, (ws) => {
    if (current) current.goAway();
    current = new Session(ws);
    seen({ ev: 'up' });
  });
};
relay.on('upgrade', onUpgrade);

// CONNECT proxy: records the request line and Proxy-Authorization, then joins the ends.
const onProxy = (c) => {
  let head = Buffer.alloc(0);
  const onData = (d) => {
    head = Buffer.concat([head, d]);
    const at = head.indexOf('\r\n\r\n');
    if (at < 0) {
      if (head.length > 65536) c.destroy();
      return;
    }
    c.removeListener('data', onData);
    const lines = head.subarray(0, at).toString('latin1').split('\r\n');
    const [method, target] = lines[0].split(' ');
    const auth = lines.find((l) => l.toLowerCase().startsWith('proxy-authorization:'));
    seen({ ev: 'connect', method, target, authorization: auth ? auth.slice(20).trim() : '' });
    const colon = target ? target.lastIndexOf(':') : -1;
    if (method !== 'CONNECT' || colon < 0) return c.end('HTTP/1.1 405 Method Not Allowed\r\n\r\n');
    const up = net.connect(Number(target.slice(colon + 1)), target.slice(0, colon), () => {
      c.write('HTTP/1.1 200 Connection Established\r\n\r\n');
      const rest = head.subarray(at + 4);
      if (rest.length) up.write(rest);
      c.pipe(up);
      up.pipe(c);
    });
    up.on('error', () => c.destroy());
    c.on('error', () => up.destroy());
  };
  c.on('data', onData);
};
const proxy = net.createServer(onProxy);

function command(msg, reply) {
  switch (msg.cmd) {
    case 'refuse':
      refuse = msg.status | 0;
      return reply({ ok: true });
    case 'events':
      return reply({ events });
    case 'wait': {
      const n = msg.n || 1;
      if (count(msg.ev) >= n) return reply({ ok: true });
      const w = () => {
        if (count(msg.ev) < n) return;
        clearTimeout(timer);
        waiters.splice(waiters.indexOf(w), 1);
        reply({ ok: true });
      };
      const timer = setTimeout(() => {
        waiters.splice(waiters.indexOf(w), 1);
        reply({ ok: false });
      }, msg.ms || 20000);
      return waiters.push(w);
    }
    case 'request': {
      if (!current) return reply({ error: 'no tunnel' });
      const parts = [];
      let size = 0;
      let answered = false;
      const done = (o) => {
        if (answered) return;
        answered = true;
        clearTimeout(timer);
        reply(o);
      };
      const s = current.open(
        (b) => {
          if (size < MAX_REPORTED) parts.push(b);
          size += b.length;
          // A stream that stays open (an upgrade) answers once the awaited text came.
          if (msg.until && Buffer.concat(parts).includes(msg.until)) {
            s.close();
            done({ response: Buffer.concat(parts).toString('latin1'), open: true });
          }
        },
        (reset) => done({ response: Buffer.concat(parts).toString('latin1'), reset })
      );
      const timer = setTimeout(() => {
        s.close();
        done({ response: Buffer.concat(parts).toString('latin1'), timeout: true });
      }, msg.ms || 20000);
      s.write(Buffer.from(msg.raw, 'latin1'));
      if (msg.fin) s.close();
      return;
    }
    case 'drop':
      if (current) current.goAway();
      return reply({ ok: true });
    case 'open': {
      if (!current) return reply({ error: 'no tunnel' });
      const h = { buf: Buffer.alloc(0), ended: false, reset: false };
      h.s = current.open(
        (b) => {
          h.buf = Buffer.concat([h.buf, b]);
          poke();
        },
        (reset) => {
          h.ended = true;
          h.reset = reset;
          poke();
        }
      );
      held.set(h.s.id, h);
      return reply({ stream: h.s.id });
    }
    case 'send': {
      const h = held.get(msg.stream);
      if (!h) return reply({ error: 'no such stream' });
      if (msg.b64) h.s.write(Buffer.from(msg.b64, 'base64'));
      if (msg.fin) h.s.close();
      return reply({ ok: true });
    }
    case 'recv': {
      const h = held.get(msg.stream);
      if (!h) return reply({ error: 'no such stream' });
      const take = (force) => {
        let n = -1;
        if (msg.n !== undefined && h.buf.length >= msg.n) n = msg.n;
        if (msg.until !== undefined) {
          const at = h.buf.indexOf(msg.until, 0, 'latin1');
          if (at >= 0) n = at + Buffer.byteLength(msg.until, 'latin1');
        }
        if (n < 0 && (h.ended || force)) n = Math.min(h.buf.length, msg.n === undefined ? Infinity : msg.n);
        if (n < 0) return null;
        const out = h.buf.subarray(0, n);
        h.buf = h.buf.subarray(n);
        return out;
      };
      const answer = (out, timeout) =>
        reply({ b64: out.toString('base64'), ended: h.ended && h.buf.length === 0, reset: h.reset, timeout });
      const now = take(false);
      if (now) return answer(now, false);
      const w = () => {
        const out = take(false);
        if (!out) return;
        clearTimeout(timer);
        waiters.splice(waiters.indexOf(w), 1);
        answer(out, false);
      };
      const timer = setTimeout(() => {
        waiters.splice(waiters.indexOf(w), 1);
        answer(take(true), true);
      }, msg.ms || 20000);
      return waiters.push(w);
    }
    case 'burst': {
      if (!current) return reply({ error: 'no tunnel' });
      for (let i = 0; i < msg.n; i++)
        current.open(
          () => {},
          (reset) => {
            if (reset) burst.reset++;
            poke();
          },
          () => {
            burst.acked++;
            poke();
          }
        );
      return reply({ ok: true });
    }
    case 'burstCount': {
      const done = () => burst.acked + burst.reset >= msg.until;
      if (done()) return reply({ ...burst });
      const w = () => {
        if (!done()) return;
        clearTimeout(timer);
        waiters.splice(waiters.indexOf(w), 1);
        reply({ ...burst });
      };
      const timer = setTimeout(() => {
        waiters.splice(waiters.indexOf(w), 1);
        reply({ ...burst, timeout: true });
      }, msg.ms || 20000);
      return waiters.push(w);
    }
    case 'ping':
      if (!current) return reply({ error: 'no tunnel' });
      current.send(frame(T_PING, SYN, 0, msg.value >>> 0));
      return reply({ ok: true });
    case 'mute':
      mute = !!msg.on;
      return reply({ ok: true });
    case 'overrun': {
      if (!current) return reply({ error: 'no tunnel' });
      const s = current.open(() => {}, () => {});
      // Refused on its header: no body needs to follow.
      current.send(frame(T_DATA, 0, s.id, INITIAL_WINDOW + 1));
      return reply({ stream: s.id });
    }
    default:
      return reply({ error: 'unknown command' });
  }
}

const control = net.createServer((c) => {
  let buf = '';
  c.setEncoding('latin1');
  c.on('data', (d) => {
    buf += d;
    let nl;
    while ((nl = buf.indexOf('\n')) >= 0) {
      const line = buf.slice(0, nl);
      buf = buf.slice(nl + 1);
      let msg;
      try {
        msg = JSON.parse(line);
      } catch (e) {
        c.write(JSON.stringify({ error: 'bad json' }) + '\n');
        continue;
      }
      command(msg, (o) => c.write(JSON.stringify(o) + '\n'));
    }
  });
  c.on('error', () => {});
});

const servers = { relay, proxy, control };
if (certFile) {
  const creds = { cert: fs.readFileSync(certFile), key: fs.readFileSync(keyFile) };
  servers.tlsRelay = https.createServer(creds, onRequest);
  servers.tlsRelay.on('upgrade', onUpgrade);
  servers.tlsProxy = tls.createServer(creds, onProxy);
  servers.tlsProxy.on('tlsClientError', (e) => seen({ ev: 'tlsError', error: e.message }));
}
let listening = Object.keys(servers).length;
const ready = () => {
  if (--listening > 0) return;
  const ports = {};
  for (const [name, srv] of Object.entries(servers)) ports[name] = srv.address().port;
  process.stdout.write(JSON.stringify(ports) + '\n');
};
for (const srv of Object.values(servers)) srv.listen(0, '127.0.0.1', ready);
process.stdin.resume();
process.stdin.on('end', () => process.exit(0));
