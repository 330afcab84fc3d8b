// End-to-end against a real server: a new administrator finds the way from the empty start
// screen to a first machine or the demo plant, loads the demo plant, finds its line and
// three machines, opens its screen, whose machines run and make parts (counted in the
// database) with no alarm at the start, sees the alarms that the machines' own process
// raises once it runs faster, read whole in the screen's narrow alarm table, and removes
// the plant again. Runs only when KEL_E2E_URL is set; KEL_E2E_SHOTS names a folder for the
// screenshots.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import { closeAll, explainFailure, launch, screenshot, ServerApi, signIn } from './browser.mjs';
import { signedInSession } from './real-server.mjs';

const BASE = process.env.KEL_E2E_URL;
const SHOTS = process.env.KEL_E2E_SHOTS;
const SKIP = !BASE && 'needs KEL_E2E_URL';
const ADMIN = { username: 'admin', password: 'e2e-admin-pass-1' };
const SLOW = { timeout: 30_000 };
const DEMO_MACHINES = ['demo_press', 'demo_oven', 'demo_compressor'];

let browser;
let api;

const shot = (page, name) => screenshot(SHOTS, page, name);

before(async () => {
  if (SKIP) return;
  await ServerApi.setUpAdmin(BASE, ADMIN.username, ADMIN.password);
  api = await signedInSession(BASE, ADMIN);
  browser = await launch({ width: 1280, height: 800 });
});

after(() => closeAll(browser, api));

