// A loopback MTConnect agent for the driver's tests: serves the recorded documents.
//   node agent.js <testdata folder>     prints "port <n>" once listening
// The first path level picks the behaviour: /ok, /error, /html, /doctype, /missing (404),
// /slow (never answers); /probe and /current follow.
'use strict';
const http = require('http');
const fs = require('fs');
const path = require('path');
const dir = process.argv[2];
const file = (n) => fs.readFileSync(path.join(dir, n));

const srv = http.createServer((req, res) => {
  const [, mode, doc] = req.url.split('/');
  const send = (status, body, type = 'text/xml') => {
    res.writeHead(status, { 'Content-Type': type });
    res.end(body);
  };
  if (mode === 'slow') return;
  if (mode === 'missing') return send(404, 'no');
  if (mode === 'html') return send(200, file('page.html'), 'text/html');
  if (mode === 'error') return send(200, file('error.xml'));
  if (mode === 'doctype') return send(200, file('doctype.xml'));
  if (mode === 'ok' && doc === 'probe') return send(200, file('probe.xml'));
  if (mode === 'ok' && doc === 'current') return send(200, file('current.xml'));
  send(404, 'no');
});
srv.listen(0, '127.0.0.1', () => console.log(`port ${srv.address().port}`));
