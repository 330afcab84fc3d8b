// Independent Sparkplug B payload codec for interop tests, on npm sparkplug-payload.
//   node codec.js encode   stdin: a JSON list of payloads; stdout: one hex line each
//   node codec.js decode   stdin: hex lines; stdout: a JSON list of payloads
// 64-bit numbers (timestamps, seq, alias, Int64/UInt64/DateTime/UInt32 values) travel as
// decimal text both ways, so no digit is lost to JavaScript numbers.
'use strict';
const Long = require('long');
const sp = require('sparkplug-payload').get('spBv1.0');
const proto = require('sparkplug-payload/lib/sparkplugPayloadProto');
const RawPayload = proto.org.eclipse.tahu.protobuf.Payload;

const longTypes = new Set(['Int64', 'UInt64', 'DateTime', 'UInt32']);
const unsignedTypes = new Set(['UInt64', 'UInt32']);

function toLong(s, unsigned) {
  return Long.fromString(String(s), unsigned);
}

function text(v) {
  if (Long.isLong(v)) return v.toString();
  return v;
}

function encode(p) {
  const out = { timestamp: toLong(p.timestamp || '0', true), metrics: [] };
  if (p.seq !== undefined && p.seq !== null) out.seq = toLong(p.seq, true);
  for (const m of p.metrics || []) {
    const o = { type: m.type, value: m.value };
    if (m.name !== undefined) o.name = m.name;
    if (m.alias !== undefined) o.alias = toLong(m.alias, true);
    if (m.timestamp !== undefined) o.timestamp = toLong(m.timestamp, true);
    if (m.value !== null && longTypes.has(m.type)) o.value = toLong(m.value, unsignedTypes.has(m.type));
    out.metrics.push(o);
  }
  return Buffer.from(sp.encodePayload(out)).toString('hex');
}

function decode(hex) {
  const buf = Buffer.from(hex, 'hex');
  const p = sp.decodePayload(buf);
  const raw = RawPayload.decode(buf);
  const out = { timestamp: text(p.timestamp || 0), metrics: [] };
  if (p.seq !== undefined) out.seq = text(p.seq);
  (p.metrics || []).forEach((m, i) => {
    const o = { type: m.type, value: text(m.value) };
    if (m.name !== undefined && m.name !== '') o.name = m.name;
    if (m.alias !== undefined) o.alias = text(m.alias);
    if (m.timestamp !== undefined) o.timestamp = text(m.timestamp);
    // The library reads UInt32 from long_value only and as a signed number; Sparkplug
    // writers put it in int_value, so read the raw field here.
    const r = raw.metrics[i];
    const has = (f) => Object.prototype.hasOwnProperty.call(r, f);
    if (m.type === 'UInt32' && !(has('isNull') && r.isNull) && (has('intValue') || has('longValue'))) {
      const v = has('intValue') ? Long.fromNumber(r.intValue >>> 0, true) : Long.fromValue(r.longValue);
      o.value = Long.fromBits(v.low, 0, true).toString();
    }
    out.metrics.push(o);
  });
  return out;
}

let input = '';
process.stdin.on('data', (d) => (input += d));
process.stdin.on('end', () => {
  const mode = process.argv[2];
  if (mode === 'encode') {
    for (const p of JSON.parse(input)) console.log(encode(p));
  } else if (mode === 'decode') {
    const lines = input.split('\n').map((l) => l.trim()).filter((l) => l !== '');
    console.log(JSON.stringify(lines.map(decode)));
  } else {
    console.error('usage: node codec.js encode|decode');
    process.exit(2);
  }
});
