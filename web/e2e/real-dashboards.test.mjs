// End-to-end against a real, freshly migrated server with the simulated machine sim_01: a
// report dashboard shared with a supervisor draws on screen, for the supervisor, its static
// table's worked-out cells, the most frequent alarms from the alarm history, the current
// value of a gauge and a lamp, a trend and a bucket table of logged history, and the logged
// rows with the table's most rows and decimals, as the PDF prints them; the designer sets a gauge's
// colour bands and a bar chart's buckets in its form, and they are stored as the PDF reads them.
// An administrator shares another dashboard with operators in the designer: an operator finds
// it in the library and sees every widget, the most frequent alarms whole at three columns wide
// on screen and in the PDF, while the unshared dashboard stays hidden from them. A report of a
// tag's average and maximum heads each column with the tag and its figure, says which hours
// came before logging began and which tags have no history, in the preview and its PDF. A
// dashboard of a temperature and a speed gives each unit an axis on screen and in the PDF,
// heads its tables by the tags as the PDF does, keeps a static table's title and a
// gauge's unit in print, and its designer counts columns and rows as its preview does; a
// report of two machines' temperatures and a speed heads them in one style and charts
// them on an axis per unit.
// Runs only when KEL_E2E_URL is set; KEL_E2E_SHOTS names a folder for the screenshots.
import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import { mkdir, mkdtemp, writeFile } from 'node:fs/promises';
import os from 'node:os';
import path from 'node:path';
import { promisify } from 'node:util';
import { after, before, describe, test } from 'node:test';
import { closeAll, explainFailure, launch, screenshot, signIn } from './browser.mjs';
import { adminSession, loggingTable, mustCall } from './real-server.mjs';

const BASE = process.env.KEL_E2E_URL;
const SHOTS = process.env.KEL_E2E_SHOTS;
const SKIP = !BASE && 'needs KEL_E2E_URL';
const SLOW = { timeout: 30_000 };
const ADMIN = { username: 'admin', password: 'e2e-admin-pass-1' };
const SUPERVISOR = { username: 'sue', password: 'e2e-super-pass-1', role: 'supervisor' };
const OPERATOR = { username: 'olly', password: 'e2e-oper-pass-1', role: 'user' };
const run = promisify(execFile);

let api;
let browser;
let board;
let line;
let tableId;

const must = async (status, method, url, body) => (await mustCall(api, status, method, url, body)).json;

const shot = (page, name, fullPage = false) => screenshot(SHOTS, page, `${name}.png`, { fullPage });

const widget = (id, kind, x, y, w, h, title, props) => ({ id, kind, x, y, w, h, title, props });

// A data table logging one tag (and the columns of more) every second.
const logEverySecond = (name, columnName, tagId, more = []) => loggingTable(api, name, [{ columnName, tagId }, ...more]);

// The report form's preview from three whole hours back until a moment from now.
async function previewLastHours(form) {
  const local = (d) => `${d.getFullYear()}-${String(d.getMonth() + 1).padStart(2, '0')}-${String(d.getDate()).padStart(2, '0')} ${String(d.getHours()).padStart(2, '0')}:${String(d.getMinutes()).padStart(2, '0')}`;
  const start = new Date();
  start.setHours(start.getHours() - 3, 0, 0, 0);
  await form.getByLabel('Preview covers').selectOption('custom');
  await form.getByLabel('From', { exact: true }).fill(local(start));
  await form.getByLabel('To', { exact: true }).fill(local(new Date(Date.now() + 120_000)));
  await form.getByRole('button', { name: 'Preview', exact: true }).click();
}

