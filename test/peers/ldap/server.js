// A small company directory for the directory sign-in tests, served by the ldapjs
// server on 127.0.0.1 only: plain LDAP, LDAPS and StartTLS (the last two through TLS
// fronts that forward to the plain server), simple bind against userPassword, searches
// with size limits, and the two Active Directory matching rules the sign-in relies on
// (LDAP_MATCHING_RULE_BIT_AND and LDAP_MATCHING_RULE_IN_CHAIN).
//
// Usage: node server.js WORKDIR. Prints one JSON line {"ldap","ldaps","starttls" (ports),
// "ca","otherCa" (PEM)} once listening; ends when its standard input closes.
'use strict'

const { execFileSync } = require('child_process')
const fs = require('fs')
const net = require('net')
const path = require('path')
const tls = require('tls')
const ldap = require('ldapjs')

const BASE = 'dc=plant,dc=local'
const G = (cn) => `cn=${cn},ou=groups,${BASE}`
const P = (cn) => `cn=${cn},ou=people,${BASE}`

// dn -> attributes (values are lists). Groups carry member lists for nested lookups.
const ENTRIES = [
  [BASE, { objectClass: ['domain'], dc: ['plant'] }],
  [`ou=people,${BASE}`, { objectClass: ['organizationalUnit'] }],
  [`ou=groups,${BASE}`, { objectClass: ['organizationalUnit'] }],
  [`cn=svc,ou=service,${BASE}`, { objectClass: ['person'], userPassword: ['svc-secret'] }],
  [G('Operators'), { objectClass: ['group'], member: [P('Anna Operator'), P('Carol Admin')] }],
  [G('Admins'), { objectClass: ['group'], member: [P('Carol Admin')] }],
  [G('Engineers'), { objectClass: ['group'], member: [P('Bob Engineer')] }],
  [G('Supervisors'), { objectClass: ['group'], member: [G('Engineers')] }],
  [P('Anna Operator'), user('anna', 'Anna Operator', 'anna-pass-1', [G('Operators')])],
  [P('Bob Engineer'), user('bob', 'Bob Engineer', 'bob-pass-1', [G('Engineers')])],
  [P('Carol Admin'), user('carol', 'Carol Admin', 'carol-pass-1', [G('Operators'), G('Admins')])],
  [P('Dave Gone'), user('dave', 'Dave Gone', 'dave-pass-1', [G('Operators')], '514')],
  [P('Twin One'), user('twin', 'Twin One', 'twin-pass-1', [G('Operators')])],
  [P('Twin Two'), user('twin', 'Twin Two', 'twin-pass-2', [G('Operators')])],
  [P('Star'), user('*', 'Star', 'star-pass-1', [G('Operators')])]
]

function user (account, display, password, groups, uac = '512') {
  return {
    objectClass: ['top', 'person', 'user'],
    sAMAccountName: [account],
    displayName: [display],
    userPassword: [password],
    memberOf: groups,
    userAccountControl: [uac]
  }
}

const norm = (dn) => dn.toLowerCase().replace(/\s*([,=])\s*/g, '$1')
const byDN = new Map(ENTRIES.map(([dn, attrs]) => [norm(dn), { dn, attrs }]))

function values (attrs, name) {
  const key = Object.keys(attrs).find((k) => k.toLowerCase() === name.toLowerCase())
  return key ? attrs[key] : []
}

// Groups that hold dn, directly or through other groups.
function chainGroups (dn, seen = new Set()) {
  for (const { dn: g, attrs } of byDN.values()) {
    if (seen.has(norm(g))) continue
    if (values(attrs, 'member').some((m) => norm(m) === norm(dn))) {
      seen.add(norm(g))
      chainGroups(g, seen)
    }
  }
  return seen
}

// ldapjs hands filter values over in their escaped string form (RFC 4515 \hh).
function unescape (v) {
  if (typeof v !== 'string') return Buffer.isBuffer(v) ? v.toString('utf8') : String(v)
  const bytes = []
  for (let i = 0; i < v.length; i++) {
    if (v[i] === '\\' && /^[0-9a-fA-F]{2}$/.test(v.slice(i + 1, i + 3))) {
      bytes.push(parseInt(v.slice(i + 1, i + 3), 16))
      i += 2
    } else {
      bytes.push(...Buffer.from(v[i], 'utf8'))
    }
  }
  return Buffer.from(bytes).toString('utf8')
}

