// Screenshots against a real, fresh server: a report dashboard of every widget drawn on
// screen over a logged table of the simulated machine, its filters in the designer, and
// the software update screen.
//   KEL_E2E_URL=http://127.0.0.1:PORT node e2e/shots-real-reports.mjs [folder]
import { mkdir } from 'node:fs/promises';
import path from 'node:path';
import { execFile } from 'node:child_process';
import { promisify } from 'node:util';
import { request } from 'playwright-core';
import { launch, signIn } from './browser.mjs';

const BASE = process.env.KEL_E2E_URL;
const out = process.argv[2] ?? '/tmp/kel-shots-real';
await mkdir(out, { recursive: true });
const ADMIN = { username: 'admin', password: 'e2e-admin-pass-1' };
const api = await request.newContext({ baseURL: BASE, extraHTTPHeaders: { 'X-Requested-With': 'XMLHttpRequest' } });
async function must(status, method, url, body) {
  const r = await api.fetch(`/api/v1${url}`, { method, data: body });
  const text = await r.text();
  if (r.status() !== status) throw new Error(`${method} ${url}: want ${status}, got ${r.status()}: ${text}`);
  return text ? JSON.parse(text) : null;
}
const run = promisify(execFile);
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
await must(201, 'POST', '/setup/admin', ADMIN);
await must(201, 'POST', '/admin/simulator/machines', { name: 'sim_01', lineId: null, scanMs: 500, internal: false }).catch((e) => console.error(String(e)));
const tags = await must(200, 'GET', '/admin/tags');
console.log(tags.map((t) => `${t.id} ${t.fullName} ${t.dataType}`).join('\n'));
const find = (n) => tags.find((t) => t.fullName === `sim_01.${n}`);
const temp = find('temperature'), speed = find('speed');
const bool = tags.find((t) => t.dataType === 'bool' || t.dataType === 'BOOL') ?? speed;
const saved = await must(201, 'POST', '/admin/data-tables', {
  name: 'line1_log', description: '', logMode: 'interval', intervalMs: 1000, retentionDays: 30, rollupRetentionDays: 365, options: {}, enabled: true,
  columns: [{ columnName: 'temperature', tagId: temp.id }, { columnName: 'speed', tagId: speed.id }],
});
const tableId = saved.table.id;
const dash = await must(201, 'POST', '/admin/dashboards', {
  folderId: null,
  name: 'Line 1 overview',
  definition: {
    refresh: 10,
    filters: [{ id: 'fast', name: 'Speed', tableId, column: 'speed', op: '>', value: '' }],
    tabs: [{ id: 't1', name: 'Overview', widgets: [
      { id: 'w1', kind: 'kpi', x: 0, y: 0, w: 3, h: 4, title: 'Average speed', props: { tags: [{ tagId: speed.id }], decimals: 1, compare: true } },
      { id: 'w2', kind: 'gauge', x: 3, y: 0, w: 3, h: 4, title: 'Temperature now', props: { tags: [{ tagId: temp.id }], live: true, unit: '°C', min: 0, max: 100 } },
      { id: 'w3', kind: 'status', x: 6, y: 0, w: 2, h: 4, title: bool.fullName, props: { tags: [{ tagId: bool.id }], onText: 'Running', offText: 'Stopped' } },
      { id: 'w4', kind: 'pie', x: 8, y: 0, w: 4, h: 8, title: 'Share of the sum', props: { tags: [{ tagId: temp.id }, { tagId: speed.id }], fn: 'sum' } },
      { id: 'w5', kind: 'trend', x: 0, y: 4, w: 8, h: 8, title: 'Temperature and speed', props: { tags: [{ tagId: temp.id }, { tagId: speed.id }] } },
      { id: 'w6', kind: 'bar', x: 8, y: 8, w: 4, h: 8, title: 'Top speed per hour', props: { tags: [{ tagId: speed.id }], fn: 'max', bucket: 'hour' } },
      { id: 'w7', kind: 'xy', x: 0, y: 12, w: 8, h: 8, title: 'Speed against temperature', props: { tableId, xColumn: 'temperature', yColumn: 'speed', lineStyle: 'points' } },
      { id: 'w8', kind: 'table', x: 8, y: 16, w: 4, h: 8, title: 'Hourly averages', props: { tags: [{ tagId: temp.id }, { tagId: speed.id }], bucket: 'hour', decimals: 1 } },
      { id: 'w9', kind: 'rows', x: 0, y: 24, w: 12, h: 10, title: 'Logged rows', props: { tableId } },
    ] }, { id: 't2', name: 'Handover', widgets: [
      { id: 'f1', kind: 'fields', x: 0, y: 0, w: 8, h: 4, title: 'Shift', props: { fields: [{ label: 'Operator', source: 'input' }, { label: 'Printed', source: 'made' }] } },
      { id: 'c1', kind: 'checks', x: 8, y: 0, w: 4, h: 4, title: 'Area clean', props: { options: ['Yes', 'No'] } },
    ] }],
  },
});
for (let i = 0; i < 60; i++) {
  if ((await must(200, 'GET', `/admin/data-tables/${tableId}/rows?limit=1`)).rows.length) break;
  await sleep(500);
}
await sleep(20_000);

const b = await launch({ width: 1280, height: 800 });
const { page } = b;
const shot = (n) => page.screenshot({ path: path.join(out, `${n}.png`) });
try {
  await signIn(page, BASE, ADMIN);
  await page.goto(`${BASE}/reports/dashboards/${dash.id}`);
  await page.getByLabel('Time range').selectOption('last1h');
  await page.getByRole('region', { name: 'Logged rows' }).locator('tbody tr').first().waitFor({ timeout: 30_000 });
  await sleep(3000);
  await shot('real-dashboard-top');
  await page.getByLabel('Speed above').fill('-1');
  await page.getByLabel('Speed above').press('Enter');
  await page.getByRole('region', { name: 'Speed against temperature' }).scrollIntoViewIfNeeded();
  await sleep(2500);
  await shot('real-dashboard-lower');
  await page.getByRole('tab', { name: 'Handover' }).click();
  await page.getByLabel('Operator').fill('Anna Kowalski');
  await page.getByLabel('Yes').check();
  await shot('real-dashboard-form');
  const [d] = await Promise.all([page.waitForEvent('download'), page.getByRole('button', { name: 'Download PDF' }).click()]);
  await d.saveAs(path.join(out, 'dashboard.pdf'));
  const { stdout } = await run('pdftotext', [path.join(out, 'dashboard.pdf'), '-']);
  if (!stdout.includes('Anna Kowalski')) throw new Error(`the PDF lacks the typed operator:\n${stdout.slice(0, 2000)}`);
  await page.getByRole('button', { name: 'Saved copies…' }).click();
  await page.getByLabel('Title of the copy').fill('Night shift');
  await page.getByRole('button', { name: 'Save a copy' }).click();
  await page.getByRole('button', { name: 'Night shift', exact: true }).waitFor();
  await shot('real-dashboard-copies');
  await page.keyboard.press('Escape');
  await page.goto(`${BASE}/admin/dashboards/${dash.id}`);
  await page.getByRole('region', { name: 'Filters' }).scrollIntoViewIfNeeded();
  await shot('real-designer-filters');
  await page.goto(`${BASE}/admin/updates`);
  await sleep(1500);
  await shot('real-updates');
  console.log(`screenshots in ${out}`);
} catch (e) {
  await shot('real-failure');
  console.error(await page.locator('body').innerText().catch(() => '?'));
  throw e;
} finally {
  await b.close();
  await api.dispose();
}
