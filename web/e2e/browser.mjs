// Headless Debian Chromium for the browser tests, with a fresh profile each time and
// without the background traffic that the machine's closed network would refuse.
import { mkdir, mkdtemp, rm } from 'node:fs/promises';
import os from 'node:os';
import path from 'node:path';
import { chromium } from 'playwright-core';

export const CHROMIUM = process.env.KEL_CHROMIUM ?? '/usr/bin/chromium';

const FLAGS = [
  '--headless',
  '--no-sandbox',
  '--disable-gpu',
  '--disable-background-networking',
  '--disable-component-update',
  '--disable-sync',
  '--disable-quic',
  '--no-first-run',
];

export async function launch({ width = 1366, height = 860, args = [] } = {}) {
  const profile = await mkdtemp(path.join(os.tmpdir(), 'kel-chromium-'));
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: CHROMIUM,
    headless: true,
    args: [...FLAGS, ...args],
    viewport: { width, height },
    deviceScaleFactor: 1,
  });
  const page = context.pages()[0] ?? (await context.newPage());
  page.setDefaultTimeout(15_000);
  const problems = [];
  page.on('pageerror', (err) => problems.push(`page error: ${err.message}`));
  page.on('console', (msg) => {
    // A refused request (401 before sign-in) is logged by the browser itself; that is
    // expected traffic, not a fault of the page.
    if (msg.type() === 'error' && !/Failed to load resource/.test(msg.text())) problems.push(`console: ${msg.text()}`);
  });
  return {
    context,
    page,
    problems,
    async close() {
      await context.close();
      await rm(profile, { recursive: true, force: true });
    },
  };
}

// Closes what a script opened before its cases (a browser, a server, a session), those it got to.
export async function closeAll(...opened) {
  for (const o of opened) await (o?.close ?? o?.dispose)?.call(o);
}

// The page as drawn, saved as file in the folder dir; nothing when no folder is named.
export async function screenshot(dir, page, file, options = {}) {
  if (!dir) return;
  await mkdir(dir, { recursive: true });
  await page.screenshot({ path: path.join(dir, file), ...options });
}

// The HTTP API of a real server as one signed-in person (the session cookie), for
// setting up what a browser test needs.
export class ServerApi {
  constructor(base, cookie) {
    this.base = base;
    this.cookie = cookie;
  }

  // Creates the first administrator of a fresh server and keeps its session.
  static async setUpAdmin(base, username, password) {
    const r = await fetch(`${base}/api/v1/setup/admin`, {
      method: 'POST',
      headers: { 'Content-Type': 'application/json', 'X-Requested-With': 'XMLHttpRequest' },
      body: JSON.stringify({ username, password }),
    });
    if (r.status >= 300) throw new Error(`setup/admin: ${r.status} ${await r.text()}`);
    const cookie = r.headers
      .getSetCookie()
      .map((c) => c.split(';')[0])
      .join('; ');
    if (!cookie) throw new Error('setup/admin set no session cookie');
    return new ServerApi(base, cookie);
  }

  async call(method, path, body, headers = {}) {
    const r = await fetch(`${this.base}/api/v1${path}`, {
      method,
      headers: {
        'X-Requested-With': 'XMLHttpRequest',
        Cookie: this.cookie,
        ...(body === undefined ? {} : { 'Content-Type': 'application/json' }),
        ...headers,
      },
      body: body === undefined ? undefined : JSON.stringify(body),
    });
    const text = await r.text();
    let json = null;
    try {
      json = text ? JSON.parse(text) : null;
    } catch {
      // not JSON; the text says why
    }
    return { status: r.status, json, text };
  }

  // The answer's JSON when the status is the one wanted, else an error naming the call.
  async must(status, method, path, body, headers) {
    const r = await this.call(method, path, body, headers);
    if (r.status !== status) throw new Error(`${method} ${path}: want ${status}, got ${r.status}: ${r.text}`);
    return r.json;
  }
}

