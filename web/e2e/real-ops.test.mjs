// End-to-end against a real, freshly migrated server and a running regbench: operator
// writes with a reason, a viewer refused by the server, hold-to-run controls released
// when the tab goes, heartbeats kept on a busy page, and alarms acknowledged from a
// second browser. The device is read over Modbus by this script itself, so "written"
// means the machine holds the value. Runs only when KEL_E2E_URL and KEL_E2E_REGBENCH
// (host:port) are set.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import { setTimeout as sleep } from 'node:timers/promises';
import { launch, ModbusClient, ServerApi, assertReadableDialog } from './browser.mjs';
import { modbusMachine, tagDef } from './real-server.mjs';

const BASE = process.env.KEL_E2E_URL;
const BENCH = process.env.KEL_E2E_REGBENCH;
const READY = !!(BASE && BENCH);
const SKIP = !READY && 'needs KEL_E2E_URL and KEL_E2E_REGBENCH';

const USERS = {
  admin: { username: 'admin', password: 'E2e-Admin-Pass-2026' },
  op: { username: 'op1', password: 'E2e-Operator-Pass-2026', role: 'user' },
  viewer: { username: 'view1', password: 'E2e-Viewer-Pass-2026', role: 'viewer' },
};
const MACHINE = 'press_ops';
const PAGE_NAME = 'Ops line';
// regbench: the speed set-point at holding 30-31 (FLOAT32), the jog coil 1, and a free
// holding register the script moves across the alarm's limit.
const SP_ADDR = 30;
const JOG_COIL = 1;
const LEVEL_ADDR = 50;
const LEVEL_LIMIT = 80;
const HEARTBEAT_MS = 200;
// A hold whose page has gone ends within about 650 ms (the server's 600 ms heartbeat
// time-out and its 50 ms watchdog); the rest is room for a loaded machine.
const RELEASE_BOUND_MS = 1000;
// Bounds for a slow, shared machine; every wait ends as soon as its condition holds.
const SLOW = { timeout: 30_000 };

let admin; // ServerApi of the administrator
let bench; // ModbusClient on regbench
let pageDoc; // the published page's public id and slug
let opBrowser;
let adminBrowser;
let viewerBrowser;
let operatorWrite; // the write message the operator's page sent, as it went

// One page for the operator and the viewer: the set-point entry (the tag asks for a
// reason), the jog button held to run, and the level the alarm watches.
function components() {
  const tag = (name) => `${MACHINE}.${name}`;
  return [
    {
      id: 'sp_entry',
      type: 'control.numericEntry',
      name: 'Speed set-point',
      x: 20,
      y: 20,
      w: 220,
      h: 40,
      bindings: { value: { kind: 'tag', tag: tag('speed_sp') } },
      actions: [
        {
          id: 'sp_write',
          trigger: 'valueCommit',
          timing: 'onUp',
          label: 'Speed set-point',
          notify: true,
          command: { type: 'writeTag', tag: tag('speed_sp'), op: 'value' },
        },
      ],
    },
    {
      id: 'jog_button',
      type: 'control.button',
      name: 'Jog',
      x: 20,
      y: 100,
      w: 160,
      h: 60,
      bindings: { value: { kind: 'tag', tag: tag('jog_cmd') } },
      actions: [
        {
          id: 'jog_hold',
          trigger: 'click',
          timing: 'momentary',
          label: 'Jog',
          command: { type: 'writeTag', tag: tag('jog_cmd'), op: 'momentary', pressValue: true, releaseValue: false, maxHoldMs: 10_000 },
        },
      ],
    },
    {
      id: 'level_text',
      type: 'basic.text',
      name: 'Level',
      x: 20,
      y: 200,
      w: 160,
      h: 40,
      bindings: { text: { kind: 'tag', tag: tag('level') } },
    },
  ];
}

