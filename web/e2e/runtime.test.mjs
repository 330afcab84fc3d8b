// End-to-end: the operator runtime in headless Chromium against the mock server. An
// operator opens a published page whose values move and whose trend draws, presses the
// start button (the mock refuses writes, as a server without a write gate does); a viewer
// sees the button disabled; a page with every component type draws each one in its box
// (screenshot kept when KEL_E2E_SHOTS names a folder); charts, a data table and a 3D
// scene with an uploaded model draw from the server's data; live and stored-data
// components draw and a data filter narrows a table; a page of 500 bound components on
// 1,000 changing tags reports its frame rate.
//
//   KEL_E2E_DIST=<built client> node --test e2e/runtime.test.mjs
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';
import { closeAll, launch, screenshot, signIn as signInWith } from './browser.mjs';
import { MOCK_BATCH_TABLE_ID, MOCK_MODEL } from './mock-runtime.mjs';
import { SEED_PASSWORD, startMockServer } from './mock-server.mjs';

const SHOTS = process.env.KEL_E2E_SHOTS;
const DIST = process.env.KEL_E2E_DIST;
const MIN_FPS = Number(process.env.KEL_E2E_MIN_FPS ?? 50);

let mock;
let browser;

before(async () => {
  mock = await startMockServer({ seed: true, tickMs: 500, dist: DIST });
  for (const [username, role] of [
    ['oper.1', 'user'],
    ['viewer.1', 'viewer'],
  ])
    mock.state.users.push({ id: mock.state.nextUserId++, username, password: SEED_PASSWORD, role, createdAt: new Date().toISOString() });
  // WebGL for the 3D scene without a GPU.
  browser = await launch({ width: 1600, height: 900, args: ['--enable-unsafe-swiftshader', '--use-angle=swiftshader'] });
});

after(() => closeAll(browser, mock));

const shot = (page, name) => screenshot(SHOTS, page, `${name}.png`, { fullPage: true });

const signIn = (page, base, username) => signInWith(page, base, { username, password: SEED_PASSWORD });

test('an operator watches the page move and presses the start button', { timeout: 60_000 }, async () => {
  const { page, problems } = browser;
  await signIn(page, mock.url, 'oper.1');
  await page.goto(`${mock.url}/app`);
  const canvas = page.getByRole('region', { name: 'Press overview' });
  await canvas.waitFor();
  assert.match(page.url(), /\/app\/press-overview$/);
  const temp = page.locator('[data-id="temp"] .rt-value__num');
  await page.waitForFunction(() => /\d/.test(document.querySelector('[data-id="temp"] .rt-value__num')?.textContent ?? ''));
  const first = await temp.textContent();
  await page.waitForFunction((v) => document.querySelector('[data-id="temp"] .rt-value__num')?.textContent !== v, first, { timeout: 20_000 });
  // The trend has drawn a line from the values seen.
  await page.waitForFunction(() => (document.querySelector('[data-id="trend"] polyline')?.getAttribute('points') ?? '').split(' ').length >= 3, null, { timeout: 20_000 });
  await page.getByRole('button', { name: 'Start' }).click();
  await page.getByRole('alert').filter({ hasText: 'Control is not available on this server.' }).waitFor();
  // A popup opens from its button and closes again.
  await page.getByRole('button', { name: 'Details' }).click();
  await page.getByRole('dialog').getByRole('region', { name: 'Details' }).waitFor();
  await page.getByRole('dialog').getByRole('button', { name: 'Close' }).first().click();
  await shot(page, 'runtime-operator');
  assert.deepEqual(problems, []);
});

test('a viewer sees the start button disabled', { timeout: 60_000 }, async () => {
  const { page, problems } = browser;
  await signIn(page, mock.url, 'viewer.1');
  await page.goto(`${mock.url}/app/press-overview`);
  await page.getByRole('region', { name: 'Press overview' }).waitFor();
  assert.equal(await page.getByRole('button', { name: 'Start' }).isDisabled(), true);
  assert.deepEqual(problems, []);
});