// A small Modbus TCP client (function codes 1, 3 and 6) for reading and moving the
// registers of a simulated machine from a test, independent of the server's driver.
export class ModbusClient {
  constructor(host, port, unit = 1) {
    this.host = host;
    this.port = port;
    this.unit = unit;
    this.tid = 0;
    this.pending = new Map();
    this.buf = Buffer.alloc(0);
  }

  async connect() {
    const net = await import('node:net');
    await new Promise((resolve, reject) => {
      this.sock = net.connect({ host: this.host, port: this.port }, resolve);
      this.sock.once('error', reject);
    });
    this.sock.setNoDelay(true);
    this.sock.on('data', (d) => this.onData(d));
    this.sock.on('error', (e) => this.failAll(e));
    this.sock.on('close', () => this.failAll(new Error('modbus connection closed')));
  }

  close() {
    this.sock?.destroy();
  }

  failAll(err) {
    for (const p of this.pending.values()) p.reject(err);
    this.pending.clear();
  }

  onData(d) {
    this.buf = Buffer.concat([this.buf, d]);
    while (this.buf.length >= 7) {
      const len = this.buf.readUInt16BE(4);
      // MBAP length counts the unit id and the PDU; a PDU is at most 253 bytes.
      if (len < 2 || len > 254) return this.failAll(new Error(`bad modbus frame length ${len}`));
      if (this.buf.length < 6 + len) return;
      const frame = this.buf.subarray(0, 6 + len);
      this.buf = this.buf.subarray(6 + len);
      const p = this.pending.get(frame.readUInt16BE(0));
      if (!p) continue;
      this.pending.delete(frame.readUInt16BE(0));
      clearTimeout(p.timer);
      const pdu = frame.subarray(7);
      if (pdu[0] & 0x80) p.reject(new Error(`modbus exception ${pdu[1]} for function ${pdu[0] & 0x7f}`));
      else p.resolve(pdu);
    }
  }

  request(pdu, timeoutMs = 3000) {
    this.tid = (this.tid + 1) & 0xffff;
    const tid = this.tid;
    const head = Buffer.alloc(7);
    head.writeUInt16BE(tid, 0);
    head.writeUInt16BE(0, 2);
    head.writeUInt16BE(pdu.length + 1, 4);
    head.writeUInt8(this.unit, 6);
    return new Promise((resolve, reject) => {
      const timer = setTimeout(() => {
        this.pending.delete(tid);
        reject(new Error(`modbus function ${pdu[0]}: no answer in ${timeoutMs} ms`));
      }, timeoutMs);
      this.pending.set(tid, { resolve, reject, timer });
      this.sock.write(Buffer.concat([head, pdu]));
    });
  }

  async readCoil(addr) {
    const pdu = Buffer.from([1, addr >> 8, addr & 0xff, 0, 1]);
    const r = await this.request(pdu);
    return (r[2] & 1) === 1;
  }

  async readHolding(addr, count) {
    const pdu = Buffer.from([3, addr >> 8, addr & 0xff, count >> 8, count & 0xff]);
    const r = await this.request(pdu);
    return r.subarray(2, 2 + 2 * count);
  }

  // A FLOAT32 in ABCD order (big-endian, high word first).
  async readFloat32(addr) {
    return (await this.readHolding(addr, 2)).readFloatBE(0);
  }

  async writeRegister(addr, value) {
    await this.request(Buffer.from([6, addr >> 8, addr & 0xff, (value >> 8) & 0xff, value & 0xff]));
  }
}

// Signs a person in through the client's sign-in screen at base, after dropping the
// session of whoever was signed in before.
export async function signIn(page, base, who) {
  await page.context().clearCookies();
  await page.goto(base);
  await page.getByRole('heading', { name: 'Sign in' }).waitFor();
  await page.getByLabel('User name').fill(who.username);
  await page.getByLabel('Password').fill(who.password);
  await page.getByRole('button', { name: 'Sign in' }).click();
  await page.getByRole('banner').waitFor();
}