async function setUpPlant() {
  const [host, port] = BENCH.split(':');
  bench = new ModbusClient(host, Number(port));
  await bench.connect();
  // The script owns the alarm register: below the limit before anything watches it.
  await bench.writeRegister(LEVEL_ADDR, 10);

  admin = await ServerApi.setUpAdmin(BASE, USERS.admin.username, USERS.admin.password);
  const ids = {};
  for (const who of ['op', 'viewer']) {
    const u = USERS[who];
    const made = await admin.must(201, 'POST', '/admin/users', { username: u.username, password: u.password, role: u.role, mustChangePassword: false });
    ids[who] = made.id;
  }

  const created = await admin.must(201, 'POST', '/admin/machines', modbusMachine(MACHINE, host, port, [
      {
        name: 'Set-points',
        registerType: 'holding_register',
        startAddress: SP_ADDR,
        endAddress: LEVEL_ADDR,
        sortOrder: 0,
        tags: [
          tagDef('speed_sp', SP_ADDR, 'FLOAT32', { unit: 'rpm', writable: true, writeMin: 0, writeMax: 3000, confirmRequired: 'confirm_with_reason' }),
          tagDef('level', LEVEL_ADDR, 'UINT16', { unit: '%' }),
        ],
      },
      { name: 'Commands', registerType: 'coil', startAddress: 0, endAddress: 4, sortOrder: 1, tags: [tagDef('jog_cmd', JOG_COIL, 'BOOL', { writable: true })] },
    ]));
  const tagId = {};
  for (const g of created.machine.groups) for (const t of g.tags) tagId[t.name] = t.id;
  assert.ok(tagId.speed_sp && tagId.level && tagId.jog_cmd, `tags made: ${JSON.stringify(tagId)}`);

  await admin.must(201, 'POST', '/admin/alarms', {
    tagId: tagId.level,
    name: 'Level high',
    condition: 'gt',
    setpoint: LEVEL_LIMIT,
    deadband: 0,
    delayMs: 0,
    priority: 1,
    message: 'The tank level is above its limit.',
    enabled: true,
    category: 'alarm',
  });

  const page = await admin.must(201, 'POST', '/admin/pages', { name: PAGE_NAME, kind: 'page' });
  const draft = { ...page.draft, components: components() };
  await admin.must(200, 'PUT', `/admin/pages/${page.id}/draft`, draft, { 'If-Match': String(page.draftRev) });
  await admin.must(200, 'PUT', `/admin/pages/${page.id}/grants`, [
    { userId: ids.op, level: 'operate' },
    { userId: ids.viewer, level: 'view' },
  ]);
  await admin.must(200, 'POST', `/admin/pages/${page.id}/publish`, {});
  pageDoc = { publicId: page.publicId, slug: page.slug, tagId };
}

// Signs a person in through the sign-in screen of a fresh page.
async function signIn(page, who) {
  await page.goto(BASE);
  await page.getByRole('heading', { name: 'Sign in' }).waitFor(SLOW);
  await page.getByLabel('User name').fill(USERS[who].username);
  await page.getByLabel('Password').fill(USERS[who].password);
  await page.getByRole('button', { name: 'Sign in' }).click();
  await page.getByRole('banner').waitFor(SLOW);
}

async function openOpsPage(page) {
  await page.goto(`${BASE}/app/${pageDoc.slug}`);
  await page.getByRole('region', { name: PAGE_NAME }).waitFor(SLOW);
}

// Every message the page sends on the live channel, by the page's own clock: recorded
// where the client hands it to the socket, so a starved heartbeat timer shows as a gap.
function recordSends() {
  const sent = [];
  window.__kelSent = sent;
  const send = WebSocket.prototype.send;
  WebSocket.prototype.send = function (data) {
    if (typeof data === 'string') {
      try {
        const m = JSON.parse(data);
        sent.push({ at: performance.now(), t: m.t, m });
      } catch {
        // not ours
      }
    }
    return send.call(this, data);
  };
}

// Samples the device until the condition holds or the time is up; the samples with
// their time since the start.
async function watchCoil(addr, until, limitMs, everyMs = 20) {
  const start = Date.now();
  const seen = [];
  while (Date.now() - start < limitMs) {
    const v = await bench.readCoil(addr);
    seen.push({ ms: Date.now() - start, v });
    if (until(v)) break;
    await sleep(everyMs);
  }
  return seen;
}

function failureReport(t, page) {
  t.after(async () => {
    if (!t.passed && page && !page.isClosed()) console.error(`screen at the failure:\n${await page.locator('body').innerText().catch(() => '?')}`);
  });
}

