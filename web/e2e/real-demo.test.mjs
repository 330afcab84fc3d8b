// End-to-end against a real server: an administrator loads the demo plant from Devices &
// tags, finds its line and three machines, opens its screen, whose values move by
// themselves, and removes it again. Runs only when KEL_E2E_URL is set; KEL_E2E_SHOTS names a
// folder for the screenshots.
import assert from 'node:assert/strict';
import { mkdir } from 'node:fs/promises';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import { request } from 'playwright-core';
import { launch, ServerApi } from './browser.mjs';

const BASE = process.env.KEL_E2E_URL;
const SHOTS = process.env.KEL_E2E_SHOTS;
const SKIP = !BASE && 'needs KEL_E2E_URL';
const ADMIN = { username: 'admin', password: 'e2e-admin-pass-1' };
const SLOW = { timeout: 30_000 };
const DEMO_MACHINES = ['demo_press', 'demo_oven', 'demo_compressor'];

let browser;
let api;

async function shot(page, name) {
  if (!SHOTS) return;
  await mkdir(SHOTS, { recursive: true });
  await page.screenshot({ path: path.join(SHOTS, name) });
}

before(async () => {
  if (SKIP) return;
  await ServerApi.setUpAdmin(BASE, ADMIN.username, ADMIN.password);
  api = await request.newContext({ baseURL: BASE, extraHTTPHeaders: { 'X-Requested-With': 'XMLHttpRequest' } });
  const r = await api.post('/api/v1/auth/login', { data: ADMIN });
  assert.equal(r.status(), 200, await r.text());
  browser = await launch({ width: 1280, height: 800 });
});

after(async () => {
  await browser?.close();
  await api?.dispose();
});

