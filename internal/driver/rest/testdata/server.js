// A scripted HTTP and HTTPS server for the REST driver's tests, on 127.0.0.1 only.
//   node server.js <tls key> <tls cert> <self-signed key> <self-signed cert>
// Prints "ports <http> <https> <untrusted https>" once listening.
'use strict';
const http = require('http');
const https = require('https');
const fs = require('fs');

const [key, cert, selfKey, selfCert] = process.argv.slice(2);
let ports = {};

function route(req, res) {
  const url = new URL(req.url, 'http://x');
  const p = url.pathname;
  const send = (status, body, headers = {}) => {
    res.writeHead(status, { 'Content-Type': 'application/json', ...headers });
    res.end(body);
  };
  if (p === '/api/temp') return send(200, '21.5');
  if (p === '/api/status')
    return send(200, JSON.stringify({ temperature: 21.5, items: [{ value: 3 }] }));
  if (p === '/api/big') return send(200, '{"v": 9007199254740993}');
  if (p === '/api/x') return send(404, 'not here');
  if (p === '/api/busy') return send(429, 'slow down');
  if (p === '/api/exact') return send(200, '5' + ' '.repeat(16 * 1024 * 1024 - 1));
  if (p === '/api/over') return send(200, '5' + ' '.repeat(16 * 1024 * 1024));
  if (p === '/api/headers') return send(200, JSON.stringify(req.headers));
  if (p === '/api/s') return send(200, '{"a":{"b":1,"c.d":2},"e":[true,"x"],"f":null}');
  if (p === '/api/q')
    return send(200, JSON.stringify({ id: url.searchParams.get('id'), mail: url.searchParams.get('mail') }));
  if (p === '/api/slow') return; // never answers
  const m = p.match(/^\/api\/redir\/(\d+)$/);
  if (m) {
    const n = Number(m[1]);
    if (n === 0) return send(200, '{"v": 7}');
    return send(302, '', { Location: `/api/redir/${n - 1}` });
  }
  if (p === '/api/tohttp')
    return send(302, '', { Location: `http://127.0.0.1:${ports.https}/api/temp` });
  if (p === '/api/away') return send(302, '', { Location: `http://localhost:${ports.http}/api/temp` });
  return send(404, '');
}

const h = http.createServer(route);
const s = https.createServer({ key: fs.readFileSync(key), cert: fs.readFileSync(cert) }, route);
const u = https.createServer(
  { key: fs.readFileSync(selfKey), cert: fs.readFileSync(selfCert) },
  route,
);
h.listen(0, '127.0.0.1', () => {
  s.listen(0, '127.0.0.1', () => {
    u.listen(0, '127.0.0.1', () => {
      ports = { http: h.address().port, https: s.address().port, untrusted: u.address().port };
      console.log(`ports ${ports.http} ${ports.https} ${ports.untrusted}`);
    });
  });
});
