// End-to-end against a real, freshly migrated server with the simulated machine sim_01:
// every production and administration screen as a new administrator finds it, each
// screenshotted at 1280x800 and checked for overflow and unlabelled controls; a work
// order raised, started and completed on the maintenance screen; a backup
// taken from the screen, listed and taken through the restore's confirmations; an
// operator's logbook entry and record row from an HMI page, with a refused value shown at
// its field in the server's words and nothing saved; the link policy of the runtime
// settings on an HMI page; money in the plant's currency, set beside the tariffs, and in
// the browser language's while none is set. Runs only when KEL_E2E_URL is set;
// KEL_E2E_SHOTS names a folder for the screenshots, KEL_E2E_BACKUP_NAME (written by the
// script) a file for the name of the backup it made.
import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import { mkdtemp, readFile, writeFile } from 'node:fs/promises';
import os from 'node:os';
import path from 'node:path';
import { createRequire } from 'node:module';
import { promisify } from 'node:util';
import { after, before, describe, test } from 'node:test';
import { closeAll, explainFailure, launch, screenshot, signIn } from './browser.mjs';
import { adminSession, mustCall } from './real-server.mjs';
import { startPair } from './fake-pair.mjs';

// An independent workbook writer (the one the report workbook's interop test reads with).
const XLSX = createRequire(import.meta.url)('../../test/peers/xlsx/node_modules/xlsx');

const BASE = process.env.KEL_E2E_URL;
const SHOTS = process.env.KEL_E2E_SHOTS;
const SKIP = !BASE && 'needs KEL_E2E_URL';
const SLOW = { timeout: 30_000 };

const USERS = {
  admin: { username: 'admin', password: 'e2e-admin-pass-1' },
  operator: { username: 'op.anna', password: 'e2e-oper-pass-1', role: 'user' },
  supervisor: { username: 'sup.ravi', password: 'e2e-super-pass-1', role: 'supervisor' },
};

let api;
let browser;

const must = async (status, method, url, body) => (await mustCall(api, status, method, url, body)).json;

const shot = (page, name) => screenshot(SHOTS, page, `${name}.png`);

// Readable at 1280x800: nothing wider than the window, every control named.
async function readable(page, what) {
  const found = await page.evaluate(() => {
    const out = [];
    if (document.documentElement.scrollWidth > window.innerWidth + 1) out.push(`the page is ${document.documentElement.scrollWidth}px wide`);
    for (const el of document.querySelectorAll('input, select, textarea, button')) {
      if (el.type === 'hidden' || el.closest('[hidden]')) continue;
      const r = el.getBoundingClientRect();
      if (r.width === 0 && r.height === 0) continue;
      const named = (el.labels && el.labels.length > 0) || el.getAttribute('aria-label') || el.getAttribute('aria-labelledby') || (el.tagName === 'BUTTON' && el.textContent.trim());
      if (!named) out.push(`unlabelled ${el.tagName.toLowerCase()} ${el.outerHTML.slice(0, 80)}`);
    }
    return out;
  });
  assert.deepEqual(found, [], what);
}

async function open(page, menu, link) {
  await page.getByRole('button', { name: menu, exact: true }).click();
  await page.getByRole('navigation', { name: 'Screens' }).getByRole('link', { name: link, exact: true }).click();
}

before(async () => {
  if (SKIP) return;
  api = await adminSession(BASE, USERS.admin);
  await must(201, 'POST', '/admin/users', { ...USERS.operator, displayName: 'Anna', mustChangePassword: false });
  await must(201, 'POST', '/admin/users', { ...USERS.supervisor, displayName: 'Ravi', mustChangePassword: false });
  // The harness adds sim_01 before the server starts; a server started by hand gets it here.
  const machines = await must(200, 'GET', '/admin/machines');
  const list = Array.isArray(machines) ? machines : machines.machines ?? [];
  if (!list.some((m) => m.name === 'sim_01')) await must(201, 'POST', '/admin/simulator/machines', { name: 'sim_01' });
  browser = await launch({ width: 1280, height: 800 });
});

after(() => closeAll(browser, api));