describe('the demo plant', { skip: SKIP }, () => {
  test('loads with its machines and screen, the screen moves, and it is removed again', { timeout: 120_000 }, async (t) => {
    const { page, problems } = browser;
    t.after(async () => {
      if (t.passed) return;
      console.error(`screen at the failure:\n${await page.locator('body').innerText().catch(() => '?')}`);
      console.error(`problems: ${browser.problems.join('\n')}`);
      await shot(page, 'demo-failure.png').catch(() => {});
    });
    await page.goto(BASE);
    await page.getByRole('heading', { name: 'Sign in' }).waitFor();
    await page.getByLabel('User name').fill(ADMIN.username);
    await page.getByLabel('Password').fill(ADMIN.password);
    await page.getByRole('button', { name: 'Sign in' }).click();
    await page.getByRole('banner').waitFor();
    await page.goto(`${BASE}/admin/machines`);
    await page.getByRole('heading', { name: 'Devices & tags' }).waitFor();

    await page.getByRole('button', { name: 'Load demo plant' }).click();
    const dialog = page.getByRole('dialog', { name: 'Load the demo plant?' });
    await dialog.getByRole('button', { name: 'Load demo plant' }).click();
    await dialog.waitFor({ state: 'detached', ...SLOW });
    await page.getByRole('button', { name: 'Remove demo plant' }).waitFor(SLOW);
    for (const m of DEMO_MACHINES) await page.getByText(m, { exact: true }).first().waitFor(SLOW);
    await page.getByText('Demo line').first().waitFor(SLOW);
    await shot(page, 'demo-loaded.png');
    const status = await (await api.get('/api/v1/admin/demo-plant')).json();
    assert.equal(status.loaded, true);
    assert.equal(status.plant.machineIds.length, 3);
    const pages = await (await api.get('/api/v1/admin/pages')).json();
    assert.ok(JSON.stringify(pages).includes('"demo-plant"'), JSON.stringify(pages));

    // Its screen, published for everyone, shows values that move by themselves.
    await page.getByRole('link', { name: 'Open the demo screen' }).click();
    await page.waitForURL(/\/app\/demo-plant$/);
    const value = '[data-id="m1_v_temperature"] .rt-value__num';
    await page.waitForFunction((s) => /\d/.test(document.querySelector(s)?.textContent ?? ''), value, SLOW);
    const all = (s) => [...document.querySelectorAll(s)].map((e) => e.textContent).join('|');
    const first = await page.evaluate(all, '.rt-value__num');
    await page.waitForFunction(([s, v]) => [...document.querySelectorAll(s)].map((e) => e.textContent).join('|') !== v, ['.rt-value__num', first], SLOW);
    await page.getByText('Demo plant', { exact: true }).first().waitFor();
    // Each machine's lamp says whether it runs, in words beside the light.
    await page.locator('.rt-lamp__label').filter({ hasText: /^(Running|Stopped)$/ }).nth(2).waitFor(SLOW);
    await shot(page, 'demo-screen.png');
    // Every readout's text fits its box at the scale the window gives (no clipped
    // digits), and none shows a bad value: every tag the screen names has one.
    const clipped = await page.evaluate(() => [...document.querySelectorAll('.rt-value, .rt-lamp__label')]
      .filter((e) => e.scrollHeight > e.clientHeight + 1 || e.scrollWidth > e.clientWidth + 1)
      .map((e) => `${e.closest('[data-id]')?.getAttribute('data-id')} ${e.scrollWidth}x${e.scrollHeight} in ${e.clientWidth}x${e.clientHeight}`));
    assert.deepEqual(clipped, []);
    const bad = await page.evaluate(() => [...document.querySelectorAll('.rt-q--bad')].map((e) => e.getAttribute('data-id')));
    assert.deepEqual(bad, []);
    // The alarm table shows every column inside its box: nothing to scroll sideways to, and
    // no word broken inside itself (the demo's narrow table leaves out the source, which the
    // alarm's name says). The press's oil starts above its limit, so its alarm is listed
    // within seconds of the load; acknowledged, it shows the longest state text.
    await page.locator('[data-id="alarms"] td', { hasText: 'Demo press oil temperature high' }).waitFor(SLOW);
    const listed = await (await api.get('/api/v1/app/alarms')).json();
    const keys = listed.alarms.map((a) => a.key);
    const acked = await api.post('/api/v1/app/alarms/ack', { data: { keys, note: '' } });
    assert.equal(acked.status(), 200, await acked.text());
    await page.locator('[data-id="alarms"] td', { hasText: /^Active, acknowledged$/ }).first().waitFor(SLOW);
    const alarmTable = await page.evaluate(() => {
      const e = document.querySelector('[data-id="alarms"] .rt-table');
      if (!e) return null;
      const shown = (x) => x.getClientRects().length > 0;
      const probe = document.createElement('span');
      probe.style.whiteSpace = 'nowrap';
      document.body.appendChild(probe);
      const broken = [...e.querySelectorAll('td')].filter(shown).flatMap((td) => {
        const cs = getComputedStyle(td);
        const inner = td.clientWidth - parseFloat(cs.paddingLeft) - parseFloat(cs.paddingRight);
        probe.style.font = cs.font;
        return td.textContent.split(/\s+/).flatMap((w) => w.split(/(?<=[._])/)).filter((w) => {
          probe.textContent = w;
          return w !== '' && probe.getBoundingClientRect().width > inner + 0.5;
        });
      });
      probe.remove();
      return { scroll: e.scrollWidth, client: e.clientWidth, columns: [...e.querySelectorAll('th')].filter(shown).map((th) => th.textContent), broken };
    });
    assert.deepEqual(alarmTable && alarmTable.columns, ['Priority', 'Alarm', 'Since', 'State'], JSON.stringify(alarmTable));
    assert.ok(alarmTable.scroll <= alarmTable.client + 1, `alarm table ${alarmTable.scroll} px wide in ${alarmTable.client} px`);
    assert.deepEqual(alarmTable.broken, [], 'words broken inside themselves');

    // Removal takes exactly what the load made.
    await page.goto(`${BASE}/admin/machines`);
    await page.getByRole('button', { name: 'Remove demo plant' }).click();
    const remove = page.getByRole('dialog', { name: 'Remove the demo plant?' });
    await remove.getByRole('button', { name: 'Remove demo plant' }).click();
    await remove.waitFor({ state: 'detached', ...SLOW });
    await page.getByRole('button', { name: 'Load demo plant' }).waitFor(SLOW);
    const machines = await (await api.get('/api/v1/admin/machines')).json();
    assert.deepEqual(machines.filter((m) => DEMO_MACHINES.includes(m.name)), []);
    assert.equal((await (await api.get('/api/v1/admin/demo-plant')).json()).loaded, false);
    assert.deepEqual(problems, []);
  });
});