function matches (f, dn, attrs) {
  const eq = (a, b) => String(a).toLowerCase() === unescape(b).toLowerCase()
  switch (f.type) {
    case 'AndFilter': return f.clauses.every((c) => matches(c, dn, attrs))
    case 'OrFilter': return f.clauses.some((c) => matches(c, dn, attrs))
    case 'NotFilter': return !matches(f.filter, dn, attrs)
    case 'PresenceFilter': return values(attrs, f.attribute).length > 0
    case 'EqualityFilter': return values(attrs, f.attribute).some((v) => eq(v, f.value))
    case 'SubstringFilter': {
      const esc = (s) => s.replace(/[.*+?^${}()|[\]\\]/g, '\\$&')
      const part = (p) => esc(unescape(p || ''))
      const re = new RegExp('^' + part(f.initial) + '.*' +
        (f.any || []).map((a) => part(a) + '.*').join('') + part(f.final) + '$', 'is')
      return values(attrs, f.attribute).some((v) => re.test(String(v)))
    }
    case 'ExtensibleFilter': {
      if (f.matchingRule === '1.2.840.113556.1.4.803') {
        const mask = Number(unescape(f.value))
        return values(attrs, f.attribute).some((v) => (Number(v) & mask) === mask)
      }
      if (f.matchingRule === '1.2.840.113556.1.4.1941' && f.attribute.toLowerCase() === 'member') {
        return chainGroups(unescape(f.value)).has(norm(dn))
      }
      return false
    }
    default: return false
  }
}

function inScope (dn, base, scope) {
  const d = norm(dn)
  const b = norm(base)
  if (scope === 'base') return d === b
  if (!d.endsWith(',' + b)) return scope === 'subtree' && d === b
  return scope === 'subtree' || !d.slice(0, d.length - b.length - 1).includes(',')
}

function startBackend () {
  const server = ldap.createServer()
  server.bind('', (req, res, next) => {
    const e = byDN.get(norm(req.dn.toString()))
    const pw = req.credentials
    if (!e || !pw || !values(e.attrs, 'userPassword').includes(pw)) {
      return next(new ldap.InvalidCredentialsError())
    }
    res.end()
    return next()
  })
  server.search('', (req, res, next) => {
    const base = req.dn.toString()
    if (!byDN.has(norm(base))) return next(new ldap.NoSuchObjectError(base))
    let sent = 0
    // The selection below is ours; ldapjs's own would compare names case-sensitively.
    const want = req.attributes.map((a) => a.toLowerCase())
    const all = want.length === 0 || want.includes('*')
    res.attributes = ['*']
    for (const { dn, attrs } of byDN.values()) {
      if (!inScope(dn, base, req.scopeName) || !matches(req.filter, dn, attrs)) continue
      if (req.sizeLimit > 0 && sent >= req.sizeLimit) {
        res.end(ldap.LDAP_SIZE_LIMIT_EXCEEDED)
        return next()
      }
      const out = {}
      for (const [k, v] of Object.entries(attrs)) {
        if (k !== 'userPassword' && (all || want.includes(k.toLowerCase()))) out[k] = v.slice()
      }
      res.send({ dn, attributes: out }, true)
      sent++
    }
    res.end()
    return next()
  })
  return new Promise((resolve) => server.listen(0, '127.0.0.1', () => resolve(server.port)))
}

function forward (socket, port) {
  const up = net.connect(port, '127.0.0.1')
  socket.pipe(up).pipe(socket)
  const close = () => { socket.destroy(); up.destroy() }
  socket.on('error', close)
  up.on('error', close)
  socket.on('close', close)
  up.on('close', close)
}

// The length of the first BER element in buf, or 0 while it is incomplete.
function berLength (buf) {
  if (buf.length < 2) return 0
  let len = buf[1]
  let at = 2
  if (len & 0x80) {
    const n = len & 0x7f
    if (buf.length < 2 + n) return 0
    len = 0
    for (let i = 0; i < n; i++) len = len * 256 + buf[2 + i]
    at = 2 + n
  }
  return buf.length >= at + len ? at + len : 0
}

