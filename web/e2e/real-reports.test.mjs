// End-to-end against a real, freshly migrated server with the simulated machine sim_01 and
// the Sparkplug edge node on: the publishing screen shows the node online and an outside
// MQTT client sees its birth; an MQTT machine on the embedded broker is refused with a
// wrong password at the password field and connects with the right one; a daily report
// over two tags is previewed, made now, downloaded as a PDF (read back with pdftotext) and
// signed, and the audit log lists the signature; a report dashboard with a rows table, a
// chart and a value is designed and its PDF is opened in a tab and downloaded.
// Runs only when KEL_E2E_URL and KEL_E2E_MQTT (host:port, user, password, comma-separated)
// are set; KEL_E2E_SHOTS names a folder for the screenshots.
import assert from 'node:assert/strict';
import { execFile, spawn } from 'node:child_process';
import { mkdtemp, readFile, writeFile } from 'node:fs/promises';
import os from 'node:os';
import path from 'node:path';
import { promisify } from 'node:util';
import { after, before, describe, test } from 'node:test';
import { closeAll, explainFailure, launch, screenshot, signIn } from './browser.mjs';
import { adminSession, loggingTable, mustCall } from './real-server.mjs';

const BASE = process.env.KEL_E2E_URL;
const [MQTT_ADDR, MQTT_USER, MQTT_PASS] = (process.env.KEL_E2E_MQTT ?? '').split(',');
const SHOTS = process.env.KEL_E2E_SHOTS;
const SKIP = !(BASE && MQTT_ADDR && MQTT_USER && MQTT_PASS) && 'needs KEL_E2E_URL and KEL_E2E_MQTT';
const SLOW = { timeout: 30_000 };
const ADMIN = { username: 'admin', password: 'e2e-admin-pass-1' };
const run = promisify(execFile);

let api;
let browser;
let tmp;

const must = async (status, method, url, body) => (await mustCall(api, status, method, url, body)).json;

const shot = (page, name) => screenshot(SHOTS, page, `${name}.png`);

async function configure(page, link) {
  await page.getByRole('button', { name: 'Configure' }).click();
  await page.getByRole('link', { name: link }).click();
}

// A Sparkplug NCMD asking for a rebirth: one metric "Node Control/Rebirth", Boolean true.
function rebirthPayload() {
  const name = Buffer.from('Node Control/Rebirth');
  const metric = Buffer.concat([Buffer.from([0x0a, name.length]), name, Buffer.from([0x20, 11, 0x70, 1])]);
  return Buffer.concat([Buffer.from([0x12, metric.length]), metric]);
}

async function download(page, click) {
  const [d] = await Promise.all([page.waitForEvent('download', SLOW), click()]);
  const file = path.join(tmp, d.suggestedFilename());
  await d.saveAs(file);
  return file;
}

before(async () => {
  if (SKIP) return;
  tmp = await mkdtemp(path.join(os.tmpdir(), 'kel-e2e-reports-'));
  api = await adminSession(BASE, ADMIN);
  browser = await launch({ width: 1280, height: 800 });
});

after(() => closeAll(browser, api));