test('a trend gives each unit its own named axis, and a pen its own range', { timeout: 60_000 }, async () => {
  const { page, problems } = browser;
  await signIn(page, mock.url, 'oper.1');
  await page.setViewportSize({ width: 1280, height: 800 });
  await page.goto(`${mock.url}/app/oven`);
  const trend = page.locator('[data-id="zones"]');
  await page.waitForFunction(() => document.querySelectorAll('[data-id="zones"] polyline').length >= 3, null, { timeout: 20_000 });
  // The axes as drawn: side and unit, left to right.
  const axes = await trend.locator('.rt-trend__axis').evaluateAll((els) => els.map((el) => [el.classList.contains('rt-trend__axis--left') ? 'left' : 'right', el.querySelector('.rt-trend__unit')?.textContent ?? '']));
  assert.deepEqual(axes, [['left', '°C'], ['right', 'm/min'], ['right', '°C']]);
  // Each pen on its own scale: zone 1 (about 182 °C) and the belt (about 2.4 m/min) each
  // use much of the plot's height, while zone 2 sits in the middle of its 0 to 400 range.
  const spans = await trend.locator('polyline').evaluateAll((els) => {
    const by = {};
    for (const el of els) {
      const ys = el.getAttribute('points').split(' ').map((pt) => Number(pt.split(',')[1]));
      const s = (by[el.getAttribute('stroke')] ??= { lo: Infinity, hi: -Infinity });
      s.lo = Math.min(s.lo, ...ys);
      s.hi = Math.max(s.hi, ...ys);
    }
    return by;
  });
  for (const colour of ['#f2994a', '#56ccf2']) assert.ok(spans[colour].hi - spans[colour].lo > 300, `${colour} spans ${JSON.stringify(spans[colour])}`);
  assert.ok(spans['#6fcf97'].lo > 450 && spans['#6fcf97'].hi < 550, JSON.stringify(spans['#6fcf97']));
  // The unit's name is readable, and the foot names each pen's value with its unit.
  const unitPx = await trend.locator('.rt-trend__unit').first().evaluate((el) => parseFloat(getComputedStyle(el).fontSize));
  assert.ok(unitPx >= 12, `unit drawn at ${unitPx}px`);
  assert.match((await trend.locator('.rt-trend__pen').nth(1).textContent()) ?? '', /^Belt [\d.]+ m\/min$/);
  await shot(page, 'runtime-trend-axes');
  await page.setViewportSize({ width: 1600, height: 900 });
  assert.deepEqual(problems, []);
});

test('a page with every component type draws each one inside its box', { timeout: 60_000 }, async () => {
  const { page, problems } = browser;
  await signIn(page, mock.url, 'admin');
  await page.goto(`${mock.url}/app/all-types`);
  await page.getByRole('region', { name: 'Every component' }).waitFor();
  await page.waitForTimeout(1000);
  const boxes = await page.evaluate(() =>
    [...document.querySelectorAll('.rt-canvas > .rt-c')].map((el) => {
      const r = el.getBoundingClientRect();
      const kids = [...el.children].map((k) => k.getBoundingClientRect());
      const inside = kids.every((k) => k.width === 0 || (k.left >= r.left - 1 && k.top >= r.top - 1 && k.right <= r.right + 1 && k.bottom <= r.bottom + 1));
      return { type: el.getAttribute('data-type'), drawn: el.childElementCount > 0 && r.width > 0, inside };
    }),
  );
  assert.equal(boxes.length, 117);
  assert.deepEqual(boxes.filter((b) => !b.drawn).map((b) => b.type), []);
  assert.deepEqual(boxes.filter((b) => !b.inside).map((b) => b.type), []);
  await shot(page, 'runtime-all-types');
  assert.deepEqual(problems, []);
});

