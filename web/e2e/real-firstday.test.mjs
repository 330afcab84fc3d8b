// End-to-end against a real, freshly migrated server and a running regbench: what a new
// user's first day shows where it used to mislead. The header's alarm count opens the view
// its alarm is in after the alarm cleared unacknowledged; an integer tag on a value dropped
// in the designer reads as an integer; a text tag's test write hints at text; one save of
// the tag grid marks both missing write limits, and a removal leaves the focus on the next
// row's name; a disabled operator is told so on the sign-in page. Runs only when
// KEL_E2E_URL and KEL_E2E_REGBENCH (host:port) are set; KEL_E2E_SHOTS names a folder for
// the screenshots, taken at 1280 x 800.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import { setTimeout as sleep } from 'node:timers/promises';
import { closeAll, explainFailure, launch, ModbusClient, screenshot, signIn } from './browser.mjs';
import { bindTag } from './designer-steps.mjs';
import { adminSession, loggingTable, modbusMachine, mustCall, tagDef } from './real-server.mjs';

const BASE = process.env.KEL_E2E_URL;
const BENCH = process.env.KEL_E2E_REGBENCH;
const SHOTS = process.env.KEL_E2E_SHOTS;
const SKIP = !(BASE && BENCH) && 'needs KEL_E2E_URL and KEL_E2E_REGBENCH';
const SLOW = { timeout: 30_000 };

const ADMIN = { username: 'admin', password: 'E2e-Admin-Pass-2026' };
const OPERATOR = { username: 'op1', password: 'E2e-Operator-Pass-2026' };
const MACHINE = 'press_a';
// regbench holding registers: a DINT speed at 44-45, the level the alarm watches at 50, a
// text of 20 characters at 60-69 and a spare word at 70.
const SPEED = 44;
const LEVEL = 50;
const LIMIT = 80;

let api;
let bench;
let browser;
let machineId;
let operatorId;

const must = (status, method, url, body, headers) => mustCall(api, status, method, url, body, headers);
const shot = (page, name) => screenshot(SHOTS, page, `${name}.png`);

// Until ok() holds, asking every 200 ms; what it last gave.
async function until(what, ok, ms = 20_000) {
  const end = Date.now() + ms;
  for (;;) {
    const got = await what();
    if (ok(got)) return got;
    if (Date.now() > end) throw new Error(`waited ${ms} ms: ${JSON.stringify(got)}`);
    await sleep(200);
  }
}

const levelAlarm = async () => (await must(200, 'GET', '/app/alarms')).json.alarms.find((a) => a.name === 'Level high');

before(async () => {
  if (SKIP) return;
  const [host, port] = BENCH.split(':');
  bench = new ModbusClient(host, Number(port));
  await bench.connect();
  await bench.request(Buffer.from([6, 0, LEVEL, 0, 10]));
  // 1800 as a DINT, high word first.
  await bench.request(Buffer.from([16, 0, SPEED, 0, 2, 4, 0, 0, 1800 >> 8, 1800 & 0xff]));
  const launched = launch({ width: 1280, height: 800 });
  api = await adminSession(BASE, ADMIN);
  operatorId = (await must(201, 'POST', '/admin/users', { username: OPERATOR.username, password: OPERATOR.password, role: 'user', mustChangePassword: false })).json.id;
  const made = await must(201, 'POST', '/admin/machines', modbusMachine(MACHINE, host, port, [
      {
        name: 'Registers',
        registerType: 'holding_register',
        startAddress: 30,
        endAddress: 80,
        sortOrder: 0,
        tags: [
          tagDef('speed', SPEED, 'DINT', { unit: 'rpm' }),
          tagDef('level', LEVEL, 'UINT', { unit: '%' }),
          tagDef('batch_name', 60, 'STRING', { stringLength: 20, writable: true }),
          tagDef('spare', 70, 'UINT'),
        ],
      },
    ]));
  machineId = made.json.machine.id;
  const levelId = made.json.machine.groups[0].tags.find((t) => t.name === 'level').id;
  await must(201, 'POST', '/admin/alarms', {
    tagId: levelId,
    name: 'Level high',
    condition: 'gt',
    setpoint: LIMIT,
    deadband: 0,
    delayMs: 0,
    priority: 2,
    message: 'The tank level is above its limit.',
    enabled: true,
    category: 'alarm',
  });
  browser = await launched;
});