describe('publishing, protocols and reports on the real server', { skip: SKIP }, () => {
  test('the Sparkplug node is online and an outside client sees its birth', SLOW, async (t) => {
    const { page } = browser;
    explainFailure(t, page);
    await signIn(page, BASE, ADMIN);
    await configure(page, 'Publishing (MQTT, OPC UA)');
    const card = page.getByRole('region', { name: /Sparkplug B edge node/ });
    await card.getByText('Online', { exact: true }).waitFor(SLOW);
    const group = await page.getByTestId('sparkplug-group').innerText();
    const node = await page.getByTestId('sparkplug-node').innerText();
    await shot(page, 'publishing');

    const [host, port] = MQTT_ADDR.split(':');
    const auth = ['-h', host, '-p', port, '-u', MQTT_USER, '-P', MQTT_PASS];
    const sub = spawn('mosquitto_sub', [...auth, '-t', `spBv1.0/${group}/NBIRTH/${node}`, '-C', '1', '-W', '25', '-F', '%t']);
    let seen = '';
    sub.stdout.on('data', (b) => (seen += b));
    const ended = new Promise((resolve) => sub.on('close', resolve));
    const cmd = path.join(tmp, 'rebirth.bin');
    await writeFile(cmd, rebirthPayload());
    // The subscription takes a moment; the node answers a rebirth command at most every few seconds.
    for (let i = 0; i < 20 && !seen; i++) {
      await run('mosquitto_pub', [...auth, '-t', `spBv1.0/${group}/NCMD/${node}`, '-f', cmd]);
      await Promise.race([ended, new Promise((r) => setTimeout(r, 1000))]);
    }
    await ended;
    assert.equal(seen.trim(), `spBv1.0/${group}/NBIRTH/${node}`);
  });

  test('an MQTT machine on the embedded broker: a wrong password at its field, then connected', SLOW, async (t) => {
    const { page } = browser;
    explainFailure(t, page);
    await configure(page, 'Devices & tags');
    await page.getByRole('button', { name: 'New machine' }).click();
    const dlg = page.getByRole('dialog');
    await dlg.getByLabel('Name', { exact: true }).fill('mqtt_01');
    await dlg.getByLabel('Protocol', { exact: true }).selectOption('mqtt');
    await dlg.getByLabel('Broker URL').fill(`mqtt://${MQTT_ADDR}`);
    await dlg.getByLabel('User name').fill(MQTT_USER);
    await dlg.getByLabel('Password').fill('not-the-password');
    await dlg.getByRole('button', { name: 'Test connection' }).click();
    const pw = dlg.getByLabel('Password');
    await dlg.locator('.field__error', { hasText: 'The MQTT broker refused the user name or password.' }).waitFor(SLOW);
    assert.equal(await pw.getAttribute('aria-invalid'), 'true');
    await shot(page, 'mqtt-wrong-password');
    await pw.fill(MQTT_PASS);
    await dlg.getByRole('button', { name: 'Test connection' }).click();
    await dlg.getByText(/^Connected \d+ ms/).waitFor(SLOW);
    await dlg.getByRole('button', { name: 'Create machine' }).click();
    await page.getByRole('heading', { name: /mqtt_01/ }).waitFor(SLOW);
    // Notes about the saved machine (if any) are acknowledged.
    if (await dlg.getByRole('button', { name: 'OK' }).isVisible()) await dlg.getByRole('button', { name: 'OK' }).click();
    const m = (await must(200, 'GET', '/admin/machines')).find((x) => x.name === 'mqtt_01');
    assert.equal(m.protocol, 'mqtt');
    assert.deepEqual(m.secretsSet, ['password']);
  });

  test('a daily report made now, downloaded as a PDF and signed', { timeout: 120_000 }, async (t) => {
    const { page } = browser;
    explainFailure(t, page);
    await configure(page, 'Reports');
    await page.getByRole('link', { name: 'New report' }).click();
    const form = page.getByRole('form', { name: 'Report definition' });
    await form.getByLabel('Name', { exact: true }).fill('Line 1 daily');
    await form.getByLabel('The report covers').selectOption('day');
    await form.getByLabel('One row per').selectOption('hour');
    await form.getByRole('checkbox', { name: /review and approval/ }).check();
    for (const [i, tag] of [
      [1, 'sim_01.temperature'],
      [2, 'sim_01.speed'],
    ]) {
      await form.getByRole('button', { name: 'Add a tag' }).click();
      await form.getByLabel(`Tag of column ${i}`).locator('option', { hasText: tag }).first().waitFor({ state: 'attached' });
      await form.getByLabel(`Tag of column ${i}`).selectOption({ label: tag });
    }
    await form.getByLabel('Figure of column 2').selectOption('max');
    await form.getByRole('button', { name: 'Preview', exact: true }).click();
    // A preview of tags without stored history says so in the server's words.
    await page.locator('[aria-label="Preview"], .notice--error').first().waitFor(SLOW);
    await shot(page, 'report-editor');
    await form.getByRole('button', { name: 'Create report' }).click();
    await page.getByRole('region', { name: 'Runs' }).waitFor(SLOW);
    await page.getByRole('button', { name: /Make it now/ }).click();
    const runRow = page.locator('tr[data-run-id]').first();
    await runRow.waitFor(SLOW);
    // The run's files that could not be made say so in the server's words beside its state.
    assert.match(await runRow.innerText(), /Waiting for review/);
    const pdf = await download(page, () => runRow.getByRole('button', { name: 'PDF' }).click());
    const { stdout } = await run('pdftotext', [pdf, '-']);
    assert.match(stdout, /Line 1 daily/);

    await runRow.getByRole('button', { name: 'Sign' }).click();
    const sign = page.getByRole('dialog');
    assert.equal(await sign.getByLabel('The signature means').inputValue(), 'Reviewed');
    await sign.getByLabel('Reason (optional)').fill('checked the shift figures');
    await sign.getByLabel('Your password').fill('wrong-password-1');
    await sign.getByRole('button', { name: 'Sign' }).click();
    await sign.getByText('The password is not correct; the report was not signed.').waitFor(SLOW);
    await shot(page, 'report-sign-refused');
    await sign.getByLabel('Your password').fill(ADMIN.password);
    await sign.getByRole('button', { name: 'Sign' }).click();
    await sign.waitFor({ state: 'detached', ...SLOW });
    await runRow.getByText(/Reviewed by admin/).waitFor(SLOW);
    assert.match(await runRow.innerText(), /Waiting for approval/);
    await shot(page, 'report-runs');

    await page.getByRole('button', { name: 'Administer' }).click();
    await page.getByRole('link', { name: 'Audit log' }).click();
    await page.getByText('report_run').first().waitFor(SLOW);
  });

  test('a report dashboard with a rows table, a chart and a value, its PDF opened and downloaded', { timeout: 120_000 }, async (t) => {
    const { page } = browser;
    explainFailure(t, page);
    const tags = await must(200, 'GET', '/admin/tags');
    const temp = tags.find((x) => x.fullName === 'sim_01.temperature');
    const speed = tags.find((x) => x.fullName === 'sim_01.speed');
    const saved = await loggingTable(api, 'line1_log', [
      { columnName: 'temperature', tagId: temp.id },
      { columnName: 'speed', tagId: speed.id },
    ]);
    const tableId = saved.table.id;

    await page.getByRole('link', { name: 'Report dashboards' }).click();
    await page.getByRole('button', { name: 'New dashboard' }).click();
    const dlg = page.getByRole('dialog');
    await dlg.getByLabel('Name', { exact: true }).fill('Line 1 overview');
    await dlg.getByRole('button', { name: 'Create' }).click();
    await page.getByRole('heading', { name: 'Design: Line 1 overview' }).waitFor(SLOW);
    const side = page.getByRole('complementary', { name: 'Widget settings' });
    await page.getByLabel('New widget').selectOption('rows');
    await page.getByRole('button', { name: 'Add widget' }).click();
    await side.getByLabel('Data table').locator('option', { hasText: 'line1_log' }).waitFor({ state: 'attached' });
    await side.getByLabel('Data table').selectOption(String(tableId));
    await page.getByLabel('New widget').selectOption('trend');
    await page.getByRole('button', { name: 'Add widget' }).click();
    await side.getByRole('checkbox', { name: 'sim_01.temperature' }).check();
    await page.getByLabel('New widget').selectOption('kpi');
    await page.getByRole('button', { name: 'Add widget' }).click();
    await side.getByLabel('Tag', { exact: true }).selectOption(String(speed.id));
    await shot(page, 'dashboard-designer');
    await page.getByRole('button', { name: 'Save', exact: true }).click();
    await page.getByText('Version 2').first().waitFor(SLOW);

    // The table logs once a second: its first rows are there before the dashboard opens.
    let logged = 0;
    for (let i = 0; i < 60 && !logged; i++) {
      logged = (await must(200, 'GET', `/admin/data-tables/${tableId}/rows?limit=1`)).rows.length;
      if (!logged) await new Promise((r) => setTimeout(r, 500));
    }
    if (!logged) {
      // A disk the server counts as almost full pauses logging: name it, not only the symptom.
      const h = await must(200, 'GET', '/health');
      assert.fail(`the data table logged no row in 30 s (loggingPaused ${!!h.loggingPaused}, disk ${JSON.stringify(h.disk)}, tables ${JSON.stringify(h.tables)})`);
    }
    await page.getByRole('link', { name: 'Open the dashboard' }).click();
    await page.getByLabel('Time range').selectOption('last1h');
    const dash = (await must(200, 'GET', '/report-dashboards')).dashboards.find((x) => x.name === 'Line 1 overview');
    const hour = { from: new Date(Date.now() - 3_600_000).toISOString(), to: new Date(Date.now() + 60_000).toISOString() };
    const viaDash = await must(200, 'GET', `/report-dashboards/${dash.id}/tables/${tableId}/rows?from=${hour.from}&to=${hour.to}&limit=5`);
    assert.ok(viaDash.rows.length, `the dashboard's rows route answered none: ${JSON.stringify(viaDash).slice(0, 400)}`);
    await page.getByRole('region', { name: 'Table of logged rows' }).locator('tbody tr').first().waitFor(SLOW);
    const [tab] = await Promise.all([page.context().waitForEvent('page', SLOW), page.getByRole('button', { name: 'Show the PDF' }).click()]);
    await page.getByText('The PDF opened in a new tab.').waitFor(SLOW);
    await tab.waitForURL(/^blob:/, SLOW);
    await tab.close();
    await shot(page, 'dashboard-viewer');
    const pdf = await download(page, () => page.getByRole('button', { name: 'Download PDF' }).click());
    const { stdout } = await run('pdftotext', [pdf, '-']);
    assert.match(stdout, /Line 1 overview/);
    assert.ok((await readFile(pdf)).length > 1000);
  });

  test("a report previewed for today so far shows today's rows; the last whole period says it has no data", { timeout: 90_000 }, async (t) => {
    const { page } = browser;
    explainFailure(t, page);
    // The table of the case before logs the temperature every second since it was made.
    await configure(page, 'Reports');
    await page.getByRole('link', { name: 'New report' }).click();
    const form = page.getByRole('form', { name: 'Report definition' });
    await form.getByLabel('Name', { exact: true }).fill('Line 1 today');
    await form.getByLabel('The report covers').selectOption('day');
    await form.getByLabel('One row per').selectOption('hour');
    await form.getByRole('button', { name: 'Add a tag' }).click();
    await form.getByLabel('Tag of column 1').locator('option', { hasText: 'sim_01.temperature' }).first().waitFor({ state: 'attached' });
    await form.getByLabel('Tag of column 1').selectOption({ label: 'sim_01.temperature' });
    const preview = page.getByRole('region', { name: 'Preview' });

    await form.getByLabel('Preview covers').selectOption('today');
    await form.getByRole('button', { name: 'Preview', exact: true }).click();
    await preview.locator('td.num').first().waitFor(SLOW);
    const figures = (await preview.locator('tbody td.num').allTextContents()).filter((x) => /\d/.test(x));
    assert.ok(figures.length > 0, 'a row of today holds the logged temperature');
    await preview.scrollIntoViewIfNeeded();
    await shot(page, 'report-preview-today');

    await form.getByLabel('Preview covers').selectOption('last');
    await form.getByRole('button', { name: 'Preview', exact: true }).click();
    await preview.getByText('No data for this period.').waitFor(SLOW);
    await shot(page, 'report-preview-no-data');

    // A chosen end before its start is refused at the field before anything is asked.
    await form.getByLabel('Preview covers').selectOption('custom');
    await form.getByLabel('From', { exact: true }).fill('2026-01-02 06:00');
    await form.getByLabel('To', { exact: true }).fill('2026-01-01 06:00');
    await form.getByRole('button', { name: 'Preview', exact: true }).click();
    await form.getByText('Choose an end after the start, at most a year later.').waitFor();
  });

  test("a static table's formula error is shown at its cell and saving waits until it is mended", { timeout: 60_000 }, async (t) => {
    const { page } = browser;
    explainFailure(t, page);
    await page.getByRole('link', { name: 'Report dashboards' }).click();
    await page.getByRole('button', { name: 'New dashboard' }).click();
    const dlg = page.getByRole('dialog');
    await dlg.getByLabel('Name', { exact: true }).fill('Shift sums');
    await dlg.getByRole('button', { name: 'Create' }).click();
    await page.getByRole('heading', { name: 'Design: Shift sums' }).waitFor(SLOW);
    const side = page.getByRole('complementary', { name: 'Widget settings' });
    await page.getByLabel('New widget').selectOption('static');
    await page.getByRole('button', { name: 'Add widget' }).click();
    await side.getByLabel('A1', { exact: true }).fill('7');
    await side.getByLabel('B2', { exact: true }).fill('=A1*(2');
    await page.getByRole('button', { name: 'Save', exact: true }).click();
    await side.getByRole('alert').filter({ hasText: 'B2: The formula cannot be read (#ERROR!)' }).waitFor(SLOW);
    assert.equal(await side.getByLabel('B2', { exact: true }).getAttribute('aria-invalid'), 'true');
    await side.getByRole('table', { name: 'Cells' }).scrollIntoViewIfNeeded();
    await shot(page, 'static-table-finding');
    const stored = (await must(200, 'GET', '/report-dashboards')).dashboards.find((x) => x.name === 'Shift sums');
    assert.equal(stored.version, 1, 'the refused save stored nothing');

    await side.getByLabel('B2', { exact: true }).fill('=A1*(2+1)');
    await page.getByRole('button', { name: 'Save', exact: true }).click();
    await page.getByText('Version 2').first().waitFor(SLOW);
    const saved = await must(200, 'GET', `/report-dashboards/${stored.id}`);
    assert.deepEqual(saved.definition.tabs[0].widgets[0].props.cells, { A1: { text: '7' }, B2: { text: '=A1*(2+1)' } });
  });
});
