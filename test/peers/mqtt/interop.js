// Interop check of the broker engine with MQTT.js (MQTT 5). Usage:
//   node interop.js <port> <user> <password>
// The broker must hold the retained message "uns/site/line/m1/t1" = "42", allow
// publishing everywhere except below "forbidden/", and refuse other credentials.
// Prints one JSON line of what happened; exits 0 only when every check passed.
'use strict';
const mqtt = require('mqtt');

const [port, user, pass] = process.argv.slice(2);
const url = `mqtt://127.0.0.1:${port}`;
const base = { protocolVersion: 5, reconnectPeriod: 0, connectTimeout: 3000 };
const result = {};
const failures = [];

function check(name, ok, detail) {
  result[name] = ok ? 'ok' : detail || 'failed';
  if (!ok) failures.push(name);
}

function connect(opts) {
  return new Promise((resolve) => {
    const c = mqtt.connect(url, { ...base, ...opts });
    const done = (err) => {
      c.removeAllListeners('connect');
      c.removeAllListeners('error');
      resolve({ client: c, err });
    };
    c.once('connect', () => done(null));
    c.once('error', (err) => done(err));
    setTimeout(() => done(new Error('connect timed out')), 4000);
  });
}

function waitMessages(c, n, ms) {
  return new Promise((resolve) => {
    const got = [];
    const on = (topic, payload, packet) => {
      got.push({ topic, payload: payload.toString(), retain: packet.retain });
      if (got.length >= n) finish();
    };
    const finish = () => {
      c.removeListener('message', on);
      resolve(got);
    };
    c.on('message', on);
    setTimeout(finish, ms);
  });
}

(async () => {
  const wrong = await connect({ username: user, password: pass + 'x', clientId: 'js-wrong' });
  check('wrongPassword', wrong.err && wrong.err.code === 134, String(wrong.err && wrong.err.code));
  wrong.client.end(true);

  const { client: c, err } = await connect({ username: user, password: pass, clientId: 'js-ok' });
  check('connect', !err, err && err.message);
  if (err) return finish();

  // Retained message on subscribe, through a wildcard.
  const retained = waitMessages(c, 1, 3000);
  const granted = await new Promise((r) => c.subscribe('uns/+/+/m1/#', { qos: 1 }, (e, g) => r(e ? [] : g)));
  check('subscribe', granted.length === 1 && granted[0].qos === 1, JSON.stringify(granted));
  const r1 = await retained;
  check('retained', r1.length === 1 && r1[0].topic === 'uns/site/line/m1/t1' && r1[0].payload === '42' && r1[0].retain,
        JSON.stringify(r1));

  // QoS 1 publish acknowledged, and delivered back through the wildcard.
  const live = waitMessages(c, 1, 3000);
  const ackErr = await new Promise((r) => c.publish('uns/site/line/m1/t2', 'live', { qos: 1 }, (e) => r(e)));
  check('qos1Acked', !ackErr, ackErr && ackErr.message);
  const l = await live;
  check('wildcardLive', l.length === 1 && l[0].topic === 'uns/site/line/m1/t2' && !l[0].retain, JSON.stringify(l));

  // Publishing to a forbidden topic is refused with "Not authorized" (0x87).
  const denied = await new Promise((r) => c.publish('forbidden/x', 'no', { qos: 1 }, (e) => r(e)));
  check('forbiddenRefused', denied && denied.code === 135, String(denied && denied.code));

  // Shared subscriptions are refused cleanly.
  const shared = await new Promise((r) => c.subscribe('$share/g/uns/#', { qos: 0 }, (e, g) => r({ e, g })));
  check('sharedRefused', !!shared.e || (shared.g && shared.g[0] && shared.g[0].qos >= 128),
        JSON.stringify(shared.g || shared.e && shared.e.message));
  c.end(false, {}, finish);
})();

function finish() {
  console.log(JSON.stringify(result));
  process.exit(failures.length === 0 ? 0 : 1);
}

setTimeout(() => {
  result.timeout = 'whole run took over 15 s';
  failures.push('timeout');
  finish();
}, 15000).unref();
