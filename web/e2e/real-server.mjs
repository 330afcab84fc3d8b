// What the scripts against a real server share: the HTTP session that sets up what a case
// needs, its calls checked for their status, and single Modbus requests to the simulated
// machine, independent of the server.
import assert from 'node:assert/strict';
import net from 'node:net';
import { request } from 'playwright-core';

// A session with the server at base, marked as the client's own requests are; it signs in
// or sets up the first administrator as the caller says, and keeps the cookie.
export function apiSession(base) {
  return request.newContext({ baseURL: base, extraHTTPHeaders: { 'X-Requested-With': 'XMLHttpRequest' } });
}

// A session of who, signed in.
export async function signedInSession(base, who) {
  const api = await apiSession(base);
  const r = await api.post('/api/v1/auth/login', { data: who });
  assert.equal(r.status(), 200, await r.text());
  return api;
}

// A fresh server's first administrator made, and its session.
export async function adminSession(base, admin) {
  const api = await apiSession(base);
  await mustCall(api, 201, 'POST', '/setup/admin', admin);
  return api;
}

// One call under /api/v1 that must answer with status: the answer's JSON (null when empty)
// and its headers; another status throws with the call and what the server said.
export async function mustCall(api, status, method, url, body, headers = {}) {
  const r = await api.fetch(`/api/v1${url}`, { method, data: body, headers });
  const text = await r.text();
  if (r.status() !== status) throw new Error(`${method} ${url}: want ${status}, got ${r.status()}: ${text}`);
  return { json: text ? JSON.parse(text) : null, headers: r.headers() };
}

// A data table made through the session, logging columns ({ columnName, tagId } each) every
// second: the server's answer.
export async function loggingTable(api, name, columns) {
  const body = { name, description: '', logMode: 'interval', intervalMs: 1000, retentionDays: 30, rollupRetentionDays: 365, options: {}, enabled: true, columns };
  return (await mustCall(api, 201, 'POST', '/admin/data-tables', body)).json;
}

// One Modbus TCP request to sim ("host:port", unit 1) on a connection of its own: the
// answer's PDU, or the exception it names.
export function modbusOnce(sim, pdu) {
  const [host, port] = sim.split(':');
  return new Promise((resolve, reject) => {
    const sock = net.connect({ host, port: Number(port) });
    const timer = setTimeout(() => sock.destroy(new Error('modbus: no answer in 3 s')), 3000);
    let buf = Buffer.alloc(0);
    sock.on('connect', () => sock.write(Buffer.concat([Buffer.from([0, 1, 0, 0, 0, pdu.length + 1, 1]), pdu])));
    sock.on('data', (d) => {
      buf = Buffer.concat([buf, d]);
      if (buf.length < 7 || buf.length < 6 + buf.readUInt16BE(4)) return;
      clearTimeout(timer);
      sock.end();
      const answer = buf.subarray(7, 6 + buf.readUInt16BE(4));
      if (answer[0] & 0x80) reject(new Error(`modbus exception ${answer[1]}`));
      else resolve(answer);
    });
    sock.on('error', (e) => {
      clearTimeout(timer);
      reject(e);
    });
  });
}

export const readCoil = async (sim, addr) => ((await modbusOnce(sim, Buffer.from([1, 0, addr, 0, 1])))[2] & 1) === 1;
export const writeCoil = (sim, addr, on) => modbusOnce(sim, Buffer.from([5, 0, addr, on ? 0xff : 0, 0]));

// A tag as the machine configuration saves it: every field at its default, then extra.
export function tagDef(name, address, dataType, extra = {}) {
  return {
    name,
    address,
    dataType,
    bitIndex: null,
    byteOrder: 'ABCD',
    stringLength: null,
    scale: 1,
    offset: 0,
    unit: '',
    description: '',
    deadband: 0,
    writable: false,
    writeMin: null,
    writeMax: null,
    writeStep: null,
    confirmRequired: '',
    bitWriteMode: '',
    stringPadding: '',
    writeRole: '',
    ...extra,
  };
}

// A Modbus TCP machine at host:port as the machine route takes it, scanned every 100 ms.
export function modbusMachine(name, host, port, groups) {
  return {
    name,
    lineId: null,
    protocol: 'modbus_tcp',
    ip: host,
    port: Number(port),
    unitId: 1,
    scanMs: 100,
    timeoutMs: 1000,
    addressBase: 0,
    enabled: true,
    description: '',
    settings: {},
    groups,
  };
}
