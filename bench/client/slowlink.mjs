// The browser client over a plant's slow link, in headless Chromium with the network held
// to 10 Mbit/s each way and 50 ms of latency, the cache empty: the bytes that come over
// the wire for the sign-in page, and for an operator's plant screen with a trend, and the
// time from opening that screen to its first live value. Run by bench_client against a
// freshly migrated server with the simulated machine sim_01; prints "name value" lines,
// medians of the runs.
// Settings: KEL_SLOW_URL (the server), KEL_WEB_DIR (the client's folder, for its browser
// helpers), KEL_SLOW_RUNS (default 3), KEL_SLOW_SHOTS (a folder for screenshots, optional).
import { mkdir } from 'node:fs/promises';
import path from 'node:path';
import { pathToFileURL } from 'node:url';

const BASE = process.env.KEL_SLOW_URL;
const WEB = process.env.KEL_WEB_DIR;
const RUNS = Number(process.env.KEL_SLOW_RUNS ?? 3);
const SHOTS = process.env.KEL_SLOW_SHOTS;
if (!BASE || !WEB) {
  console.error('slowlink: KEL_SLOW_URL and KEL_WEB_DIR are needed');
  process.exit(2);
}
const { launch, ServerApi, signIn } = await import(pathToFileURL(path.join(WEB, 'e2e/browser.mjs')).href);

// 10 Mbit/s in bytes per second, and the latency added to every request.
const LINK = { offline: false, latency: 50, downloadThroughput: 10e6 / 8, uploadThroughput: 10e6 / 8 };
// A load is over when no request has been open or started for this long.
const QUIET_MS = 1000;
const SLOW = { timeout: 60_000 };
const OPERATOR = { username: 'oper.slow', password: 'slow-link-pass-1' };
const VALUE = '[data-id="temp"] .rt-value__num';

// --- Set-up through the HTTP API -------------------------------------------------------

async function setUp() {
  const api = await ServerApi.setUpAdmin(BASE, 'admin', 'slow-link-admin-1');
  const op = await api.must(201, 'POST', '/admin/users', { ...OPERATOR, displayName: 'Operator', role: 'user', mustChangePassword: false });
  const tag = (name) => ({ value: { kind: 'tag', tag: `sim_01.${name}` } });
  const components = [
    { id: 'title', type: 'basic.text', x: 20, y: 10, w: 600, h: 40, props: { text: 'Line 1' }, style: { fontSize: 28, textColor: '#ffffff' } },
    { id: 'temp', type: 'display.value', name: 'Temperature', x: 20, y: 70, w: 280, h: 50, props: { label: 'Temperature', decimals: 1 }, bindings: tag('temperature') },
    { id: 'trend', type: 'data.trend', name: 'Temperature trend', x: 20, y: 140, w: 760, h: 300, props: { color: '#56ccf2' }, bindings: tag('temperature') },
    // A chart drawn by the charting library, which the screen loads when it opens.
    { id: 'bars', type: 'data.barChart', name: 'Walk', x: 800, y: 140, w: 300, h: 300, props: {}, bindings: tag('walk') },
  ];
  const created = await api.must(201, 'POST', '/admin/pages', { name: 'Line 1', kind: 'page', width: 1200, height: 480 });
  // The draft's save names the entity tag of the page read.
  const got = await fetch(`${BASE}/api/v1/admin/pages/${created.id}`, { headers: { Cookie: api.cookie, 'X-Requested-With': 'XMLHttpRequest' } });
  if (got.status !== 200) throw new Error(`page: ${got.status} ${await got.text()}`);
  const page = await got.json();
  await api.must(200, 'PUT', `/admin/pages/${created.id}/draft`, { ...page.draft, components }, { 'If-Match': got.headers.get('etag') });
  await api.must(200, 'PUT', `/admin/pages/${created.id}/grants`, [{ userId: op.id, level: 'operate' }]);
  const pub = await api.call('POST', `/admin/pages/${created.id}/publish`, { note: 'bench' });
  if (pub.status !== 200) throw new Error(`publish: ${pub.status} ${pub.text}`);
  return page.slug;
}

// --- One measured load -------------------------------------------------------------------