describe('the demo plant', { skip: SKIP }, () => {
  test('loads with its machines and screen, the screen moves, and it is removed again', { timeout: 120_000 }, async (t) => {
    const { page, problems } = browser;
    explainFailure(t, page, { problems, save: () => shot(page, 'demo-failure.png') });
    await signIn(page, BASE, ADMIN);
    // The empty start screen offers both ways to a first machine.
    const empty = page.locator('.empty').filter({ hasText: 'No machines yet' });
    await empty.getByRole('link', { name: 'Load the demo plant' }).waitFor(SLOW);
    await shot(page, 'demo-start-empty.png');
    await empty.getByRole('link', { name: 'Add a machine' }).click();
    await page.getByRole('heading', { name: 'Devices & tags' }).waitFor();
    await page.getByRole('dialog', { name: 'New machine' }).getByRole('button', { name: 'Cancel' }).click();
    await page.goto(BASE);
    await empty.getByRole('link', { name: 'Load the demo plant' }).click();
    await page.getByRole('heading', { name: 'Devices & tags' }).waitFor();
    const dialog = page.getByRole('dialog', { name: 'Load the demo plant?' });
    await dialog.getByRole('button', { name: 'Load demo plant' }).click();
    await dialog.waitFor({ state: 'detached', ...SLOW });
    const loadedAt = Date.now();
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

    // The press and the oven run from the load on and make parts, which the demo table in
    // the database counts; nothing has raised an alarm.
    for (const id of ['m1_running', 'm2_running']) await page.locator(`[data-id="${id}"] .rt-lamp__label`, { hasText: /^Running$/ }).waitFor(SLOW);
    const made = async () => {
      const t = await (await api.get(`/api/v1/admin/data-tables/${status.plant.tableId}/rows?limit=1`)).json();
      const at = (name) => t.columns.findIndex((c) => c.name === name);
      const row = t.rows[0] ?? [];
      return { pressRuns: row[at('demo_press_running')], ovenRuns: row[at('demo_oven_running')], pressed: row[at('demo_press_parts')] ?? 0, cured: row[at('demo_oven_parts')] ?? 0 };
    };
    let counted = await made();
    for (const until = Date.now() + 30_000; !(counted.pressed > 0 && counted.cured > 0) && Date.now() < until; ) {
      await page.waitForTimeout(1000);
      counted = await made();
    }
    assert.deepEqual({ ...counted, pressed: counted.pressed > 0, cured: counted.cured > 0 }, { pressRuns: true, ovenRuns: true, pressed: true, cured: true }, JSON.stringify(counted));
    // The oven cures only parts the press pressed.
    assert.ok(counted.cured <= counted.pressed, JSON.stringify(counted));
    // The three temperatures, all in °C, share one axis: 0.1 °C of oven noise fills no chart.
    const trendAxes = () => [...document.querySelectorAll('[data-id="trend"] .rt-trend__axis')].map((e) => e.dataset.unit).join('|');
    await page.waitForFunction(() => [...document.querySelectorAll('[data-id="trend"] .rt-trend__axis')].map((e) => e.dataset.unit).join('|') === '°C', null, SLOW).catch(() => {});
    assert.equal(await page.evaluate(trendAxes), '°C');
    // An alarm of the first values would have tripped by now (2 s delay, 1 s scans).
    await page.waitForTimeout(Math.max(0, 8_000 - (Date.now() - loadedAt)));
    assert.deepEqual((await (await api.get('/api/v1/app/alarms')).json()).alarms, []);
    await page.locator('[data-id="alarms"] td', { hasText: /^No alarms$/ }).waitFor();
    // Each machine's lamp says whether it runs, in words beside the light.
    await page.locator('.rt-lamp__label').filter({ hasText: /^(Running|Stopped)$/ }).nth(2).waitFor(SLOW);
    await shot(page, 'demo-screen.png');
    await page.locator('[data-id="trend"]').screenshot({ path: SHOTS ? `${SHOTS}/demo-trend.png` : `${process.env.TMPDIR ?? '/tmp'}/kel-demo-trend.png` });
    // Every readout's text fits its box at the scale the window gives (no clipped
    // digits), and none shows a bad value: every tag the screen names has one.
    const clipped = await page.evaluate(() => [...document.querySelectorAll('.rt-value, .rt-lamp__label')]
      .filter((e) => e.scrollHeight > e.clientHeight + 1 || e.scrollWidth > e.clientWidth + 1)
      .map((e) => `${e.closest('[data-id]')?.getAttribute('data-id')} ${e.scrollWidth}x${e.scrollHeight} in ${e.clientWidth}x${e.clientHeight}`));
    assert.deepEqual(clipped, []);
    const bad = await page.evaluate(() => [...document.querySelectorAll('.rt-q--bad')].map((e) => e.getAttribute('data-id')));
    assert.deepEqual(bad, []);

    // Six times faster, the machines' process raises its alarms within a minute: the
    // press's oil warms and its pressure builds during a run, the compressor's receiver
    // empties while it is unloaded; the oven, running with parts, raises none.
    for (const id of status.plant.machineIds) {
      const r = await api.put(`/api/v1/admin/simulator/machines/${id}/control`, { data: { running: true, speed: 6 } });
      assert.equal(r.status(), 200, await r.text());
    }
    const caused = ['Demo press oil temperature high', 'Demo compressor pressure low', 'Demo press pressure high'];
    const rows = page.locator('[data-id="alarms"] tbody tr');
    for (const name of caused) await rows.filter({ hasText: name }).waitFor({ timeout: 90_000 });
    const listed = (await (await api.get('/api/v1/app/alarms')).json()).alarms.map((a) => a.name);
    assert.deepEqual(listed.filter((n) => !caused.includes(n)), [], `alarms no process step causes: ${listed}`);

    // The narrow alarm table shows every alarm whole: its state under its name, nothing to
    // scroll to, no word broken across lines.
    const alarmTable = await page.evaluate(() => {
      const e = document.querySelector('[data-id="alarms"] .rt-table');
      if (!e) return null;
      const shown = (x) => x.getClientRects().length > 0;
      const broken = [];
      const walk = document.createTreeWalker(e, NodeFilter.SHOW_TEXT);
      while (walk.nextNode()) {
        const n = walk.currentNode;
        for (const m of n.data.matchAll(/\S+/g)) {
          const r = document.createRange();
          r.setStart(n, m.index);
          r.setEnd(n, m.index + m[0].length);
          if ([...r.getClientRects()].filter((x) => x.width > 0).length > 1) broken.push(m[0]);
        }
      }
      const rowHeights = [...e.querySelectorAll('tbody tr')].map((tr) => tr.getBoundingClientRect().height);
      return {
        width: [e.scrollWidth, e.clientWidth],
        height: [e.scrollHeight, e.clientHeight],
        // Room for all four of the plant's alarms at the tallest row's height.
        four: [e.querySelector('thead').getBoundingClientRect().height + 4 * Math.max(...rowHeights), e.getBoundingClientRect().height],
        columns: [...e.querySelectorAll('th')].filter(shown).map((th) => th.textContent),
        states: [...e.querySelectorAll('.rt-alarmtable__under')].filter(shown).map((d) => d.textContent),
        broken,
      };
    });
    await shot(page, 'demo-screen-alarms.png');
    assert.deepEqual(alarmTable && alarmTable.columns, ['Priority', 'Alarm', 'Since'], JSON.stringify(alarmTable));
    assert.ok(alarmTable.states.length >= 3 && alarmTable.states.every((t) => /^(Active|Cleared)/.test(t)), JSON.stringify(alarmTable));
    assert.ok(alarmTable.width[0] <= alarmTable.width[1] + 1, `alarm table ${alarmTable.width[0]} px wide in ${alarmTable.width[1]} px`);
    assert.ok(alarmTable.height[0] <= alarmTable.height[1] + 1, `alarm table ${alarmTable.height[0]} px high in ${alarmTable.height[1]} px`);
    assert.ok(alarmTable.four[0] <= alarmTable.four[1], `four alarms need ${alarmTable.four[0]} px of ${alarmTable.four[1]} px`);
    assert.deepEqual(alarmTable.broken, [], 'words broken across lines');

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