before(async () => {
  if (SKIP) return;
  api = await adminSession(BASE, ADMIN);
  await must(201, 'POST', '/admin/users', { ...SUPERVISOR, displayName: 'Sue', mustChangePassword: false });
  await must(201, 'POST', '/admin/users', { ...OPERATOR, displayName: 'Olly', mustChangePassword: false });
  const tags = await must(200, 'GET', '/admin/tags');
  const temp = tags.find((x) => x.fullName === 'sim_01.temperature');
  assert.ok(temp, `sim_01.temperature among ${tags.map((x) => x.fullName).join(', ')}`);
  // A limit the simulated temperature is always above: the alarm is raised at once.
  await must(201, 'POST', '/admin/alarms', {
    tagId: temp.id,
    name: 'Temperature watch',
    condition: 'gt',
    setpoint: -1000,
    deadband: 0,
    delayMs: 0,
    priority: 2,
    message: 'Temperature above its limit.',
    enabled: true,
    category: 'alarm',
  });
  const logged = await logEverySecond('oven_log', 'temperature', temp.id);
  tableId = logged.table.id;
  const png = 'iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNk+M9QDwADhgGAWjR9awAAAABJRU5ErkJggg==';
  const picture = await must(201, 'POST', '/admin/assets', { filename: 'logo.png', data: png });
  const definition = {
    tabs: [
      {
        id: 't1',
        name: 'Overview',
        widgets: [
          widget('st', 'static', 0, 0, 6, 6, 'Shift figures', {
            tableId,
            staticRows: 4,
            staticCols: 2,
            colWidths: [2, 1],
            cells: {
              A1: { text: 'Target', bold: true },
              B1: { text: '=6*7' },
              A2: { text: 'Batch' },
              B2: { text: '007' },
              A3: { text: 'Ratio' },
              B3: { text: '=B1/0' },
              A4: { text: 'Samples' },
              B4: { mode: 'auto', column: 'temperature', agg: 'count', noData: 'none' },
            },
          }),
          widget('ga', 'gauge', 6, 0, 3, 6, 'Temperature now', { tags: [{ tagId: temp.id }], live: true, min: -50, max: 150, decimals: 1, unit: '°C' }),
          widget('la', 'status', 9, 0, 3, 6, 'Temperature lamp', { tags: [{ tagId: temp.id }], onText: 'Warm', offText: 'Cold' }),
          widget('al', 'alarms', 0, 6, 12, 4, 'Most frequent alarms', {}),
          widget('tr', 'trend', 0, 10, 6, 8, 'Temperature trend', { tags: [{ tagId: temp.id }] }),
          widget('tb', 'table', 6, 10, 6, 8, 'Hourly temperature', { tags: [{ tagId: temp.id }], decimals: 2 }),
          widget('rw', 'rows', 0, 18, 12, 8, 'Logged rows', { tableId, rowLimit: 3, decimals: 1 }),
          widget('pic', 'image', 0, 26, 3, 4, 'Plant logo', { asset: picture.publicId }),
        ],
      },
    ],
  };
  board = await must(201, 'POST', '/admin/dashboards', { name: 'Supervisor board', definition });
  // Made without a share: only the designer's control gives it to operators.
  line = await must(201, 'POST', '/admin/dashboards', {
    name: 'Line board',
    definition: {
      tabs: [
        {
          id: 't1',
          name: 'Line',
          widgets: [
            widget('top', 'alarms', 0, 0, 3, 8, 'Top alarms', {}),
            widget('now', 'gauge', 3, 0, 3, 8, 'Oven now', { tags: [{ tagId: temp.id }], live: true, min: -50, max: 150, decimals: 1, unit: '°C' }),
            widget('trd', 'trend', 6, 0, 6, 8, 'Oven trend', { tags: [{ tagId: temp.id }] }),
            widget('cnt', 'static', 0, 8, 6, 4, 'Oven samples', { tableId, staticRows: 1, staticCols: 2, cells: { A1: { text: 'Samples' }, B1: { mode: 'auto', column: 'temperature', agg: 'count', noData: 'none' } } }),
            widget('log', 'rows', 6, 8, 6, 6, 'Oven rows', { tableId, rowLimit: 3, decimals: 1 }),
          ],
        },
      ],
    },
  });
  browser = await launch({ width: 1280, height: 800 });
});

after(() => closeAll(browser, api));