test('charts, a data table and a 3D scene draw from the server data', { timeout: 60_000 }, async () => {
  const { page, problems } = browser;
  await signIn(page, mock.url, 'oper.1');
  const asked = mock.state.requests.length;
  await page.goto(`${mock.url}/app/data-views`);
  await page.getByRole('region', { name: 'Data views' }).waitFor();
  // Every chart has drawn its canvas, without a note of a failure.
  for (const id of ['bar', 'range', 'compare', 'xy', 'alarms']) {
    await page.locator(`[data-id="${id}"] .rt-chart__plot canvas`).first().waitFor();
    assert.equal(await page.locator(`[data-id="${id}"] .rt-chart__note`).count(), 0, `${id} shows a note`);
  }
  assert.match((await page.locator('[data-id="range"] .rt-chart').getAttribute('aria-label')) ?? '', /: 12 periods$/);
  assert.match((await page.locator('[data-id="xy"] .rt-chart').getAttribute('aria-label')) ?? '', /: 360 points$/);
  // The table shows the newest page, marks the stale cell, and pages back and forth.
  const table = page.getByRole('table', { name: 'Logged values' });
  await table.locator('tbody tr').nth(19).waitFor();
  assert.deepEqual(await table.locator('th').allTextContents(), ['Time', 'temperature', 'pressure']);
  assert.equal(await table.locator('tbody tr').nth(1).locator('.rt-cell--stale').count(), 1);
  // The newest page moves on as rows are logged, so the way back is told by the buttons
  // and by leaving the older page, not by the first row's time.
  const newest = await table.locator('tbody tr').first().locator('td').first().textContent();
  await page.getByRole('button', { name: 'Older' }).click();
  await page.waitForFunction((t) => document.querySelector('[data-id="rows"] tbody td')?.textContent !== t, newest);
  const older = await table.locator('tbody tr').first().locator('td').first().textContent();
  assert.equal(await page.getByRole('button', { name: 'Newer' }).isEnabled(), true);
  await page.getByRole('button', { name: 'Newer' }).click();
  await page.waitForFunction((t) => document.querySelector('[data-id="rows"] tbody td')?.textContent !== t, older);
  assert.equal(await page.getByRole('button', { name: 'Newer' }).isDisabled(), true);
  // The scene draws in WebGL, loads the model from the asset route and labels the tank
  // with its live value.
  await page.locator('[data-id="scene"] .rt-scene canvas').waitFor();
  await page.waitForFunction(() => /Oil tank\s*[\d.]+ °C/.test(document.querySelector('[data-id="scene"] .rt-scene__labels')?.textContent ?? ''));
  await page.waitForFunction((id) => performance.getEntriesByType('resource').some((e) => e.name.endsWith(`/api/v1/app/assets/${id}`)), MOCK_MODEL);
  await page.waitForTimeout(500);
  assert.equal(await page.locator('[data-id="scene"] [role="alert"]').count(), 0);
  const fetched = mock.state.requests.slice(asked).map((r) => r.path);
  assert.ok(fetched.includes(`/app/assets/${MOCK_MODEL}`));
  assert.ok(fetched.some((x) => x === '/app/alarms/history'));
  await shot(page, 'runtime-data-views');
  assert.deepEqual(problems, []);
});

