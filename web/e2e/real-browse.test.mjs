// End-to-end against a real, freshly migrated server and a cipbench controller: the
// administrator browses the controller from the machine's page, sees its tags as the
// controller names them (Counter, PartCount; DINT, REAL) marked read/write, adds them and
// saves; the saved tags are writable, the type list keeps the controller's names, and
// Live values offers Write… only on the tags a write can reach.
// Runs only when KEL_E2E_URL and KEL_E2E_CIP (host:port of cipbench) are set;
// KEL_E2E_SHOTS names a folder for the screenshots.
import assert from 'node:assert/strict';
import { mkdir } from 'node:fs/promises';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import { request } from 'playwright-core';
import { explainFailure, launch, signIn } from './browser.mjs';

const BASE = process.env.KEL_E2E_URL;
const CIP = process.env.KEL_E2E_CIP;
const SHOTS = process.env.KEL_E2E_SHOTS;
const SKIP = !(BASE && CIP) && 'needs KEL_E2E_URL and KEL_E2E_CIP';
const SLOW = { timeout: 30_000 };
const ADMIN = { username: 'admin', password: 'e2e-admin-pass-1' };

let api;
let browser;

async function must(status, method, url, body) {
  const r = await api.fetch(`/api/v1${url}`, { method, data: body });
  const text = await r.text();
  if (r.status() !== status) throw new Error(`${method} ${url}: want ${status}, got ${r.status()}: ${text}`);
  return text ? JSON.parse(text) : null;
}

async function shot(page, name) {
  if (!SHOTS) return;
  await mkdir(SHOTS, { recursive: true });
  await page.screenshot({ path: path.join(SHOTS, `${name}.png`) });
}

// The texts of the region drawn under 12 px, with their sizes.
async function smallTexts(locator) {
  return locator.evaluate((root) => {
    const out = [];
    const walk = document.createTreeWalker(root, NodeFilter.SHOW_TEXT);
    for (let n = walk.nextNode(); n; n = walk.nextNode()) {
      if (!n.textContent.trim() || !n.parentElement.getClientRects().length) continue;
      const px = parseFloat(getComputedStyle(n.parentElement).fontSize);
      if (px < 12) out.push(`${n.textContent.trim()} (${px}px)`);
    }
    return out;
  });
}

before(async () => {
  if (SKIP) return;
  api = await request.newContext({ baseURL: BASE, extraHTTPHeaders: { 'X-Requested-With': 'XMLHttpRequest' } });
  await must(201, 'POST', '/setup/admin', ADMIN);
  browser = await launch({ width: 1280, height: 800 });
});

after(async () => {
  await browser?.close();
  await api?.dispose();
});

describe('browsing a Logix controller', { skip: SKIP }, () => {
  test('the controller tags come in as it names them, writable, and Write… only where a write reaches', { timeout: 150_000 }, async (t) => {
    const { page, problems } = browser;
    explainFailure(t, page);
    const [host, port] = CIP.split(':');
    const made = await must(201, 'POST', '/admin/machines', {
      name: 'plc_01',
      lineId: null,
      protocol: 'logix',
      ip: host,
      port: Number(port),
      unitId: 0,
      scanMs: 500,
      timeoutMs: 2000,
      addressBase: 0,
      enabled: true,
      description: '',
      settings: { path: '1,0' },
      groups: [{ name: 'Controller tags', registerType: 'items', startAddress: 0, endAddress: 0, sortOrder: 0, tags: [] }],
    });
    const id = made.machine.id;

    await signIn(page, BASE, ADMIN);
    await page.goto(`${BASE}/admin/machines/${id}`);
    await page.getByRole('button', { name: 'Browse the device' }).click();
    const tree = page.getByRole('tree', { name: 'Device tags' });
    await tree.getByRole('treeitem').first().waitFor(SLOW);
    const leaf = (name) => tree.getByRole('treeitem').filter({ has: page.locator('.browse__name', { hasText: new RegExp(`^${name}$`) }) });
    // Names as the controller has them, types as it names them, each marked read/write.
    for (const [name, type] of [
      ['Counter', 'DINT'],
      ['PartCount', 'DINT'],
      ['Temperature', 'REAL'],
      ['Running', 'BOOL'],
    ]) {
      const row = leaf(name);
      await row.waitFor();
      assert.deepEqual(await row.locator('.pill').allTextContents(), [type, 'read/write'], name);
    }
    assert.equal(await tree.getByText('counter', { exact: true }).count(), 0);
    await shot(page, 'browse-logix');
    assert.deepEqual(await smallTexts(tree), []);
    for (const name of ['Counter', 'PartCount', 'Temperature', 'Setpoint']) await leaf(name).getByRole('checkbox').check();
    await page.getByRole('button', { name: 'Add 4 chosen tags' }).click();

    // The tags as added: the controller's type names in the list, writable ticked. One is
    // made read-only before saving.
    assert.equal(await page.getByLabel('Type of Counter').locator('option:checked').textContent(), 'DINT');
    assert.equal(await page.getByLabel('Type of Temperature').locator('option:checked').textContent(), 'REAL');
    assert.equal(await page.getByLabel('Writable Counter').isChecked(), true);
    await page.getByLabel('Writable Temperature').uncheck();
    await page.getByRole('button', { name: 'Save groups and tags' }).click();
    await page.getByText('Saved. The machine polls the new tags now.').waitFor(SLOW);
    await shot(page, 'browse-logix-saved');

    const saved = await must(200, 'GET', `/admin/machines/${id}`);
    const tags = Object.fromEntries(saved.groups.flatMap((g) => g.tags).map((x) => [x.name, x]));
    assert.deepEqual(
      Object.keys(tags).sort(),
      ['Counter', 'PartCount', 'Setpoint', 'Temperature'],
    );
    assert.deepEqual([tags.Counter.item, tags.Counter.dataType, tags.Counter.writable], ['Counter', 'INT32', true]);
    assert.equal(tags.Temperature.writable, false);

    // The same names on reload: the type list still shows DINT for the stored INT32.
    await page.reload();
    assert.equal(await page.getByLabel('Type of PartCount').locator('option:checked').textContent(), 'DINT');

    // Live values: Write… on the writable tags only.
    await page.goto(`${BASE}/`);
    const card = page.locator('section[data-machine="plc_01"]');
    await card.locator(`tr[data-tag-id="${tags.Counter.id}"]`).waitFor(SLOW);
    await card.getByRole('button', { name: 'Test write Counter' }).waitFor(SLOW);
    assert.equal(await card.getByRole('button', { name: 'Test write Temperature' }).count(), 0);
    assert.equal(await card.locator(`tr[data-tag-id="${tags.Temperature.id}"] .tag__write`).textContent(), 'read only');
    await shot(page, 'browse-logix-live');
    assert.deepEqual(problems, []);
  });
});