const STARTTLS_OID = '1.3.6.1.4.1.1466.20037'

// A plain listener that accepts only the StartTLS extended operation (RFC 4511 4.14)
// as first message, answers it, and then speaks TLS to the backend's plain port.
function startTLSFront (backend, creds) {
  return listen(net.createServer((socket) => {
    let buf = Buffer.alloc(0)
    const onData = (chunk) => {
      buf = Buffer.concat([buf, chunk])
      if (buf.length > 4096) return socket.destroy()
      const n = berLength(buf)
      if (n === 0) return
      socket.removeListener('data', onData)
      socket.pause()
      const msg = buf.subarray(0, n)
      // SEQUENCE { messageID INTEGER, [APPLICATION 23] ExtendedRequest { [0] OID } }
      const idLen = msg[3]
      const id = msg.subarray(4, 4 + idLen)
      if (msg[2] !== 0x02 || msg[4 + idLen] !== 0x77 || !msg.includes(Buffer.from(STARTTLS_OID))) {
        return socket.destroy()
      }
      const op = Buffer.from([0x78, 0x07, 0x0a, 0x01, 0x00, 0x04, 0x00, 0x04, 0x00])
      const body = Buffer.concat([Buffer.from([0x02, idLen]), id, op])
      socket.write(Buffer.concat([Buffer.from([0x30, body.length]), body]), () => {
        const secure = new tls.TLSSocket(socket, { isServer: true, ...creds })
        secure.on('secure', () => forward(secure, backend))
        secure.on('error', () => socket.destroy())
      })
    }
    socket.on('data', onData)
    socket.on('error', () => socket.destroy())
  }))
}

function listen (server) {
  return new Promise((resolve) => server.listen(0, '127.0.0.1', () => resolve(server.address().port)))
}

function makeCerts (dir) {
  const run = (...args) => execFileSync('openssl', args, { stdio: ['ignore', 'ignore', 'pipe'] })
  const f = (name) => path.join(dir, name)
  const ec = ['-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:P-256', '-nodes']
  run('req', '-x509', ...ec, '-keyout', f('ca.key'), '-out', f('ca.pem'), '-days', '2',
    '-subj', '/CN=Directory Test CA', '-addext', 'basicConstraints=critical,CA:TRUE',
    '-addext', 'keyUsage=critical,keyCertSign,cRLSign')
  run('req', '-x509', ...ec, '-keyout', f('other.key'), '-out', f('other.pem'), '-days', '2',
    '-subj', '/CN=Unrelated CA', '-addext', 'basicConstraints=critical,CA:TRUE')
  run('req', ...ec, '-keyout', f('srv.key'), '-out', f('srv.csr'), '-subj', '/CN=127.0.0.1')
  fs.writeFileSync(f('srv.ext'), 'subjectAltName=IP:127.0.0.1,DNS:localhost\n' +
    'extendedKeyUsage=serverAuth\n')
  run('x509', '-req', '-in', f('srv.csr'), '-CA', f('ca.pem'), '-CAkey', f('ca.key'),
    '-CAcreateserial', '-out', f('srv.pem'), '-days', '2', '-extfile', f('srv.ext'))
  return {
    creds: { key: fs.readFileSync(f('srv.key')), cert: fs.readFileSync(f('srv.pem')) },
    ca: fs.readFileSync(f('ca.pem'), 'utf8'),
    otherCa: fs.readFileSync(f('other.pem'), 'utf8')
  }
}

async function main () {
  const dir = process.argv[2]
  if (!dir) throw new Error('usage: node server.js WORKDIR')
  const certs = makeCerts(dir)
  const plain = await startBackend()
  const ldaps = await listen(tls.createServer(certs.creds, (s) => forward(s, plain)))
  const starttls = await startTLSFront(plain, certs.creds)
  process.stdout.write(JSON.stringify({ ldap: plain, ldaps, starttls, ca: certs.ca, otherCa: certs.otherCa }) + '\n')
  process.stdin.on('end', () => process.exit(0))
  process.stdin.on('close', () => process.exit(0))
  process.stdin.resume()
}

main().catch((e) => { console.error(e); process.exit(1) })