describe('a report dashboard on screen for a supervisor', { skip: SKIP }, () => {
  test('shows its static table, the most frequent alarms and the current values', { timeout: 90_000 }, async (t) => {
    const { page } = browser;
    explainFailure(t, page);
    // The table has logged a few rows and the alarm is in the history before the dashboard opens.
    for (let i = 0; (await must(200, 'GET', `/admin/data-tables/${tableId}/rows?limit=5`)).rows.length < 5; i++) {
      assert.ok(i < 60, 'the data table logged fewer than 5 rows in 30 s');
      await new Promise((r) => setTimeout(r, 500));
    }
    const now = new Date();
    const range = `from=${new Date(now.getTime() - 3_600_000).toISOString()}&to=${new Date(now.getTime() + 60_000).toISOString()}`;
    for (let i = 0; ; i++) {
      const a = await must(200, 'GET', `/report-dashboards/${board.id}/widgets/al?${range}`);
      if (a.rows?.length) break;
      assert.ok(i < 40, `no alarm in the history: ${JSON.stringify(a)}`);
      await new Promise((r) => setTimeout(r, 500));
    }

    await signIn(page, BASE, SUPERVISOR);
    await page.goto(`${BASE}/reports/dashboards/${board.id}`);
    await page.getByRole('heading', { name: 'Supervisor board' }).waitFor(SLOW);

    const cell = (key) => page.locator(`td[data-cell="${key}"]`);
    await cell('B1').getByText('42', { exact: true }).waitFor(SLOW);
    assert.equal(await cell('A1').innerText(), 'Target');
    assert.equal(await cell('B2').innerText(), '007');
    assert.equal(await cell('B3').innerText(), '#DIV/0!');
    assert.equal(await cell('A1').evaluate((e) => getComputedStyle(e).fontWeight), '700');

    const alarms = page.getByRole('region', { name: 'Most frequent alarms' });
    const row = alarms.getByRole('row').filter({ hasText: 'Temperature watch' });
    await row.waitFor(SLOW);
    assert.match(await row.innerText(), /High\s+1\s+.*sim_01/);

    const gauge = page.getByRole('region', { name: 'Temperature now' }).getByRole('img');
    await page.waitForFunction(() => /^-?\d+(\.\d)? °C$/.test(document.querySelector('.dgauge svg')?.getAttribute('aria-label') ?? ''), null, SLOW);
    const figure = Number((await gauge.getAttribute('aria-label')).split(' ')[0]);
    assert.ok(figure > -1000, `gauge shows ${figure}`);
    await page.getByRole('region', { name: 'Temperature lamp' }).getByText('Warm', { exact: true }).waitFor(SLOW);
    assert.match(await cell('B4').innerText(), /^\d+$/);
    assert.ok(Number(await cell('B4').innerText()) >= 5);

    const trend = page.getByRole('region', { name: 'Temperature trend' });
    await trend.locator('canvas').first().waitFor(SLOW);
    const hourly = page.getByRole('region', { name: 'Hourly temperature' });
    await hourly.locator('tbody tr').first().waitFor(SLOW);
    // The hours before logging began read as one row that says so; the current one holds
    // the logged samples.
    assert.match(await hourly.locator('tr.dtable__notlogged').innerText(), / to .*Not logged yet: logging began /);
    const hours = await hourly.locator('tbody td.num').allInnerTexts();
    assert.ok(hours.some((t) => /^-?\d+\.\d\d$/.test(t)), `hourly figures: ${hours.join(' ')}`);

    // The rows table stops at its most rows and prints its decimals.
    const rows = page.getByRole('region', { name: 'Logged rows' });
    await rows.locator('tbody tr').first().waitFor(SLOW);
    assert.equal(await rows.locator('tbody tr').count(), 3);
    assert.equal(await rows.getByRole('button', { name: 'Older' }).isDisabled(), true);
    for (const t of await rows.locator('tbody td.num').allInnerTexts()) assert.match(t, /^-?\d+(\.\d)?$/);

    const logo = page.getByRole('region', { name: 'Plant logo' }).getByRole('img', { name: 'Plant logo' });
    await page.waitForFunction(() => (document.querySelector('.dpicture img')?.naturalWidth ?? 0) > 0, null, SLOW);
    assert.equal(await logo.evaluate((e) => e.naturalWidth), 1);

    assert.equal(await page.getByText(/for administrators|No chart on your pages/).count(), 0);
    assert.equal(await page.getByText('Drawn in the PDF').count(), 0);
    await shot(page, 'dashboard-supervisor');
    await shot(page, 'dashboard-supervisor-whole', true);
  });

  test("the designer edits a widget's settings in its form", { timeout: 60_000 }, async (t) => {
    const { page } = browser;
    explainFailure(t, page);
    await signIn(page, BASE, ADMIN);
    await page.goto(`${BASE}/admin/dashboards/${board.id}`);
    await page.getByRole('heading', { name: 'Design: Supervisor board' }).waitFor(SLOW);
    const side = page.getByRole('complementary', { name: 'Widget settings' });
    await page.getByRole('region', { name: 'Temperature now' }).click();
    await side.getByRole('button', { name: 'Add a colour band' }).click();
    await side.getByRole('button', { name: 'Add a colour band' }).click();
    await side.getByLabel('From value 2').fill('80');
    await side.getByLabel('Colour 2').fill('#e03131');
    await shot(page, 'dashboard-designer-gauge');
    await side.getByText('Frame and title').click();
    await side.getByLabel('No border').check();
    await side.getByLabel('Bold title').uncheck();
    await page.getByLabel('New widget').selectOption('bar');
    await page.getByRole('button', { name: 'Add widget' }).click();
    // Bars come per shift unless another bucket is chosen.
    assert.equal(await side.getByLabel('Bars per').inputValue(), '');
    await side.getByLabel('Bars per').selectOption('day');
    await side.getByLabel('Values on the bars').uncheck();
    assert.equal(await side.getByLabel('All settings (JSON)').isVisible(), false);
    await shot(page, 'dashboard-designer-form');
    await page.getByRole('button', { name: 'Save', exact: true }).click();
    await page.getByText('Version 2').first().waitFor(SLOW);
    const saved = await must(200, 'GET', `/report-dashboards/${board.id}`);
    const widgets = saved.definition.tabs[0].widgets;
    const gauge = widgets.find((w) => w.id === 'ga').props;
    assert.deepEqual(gauge.thresholds, [
      { from: 0, color: '#2f9e44' },
      { from: 80, color: '#e03131' },
    ]);
    assert.equal(gauge.hideBorder, true);
    assert.equal(gauge.titleBold, false);
    const bar = widgets.find((w) => w.kind === 'bar').props;
    assert.equal(bar.bucket, 'day');
    assert.equal(bar.showValues, false);
  });

  test('an administrator shares a dashboard with operators in the designer; an operator sees every widget', { timeout: 120_000 }, async (t) => {
    const { page } = browser;
    explainFailure(t, page);
    await signIn(page, BASE, ADMIN);
    await page.goto(`${BASE}/admin/dashboards/${line.id}`);
    await page.getByRole('heading', { name: 'Design: Line board' }).waitFor(SLOW);
    const sharing = page.getByRole('region', { name: 'Sharing' });
    await sharing.getByLabel('All operators').check();
    await sharing.getByLabel('Also share with').selectOption(OPERATOR.username);
    await sharing.getByRole('list', { name: 'Named users' }).getByText(OPERATOR.username, { exact: true }).waitFor();
    await shot(page, 'dashboard-designer-sharing');
    // Both lists as the definition holds them: named users are taken off again one by one.
    await sharing.getByRole('button', { name: `Stop sharing with ${OPERATOR.username}` }).click();
    assert.equal(await sharing.getByRole('list', { name: 'Named users' }).count(), 0);
    await page.getByRole('button', { name: 'Save', exact: true }).click();
    await page.getByText('Version 2').first().waitFor(SLOW);
    assert.deepEqual((await must(200, 'GET', `/report-dashboards/${line.id}`)).definition.share, { roles: ['user'] });

    await page.goto(`${BASE}/reports`);
    const item = (name) => page.getByRole('listitem').filter({ has: page.getByRole('button', { name, exact: true }) });
    await item('Line board').getByText('Shared with operators').waitFor(SLOW);
    await item('Supervisor board').getByText('Administrators and supervisors only').waitFor();
    await shot(page, 'dashboard-library-shares');

    await signIn(page, BASE, OPERATOR);
    await page.goto(`${BASE}/reports`);
    await item('Line board').waitFor(SLOW);
    assert.equal(await item('Supervisor board').count(), 0);
    // Whom it is shared with is no operator's business.
    assert.equal(await page.getByText('Shared with').count(), 0);
    await page.getByRole('button', { name: 'Line board', exact: true }).click();
    await page.getByRole('heading', { name: 'Line board' }).waitFor(SLOW);
    for (const name of ['Top alarms', 'Oven now', 'Oven trend', 'Oven samples', 'Oven rows']) {
      const region = page.getByRole('region', { name });
      await region.waitFor(SLOW);
      await page.waitForFunction((n) => {
        const el = [...document.querySelectorAll('section.dgrid__cell')].find((s) => s.getAttribute('aria-label') === n);
        return el && !/Reading|Waiting/.test(el.innerText);
      }, name, SLOW);
      const text = await region.innerText();
      assert.doesNotMatch(text, /could not|cannot|not found|for administrators|Drawn in the PDF/i, `${name}: ${text}`);
    }
    await page.getByRole('region', { name: 'Oven now' }).getByRole('img').waitFor(SLOW);
    await page.getByRole('region', { name: 'Oven trend' }).locator('canvas').first().waitFor(SLOW);
    await page.locator('td[data-cell="B1"]').filter({ hasText: /^\d+$/ }).waitFor(SLOW);
    await page.getByRole('region', { name: 'Oven rows' }).locator('tbody tr').first().waitFor(SLOW);
    await shot(page, 'dashboard-operator');

    // The dashboard that is not shared stays hidden, by link too.
    await page.goto(`${BASE}/reports/dashboards/${board.id}`);
    await page.getByText('The dashboard could not be opened.').waitFor(SLOW);
  });

  test('the most frequent alarms three columns wide read whole on screen and in the PDF', { timeout: 90_000 }, async (t) => {
    const { page } = browser;
    explainFailure(t, page);
    await signIn(page, BASE, OPERATOR);
    await page.goto(`${BASE}/reports/dashboards/${line.id}`);
    const top = page.getByRole('region', { name: 'Top alarms' });
    const row = top.getByRole('row').filter({ hasText: 'Temperature watch' });
    await row.waitFor(SLOW);
    const box = await top.boundingBox();
    // Every figure of the alarm is shown, inside the widget, none cut or scrolled away.
    for (const [label, text] of [
      ['Alarm', 'Temperature watch'],
      ['Source', /sim_01/],
      ['Priority', 'High'],
      ['Raised', /\d+/],
      ['Active for', /\d+ (s|min)/],
    ]) {
      const cell = row.locator(`td[data-label="${label}"]`);
      assert.equal(await cell.isVisible(), true, `${label} is hidden`);
      const shown = await cell.innerText();
      if (typeof text === 'string') assert.match(shown, new RegExp(text));
      else assert.match(shown, text);
      const b = await cell.boundingBox();
      assert.ok(b.x >= box.x - 0.5 && b.x + b.width <= box.x + box.width + 0.5, `${label} leaves the widget: ${JSON.stringify(b)} in ${JSON.stringify(box)}`);
      assert.equal(await cell.evaluate((e) => e.scrollWidth <= e.clientWidth + 1), true, `${label} is cut: ${shown}`);
      const size = await cell.evaluate((e) => parseFloat(getComputedStyle(e).fontSize));
      assert.ok(size >= 12, `${label} at ${size} px`);
    }
    assert.equal(await top.evaluate((e) => e.querySelector('.table-wrap').scrollWidth <= e.querySelector('.table-wrap').clientWidth + 1), true);
    await top.screenshot({ path: SHOTS ? path.join(SHOTS, 'dashboard-alarms-narrow.png') : path.join(os.tmpdir(), 'kel-alarms-narrow.png') });

    const now = Date.now();
    const r = await api.fetch(`/api/v1/report-dashboards/${line.id}/pdf`, {
      method: 'POST',
      data: { title: '', from: new Date(now - 3_600_000).toISOString(), to: new Date(now + 60_000).toISOString() },
    });
    assert.equal(r.status(), 200, await r.text());
    const dir = SHOTS ?? (await mkdtemp(path.join(os.tmpdir(), 'kel-dash-pdf-')));
    await mkdir(dir, { recursive: true });
    const file = path.join(dir, 'line-board.pdf');
    await writeFile(file, await r.body());
    await run('pdftoppm', ['-png', '-r', '110', '-f', '1', '-l', '1', file, path.join(dir, 'line-board')]);
    const { stdout } = await run('pdftotext', ['-raw', file, '-']);
    // Headings and cells whole: wrapped between words, never inside one, and no cut-off.
    for (const word of ['Priority', 'Raised', 'High', 'Temperature', 'watch']) assert.match(stdout, new RegExp(`\\b${word}\\b`), `${word} in:\n${stdout}`);
    assert.doesNotMatch(stdout, /Hi…|Prio\s+rity|Ra\s*is\s+ed|\d …/, stdout);
    assert.match(stdout, /sim_01/);
  });

  test("a report heads each column with the tag and its figure, in the preview and its PDF", { timeout: 120_000 }, async (t) => {
    const { page } = browser;
    explainFailure(t, page);
    const tags = await must(200, 'GET', '/admin/tags');
    const parts = tags.find((x) => x.fullName === 'sim_01.parts');
    assert.ok(parts, 'sim_01.parts');
    const partsLog = await logEverySecond('parts_log', 'parts', parts.id);
    for (let i = 0; (await must(200, 'GET', `/admin/data-tables/${partsLog.table.id}/rows?limit=3`)).rows.length < 3; i++) {
      assert.ok(i < 60, 'parts_log logged fewer than 3 rows in 30 s');
      await new Promise((r) => setTimeout(r, 500));
    }
    await signIn(page, BASE, ADMIN);
    await page.goto(`${BASE}/admin/reports`);
    await page.getByRole('link', { name: 'New report' }).click();
    const form = page.getByRole('form', { name: 'Report definition' });
    await form.getByLabel('Name', { exact: true }).fill('Oven hourly');
    await form.getByLabel('The report covers').selectOption('day');
    await form.getByLabel('One row per').selectOption('hour');
    const columns = [
      ['sim_01.temperature', 'avg'],
      ['sim_01.temperature', 'max'],
      ['sim_01.parts', 'delta'],
      ['sim_01.speed', 'avg'],
    ];
    for (const [i, [tag, fn]] of columns.entries()) {
      await form.getByRole('button', { name: 'Add a tag' }).click();
      await form.getByLabel(`Tag of column ${i + 1}`).locator('option', { hasText: tag }).first().waitFor({ state: 'attached' });
      await form.getByLabel(`Tag of column ${i + 1}`).selectOption({ label: tag });
      await form.getByLabel(`Figure of column ${i + 1}`).selectOption(fn);
    }
    // A counter's increase starts without decimals, the temperature's figures with one.
    assert.equal(await form.getByLabel('Decimals of column 3').inputValue(), '0');
    assert.equal(await form.getByLabel('Decimals of column 1').inputValue(), '1');

    // From three whole hours back: the hours before logging began.
    await previewLastHours(form);
    const preview = page.getByRole('region', { name: 'Preview' });
    await preview.locator('thead th').first().waitFor(SLOW);
    assert.deepEqual(await preview.locator('thead th').allInnerTexts(), ['Period', 'Temperature avg (°C)', 'Temperature max (°C)', 'Parts increase', 'Speed avg (rpm)']);
    await preview.getByText('No history for: Speed avg (rpm)').waitFor();
    assert.equal(await preview.getByText(/No longer in the plant/).count(), 0);
    const before = preview.locator('tr.report-notlogged');
    assert.match(await before.innerText(), /\d\d:\d\d to [^\t]*\d\d:\d\d\s+Not logged yet: logging began \d{4}-\d\d-\d\d/);
    // The latest hour with figures holds them, the increase as a whole number; a preview
    // made in the last two minutes of an hour also lists the next one, still empty.
    const hours = preview.locator('tbody tr').filter({ hasNotText: 'Not logged' }).filter({ hasNotText: 'Total' });
    let cells = [];
    for (let i = (await hours.count()) - 1; i >= 0 && !cells[0]; i--) cells = await hours.nth(i).locator('td.num').allInnerTexts();
    assert.match(cells[0], /^-?\d+\.\d$/, cells.join(' | '));
    assert.match(cells[2], /^\d+$/, cells.join(' | '));
    await preview.scrollIntoViewIfNeeded();
    await shot(page, 'report-preview-headings');

    const [d] = await Promise.all([page.waitForEvent('download', SLOW), form.getByRole('button', { name: 'Preview as PDF' }).click()]);
    const dir = SHOTS ?? (await mkdtemp(path.join(os.tmpdir(), 'kel-report-pdf-')));
    await mkdir(dir, { recursive: true });
    const file = path.join(dir, 'oven-hourly.pdf');
    await d.saveAs(file);
    await run('pdftoppm', ['-png', '-r', '110', '-f', '1', '-l', '1', file, path.join(dir, 'oven-hourly')]);
    const flow = (await run('pdftotext', ['-raw', file, '-'])).stdout.replace(/\s+/g, ' ');
    for (const whole of ['Temperature avg (°C)', 'Temperature max (°C)', 'Parts increase', 'No history for: Speed avg (rpm)', 'not logged yet, logging began'])
      assert.ok(flow.includes(whole), `${whole} in: ${flow}`);
    assert.doesNotMatch(flow, /Temperatur e|temperatur e|Increas e|SIM_01/, flow);
  });
  test('a dashboard of a temperature and a speed: an axis for each, headings and titles as the PDF prints them', { timeout: 120_000 }, async (t) => {
    const { page } = browser;
    explainFailure(t, page);
    const tags = await must(200, 'GET', '/admin/tags');
    const temp = tags.find((x) => x.fullName === 'sim_01.temperature');
    const speed = tags.find((x) => x.fullName === 'sim_01.speed');
    assert.ok(speed, 'sim_01.speed');
    const motor = await logEverySecond('motor_log', 'sim_01_temperature', temp.id, [{ columnName: 'sim_01_speed', tagId: speed.id }]);
    const motorId = motor.table.id;
    for (let i = 0; (await must(200, 'GET', `/admin/data-tables/${motorId}/rows?limit=8`)).rows.length < 8; i++) {
      assert.ok(i < 60, 'motor_log logged fewer than 8 rows in 30 s');
      await new Promise((r) => setTimeout(r, 500));
    }
    const dash = await must(201, 'POST', '/admin/dashboards', {
      name: 'Motor board',
      definition: {
        tabs: [
          {
            id: 't1',
            name: 'Motor',
            widgets: [
              widget('mt', 'trend', 0, 0, 8, 10, 'Motor trend', { tags: [{ tagId: temp.id }, { tagId: speed.id }] }),
              widget('mg', 'gauge', 8, 0, 4, 5, 'Motor temperature', { tags: [{ tagId: temp.id }], live: true, min: 0, max: 100 }),
              widget('ms', 'static', 8, 5, 4, 5, 'Shift figures', { staticRows: 1, staticCols: 2, cells: { A1: { text: 'Target' }, B1: { text: '=6*7' } } }),
              widget('mb', 'table', 0, 10, 6, 8, 'Hourly motor', { tags: [{ tagId: temp.id }, { tagId: speed.id }] }),
              widget('mr', 'rows', 6, 10, 6, 8, 'Motor rows', { tableId: motorId, rowLimit: 3 }),
            ],
          },
        ],
      },
    });
    await signIn(page, BASE, ADMIN);
    await page.goto(`${BASE}/reports/dashboards/${dash.id}`);
    await page.getByRole('heading', { name: 'Motor board' }).waitFor(SLOW);

    // The trend names an axis for each unit, the temperature's on the left.
    const trend = page.getByRole('region', { name: 'Motor trend' });
    await trend.locator('canvas').first().waitFor(SLOW);
    assert.equal(await trend.getByRole('img').getAttribute('aria-label'), 'Motor trend: °C on the left, rpm on the right');
    // Headings read as the PDF prints them: the tags by name with their units, as written.
    const hourly = page.getByRole('region', { name: 'Hourly motor' });
    await hourly.locator('thead th').first().waitFor(SLOW);
    assert.deepEqual(await hourly.locator('thead th').allInnerTexts(), ['Period', 'Temperature (°C)', 'Speed (rpm)']);
    const rows = page.getByRole('region', { name: 'Motor rows' });
    await rows.locator('tbody tr').first().waitFor(SLOW);
    await page.waitForFunction(() => [...document.querySelectorAll('section[aria-label="Motor rows"] thead th')].some((th) => th.textContent === 'Speed (rpm)'), null, SLOW);
    assert.deepEqual(await rows.locator('thead th').allInnerTexts(), ['Time', 'Temperature (°C)', 'Speed (rpm)']);
    await page.getByRole('region', { name: 'Shift figures' }).getByRole('heading', { name: 'Shift figures' }).waitFor();
    await page.waitForFunction(() => /°C$/.test(document.querySelector('section[aria-label="Motor temperature"] .dgauge svg')?.getAttribute('aria-label') ?? ''), null, SLOW);
    await shot(page, 'dashboard-two-units');

    const now = Date.now();
    const r = await api.fetch(`/api/v1/report-dashboards/${dash.id}/pdf`, { method: 'POST', data: { title: '', from: new Date(now - 600_000).toISOString(), to: new Date(now + 60_000).toISOString() } });
    assert.equal(r.status(), 200, await r.text());
    const dir = SHOTS ?? (await mkdtemp(path.join(os.tmpdir(), 'kel-dash-pdf-')));
    await mkdir(dir, { recursive: true });
    const file = path.join(dir, 'motor-board.pdf');
    await writeFile(file, await r.body());
    await run('pdftoppm', ['-png', '-r', '110', '-f', '1', '-l', '1', file, path.join(dir, 'motor-board')]);
    const flow = (await run('pdftotext', ['-raw', file, '-'])).stdout.replace(/\s+/g, ' ');
    for (const whole of ['Shift figures', 'Temperature (°C)', 'Speed (rpm)', 'Motor trend', 'Motor temperature']) assert.ok(flow.includes(whole), `${whole} in: ${flow}`);
    assert.doesNotMatch(flow, /sim_01\.|SIM_01|sim 01 temperature/, flow);
    // The trend's axes are named with their units: °C and rpm stand alone beside the plot,
    // the gauge's unit once more.
    const words = flow.split(' ');
    assert.ok(words.filter((w) => w === '°C').length >= 2, `°C as an axis name and on the gauge: ${flow}`);
    assert.ok(words.includes('rpm'), `rpm as an axis name: ${flow}`);

    // The designer counts columns and rows from 1, as its preview says.
    await page.goto(`${BASE}/admin/dashboards/${dash.id}`);
    await page.getByRole('heading', { name: 'Design: Motor board' }).waitFor(SLOW);
    await page.getByRole('region', { name: 'Shift figures' }).click();
    const side = page.getByRole('complementary', { name: 'Widget settings' });
    assert.equal(await side.getByLabel('Column (1–12)').inputValue(), '9');
    assert.equal(await side.getByLabel('Row (from 1)').inputValue(), '6');
    await page.getByRole('region', { name: 'Shift figures' }).getByText('4×5 at column 9, row 6').waitFor();
    await side.getByLabel('Column (1–12)').fill('8');
    await shot(page, 'dashboard-designer-place');
    await page.getByRole('button', { name: 'Save', exact: true }).click();
    await page.getByText('Version 2').first().waitFor(SLOW);
    const saved = await must(200, 'GET', `/report-dashboards/${dash.id}`);
    assert.equal(saved.definition.tabs[0].widgets.find((w) => w.id === 'ms').x, 7);
  });

  test('a report of five columns over two machines heads each with its machine, charts four on an axis per unit, every axis headed, and names the fifth', { timeout: 120_000 }, async (t) => {
    const { page } = browser;
    explainFailure(t, page);
    await must(201, 'POST', '/admin/simulator/machines', { name: 'sim_02' });
    let tags = [];
    for (let i = 0; !(tags = await must(200, 'GET', '/admin/tags')).some((x) => x.fullName === 'sim_02.temperature'); i++) {
      assert.ok(i < 40, 'sim_02.temperature');
      await new Promise((r) => setTimeout(r, 250));
    }
    const id = (name) => tags.find((x) => x.fullName === name).id;
    await logEverySecond('sim_02_log', 'temperature', id('sim_02.temperature'));
    // The speed is logged by the dashboard's table above, when that ran.
    const tables = await must(200, 'GET', '/admin/data-tables');
    const list = Array.isArray(tables) ? tables : (tables.tables ?? []);
    if (!list.some((x) => x.name === 'motor_log')) await logEverySecond('speed_log', 'speed', id('sim_01.speed'));
    await logEverySecond('counter_log', 'counter', id('sim_01.counter'));
    const report = await must(201, 'POST', '/admin/reports', {
      name: 'Two ovens',
      period: 'day',
      rowsPer: 'hour',
      columns: [
        { tagId: id('sim_01.temperature'), fn: 'avg', label: '', decimals: 1 },
        { tagId: id('sim_01.temperature'), fn: 'max', label: '', decimals: 1 },
        { tagId: id('sim_01.counter'), fn: 'delta', label: '', decimals: 0 },
        { tagId: id('sim_01.speed'), fn: 'avg', label: '', decimals: 0 },
        { tagId: id('sim_02.temperature'), fn: 'avg', label: '', decimals: 1 },
      ],
      schedule: false,
      email: [],
      enabled: true,
      brand: {},
    });
    await signIn(page, BASE, ADMIN);
    await page.goto(`${BASE}/admin/reports/${report.id}`);
    const form = page.getByRole('form', { name: 'Report definition' });
    // From three whole hours back: rows enough for the chart.
    await previewLastHours(form);
    const preview = page.getByRole('region', { name: 'Preview' });
    await preview.locator('thead th').first().waitFor(SLOW);
    // Once the table mixes machines, every column names its machine as the plant wrote it.
    const heads = ['sim_01 · Temperature avg (°C)', 'sim_01 · Temperature max (°C)', 'sim_01 · Counter increase', 'sim_01 · Speed avg (rpm)', 'sim_02 · Temperature avg (°C)'];
    assert.deepEqual(await preview.locator('thead th').allInnerTexts(), ['Period', ...heads]);
    await preview.scrollIntoViewIfNeeded();
    await shot(page, 'report-two-ovens');
    const [d] = await Promise.all([page.waitForEvent('download', SLOW), form.getByRole('button', { name: 'Preview as PDF' }).click()]);
    const dir = SHOTS ?? (await mkdtemp(path.join(os.tmpdir(), 'kel-report-pdf-')));
    await mkdir(dir, { recursive: true });
    const file = path.join(dir, 'two-ovens.pdf');
    await d.saveAs(file);
    await run('pdftoppm', ['-png', '-r', '110', '-f', '1', '-l', '1', file, path.join(dir, 'two-ovens')]);
    const flow = (await run('pdftotext', ['-raw', file, '-'])).stdout.replace(/\s+/g, ' ');
    for (const whole of heads) assert.ok(flow.includes(whole), `${whole} in: ${flow}`);
    // Above the table: the chart's legend names its four series and, under it, the column
    // it leaves out; each unit's axis is headed with it, the counter's (no unit) with its
    // column's name, beside its legend entry; no tick below zero.
    const chart = flow.slice(0, flow.indexOf(' Period '));
    for (const charted of heads.slice(0, 4)) assert.ok(chart.includes(charted), `${charted} above the table: ${chart}`);
    assert.ok(chart.includes(`Not charted: ${heads[4]}`), `the fifth named above the table: ${chart}`);
    assert.equal(chart.split(heads[2]).length - 1, 2, `the counter's axis headed: ${chart}`);
    const words = chart.split(' ');
    assert.ok(words.includes('°C') && words.includes('rpm'), `axis names in: ${chart}`);
    assert.doesNotMatch(chart, /(^| )-\d/, `a tick below zero: ${chart}`);
  });
});