test('live and stored-data components draw, and a data filter narrows the table', { timeout: 60_000 }, async () => {
  const { page, problems } = browser;
  await signIn(page, mock.url, 'oper.1');
  const asked = mock.state.requests.length;
  await page.goto(`${mock.url}/app/more-data`);
  await page.getByRole('region', { name: 'More data' }).waitFor();
  // The live table shows each value with its unit.
  const live = page.getByRole('table', { name: 'Press now' });
  await page.waitForFunction(() => /Temperature\d+\.\d°C/.test(document.querySelector('[data-id="live"] tbody')?.textContent ?? ''));
  assert.match((await live.locator('tr').nth(2).textContent()) ?? '', /^Speed\d+rpm$/);
  // Charts draw their canvas; the flow chart names the loop it cannot draw.
  for (const id of ['snap', 'flow', 'shifts', 'spread']) await page.locator(`[data-id="${id}"] .rt-chart__plot canvas`).first().waitFor();
  assert.equal(await page.locator('[data-id="snap"] .rt-chart__note').count(), 0);
  assert.equal(await page.locator('[data-id="flow"] .rt-chart__note').textContent(), 'Not drawn (no flow or a loop): Oven → Supply');
  await page.waitForFunction(() => /: \d+ shifts$/.test(document.querySelector('[data-id="shifts"] .rt-chart')?.getAttribute('aria-label') ?? ''));
  assert.equal(await page.locator('[data-id="shifts"] .rt-chart__note').count(), 0);
  await page.waitForFunction(() => /^n \d+ · mean [\d.]+ · σ [\d.]+ .* Cp [\d.]+ · Cpk [\d.]+$/.test(document.querySelector('[data-id="spread"] .rt-chart__note')?.textContent ?? ''));
  // The calendar gives today a value and the days to come none.
  await page.waitForFunction(() => /\d/.test(document.querySelector('[data-id="cal"] .rt-calendar__cell--today .rt-calendar__value')?.textContent ?? ''));
  // The record details show the newest batch; the filter narrows the table to one line and
  // starts it again at the newest rows.
  await page.waitForFunction(() => /Time.*line(Line 1|Line 2)batchB-\d+weight[\d.]+/.test(document.querySelector('[data-id="last"]')?.textContent ?? ''));
  const batches = page.getByRole('table', { name: 'Batches' });
  await batches.locator('tbody tr').nth(9).waitFor();
  const lines = async () => new Set(await batches.locator('tbody tr td:nth-child(2)').allTextContents());
  assert.deepEqual([...(await lines())].sort(), ['Line 1', 'Line 2']);
  const newer = page.locator('[data-id="batches"] button', { hasText: 'Newer' });
  await page.locator('[data-id="batches"] button', { hasText: 'Older' }).click();
  await page.waitForFunction(() => [...document.querySelectorAll('[data-id="batches"] button')].some((b) => b.textContent === 'Newer' && !b.disabled));
  await page.getByRole('combobox', { name: 'Line' }).selectOption('Line 2');
  await page.getByRole('combobox', { name: 'Period' }).selectOption('1h');
  await page.getByRole('button', { name: 'Apply' }).click();
  await page.waitForFunction(() => {
    const cells = [...document.querySelectorAll('[data-id="batches"] tbody tr td:nth-child(2)')].map((td) => td.textContent);
    return cells.length === 10 && cells.every((t) => t === 'Line 2');
  });
  assert.equal(await newer.isDisabled(), true);
  // So does the record details, which reads the same table.
  await page.waitForFunction(() => /lineLine 2/.test(document.querySelector('[data-id="last"]')?.textContent ?? ''));
  const rowsAsked = mock.state.requests.slice(asked).filter((r) => r.path === `/app/data-tables/${MOCK_BATCH_TABLE_ID}/rows`);
  assert.ok(rowsAsked.length > 0);
  // The page's sound button and the header's bell are one sound: silencing it on the
  // page quiets the bell too.
  const sound = page.locator('[data-id="sound"] button');
  await page.waitForFunction(() => /^(Silence alarm sound|Enable sound)$/.test(document.querySelector('[data-id="sound"] button')?.getAttribute('aria-label') ?? ''));
  if ((await sound.getAttribute('aria-label')) === 'Enable sound') await sound.click();
  await page.waitForFunction(() => document.querySelector('[data-id="sound"] button')?.getAttribute('aria-label') === 'Silence alarm sound');
  await page.getByRole('banner').getByRole('button', { name: 'Silence', exact: true }).waitFor();
  await sound.click();
  await page.waitForFunction(() => document.querySelector('[data-id="sound"] button')?.getAttribute('aria-label') === 'No alarm is sounding');
  assert.equal(await page.getByRole('banner').getByRole('button', { name: 'Silence', exact: true }).count(), 0);
  await shot(page, 'runtime-more-data');
  assert.deepEqual(problems, []);
});

// A measurement, not a check of behaviour: it runs alone (web_frame_rate) so that no other
// test shares the processor while frames are counted.
const FPS = process.env.KEL_E2E_FPS === '1';

test('500 components bound to 1,000 changing tags keep the frame rate', { timeout: 90_000, skip: !FPS && 'frame rate: run by web_frame_rate' }, async () => {
  const big = await startMockServer({ seed: true, tags: 1000, tickMs: 1000, dist: DIST, benchCount: 500 });
  const { page, problems } = browser;
  try {
    await signIn(page, big.url, 'admin');
    await page.goto(`${big.url}/app/bench`);
    await page.getByRole('region', { name: 'Benchmark' }).waitFor();
    await page.waitForFunction(() => document.querySelectorAll('.rt-canvas > .rt-c').length === 500);
    await page.waitForTimeout(1500);
    const fps = await page.evaluate(
      () =>
        new Promise((resolve) => {
          let frames = 0;
          const start = performance.now();
          const step = (t) => {
            frames++;
            if (t - start < 5000) requestAnimationFrame(step);
            else resolve((frames * 1000) / (t - start));
          };
          requestAnimationFrame(step);
        }),
    );
    console.log(`runtime benchmark: 500 components, 1000 tags changing every second: ${fps.toFixed(1)} frames per second`);
    // A speed figure, reported: a loaded machine may miss the goal without a fault.
    if (fps < MIN_FPS) console.log(`runtime benchmark: below the goal of ${MIN_FPS} frames per second`);
    assert.deepEqual(problems, []);
  } finally {
    await big.close();
  }
});