describe('production records and administration', { skip: SKIP }, () => {
  let tableId = 0;

  test('every screen opens from the menus and reads at 1280x800', { timeout: 180_000 }, async (t) => {
    const { page, problems } = browser;
    explainFailure(t, page);
    await signIn(page, BASE, USERS.admin);
    const screens = [
      ['Production', 'Energy', 'Energy and utilities', 'energy'],
      ['Production', 'OEE', 'OEE', 'oee'],
      ['Production', 'Maintenance', 'Maintenance', 'maintenance'],
      ['Production', 'Shift logbook', 'Shift logbook', 'logbook'],
      ['Production', 'Help and contact', 'Help and contact', 'help'],
      ['Configure', 'Record tables', 'Record tables', 'record-tables'],
      ['Administer', 'Runtime settings', 'Runtime settings', 'runtime-settings'],
      ['Administer', 'Backups', 'Backups', 'backups'],
      ['Administer', 'Updates', 'Software updates', 'updates'],
      ['Administer', 'Outside databases', 'Outside databases', 'sql'],
      ['Administer', 'System', 'System', 'system'],
    ];
    for (const [menu, link, title, name] of screens) {
      await open(page, menu, link);
      await page.getByRole('heading', { name: title, exact: true }).waitFor();
      await page.waitForLoadState('networkidle');
      await page.locator('.spinner').first().waitFor({ state: 'detached', ...SLOW }).catch(() => {});
      await shot(page, name);
      await readable(page, name);
    }
    // The set-up views behind the tabs.
    await open(page, 'Production', 'Energy');
    for (const tab of ['Meters', 'Tariffs', 'Alerts']) {
      await page.getByRole('tab', { name: tab }).click();
      await page.waitForLoadState('networkidle');
      await shot(page, `energy-${tab.toLowerCase()}`);
      await readable(page, `energy ${tab}`);
    }
    await open(page, 'Production', 'OEE');
    await page.getByRole('tab', { name: 'Set-up' }).click();
    await page.getByRole('button', { name: 'Set up sim_01' }).click();
    await page.getByRole('dialog').getByLabel('Running state (on/off tag)').waitFor();
    await shot(page, 'oee-setup');
    await readable(page, 'OEE set-up');
    await page.keyboard.press('Escape');
    await open(page, 'Production', 'Maintenance');
    await page.getByRole('tab', { name: 'Plans' }).click();
    await page.getByRole('button', { name: 'New plan' }).click();
    const plan = page.getByRole('dialog');
    await plan.getByLabel('Machine').selectOption({ label: 'sim_01' });
    await plan.getByLabel('Task').fill('Grease the spindle');
    await plan.getByLabel('Count', { exact: true }).fill('1000');
    await plan.getByRole('button', { name: 'Save plan' }).click();
    // Checked in the browser first, in the server's words.
    await plan.getByText('Choose the counter tag (parts, strokes, cycles)').waitFor();
    await shot(page, 'maintenance-plan-refused');
    await plan.getByLabel('Counter tag').selectOption({ label: 'counter (UINT)' });
    await plan.getByRole('button', { name: 'Save plan' }).click();
    await plan.waitFor({ state: 'detached', ...SLOW });
    await page.locator('tr[data-plan="Grease the spindle"]').waitFor();
    await shot(page, 'maintenance-plans');
    await readable(page, 'maintenance plans');
    assert.deepEqual(problems, []);
  });

  test('the updates page says what is so: with no update address nothing is checked online, and it says when the folder was read', { timeout: 60_000 }, async (t) => {
    const { page, problems } = browser;
    explainFailure(t, page);
    await signIn(page, BASE, USERS.admin);
    assert.equal((await must(200, 'GET', '/admin/update')).onlineConfigured, false, 'the server under test has no update address');
    await open(page, 'Administer', 'Updates');
    const facts = page.getByRole('region', { name: 'This server' });
    const value = (term) => facts.locator('dt').filter({ hasText: new RegExp(`^${term}$`) }).locator('xpath=following-sibling::dd[1]');
    const says = async () => ({ online: await value('Online check').innerText(), folder: await value('Update folder read').innerText(), all: await facts.innerText() });
    await value('Online check').waitFor(SLOW);
    let seen = await says();
    assert.equal(seen.online, 'Off: no update address is set, so nothing is checked online');
    assert.match(seen.folder, /\d/, 'the folder was read at start-up');
    assert.doesNotMatch(seen.all, /Last checked|Online check failed/);
    // Asking now reads the folder again and still goes nowhere online.
    const checked = page.waitForResponse((r) => r.url().endsWith('/api/v1/admin/update/check'), SLOW);
    await page.getByRole('button', { name: 'Check for updates' }).click();
    assert.equal((await checked).status(), 200);
    await page.getByRole('button', { name: 'Check for updates' }).waitFor(SLOW);
    seen = await says();
    assert.equal(seen.online, 'Off: no update address is set, so nothing is checked online');
    assert.doesNotMatch(seen.all, /Online check failed/);
    assert.equal(await page.getByRole('alert').count(), 0);
    await shot(page, 'updates-no-address');
    await readable(page, 'updates');
    assert.deepEqual(problems, []);
  });

  test('a work order raised on the maintenance screen is started and completed with its remarks, time and parts', { timeout: 90_000 }, async (t) => {
    const { page, problems } = browser;
    explainFailure(t, page);
    await signIn(page, BASE, USERS.admin);
    await open(page, 'Production', 'Maintenance');
    await page.getByRole('table', { name: 'Work orders' }).getByText('No work orders.').waitFor(SLOW);
    await page.getByRole('button', { name: 'Report a breakdown' }).click();
    const raise = page.getByRole('dialog');
    await raise.getByLabel('Machine').selectOption({ label: 'sim_01' });
    await raise.getByLabel('What is wrong').fill('Coolant leak at the spindle');
    await raise.getByLabel('Notes').fill('Puddle under the machine at shift start');
    await raise.getByRole('button', { name: 'Raise work order' }).click();
    await raise.waitFor({ state: 'detached', ...SLOW });
    const row = page.locator('tr[data-work-order]').filter({ hasText: 'Coolant leak at the spindle' });
    await row.waitFor(SLOW);
    // Priorities read as the forms offer them.
    assert.match(await row.innerText(), /Breakdown\s+High\s+Open/);
    await shot(page, 'maintenance-work-orders');
    await readable(page, 'maintenance work orders');

    await row.getByRole('button', { name: 'Coolant leak at the spindle' }).click();
    const order = page.getByRole('dialog');
    assert.equal(await order.locator('dt', { hasText: 'Kind and priority' }).locator('xpath=following-sibling::dd[1]').innerText(), 'Breakdown · High');
    await order.getByRole('button', { name: 'Start work' }).click();
    await order.locator('dd[data-status="in_progress"]').waitFor(SLOW);
    await order.getByLabel('Remarks on completion').fill('Hose clamp tightened, leak gone');
    await order.getByLabel('Time spent (minutes)').fill('30');
    await order.getByLabel('Spare parts used (one a line)').fill('Hose clamp 40 mm');
    await shot(page, 'maintenance-work-order');
    await readable(page, 'maintenance work order');
    await order.getByRole('button', { name: 'Complete' }).click();
    await order.locator('dd[data-status="done"]').waitFor(SLOW);
    assert.notEqual(await order.locator('dd[data-completed]').getAttribute('data-completed'), '');
    await shot(page, 'maintenance-work-order-done');

    // The server holds the completion as the screen showed it.
    const done = await must(200, 'GET', '/maintenance/work-orders?status=done');
    assert.equal(done.length, 1);
    assert.deepEqual(
      [done[0].title, done[0].kind, done[0].remarks, done[0].minutesSpent, done[0].spareParts, done[0].completedBy],
      ['Coolant leak at the spindle', 'breakdown', 'Hose clamp tightened, leak gone', 30, ['Hose clamp 40 mm'], USERS.admin.username],
    );
    assert.ok(done[0].startedAt && done[0].completedAt);
    await page.keyboard.press('Escape');
    await page.getByRole('table', { name: 'Work orders' }).getByText('No work orders.').waitFor(SLOW);
    assert.deepEqual(problems, []);
  });

  test('a backup taken now is listed, and its restore asks twice before it gives the command', { timeout: 120_000 }, async (t) => {
    const { page, problems } = browser;
    explainFailure(t, page);
    await must(201, 'POST', '/app/logbook', { category: 'note', note: 'Written before the backup' });
    await open(page, 'Administer', 'Backups');
    await page.getByRole('button', { name: 'Back up now' }).click();
    await page.getByText(/^Backup .* made \(/).waitFor({ timeout: 90_000 });
    const row = page.locator('tr[data-backup]').first();
    await row.waitFor();
    const name = await row.getAttribute('data-backup');
    await shot(page, 'backups-listed');
    await row.getByRole('button', { name: `Restore ${name}…` }).click();
    const dlg = page.getByRole('dialog');
    const show = dlg.getByRole('button', { name: 'Show the restore command' });
    assert.equal(await show.isDisabled(), true);
    await dlg.getByRole('checkbox', { name: /everything since this backup is replaced/ }).check();
    assert.equal(await show.isDisabled(), true, 'the name is still to be typed');
    await dlg.getByLabel("Type the backup's name to confirm").fill(name);
    await shot(page, 'backup-restore-confirm');
    await show.click();
    const cmd = await dlg.getByLabel('Restore command').innerText();
    assert.match(cmd, new RegExp(`tolvane restore --yes '.*${name}'`));
    await shot(page, 'backup-restore-command');
    await dlg.getByRole('button', { name: 'Close' }).click();
    if (process.env.KEL_E2E_BACKUP_NAME) await writeFile(process.env.KEL_E2E_BACKUP_NAME, name);
    assert.deepEqual(problems, []);
  });

  test("the health report of the last day shows on the system page, and its PDF holds the server's version and its services' states", { timeout: 90_000 }, async (t) => {
    const { page, problems } = browser;
    explainFailure(t, page);
    const health = await must(200, 'GET', '/health');
    const version = health.build?.version;
    assert.ok(version, `no version in the health answer: ${JSON.stringify(health.build)}`);
    await open(page, 'Administer', 'System');
    await page.getByRole('tab', { name: 'Health report' }).click();
    const services = page.getByRole('table', { name: 'Services of the report' });
    await services.locator('tbody tr').first().waitFor(SLOW);
    await shot(page, 'health-report');
    await readable(page, 'health report');
    const [d] = await Promise.all([page.waitForEvent('download', SLOW), page.getByRole('button', { name: 'Download the PDF' }).click()]);
    assert.match(d.suggestedFilename(), /^kelvanor-health-.*\.pdf$/);
    const file = path.join(await mkdtemp(path.join(os.tmpdir(), 'kel-health-')), d.suggestedFilename());
    await d.saveAs(file);
    const { stdout: text } = await promisify(execFile)('pdftotext', ['-layout', file, '-']);
    assert.ok(text.includes(version), `the PDF does not name version ${version}`);
    assert.match(text, /Services/);
    assert.match(text, /\brunning\b/, 'the PDF shows no service state');
    assert.deepEqual(problems, []);
  });

  test('the system page says what is so: the site by the name it was given, and no restart where the server cannot restart itself', { timeout: 60_000 }, async (t) => {
    const { page, problems } = browser;
    explainFailure(t, page);
    const settings = await must(200, 'GET', '/admin/settings');
    await must(200, 'PUT', '/admin/settings', { ...settings, siteName: 'Plant A' });
    t.after(() => must(200, 'PUT', '/admin/settings', settings));
    await signIn(page, BASE, USERS.admin);
    await open(page, 'Administer', 'System');
    const server = page.getByRole('region', { name: 'Server', exact: true });
    const value = (term) => server.locator('dt').filter({ hasText: new RegExp(`^${term}$`) }).locator('xpath=following-sibling::dd[1]');
    await value('Server').waitFor(SLOW);
    assert.equal(await value('Server').innerText(), 'Plant A');
    // The server under test runs from the command line: it cannot restart itself, so no
    // restart is offered, and the page says how to restart it instead.
    assert.equal((await must(200, 'GET', '/admin/system')).canRestart, false);
    assert.equal(await value('Can restart itself').innerText(), 'No');
    assert.equal(await page.getByRole('button', { name: /Restart the server/ }).count(), 0);
    await server.getByText(/systemctl restart tolvane/).waitFor();
    await shot(page, 'system-overview');
    await readable(page, 'system overview');
    await page.getByRole('tab', { name: 'Health report' }).click();
    await page.getByRole('region', { name: 'Summary' }).locator('dd', { hasText: /^Plant A$/ }).waitFor(SLOW);
    assert.deepEqual(problems, []);
  });

  test('the link policy set in runtime settings opens an allowed link on an HMI page and refuses another', { timeout: 90_000 }, async (t) => {
    const { page, context, problems } = browser;
    explainFailure(t, page);
    await open(page, 'Administer', 'Runtime settings');
    await page.getByLabel('Allowed addresses (one a line, http:// or https://)').fill(`${BASE}/help`);
    await page.getByRole('button', { name: 'Save runtime settings' }).click();
    await page.getByText('Saved. Open operator screens take the new settings at once.').waitFor(SLOW);
    const s = await must(200, 'GET', '/admin/settings');
    assert.deepEqual(s.allowedUrls, [`${BASE}/help`]);

    const created = await must(201, 'POST', '/admin/pages', { name: 'Links', kind: 'page', width: 900, height: 300 });
    const r = await api.fetch(`/api/v1/admin/pages/${created.id}`);
    const pg = await r.json();
    const button = (id, name, url, x) => ({ id, type: 'control.button', name, x, y: 20, w: 240, h: 56, props: { label: name }, actions: [{ id: `a_${id}`, trigger: 'click', timing: 'onUp', command: { type: 'openUrl', url } }] });
    const draft = async (components) => {
      const got = await api.fetch(`/api/v1/admin/pages/${created.id}`);
      const put = await api.fetch(`/api/v1/admin/pages/${created.id}/draft`, { method: 'PUT', data: { ...(await got.json()).draft, components }, headers: { 'If-Match': got.headers().etag } });
      assert.equal(put.status(), 200, await put.text());
      return api.fetch(`/api/v1/admin/pages/${created.id}/publish`, { method: 'POST', data: { note: 'e2e' } });
    };
    // A link outside the list is refused, in the server's words, before any operator sees it.
    const refused = await draft([button('in', 'Open the help', `${BASE}/help`, 20), button('out', 'Open the outside site', 'https://outside.example/', 300)]);
    assert.equal(refused.status(), 409);
    const why = (await refused.json()).error.details;
    assert.deepEqual(
      why.map((d) => [d.componentId, d.message]),
      [['out', 'Only same-site links and LAN addresses on the allowed list can be opened.']],
    );
    const pub = await draft([button('in', 'Open the help', `${BASE}/help`, 20)]);
    assert.equal(pub.status(), 200, await pub.text());

    await page.goto(`${BASE}/app/${pg.slug}`);
    const popup = context.waitForEvent('page', SLOW);
    await page.getByRole('button', { name: 'Open the help' }).click();
    const opened = await popup;
    await opened.waitForLoadState();
    assert.equal(opened.url(), `${BASE}/help`);
    await opened.close();
    await shot(page, 'hmi-link-allowed');
    assert.deepEqual(problems, []);
  });

  test("an operator writes the logbook and a record row from an HMI page; a refused value is shown at its field and nothing is saved", { timeout: 150_000 }, async (t) => {
    const { page, problems } = browser;
    explainFailure(t, page);
    // The table, made on the administrators' screen.
    await open(page, 'Configure', 'Record tables');
    await page.getByRole('button', { name: 'New record table' }).click();
    await page.getByLabel('Name', { exact: true }).fill('Oven checks');
    await page.getByLabel('Key of column 1').fill('batch');
    await page.getByLabel('Label of column 1').fill('Batch');
    await page.getByRole('checkbox', { name: 'Column 1 is required' }).check();
    await page.getByRole('checkbox', { name: 'Column 1 is unique' }).check();
    await page.getByRole('button', { name: 'Add a column' }).click();
    await page.getByLabel('Key of column 2').fill('temp');
    await page.getByLabel('Label of column 2').fill('Temperature');
    await page.getByLabel('Type of column 2').selectOption('number');
    await page.getByLabel('Unit of column 2').fill('°C');
    await page.getByLabel('Minimum of column 2').fill('20');
    await page.getByLabel('Maximum of column 2').fill('90');
    await shot(page, 'record-table-definition');
    await readable(page, 'record table definition');
    await page.getByRole('button', { name: 'Save record table' }).click();
    await page.getByRole('heading', { name: 'Record table Oven checks' }).waitFor(SLOW);
    tableId = (await must(200, 'GET', '/admin/record-tables')).find((x) => x.name === 'Oven checks').id;

    // An HMI page with the logbook and the table.
    const created = await must(201, 'POST', '/admin/pages', { name: 'Oven', kind: 'page', width: 1200, height: 640 });
    const r = await api.fetch(`/api/v1/admin/pages/${created.id}`);
    const pg = await r.json();
    const components = [
      { id: 'lb', type: 'data.logbook', name: 'Oven logbook', x: 10, y: 10, w: 520, h: 600, props: { source: 'Oven 1' } },
      { id: 'rt', type: 'data.recordTable', name: 'Oven checks', x: 550, y: 10, w: 640, h: 600, props: { tableId } },
    ];
    const put = await api.fetch(`/api/v1/admin/pages/${created.id}/draft`, { method: 'PUT', data: { ...pg.draft, components }, headers: { 'If-Match': r.headers().etag } });
    assert.equal(put.status(), 200, await put.text());
    const ul = await must(200, 'GET', '/admin/users');
    const anna = (Array.isArray(ul) ? ul : ul.users).find((u) => u.username === USERS.operator.username);
    await must(200, 'PUT', `/admin/pages/${created.id}/grants`, [{ userId: anna.id, level: 'operate' }]);
    const pub = await api.fetch(`/api/v1/admin/pages/${created.id}/publish`, { method: 'POST', data: { note: 'e2e' } });
    assert.equal(pub.status(), 200, await pub.text());

    await signIn(page, BASE, USERS.operator);
    await page.goto(`${BASE}/app/${pg.slug}`);
    const lb = page.getByRole('region', { name: 'Oven logbook' });
    await lb.getByLabel('Note').waitFor(SLOW);
    await lb.getByLabel('Note').fill('Door seal replaced, oven back at temperature');
    await lb.getByRole('button', { name: 'Write entry' }).click();
    await lb.getByText('Written in the logbook.').waitFor(SLOW);
    await lb.locator('[data-entry]').filter({ hasText: 'Door seal replaced' }).waitFor(SLOW);
    const entries = await must(200, 'GET', '/app/logbook?source=Oven%201');
    assert.equal(entries[0].username, USERS.operator.username);
    assert.equal(entries[0].note, 'Door seal replaced, oven back at temperature');

    const rt = page.getByRole('region', { name: 'Oven checks' });
    const form = rt.getByRole('form', { name: 'New row of Oven checks' });
    await form.getByLabel('Batch *').fill('B-17');
    await form.getByLabel('Temperature (°C)').fill('95');
    await form.getByRole('button', { name: 'Save row' }).click();
    await form.getByText('Temperature (95 °C) is above the maximum 90 °C.').waitFor();
    await shot(page, 'hmi-record-refused');
    // The server says the same, and keeps nothing.
    const direct = await api.fetch(`/api/v1/app/record-tables/${tableId}/save`, { method: 'POST', data: { creates: [{ batch: 'B-17', temp: 95 }] } });
    assert.equal(direct.status(), 422);
    assert.equal((await direct.json()).error.message, 'Temperature (95 °C) is above the maximum 90 °C.');
    assert.equal((await must(200, 'POST', `/app/record-tables/${tableId}/query`, {})).total, 0);

    await form.getByLabel('Temperature (°C)').fill('82.5');
    await form.getByRole('button', { name: 'Save row' }).click();
    await form.getByText('Saved.').waitFor(SLOW);
    // A second row with the same batch: only the server knows the first, and says so at the field.
    await form.getByLabel('Batch *').fill('B-17');
    await form.getByLabel('Temperature (°C)').fill('80');
    await form.getByRole('button', { name: 'Save row' }).click();
    await form.locator('.field__error').filter({ hasText: /Batch B-17 is already used by/ }).waitFor(SLOW);
    await shot(page, 'hmi-record-duplicate');
    const rows = await must(200, 'POST', `/app/record-tables/${tableId}/query`, {});
    assert.equal(rows.total, 1);
    assert.equal(rows.rows[0].data.temp, 82.5);
    assert.equal(rows.rows[0].createdBy, USERS.operator.username);
    await rt.getByRole('tab', { name: 'Rows' }).click();
    await rt.locator('tr[data-row]').first().waitFor(SLOW);
    await shot(page, 'hmi-record-rows');
    // Operators import into the table from the screen too.
    await rt.getByRole('tab', { name: 'Import' }).click();
    await rt.getByLabel('File to import').waitFor();
    await shot(page, 'hmi-record-import');
    await readable(page, 'HMI record import');
    assert.deepEqual(problems, []);
  });
  test('rows are imported into a record table from a CSV and an Excel file, refused lines shown by line and nothing kept', { timeout: 120_000 }, async (t) => {
    const { page, problems } = browser;
    explainFailure(t, page);
    assert.ok(tableId > 0, 'the record table is made by the test before');
    await signIn(page, BASE, USERS.admin);
    await open(page, 'Configure', 'Record tables');
    await page.locator('tr[data-table="Oven checks"]').getByRole('link', { name: 'Rows of Oven checks' }).click();
    await page.getByRole('tab', { name: 'Import' }).click();
    const file = page.getByLabel('File to import');
    const status = page.getByRole('status').filter({ hasText: /\d+ lines?,/ });

    // A file of 16 bytes, whose Base64 ends in padding.
    const small = Buffer.from('Batch,temp\nA,30\n');
    assert.equal(small.length, 16);
    await file.setInputFiles({ name: 'small.csv', mimeType: 'text/csv', buffer: small });
    await page.getByRole('button', { name: 'Check the file' }).click();
    await status.getByText('Trial run: 1 line, 1 new, 0 updated, 0 skipped.').waitFor(SLOW);
    await page.getByRole('button', { name: 'Import', exact: true }).click();
    await status.getByText('Imported: 1 line, 1 new, 0 updated, 0 skipped.').waitFor(SLOW);
    await shot(page, 'record-import-csv');
    await readable(page, 'record import');

    // A workbook with one value above the maximum: the line is named and nothing is stored.
    const book = (rows) => {
      const wb = XLSX.utils.book_new();
      XLSX.utils.book_append_sheet(wb, XLSX.utils.aoa_to_sheet(rows), 'Checks');
      return XLSX.write(wb, { type: 'buffer', bookType: 'xlsx', bookSST: true });
    };
    await file.setInputFiles({ name: 'Checks.XLSX', mimeType: 'application/vnd.openxmlformats-officedocument.spreadsheetml.sheet', buffer: book([['Batch', 'Temperature (°C)', 'Oven'], ['X-1', 40, 'left'], ['X-2', 95, 'right']]) });
    await page.getByRole('button', { name: 'Import', exact: true }).click();
    await status.getByText('Nothing was saved: 2 lines, 0 new, 0 updated, 0 skipped. Headings without a column: Oven.').waitFor(SLOW);
    const refused = page.getByRole('table', { name: 'Problems by line' });
    assert.deepEqual(await refused.locator('tbody tr').allInnerTexts(), ['3\tTemperature\tTemperature (95 °C) is above the maximum 90 °C.']);
    await shot(page, 'record-import-refused');
    assert.equal((await must(200, 'POST', `/app/record-tables/${tableId}/query`, { search: 'X-' })).total, 0);

    // Mended, and with the row of the CSV updated from the workbook.
    await file.setInputFiles({ name: 'Checks.xlsx', mimeType: 'application/vnd.openxmlformats-officedocument.spreadsheetml.sheet', buffer: book([['Batch', 'Temperature (°C)'], ['X-1', 40], ['A', 35.5]]) });
    await page.getByLabel('Rows already in the table').selectOption({ label: 'Update them' });
    await page.getByRole('button', { name: 'Import', exact: true }).click();
    await status.getByText('Imported: 2 lines, 1 new, 1 updated, 0 skipped.').waitFor(SLOW);
    const rows = await must(200, 'POST', `/app/record-tables/${tableId}/query`, {});
    const byBatch = Object.fromEntries(rows.rows.map((r) => [r.data.batch, r.data.temp]));
    assert.equal(byBatch['X-1'], 40);
    assert.equal(byBatch.A, 35.5);
    await page.getByRole('tab', { name: 'Rows' }).click();
    await page.locator('tr[data-row]').filter({ hasText: 'X-1' }).waitFor(SLOW);
    await shot(page, 'record-import-rows');
    assert.deepEqual(problems, []);
  });
  test("the monthly utility report is made from the energy screen, the logbook filters by equipment and writer, and made reports are deleted after a count", { timeout: 120_000 }, async (t) => {
    const { page, problems } = browser;
    explainFailure(t, page);
    await signIn(page, BASE, USERS.admin);
    await must(201, 'POST', '/app/logbook', { category: 'note', source: 'Press 2', note: 'Die changed on press 2' });

    await open(page, 'Production', 'Energy');
    await page.getByRole('button', { name: 'Make a monthly utility report' }).click();
    const made = page.getByRole('status').filter({ hasText: 'Made “Monthly utility report”.' });
    await made.waitFor(SLOW);
    await shot(page, 'energy-report-made');
    await readable(page, 'energy report made');
    await made.getByRole('link', { name: 'Open it in Reports' }).click();
    await page.getByRole('heading', { name: 'Monthly utility report' }).waitFor(SLOW);
    const report = (await must(200, 'GET', '/admin/reports')).find((r) => r.name === 'Monthly utility report');
    assert.deepEqual([report.period, report.rowsPer, report.attach], ['month', 'day', ['pdf', 'xlsx']]);
    await must(200, 'POST', `/admin/reports/${report.id}/run`);

    await open(page, 'Production', 'Shift logbook');
    const entries = page.getByRole('list', { name: 'Logbook entries' });
    await entries.locator('[data-entry]').first().waitFor(SLOW);
    await page.getByLabel('Equipment', { exact: true }).selectOption('Oven 1');
    await entries.locator('[data-entry]').filter({ hasText: 'Door seal replaced' }).waitFor(SLOW);
    assert.equal(await entries.locator('[data-entry]').count(), 1);
    await page.getByLabel('Equipment', { exact: true }).selectOption({ label: 'All equipment' });
    await page.getByLabel('Written by').fill('ADM');
    await entries.locator('[data-entry]').filter({ hasText: 'Die changed on press 2' }).waitFor(SLOW);
    await entries.locator('[data-entry]').filter({ hasText: 'Door seal replaced' }).waitFor({ state: 'detached', ...SLOW });
    assert.deepEqual(await page.locator('#' + (await page.getByLabel('Equipment (optional)').getAttribute('list')) + ' option').evaluateAll((o) => o.map((x) => x.value)), ['Oven 1', 'Press 2']);
    await shot(page, 'logbook-filtered');
    await readable(page, 'logbook filtered');

    await open(page, 'Configure', 'Reports');
    await page.getByRole('button', { name: 'Delete made reports…' }).click();
    const dlg = page.getByRole('dialog', { name: 'Delete made reports' });
    await dlg.getByLabel('Only the reports chosen here').check();
    await dlg.getByLabel('Monthly utility report').check();
    await dlg.getByLabel('Your password').fill('not-the-password');
    await dlg.getByRole('button', { name: 'Count what goes' }).click();
    await dlg.getByText('The password is not correct; no reports were deleted.').waitFor(SLOW);
    await dlg.getByLabel('Your password').fill(USERS.admin.password);
    await dlg.getByRole('button', { name: 'Count what goes' }).click();
    await dlg.getByText('This deletes 1 made report. It cannot be undone.').waitFor(SLOW);
    await shot(page, 'reports-reset-count');
    await dlg.getByLabel('Every report, with the saved copies of report dashboards').check();
    await dlg.getByLabel(/Also erase every logged row/).waitFor();
    await shot(page, 'reports-reset-every');
    await dlg.getByLabel('Only the reports chosen here').check();
    await dlg.getByLabel('Monthly utility report').check();
    await dlg.getByRole('button', { name: 'Count what goes' }).click();
    await dlg.getByText('This deletes 1 made report. It cannot be undone.').waitFor(SLOW);
    await readable(page, 'reports reset');
    await dlg.getByRole('button', { name: 'Delete them' }).click();
    await dlg.getByText('Deleted 1.').waitFor(SLOW);
    assert.deepEqual(await must(200, 'GET', `/admin/reports/${report.id}/runs`), []);
    await dlg.getByRole('button', { name: 'Close' }).click();
    assert.deepEqual(problems, []);
  });
  test('a supervisor reads an outside database page by page with a filter and changes one row where the connection allows it', { timeout: 120_000, skip: !process.env.KEL_E2E_SQL_URL && 'needs KEL_E2E_SQL_URL' }, async (t) => {
    const { page, problems } = browser;
    explainFailure(t, page);
    const u = new URL(process.env.KEL_E2E_SQL_URL);
    const conn = { engine: 'postgres', host: u.hostname, port: Number(u.port), database: u.pathname.slice(1), username: decodeURIComponent(u.username), tls: 'off' };
    if (u.password) conn.password = decodeURIComponent(u.password);
    const quality = await must(201, 'POST', '/admin/sql-connections', { ...conn, name: 'Quality DB', allowWrite: true, writeRole: 'supervisor' });
    await must(201, 'POST', '/admin/sql-connections', { ...conn, name: 'Archive', allowWrite: false, writeRole: 'admin' });

    await signIn(page, BASE, USERS.supervisor);
    await open(page, 'Production', 'Outside data');
    await page.getByRole('heading', { name: 'Outside data', exact: true }).waitFor();
    await page.getByLabel('Database').selectOption({ label: 'Archive' });
    await page.getByRole('list', { name: 'Tables' }).getByRole('button', { name: 'public.batches' }).click();
    const rows = page.getByRole('table', { name: 'Rows of batches' });
    await rows.locator('tbody tr').nth(49).waitFor(SLOW);
    await page.getByText('Page 1 of 2 · 60 rows').waitFor();
    assert.equal(await rows.getByRole('button', { name: /^Change row/ }).count(), 0, 'Archive is read only');
    await page.getByText('read only').waitFor();

    await page.getByLabel('Database').selectOption({ label: 'Quality DB' });
    await page.getByRole('list', { name: 'Tables' }).getByRole('button', { name: 'public.batches' }).click();
    await rows.locator('tbody tr').nth(49).waitFor(SLOW);
    await page.getByLabel('Column', { exact: true }).selectOption('product');
    await page.getByLabel('Value', { exact: true }).fill('bracket 5');
    await page.getByRole('button', { name: 'Show rows' }).click();
    await page.getByText('Page 1 of 1 · 11 rows').waitFor(SLOW);
    await rows.getByRole('button', { name: 'qty' }).click();
    await rows.getByRole('button', { name: 'qty' }).click();
    await rows.locator('tbody tr').first().filter({ hasText: 'Bracket 59' }).waitFor(SLOW);
    await shot(page, 'outside-data-rows');
    await readable(page, 'outside data');

    await rows.getByRole('button', { name: 'Change row 1', exact: true }).click();
    const dlg = page.getByRole('dialog', { name: 'Change one row of batches' });
    await dlg.getByLabel('qty (integer)').fill('595');
    await dlg.getByRole('button', { name: 'Show the change' }).click();
    const change = dlg.getByRole('table', { name: 'The change' });
    await change.waitFor(SLOW);
    assert.deepEqual(await change.locator('tbody tr').allInnerTexts(), ['qty\t590\t595']);
    await shot(page, 'outside-data-change');
    await readable(page, 'outside data change');
    await dlg.getByRole('button', { name: 'Write it to Quality DB' }).click();
    await dlg.getByText('Written, and recorded in the audit log.').waitFor(SLOW);
    await dlg.getByRole('button', { name: 'Close' }).click();
    await rows.locator('tbody tr').filter({ hasText: 'Bracket 59' }).filter({ hasText: '595' }).waitFor(SLOW);

    // A new row: its key is typed, and the change shows it as new.
    await page.getByRole('button', { name: 'New row' }).click();
    const add = page.getByRole('dialog', { name: 'New row of batches' });
    await add.getByLabel('id (integer, key)').fill('61');
    await add.getByLabel('product (text)').fill('Bracket 61');
    await add.getByLabel('qty (integer)').fill('610');
    await add.getByRole('button', { name: 'Show the change' }).click();
    const insert = add.getByRole('table', { name: 'The change' });
    await insert.waitFor(SLOW);
    assert.deepEqual(await insert.locator('tbody tr').allInnerTexts(), ['id\tnew row\t61', 'product\tnew row\tBracket 61', 'qty\tnew row\t610']);
    await shot(page, 'outside-data-new-row');
    await readable(page, 'outside data new row');
    await add.getByRole('button', { name: 'Write it to Quality DB' }).click();
    await add.getByText('Written, and recorded in the audit log.').waitFor(SLOW);
    await add.getByRole('button', { name: 'Close' }).click();

    const read = await must(200, 'POST', `/sql/connections/${quality.id}/read`, { schema: 'public', table: 'batches', filters: [{ column: 'id', op: 'gte', value: 59 }], sort: 'id', page: 1, pageSize: 10 });
    assert.deepEqual(read.rows, [[59, 'Bracket 59', 595], [60, 'Bracket 60', 600], [61, 'Bracket 61', 610]]);
    const audit = await must(200, 'GET', '/admin/audit?action=sql_write');
    const entries = Array.isArray(audit) ? audit : audit.entries ?? audit.items ?? [];
    assert.ok(entries.some((e) => e.username === USERS.supervisor.username), `no sql_write entry by the supervisor: ${JSON.stringify(audit).slice(0, 400)}`);
    assert.deepEqual(problems, []);
  });
  test("money shows in the plant's currency, set beside the tariffs, and in the browser language's while none is set", { timeout: 90_000 }, async (t) => {
    const { page, context, problems } = browser;
    explainFailure(t, page);
    const tags = await must(200, 'GET', '/admin/tags');
    const parts = tags.find((x) => x.fullName === 'sim_01.parts');
    assert.ok(parts, 'sim_01.parts');
    await must(201, 'POST', '/energy/meters', { name: 'Line meter', tagId: parts.id, utility: 'electricity', method: 'counter' });
    // A browser set to Swiss German, before any currency is set.
    await context.setExtraHTTPHeaders({ 'Accept-Language': 'de-CH,de;q=0.9' });
    try {
      await signIn(page, BASE, USERS.supervisor);
      await open(page, 'Production', 'Energy');
      await page.getByRole('group', { name: 'Total cost (CHF)' }).waitFor(SLOW);
      await page.getByRole('columnheader', { name: 'Cost (CHF)' }).waitFor();
      await page.getByRole('tab', { name: 'Tariffs' }).click();
      const currency = page.getByRole('form', { name: 'Currency' });
      const choice = currency.getByLabel('Prices and costs are in');
      await choice.waitFor(SLOW);
      assert.equal(await choice.inputValue(), '');
      await page.getByLabel('Electricity: price per unit (CHF)').waitFor(SLOW);
      assert.match(await choice.locator('option:checked').innerText(), /browser's language decides \(here CHF\)/);
      await shot(page, 'energy-currency-unset');
      await choice.selectOption('EUR');
      await currency.getByRole('button', { name: 'Save currency' }).click();
      await page.getByLabel('Electricity: price per unit (€)').waitFor(SLOW);
      assert.equal(await currency.getByLabel('Prices and costs are in').inputValue(), 'EUR');
      await shot(page, 'energy-currency-set');
      await readable(page, 'energy currency');
      assert.equal((await must(200, 'GET', '/energy/settings')).currency, 'EUR');
    } finally {
      await context.setExtraHTTPHeaders({});
    }
    // Set, the plant's currency holds in any browser, on screen and in the export.
    await page.reload();
    await page.getByRole('tab', { name: 'Consumption and cost' }).click();
    await page.getByRole('group', { name: 'Total cost (€)' }).waitFor(SLOW);
    await page.getByRole('columnheader', { name: 'Cost (€)' }).waitFor();
    assert.doesNotMatch(await page.locator('main').innerText(), /₹|CHF/);
    await shot(page, 'energy-consumption-euro');
    const [d] = await Promise.all([page.waitForEvent('download', SLOW), page.getByRole('button', { name: 'Download CSV' }).click()]);
    const dir = await mkdtemp(path.join(os.tmpdir(), 'kel-energy-'));
    const file = path.join(dir, 'energy.csv');
    await d.saveAs(file);
    const csv = await readFile(file, 'utf8');
    assert.match(csv, /Cost \(EUR\)/);
    assert.doesNotMatch(csv, /₹/);
    assert.deepEqual(problems.filter((p) => !/WebSocket/.test(p)), []);
  });
  test('a signed-in tab moves to the partner when its server stops answering and keeps working without a new sign-in', { timeout: 120_000 }, async (t) => {
    const pair = await startPair(BASE);
    const tab = await launch({ width: 1280, height: 800 });
    const { page } = tab;
    explainFailure(t, page);
    try {
      await page.goto(pair.urlA);
      await page.getByRole('heading', { name: 'Sign in' }).waitFor();
      await page.getByLabel('User name').fill(USERS.supervisor.username);
      await page.getByLabel('Password').fill(USERS.supervisor.password);
      await page.getByRole('button', { name: 'Sign in' }).click();
      await page.getByRole('banner').waitFor();
      await open(page, 'Production', 'Shift logbook');
      await page.getByRole('heading', { name: 'Shift logbook', exact: true }).waitFor();
      const deadline = Date.now() + 20_000;
      while (pair.state.issued === 0 && Date.now() < deadline) await new Promise((r) => setTimeout(r, 100));
      assert.ok(pair.state.issued > 0, 'the tab took no ticket from its server');

      await pair.stopA();
      await page.waitForURL((u) => u.origin === pair.urlB, { timeout: 30_000 });
      await page.getByRole('heading', { name: 'Shift logbook', exact: true }).waitFor(SLOW);
      assert.equal(new URL(page.url()).hash, '', 'the ticket left the address');
      assert.equal(await page.getByRole('heading', { name: 'Sign in' }).count(), 0);
      assert.deepEqual([pair.state.redeemed, pair.state.refused], [1, 0]);
      // Still the same person, still at work: an entry written on the partner.
      await page.getByLabel('Note', { exact: true }).fill('Written after the failover');
      await page.getByRole('button', { name: 'Write entry' }).click();
      await page.getByText('Written in the logbook.').waitFor(SLOW);
      const mine = await must(200, 'GET', `/app/logbook?user=${USERS.supervisor.username}`);
      assert.equal(mine[0].note, 'Written after the failover');
      await page.getByRole('status', { name: 'Live values: Live' }).waitFor(SLOW).catch(() => {});
      await shot(page, 'failover-partner');
      await readable(page, 'after the failover');
      assert.deepEqual(tab.problems.filter((p) => !/WebSocket|ERR_CONNECTION_REFUSED/.test(p)), []);
    } finally {
      await tab.close();
      await pair.close();
    }
  });
});