// Prints the screen's text when the test t fails, to show what the page said instead; with
// problems, the page's errors too, and with save, a screenshot by it (its own failure aside).
export function explainFailure(t, page, { problems, save } = {}) {
  t.after(async () => {
    if (t.passed) return;
    console.error(`screen at the failure:\n${await page.locator('body').innerText().catch(() => '?')}`);
    if (problems) console.error(`problems: ${problems.join('\n')}`);
    await save?.().catch(() => {});
  });
}

// Opens a screen from the top navigation, through its group's menu when it sits in one.
// A group's menu left open by the screen before may close just after the link was seen:
// the look and the click are tried again then.
export async function openScreen(page, name) {
  const nav = page.getByRole('navigation', { name: 'Screens' });
  const link = nav.getByRole('link', { name, exact: true });
  for (let attempt = 1; ; attempt++) {
    if (!(await link.isVisible())) {
      const exact = new RegExp(`^${name.replace(/[.*+?^${}()|[\]\\]/g, '\\$&')}$`);
      await nav.locator('[data-nav-group]').filter({ has: page.locator('a', { hasText: exact }) }).getByRole('button').click();
    }
    try {
      await link.click({ timeout: 5_000 });
      return;
    } catch (e) {
      if (attempt >= 3) throw e;
    }
  }
}

// The contrast ratio (WCAG 2) of an element's text against what is drawn behind it: its own
// background or the first opaque one of its ancestors. `edge` measures the border instead of
// the text, for controls whose outline must stand out.
export async function contrastOf(locator, { edge = false } = {}) {
  return locator.evaluate((el, useEdge) => {
    const parse = (c) => {
      const m = /rgba?\(([^)]+)\)/.exec(c);
      if (!m) return null;
      const [r, g, b, a = 1] = m[1].split(/[ ,/]+/).filter(Boolean).map(Number);
      return { r, g, b, a };
    };
    const behind = (node) => {
      for (let n = node; n; n = n.parentElement) {
        const c = parse(getComputedStyle(n).backgroundColor);
        if (c && c.a > 0.5) return c;
      }
      return { r: 255, g: 255, b: 255, a: 1 };
    };
    const lum = ({ r, g, b }) => {
      const f = (v) => ((v /= 255) <= 0.03928 ? v / 12.92 : ((v + 0.055) / 1.055) ** 2.4);
      return 0.2126 * f(r) + 0.7152 * f(g) + 0.0722 * f(b);
    };
    const s = getComputedStyle(el);
    let fg;
    let bg;
    if (useEdge) {
      // A filled control stands out by its fill, an outlined one by its border.
      const fill = parse(s.backgroundColor);
      const outer = behind(el.parentElement);
      const border = parse(s.borderTopColor);
      fg = fill && fill.a > 0.5 && Math.abs(lum(fill) - lum(outer)) > 0.1 ? fill : border;
      bg = outer;
    } else {
      fg = parse(s.color);
      bg = behind(el);
    }
    const [hi, lo] = [lum(fg), lum(bg)].sort((x, y) => y - x);
    return (hi + 0.05) / (lo + 0.05);
  }, edge);
}

// The dialog's title and values read at 4.5:1 at least, each button's text at 4.5:1 and its
// outline or fill at 3:1 (WCAG AA).
export async function assertReadableDialog(assert, dialog) {
  const texts = [dialog.getByRole('heading'), ...(await dialog.locator('dt, dd').all())];
  for (const t of texts) {
    const r = await contrastOf(t);
    assert.ok(r >= 4.5, `text "${await t.innerText()}" has contrast ${r.toFixed(2)}`);
  }
  for (const b of await dialog.getByRole('button').all()) {
    const name = await b.innerText();
    const r = await contrastOf(b);
    assert.ok(r >= 4.5, `button "${name}" text has contrast ${r.toFixed(2)}`);
    const e = await contrastOf(b, { edge: true });
    assert.ok(e >= 3, `button "${name}" outline has contrast ${e.toFixed(2)}`);
  }
}