// Counts what the page receives over the network from here on: every HTTP answer's bytes
// as they came over the wire (headers and body, compressed as sent) and, apart, the
// live channel's frames.
async function watch(page) {
  const cdp = await page.context().newCDPSession(page);
  await cdp.send('Network.enable');
  await cdp.send('Network.clearBrowserCache');
  await cdp.send('Network.setCacheDisabled', { cacheDisabled: true });
  await cdp.send('Network.emulateNetworkConditions', LINK);
  const w = { bytes: 0, frames: 0, open: new Set(), last: Date.now(), files: [] };
  cdp.on('Network.requestWillBeSent', (e) => {
    w.open.add(e.requestId);
    w.last = Date.now();
  });
  const done = (e) => {
    w.open.delete(e.requestId);
    w.last = Date.now();
  };
  cdp.on('Network.responseReceived', (e) => w.files.push({ id: e.requestId, url: e.response.url, encoding: e.response.headers['content-encoding'] ?? e.response.headers['Content-Encoding'] ?? '' }));
  cdp.on('Network.loadingFinished', (e) => {
    // Only what this load asked for, not the end of an answer asked for before.
    if (!w.open.has(e.requestId)) return;
    w.bytes += e.encodedDataLength;
    const f = w.files.find((x) => x.id === e.requestId);
    if (f) f.bytes = e.encodedDataLength;
    done(e);
  });
  cdp.on('Network.loadingFailed', done);
  cdp.on('Network.webSocketFrameReceived', (e) => {
    w.frames += e.response.payloadData.length;
  });
  // Waits until nothing has been open or started for QUIET_MS.
  w.quiet = async () => {
    const until = Date.now() + SLOW.timeout;
    while (Date.now() < until) {
      if (w.open.size === 0 && Date.now() - w.last >= QUIET_MS) return;
      await new Promise((r) => setTimeout(r, 50));
    }
    throw new Error(`the load did not end: ${w.open.size} requests open`);
  };
  return w;
}

async function shot(page, name) {
  if (!SHOTS) return;
  await mkdir(SHOTS, { recursive: true });
  await page.screenshot({ path: path.join(SHOTS, `${name}.png`) });
}

// The sign-in page of a browser that has never been here.
async function signInPage(run) {
  const browser = await launch({ width: 1280, height: 800 });
  try {
    const { page } = browser;
    const w = await watch(page);
    const t0 = Date.now();
    await page.goto(BASE, { waitUntil: 'commit' });
    await page.getByRole('heading', { name: 'Sign in' }).waitFor(SLOW);
    const shown = Date.now() - t0;
    await w.quiet();
    if (run === 0) await shot(page, 'signin');
    return { bytes: w.bytes, ms: shown, files: w.files };
  } finally {
    await browser.close();
  }
}

// The operator's plant screen, opened in a signed-in browser with an empty cache.
async function trendScreen(slug, run) {
  const browser = await launch({ width: 1280, height: 800 });
  try {
    const { page } = browser;
    await signIn(page, BASE, OPERATOR);
    const w = await watch(page);
    await page.goto(`${BASE}/app/${slug}`, { waitUntil: 'commit' });
    // The page's own clock, from the start of the navigation to the frame that shows a
    // number in the value display (which only the live channel fills).
    const firstValue = await (
      await page.waitForFunction((s) => (/\d/.test(document.querySelector(s)?.textContent ?? '') ? performance.now() : 0), VALUE, { polling: 'raf', ...SLOW })
    ).jsonValue();
    if (run === 0) await shot(page, 'trend-first-value');
    await w.quiet();
    if (run === 0) await shot(page, 'trend-loaded');
    return { bytes: w.bytes, frames: w.frames, ms: firstValue, files: w.files };
  } finally {
    await browser.close();
  }
}

const median = (xs) => {
  const s = [...xs].sort((a, b) => a - b);
  return s.length % 2 ? s[(s.length - 1) / 2] : (s[s.length / 2 - 1] + s[s.length / 2]) / 2;
};

const slug = await setUp();
const signins = [];
const trends = [];
for (let i = 0; i < RUNS; i++) {
  signins.push(await signInPage(i));
  trends.push(await trendScreen(slug, i));
}
const list = (files) =>
  files
    .filter((f) => f.bytes !== undefined)
    .map((f) => `  ${String(f.bytes).padStart(9)} ${f.encoding.padEnd(4)} ${new URL(f.url).pathname}`)
    .join('\n');
console.log(`files of the sign-in page (bytes over the wire, coding, path):\n${list(signins[0].files)}`);
console.log(`files of the plant screen:\n${list(trends[0].files)}`);
console.log(`signin_bytes ${median(signins.map((s) => s.bytes))}`);
console.log(`signin_ms ${median(signins.map((s) => s.ms)).toFixed(0)}`);
console.log(`trend_bytes ${median(trends.map((s) => s.bytes))}`);
console.log(`trend_frame_bytes ${median(trends.map((s) => s.frames))}`);
console.log(`first_value_ms ${median(trends.map((s) => s.ms)).toFixed(0)}`);
