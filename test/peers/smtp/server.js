// Test SMTP peer on loopback: a plain server, a STARTTLS server, an implicit TLS server,
// and on 127.0.0.2 a plain server that offers AUTH without encryption. Prints the ports
// as one JSON line, then one JSON line per event (auth, rcpt, data). Refuses RCPT to any
// address starting with "refuse". Exits when stdin closes.
'use strict';
const fs = require('fs');
const { SMTPServer } = require('smtp-server');

const [certFile, keyFile] = process.argv.slice(2);
const tls = { cert: fs.readFileSync(certFile), key: fs.readFileSync(keyFile) };
const out = (o) => process.stdout.write(JSON.stringify(o) + '\n');

function make(name, opts) {
  return new SMTPServer({
    logger: false,
    authOptional: true,
    disableReverseLookup: true,
    ...opts,
    onAuth(auth, session, cb) {
      out({ ev: 'auth', server: name, user: auth.username, pass: auth.password, secure: session.secure });
      cb(null, { user: auth.username });
    },
    onRcptTo(addr, session, cb) {
      if (addr.address.startsWith('refuse')) {
        const e = new Error('mailbox unavailable');
        e.responseCode = 550;
        return cb(e);
      }
      out({ ev: 'rcpt', server: name, to: addr.address });
      cb();
    },
    onData(stream, session, cb) {
      const parts = [];
      stream.on('data', (d) => parts.push(d));
      stream.on('end', () => {
        out({ ev: 'data', server: name, raw: Buffer.concat(parts).toString('utf8') });
        cb();
      });
    },
  });
}

const servers = {
  plain: [make('plain', { hideSTARTTLS: true, disabledCommands: ['AUTH'] }), '127.0.0.1'],
  starttls: [make('starttls', { ...tls }), '127.0.0.1'],
  tls: [make('tls', { secure: true, ...tls }), '127.0.0.1'],
  insecure: [make('insecure', { hideSTARTTLS: true, allowInsecureAuth: true }), '127.0.0.2'],
};
const ports = {};
let left = Object.keys(servers).length;
for (const [name, [srv, host]] of Object.entries(servers)) {
  srv.on('error', (e) => out({ ev: 'error', server: name, message: String(e.message) }));
  srv.listen(0, host, () => {
    ports[name] = srv.server.address().port;
    if (--left === 0) out(ports);
  });
}
process.stdin.resume();
process.stdin.on('end', () => process.exit(0));