after(() => closeAll(browser, api, bench));

describe('a new user’s first day', { skip: SKIP }, () => {
  test('the alarm count opens the view of an alarm that cleared unacknowledged, and the active view says it waits', { timeout: 90_000 }, async (t) => {
    const { page, problems } = browser;
    explainFailure(t, page);
    await bench.request(Buffer.from([6, 0, LEVEL, 0, 90]));
    await until(levelAlarm, (a) => a?.active === true);
    await bench.request(Buffer.from([6, 0, LEVEL, 0, 10]));
    await until(levelAlarm, (a) => a?.active === false && a.acked === false);

    await signIn(page, BASE, ADMIN);
    const bell = page.getByRole('link', { name: 'Alarms not acknowledged: 1' });
    await bell.waitFor(SLOW);
    await bell.click();
    await page.getByRole('tab', { name: /Not acknowledged/, selected: true }).waitFor(SLOW);
    await page.locator('tr[data-alarm-key]').filter({ hasText: 'Level high' }).waitFor(SLOW);
    await shot(page, 'alarms-from-the-count');

    // The active view, opened from the menu, says what waits and leads there.
    await page.getByRole('tab', { name: /^Active/ }).click();
    const empty = page.locator('.empty');
    await empty.getByText('1 cleared alarm waits for acknowledgement.').waitFor(SLOW);
    assert.equal(await empty.getByText(/Everything is normal/).count(), 0);
    const ackAll = page.getByRole('button', { name: 'Acknowledge all shown (0)' });
    assert.equal(await ackAll.isDisabled(), true);
    const accent = await page.evaluate(() => getComputedStyle(document.documentElement).getPropertyValue('--accent').trim());
    const drawn = await ackAll.evaluate((el) => getComputedStyle(el).backgroundColor);
    assert.notEqual(drawn, 'rgb(29, 100, 168)', `the idle button is drawn in the strong colour ${accent}`);
    await shot(page, 'alarms-active-empty');
    await empty.getByRole('button', { name: 'Show not acknowledged' }).click();
    await page.locator('tr[data-alarm-key]').filter({ hasText: 'Level high' }).waitFor(SLOW);
    assert.deepEqual(problems, []);
  });

  test('a value dropped in the designer on a DINT reads as a whole number with its unit', { timeout: 120_000 }, async (t) => {
    const { page, problems } = browser;
    explainFailure(t, page);
    const { json: created } = await must(201, 'POST', '/admin/pages', { name: 'Press speed', kind: 'page', width: 1280, height: 720 });
    await page.goto(`${BASE}/admin/pages/${created.id}`);
    await page.getByRole('button', { name: 'Save draft' }).and(page.locator(':enabled')).waitFor(SLOW);
    const canvas = page.getByTestId('design-canvas');
    await page.getByRole('button', { name: 'Value', exact: true }).first().dragTo(canvas, { targetPosition: { x: 40, y: 40 } });
    await canvas.getByRole('button', { name: 'value1' }).waitFor();
    await bindTag(page, 'value', `${MACHINE}.speed`);
    await page.getByRole('button', { name: 'Save draft' }).click();
    await page.getByText('Draft saved.').waitFor(SLOW);
    await page.getByRole('button', { name: 'Publish' }).and(page.locator(':enabled')).waitFor(SLOW);
    await page.getByRole('button', { name: 'Publish' }).click();
    await page.getByRole('button', { name: 'Publish now' }).click();
    await page.getByText('Published version 1.').waitFor(SLOW);
    const { json: summary } = await must(200, 'GET', `/admin/pages/${created.id}`);

    // The plant screen brings no code of the records, recipes or dashboards it does not show.
    const scripts = [];
    const onRequest = (r) => r.resourceType() === 'script' && scripts.push(new URL(r.url()).pathname);
    page.on('request', onRequest);
    await page.goto(`${BASE}/app/${summary.slug}`);
    const num = page.locator('.rt-value__num');
    await page.waitForFunction(() => /\d/.test(document.querySelector('.rt-value__num')?.textContent ?? ''), null, SLOW);
    page.off('request', onRequest);
    assert.equal(await num.textContent(), '1800');
    assert.equal(await page.locator('.rt-value__unit').textContent(), 'rpm');
    assert.ok(scripts.some((s) => /RuntimeScreen-/.test(s)), `scripts: ${scripts.join(' ')}`);
    assert.deepEqual(scripts.filter((s) => /\/(Dashboards|Reports|LiveReports|RecordData|RecordTables|RecipeRecords|Recipes|RecipeLoad|Logbook|production|recipe)-/.test(s)), []);
    await shot(page, 'runtime-dint');

    // The designer's stand-in carries the tag's unit, as the runtime draws it.
    await page.goto(`${BASE}/admin/pages/${created.id}`);
    await page.getByTestId('design-canvas').locator('.rt-value__unit', { hasText: 'rpm' }).waitFor(SLOW);
    await shot(page, 'designer-value-unit');
    assert.deepEqual(problems, []);
  });

  test('the test write of a text tag hints at text, within the protocol’s rule', { timeout: 60_000 }, async (t) => {
    const { page, problems } = browser;
    explainFailure(t, page);
    await page.goto(`${BASE}/`);
    await page.getByRole('button', { name: 'Test write batch_name' }).click();
    const dialog = page.getByRole('dialog', { name: `Test write: ${MACHINE} · batch_name` });
    await dialog.getByText('Text, up to 20 characters').waitFor(SLOW);
    assert.equal(await dialog.getByText('A number, or on / off').count(), 0);
    await dialog.getByText('Only coils and holding registers can be written.', { exact: false }).waitFor();
    await shot(page, 'test-write-text');
    await dialog.getByRole('button', { name: 'Close' }).click();
    assert.deepEqual(problems, []);
  });

  test('one save marks both missing write limits; a removal puts the focus on the next row’s name', { timeout: 60_000 }, async (t) => {
    const { page, problems } = browser;
    explainFailure(t, page);
    await page.goto(`${BASE}/admin/machines/${machineId}`);
    await page.getByLabel('Writable spare').check();
    await page.getByRole('button', { name: 'Save groups and tags' }).click();
    const marked = (f) => page.getByLabel(f, { exact: true }).and(page.locator('[aria-invalid="true"]'));
    await marked('writeMin of spare').or(marked('writeMax of spare')).first().waitFor(SLOW);
    for (const f of ['writeMin of spare', 'writeMax of spare']) assert.equal(await page.getByLabel(f, { exact: true }).getAttribute('aria-invalid'), 'true', `${f} is marked`);
    await shot(page, 'tag-grid-limits');

    await page.getByRole('button', { name: 'Remove level' }).focus();
    await page.keyboard.press('Enter');
    await page.getByRole('button', { name: 'Remove level' }).waitFor({ state: 'detached' });
    const focused = await page.evaluate(() => {
      const el = document.activeElement;
      return el?.labels?.[0]?.textContent ?? el?.getAttribute('aria-label') ?? el?.tagName;
    });
    assert.equal(focused, 'Name of batch_name');
    assert.deepEqual(problems, []);
  });

  test('a recipe template’s save says who sees it, and that no shared screen does yet', { timeout: 60_000 }, async (t) => {
    const { page, problems } = browser;
    explainFailure(t, page);
    await page.goto(`${BASE}/admin/recipe-templates`);
    await page.getByRole('button', { name: 'New template' }).click();
    const dialog = page.getByRole('dialog');
    await dialog.getByLabel('Name', { exact: true }).fill('Press recipes');
    await dialog.getByLabel('Machine', { exact: true }).selectOption({ label: MACHINE });
    await dialog.getByRole('button', { name: 'Save template' }).click();
    await page.getByText(`Saved. No shared screen shows ${MACHINE} yet, so only administrators see “Press recipes”.`, { exact: false }).waitFor(SLOW);
    await shot(page, 'recipe-template-nobody');

    // The speed page shows the machine: shared with the operator, it lets them in.
    const pages = (await must(200, 'GET', '/admin/pages')).json;
    const speed = (Array.isArray(pages) ? pages : pages.pages).find((p) => p.name === 'Press speed');
    await must(200, 'PUT', `/admin/pages/${speed.id}/grants`, [{ userId: operatorId, level: 'operate' }]);
    await page.getByRole('button', { name: 'Press recipes' }).click();
    await page.getByRole('dialog').getByRole('button', { name: 'Save template' }).click();
    await page.getByText(`“Press recipes”: ${OPERATOR.username} (operator, may load).`, { exact: false }).waitFor(SLOW);
    await shot(page, 'recipe-template-audience');
    assert.deepEqual(problems, []);
  });

  test('beside Make it now, a report makes its running day so far', { timeout: 60_000 }, async (t) => {
    const { page, problems } = browser;
    explainFailure(t, page);
    const tags = (await must(200, 'GET', '/admin/tags')).json;
    const level = tags.find((x) => x.fullName === `${MACHINE}.level`);
    await loggingTable(api, 'press_log', [{ columnName: 'level', tagId: level.id }]);
    const { json: report } = await must(201, 'POST', '/admin/reports', {
      name: 'Press day',
      period: 'day',
      rowsPer: 'hour',
      columns: [{ tagId: level.id, fn: 'avg', label: '', decimals: 1 }],
      schedule: false,
      email: [],
      enabled: true,
      brand: {},
    });
    await page.goto(`${BASE}/admin/reports/${report.id}`);
    const runs = page.getByRole('region', { name: 'Runs' });
    await runs.getByRole('button', { name: 'Make it now' }).waitFor(SLOW);
    assert.deepEqual(await runs.getByLabel('Make it for').locator('option').allInnerTexts(), ['The last whole day', 'This day so far', 'Today so far, from midnight', 'From … to …']);
    await runs.getByRole('button', { name: 'Make this day so far' }).click();
    await runs.locator('tr[data-run-id]').first().waitFor(SLOW);
    const { json: made } = await must(200, 'GET', `/admin/reports/${report.id}/runs`);
    const list = Array.isArray(made) ? made : made.runs;
    assert.equal(list.length, 1);
    const start = new Date(list[0].periodStart);
    const midnight = new Date();
    midnight.setHours(0, 0, 0, 0);
    assert.equal(start.getTime(), midnight.getTime(), `the run covers today: ${JSON.stringify(list[0])}`);
    await runs.scrollIntoViewIfNeeded();
    await shot(page, 'report-make-so-far');

    await page.goto(`${BASE}/admin/remote-access`);
    await page.getByRole('heading', { name: 'Support from the maker' }).waitFor(SLOW);
    assert.equal(await page.getByText(/Tolvane support|Tolvane sets it up/).count(), 0);
    await shot(page, 'remote-access');
    assert.deepEqual(problems, []);
  });

  test('an operator whose account is disabled is told so and whom to ask', { timeout: 60_000 }, async (t) => {
    const op = await launch({ width: 1280, height: 800 });
    t.after(() => op.close());
    explainFailure(t, op.page);
    await signIn(op.page, BASE, OPERATOR);
    await op.page.getByRole('heading', { name: 'Alarms', exact: true }).waitFor(SLOW);
    // The live channel is open before the account changes.
    await op.page.locator('.conn--open').waitFor(SLOW);
    await must(200, 'PUT', `/admin/users/${operatorId}`, { displayName: '', email: '', role: 'user', isKiosk: false, hideNavigation: false, disabled: true });
    await op.page.getByRole('heading', { name: 'Sign in' }).waitFor(SLOW);
    const said = await op.page.locator('main').innerText();
    assert.match(said, /disabled/);
    assert.match(said, /Ask an administrator/);
    assert.doesNotMatch(said, /Your account was changed/);
    await shot(op.page, 'signed-out-disabled');
    assert.deepEqual(op.problems, []);
  });
});