describe('operator control on the real server', { skip: SKIP, timeout: 260_000 }, () => {
  before(async () => {
    // Chromium starts slowly on a busy machine: the three browsers start meanwhile.
    const browsers = Promise.all([launch(), launch(), launch()]);
    try {
      await setUpPlant();
    } finally {
      [opBrowser, adminBrowser, viewerBrowser] = await browsers;
    }
    await opBrowser.context.addInitScript(recordSends);
    await Promise.all([signIn(opBrowser.page, 'op'), signIn(adminBrowser.page, 'admin'), signIn(viewerBrowser.page, 'viewer')]);
  });
  after(async () => {
    await Promise.all([opBrowser?.close(), adminBrowser?.close(), viewerBrowser?.close()]);
    bench?.close();
  });

  test('an operator writes a set-point that asks for a reason; the machine holds it and the audit lists it', async (t) => {
    const { page } = opBrowser;
    failureReport(t, page);
    await openOpsPage(page);
    const initial = await bench.readFloat32(SP_ADDR);
    assert.notEqual(initial, 1234.5);
    const entry = page.getByRole('textbox', { name: 'Speed set-point' });
    await entry.click();
    await entry.fill('1234.5');
    await entry.press('Enter');

    // The tag asks for a reason: the dialog says so, and the server refuses a write
    // without one at the field.
    const dialog = page.getByRole('dialog');
    await dialog.waitFor(SLOW);
    assert.match(await dialog.getByTestId('offer-new').innerText(), /1234\.5/);
    // The safety prompt of every write reads well over the dark runtime.
    await assertReadableDialog(assert, dialog);
    const reason = dialog.getByLabel('Reason');
    await dialog.getByRole('button', { name: 'Write' }).click();
    await dialog.getByText('Enter a reason for this action.').waitFor(SLOW);
    assert.equal(await bench.readFloat32(SP_ADDR), initial, 'nothing written without a reason');
    await reason.fill('Trial run for batch 7');
    await dialog.getByRole('button', { name: 'Write' }).click();
    await dialog.waitFor({ state: 'detached', ...SLOW });

    // Read back by the server and shown; the device itself holds it.
    await page.getByText(/^Written\. The machine reads 1,?234\.5/).waitFor(SLOW);
    assert.equal(await bench.readFloat32(SP_ADDR), 1234.5);
    await page.waitForFunction(() => /1,?234\.5/.test(document.querySelector('input[aria-label="Speed set-point"]')?.value ?? ''), null, SLOW);
    operatorWrite = await page.evaluate(() => window.__kelSent.filter((s) => s.t === 'write').at(-1)?.m);

    // The administrator's audit list shows who wrote what and why.
    const ap = adminBrowser.page;
    await ap.goto(`${BASE}/admin/audit`);
    const row = ap.locator('tr[data-audit-action="write"]').filter({ hasText: 'Trial run for batch 7' });
    await row.waitFor(SLOW);
    const text = await row.innerText();
    assert.match(text, /op1/);
    assert.match(text, /1234\.5/);
  });

  test('a viewer gets no usable control, and a write forced through the live channel is refused by the server', async (t) => {
    const { page } = viewerBrowser;
    failureReport(t, page);
    await openOpsPage(page);
    assert.equal(await page.getByRole('textbox', { name: 'Speed set-point' }).isDisabled(), true);
    assert.equal(await page.getByRole('button', { name: 'Jog' }).isDisabled(), true);
    const before = await bench.readFloat32(SP_ADDR);

    // From the page's console, on the viewer's own signed-in connection: the very write
    // the operator's page sent (with another value), and a press of the jog control.
    assert.ok(operatorWrite?.pageId, 'the operator\'s write was recorded');
    const answers = await page.evaluate(
      ({ publicId, tagId, write }) =>
        new Promise((resolve, reject) => {
          const ws = new WebSocket(`${location.protocol === 'https:' ? 'wss' : 'ws'}://${location.host}/ws`);
          const got = {};
          const timer = setTimeout(() => reject(new Error(`no answer: ${JSON.stringify(got)}`)), 10_000);
          ws.onopen = () => {
            ws.send(JSON.stringify({ ...write, rid: 'forced-w', value: 777 }));
            ws.send(JSON.stringify({ v: 1, t: 'momentary.press', rid: 'forced-h', holdId: 'forced-h', pageId: publicId, componentId: 'jog_button', actionId: 'jog_hold', tagId: tagId.jog_cmd, params: {} }));
          };
          ws.onmessage = (ev) => {
            const m = JSON.parse(ev.data);
            if (m.rid === 'forced-w' || m.t === 'write.result') got.write = m;
            if (m.holdId === 'forced-h' || m.rid === 'forced-h') got.press = m;
            if (got.write && got.press) {
              clearTimeout(timer);
              ws.close();
              resolve(got);
            }
          };
          ws.onerror = () => reject(new Error('the live channel did not open'));
        }),
      { ...pageDoc, write: operatorWrite },
    );
    assert.equal(answers.write.ok, false, JSON.stringify(answers.write));
    assert.equal(answers.write.code, 'FORBIDDEN', JSON.stringify(answers.write));
    assert.notEqual(answers.press.state, 'held', JSON.stringify(answers.press));
    assert.equal(answers.press.code, 'FORBIDDEN', JSON.stringify(answers.press));
    assert.equal(await bench.readFloat32(SP_ADDR), before, 'the set-point is unchanged');
    assert.equal(await bench.readCoil(JOG_COIL), false, 'the jog coil stayed off');
  });

  test('a hold-to-run button held for 2 s keeps the output on and lets go on release', async (t) => {
    const { page } = opBrowser;
    failureReport(t, page);
    await openOpsPage(page);
    const button = page.getByRole('button', { name: 'Jog' });
    const box = await button.boundingBox();
    await page.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
    await page.mouse.down();
    const on = await watchCoil(JOG_COIL, (v) => v, 5_000);
    assert.equal(on.at(-1).v, true, `the press never reached the machine: ${JSON.stringify(on)}`);
    // Two seconds held: the coil stays on all along (the server keeps the hold while
    // the heartbeats come).
    const held = await watchCoil(JOG_COIL, (v) => !v, 2_000, 100);
    assert.ok(held.every((s) => s.v), `the output dropped while held: ${JSON.stringify(held)}`);
    // The button shows the machine's state: on while held.
    assert.equal(await button.getAttribute('aria-pressed'), 'true');
    await page.mouse.up();
    const off = await watchCoil(JOG_COIL, (v) => !v, 5_000);
    assert.equal(off.at(-1).v, false, 'released on letting go');
    await page.locator('button[aria-pressed="false"]', { hasText: 'Jog' }).waitFor(SLOW);
  });

  test('a page that stops its heartbeats but keeps its connection is released by the server within about 650 ms', async (t) => {
    // One measurement: press in a fresh tab, stop the page in the debugger, time the release.
    const measure = async () => {
      const tab = await opBrowser.context.newPage();
      failureReport(t, tab);
      t.after(() => tab.close());
      await openOpsPage(tab);
      const box = await tab.getByRole('button', { name: 'Jog' }).boundingBox();
      const began = Date.now();
      await tab.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
      await tab.mouse.down();
      const on = await watchCoil(JOG_COIL, (v) => v, 5_000);
      assert.equal(on.at(-1).v, true, 'pressed');
      // Stopped in the debugger, the page runs no timer and sends nothing while its socket
      // stays open: only the server's heartbeat watchdog can let go.
      const cdp = await opBrowser.context.newCDPSession(tab);
      const paused = new Promise((resolve) => cdp.once('Debugger.paused', resolve));
      await cdp.send('Debugger.enable');
      await cdp.send('Debugger.pause');
      await paused;
      const off = await watchCoil(JOG_COIL, (v) => !v, 5_000, 10);
      await cdp.send('Debugger.resume');
      assert.equal(off.at(-1).v, false, 'released while the page was stopped');
      // The server counts the silence from the hold's last message (its press, or the
      // last heartbeat). The debugger's notice may come late on a loaded machine, so the
      // release is timed by the server's own audit entry of it, against what the page sent
      // before that entry.
      const audit = await admin.must(200, 'GET', '/admin/audit?action=momentary_timeout&limit=5');
      const entry = audit.items.find((e) => e.details?.component === 'jog_button' && Date.parse(e.ts) >= began);
      assert.equal(entry?.details?.reason, 'heartbeat_timeout', JSON.stringify(audit.items));
      assert.equal(entry.details.result, 'OK');
      const sends = await tab.evaluate(
        ({ before, after }) =>
          window.__kelSent
            .filter((s) => s.t === 'momentary.press' || s.t === 'momentary.heartbeat')
            .map((s) => performance.timeOrigin + s.at)
            .filter((at) => at >= after && at < before),
        { before: Date.parse(entry.ts), after: began },
      );
      const gaps = sends.slice(1).map((at, i) => at - sends[i]);
      return { silent: Math.round(Date.parse(entry.ts) - Math.max(...sends)), widest: Math.round(Math.max(0, ...gaps)) };
    };
    // Not before the 600 ms time-out, and soon after it. The server counts from when it
    // reads a heartbeat, the test from when the page sent it: on a starved machine the
    // page's timers or the server's reads can lag, so an early figure is measured again.
    let m = await measure();
    for (let tries = 1; m.silent < 550 && tries < 3; tries++) {
      t.diagnostic(`released ${m.silent} ms after the last heartbeat was sent (widest gap between sends ${m.widest} ms); measured again`);
      m = await measure();
    }
    const silent = m.silent;
    assert.ok(silent >= 550 && silent <= RELEASE_BOUND_MS, `released ${silent} ms after the last heartbeat (widest gap between sends ${m.widest} ms)`);
    t.diagnostic(`released ${silent} ms after the last heartbeat`);
  });

  test('heartbeats keep their pace on a busy page, and closing the tab while holding releases within about 650 ms', async (t) => {
    const tab = await opBrowser.context.newPage();
    failureReport(t, tab);
    await openOpsPage(tab);
    const button = tab.getByRole('button', { name: 'Jog' });
    const box = await button.boundingBox();
    await tab.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
    await tab.mouse.down();
    const on = await watchCoil(JOG_COIL, (v) => v, 5_000);
    assert.equal(on.at(-1).v, true, 'pressed');

    // The main thread busy for 2.5 s with long tasks back to back, as a heavy render
    // keeps it, on a CPU slowed fourfold so the page's own rendering of the live values
    // weighs too: the heartbeats must still leave at their interval.
    const cdp = await opBrowser.context.newCDPSession(tab);
    await cdp.send('Emulation.setCPUThrottlingRate', { rate: 4 });
    const busy = await tab.evaluate(
      (ms) =>
        new Promise((resolve) => {
          const start = performance.now();
          const chunk = () => {
            const end = performance.now() + 80;
            while (performance.now() < end) {
              // busy, as a long render is
            }
            if (performance.now() - start < ms) setTimeout(chunk, 0);
            else resolve({ start, end: performance.now() });
          };
          chunk();
        }),
      2_500,
    );
    await cdp.send('Emulation.setCPUThrottlingRate', { rate: 1 });
    const beats = await tab.evaluate(
      ({ start, end }) => window.__kelSent.filter((s) => s.t === 'momentary.heartbeat' && s.at >= start - 300 && s.at <= end + 300).map((s) => s.at),
      busy,
    );
    const gaps = beats.slice(1).map((b, i) => Math.round(b - beats[i]));
    assert.ok(beats.length >= 8, `heartbeats while busy: ${beats.length}`);
    assert.ok(Math.max(...gaps) < 450, `gaps between heartbeats (ms): ${gaps.join(', ')}`);
    const mean = gaps.reduce((a, b) => a + b, 0) / gaps.length;
    assert.ok(mean < HEARTBEAT_MS * 1.5, `mean gap ${mean} ms: ${gaps.join(', ')}`);
    const still = await watchCoil(JOG_COIL, (v) => !v, 300, 100);
    assert.ok(still.every((s) => s.v), 'the hold survived the busy page');

    // Closing the tab while the button is down: the server lets go by itself.
    const closing = Date.now();
    await tab.close();
    const off = await watchCoil(JOG_COIL, (v) => !v, 5_000, 10);
    const took = Date.now() - closing;
    assert.equal(off.at(-1).v, false, 'released after the tab closed');
    assert.ok(took <= RELEASE_BOUND_MS, `released ${took} ms after the tab closed`);
    t.diagnostic(`released ${took} ms after the tab closed; heartbeat gaps ${Math.min(...gaps)}-${Math.max(...gaps)} ms`);
  });

  test('an alarm appears within 1 s of crossing its limit, and an acknowledgement from a second browser reaches the first', async (t) => {
    const { page } = opBrowser;
    failureReport(t, page);
    const ap = adminBrowser.page;
    await page.goto(`${BASE}/alarms`);
    await page.getByRole('heading', { name: 'Alarms', exact: true }).waitFor(SLOW);
    await ap.goto(`${BASE}/alarms`);
    await ap.getByRole('heading', { name: 'Alarms', exact: true }).waitFor(SLOW);
    // The moment the row shows, by the page's wall clock (the same machine's).
    await page.evaluate(() => {
      window.__kelAlarmSeen = null;
      const seen = () => [...document.querySelectorAll('tr[data-alarm-key]')].some((r) => r.textContent.includes('Level high'));
      const mo = new MutationObserver(() => {
        if (window.__kelAlarmSeen === null && seen()) {
          window.__kelAlarmSeen = Date.now();
          mo.disconnect();
        }
      });
      mo.observe(document.body, { childList: true, subtree: true, characterData: true });
    });

    const crossed = Date.now();
    await bench.writeRegister(LEVEL_ADDR, 95);
    await page.waitForFunction(() => window.__kelAlarmSeen !== null, null, SLOW);
    const took = (await page.evaluate(() => window.__kelAlarmSeen)) - crossed;
    assert.ok(took <= 1000, `the alarm showed ${took} ms after the value crossed its limit`);
    t.diagnostic(`alarm shown ${took} ms after the crossing`);

    const row = (p) => p.locator('tr[data-alarm-key]').filter({ hasText: 'Level high' });
    await row(ap).getByRole('button', { name: 'Acknowledge' }).click();
    await row(page).getByText(`by ${USERS.admin.username}`).waitFor(SLOW);
    assert.match(await row(page).getAttribute('class'), /alarm-row--acked/);
    assert.equal(await row(page).getByRole('button', { name: 'Acknowledge' }).count(), 0);
    assert.deepEqual([...opBrowser.problems, ...adminBrowser.problems, ...viewerBrowser.problems], []);
  });

  test('with the alarm sounds switched off by an administrator, an operator screen makes no sound', async (t) => {
    const { page } = opBrowser;
    failureReport(t, page);
    // Every attempt of the page to sound: an audio context woken, a tone made, a file played.
    await opBrowser.context.addInitScript(() => {
      window.__kelSounds = 0;
      const count = (proto, name) => {
        const f = proto?.[name];
        if (typeof f !== 'function') return;
        proto[name] = function (...args) {
          window.__kelSounds++;
          return f.apply(this, args);
        };
      };
      count(window.AudioContext?.prototype, 'resume');
      count(window.AudioContext?.prototype, 'createOscillator');
      count(window.HTMLMediaElement?.prototype, 'play');
    });
    const bell = page.getByRole('banner').locator('.bell');
    const calling = bell.getByRole('button', { name: /^(Silence|Enable sound)$/ });
    const raise = async () => {
      await bench.writeRegister(LEVEL_ADDR, 10);
      // The server must see the level back below its limit, and the alarm acknowledged,
      // before the next crossing can raise it anew.
      for (const until = Date.now() + SLOW.timeout; ; ) {
        const { alarms } = await admin.must(200, 'GET', '/app/alarms');
        const level = alarms.filter((a) => a.name === 'Level high');
        const keys = level.filter((a) => !a.acked).map((a) => a.key);
        if (keys.length) await admin.must(200, 'POST', '/app/alarms/ack', { keys, note: '' });
        if (level.length === 0) break;
        if (Date.now() > until) throw new Error(`the level alarm did not clear: ${JSON.stringify(level)}`);
        await new Promise((r) => setTimeout(r, 100));
      }
      await page.reload();
      await bell.getByRole('link', { name: 'Alarms not acknowledged: 0' }).waitFor(SLOW);
      await bench.writeRegister(LEVEL_ADDR, 95);
      await bell.getByRole('link', { name: 'Alarms not acknowledged: 1' }).waitFor(SLOW);
    };
    const audio = (enabled) => ({ enabled, volume: 70, autoSilenceSec: 0, priorities: {} });

    await admin.must(200, 'PUT', '/admin/alarm-audio', audio(false));
    await raise();
    // The sound rules step every 250 ms: six steps with the alarm waiting make no sound.
    await page.waitForTimeout(1500);
    assert.equal(await calling.count(), 0, 'the bell offers no sound');
    assert.equal(await page.evaluate(() => window.__kelSounds), 0, 'the page tried to sound');

    // The same alarm with the sounds on calls at once, so the silence above was the setting's.
    await admin.must(200, 'PUT', '/admin/alarm-audio', audio(true));
    await raise();
    await calling.waitFor(SLOW);
    await page.waitForFunction(() => window.__kelSounds > 0, null, SLOW);
    await bench.writeRegister(LEVEL_ADDR, 10);
    assert.deepEqual([...opBrowser.problems, ...adminBrowser.problems], []);
  });
});
