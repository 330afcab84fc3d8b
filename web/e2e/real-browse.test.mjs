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

    // The tags as added: the controller's type names in the list, writable ticked.
    assert.equal(await page.getByLabel('Type of Counter').locator('option:checked').textContent(), 'DINT');
    assert.equal(await page.getByLabel('Type of Temperature').locator('option:checked').textContent(), 'REAL');
    for (const name of ['Counter', 'PartCount', 'Temperature', 'Setpoint']) assert.equal(await page.getByLabel(`Writable ${name}`).isChecked(), true, name);
    // A writable number needs the range operators may write before it is saved.
    for (const name of ['Counter', 'PartCount', 'Temperature', 'Setpoint']) {
      await page.getByLabel(`writeMin of ${name}`).fill('0');
      await page.getByLabel(`writeMax of ${name}`).fill('100000');
    }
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
    assert.deepEqual([tags.Temperature.dataType, tags.Temperature.writable], ['FLOAT32', true]);

    // The same names on reload: the type list still shows DINT for the stored INT32.
    await page.reload();
    assert.equal(await page.getByLabel('Type of PartCount').locator('option:checked').textContent(), 'DINT');

    // Live values: Write… where a write can reach the tag. Every tag of a controller can
    // be written; a simulated machine's calculated level cannot, its set-point can.
    const sim = await must(201, 'POST', '/admin/simulator/machines', {
      name: 'tank_01',
      lineId: null,
      scanMs: 0,
      internal: true,
      tags: [
        { name: 'level', dataType: 'FLOAT32', unit: '%', writable: false, simulation: { pattern: 'sine', min: 0, max: 100, periodS: 60 } },
        { name: 'setpoint', dataType: 'FLOAT32', unit: '%', writable: true, writeMin: 0, writeMax: 100, simulation: { pattern: 'memory', min: 0, max: 100, periodS: 0 } },
      ],
    });
    const simTags = Object.fromEntries(sim.machine.groups.flatMap((g) => g.tags).map((x) => [x.name, x]));
    await page.goto(`${BASE}/`);
    const card = page.locator('section[data-machine="plc_01"]');
    await card.locator(`tr[data-tag-id="${tags.Counter.id}"]`).waitFor(SLOW);
    await card.getByRole('button', { name: 'Test write Counter' }).waitFor(SLOW);
    const tank = page.locator('section[data-machine="tank_01"]');
    await tank.getByRole('button', { name: 'Test write setpoint' }).waitFor(SLOW);
    assert.equal(await tank.getByRole('button', { name: 'Test write level' }).count(), 0);
    assert.equal(await tank.locator(`tr[data-tag-id="${simTags.level.id}"] .tag__write`).textContent(), 'read only');
    await shot(page, 'browse-logix-live');
    assert.deepEqual(problems, []);
  });

  // Screens of a fresh server a new administrator meets on the first day, kept for looking
  // at: each says what to do next.
  test('the first-day screens say what comes next', { timeout: 120_000, skip: !SHOTS && 'needs KEL_E2E_SHOTS' }, async (t) => {
    const { page } = browser;
    explainFailure(t, page);
    // A data table over the controller's tags: their types as the controller names them.
    await page.goto(`${BASE}/admin/data-tables/new`);
    const add = page.getByLabel('Add a tag');
    await add.locator('option', { hasText: 'plc_01 · Counter' }).waitFor({ state: 'attached', ...SLOW });
    await add.selectOption({ label: 'plc_01 · Counter' });
    await page.getByRole('button', { name: 'Add column' }).click();
    await page.getByRole('cell', { name: 'DINT' }).waitFor(SLOW);
    await shot(page, 'first-day-data-table');
    // No AI key yet: the page names the menu the settings are in.
    await page.goto(`${BASE}/assistant`);
    await page.getByText('Administer › Kelvanor AI').first().waitFor(SLOW);
    await shot(page, 'first-day-assistant-no-key');
    // A single server: how a pair is made.
    await page.goto(`${BASE}/admin/redundancy`);
    await page.getByRole('region', { name: 'Making a pair' }).waitFor(SLOW);
    await shot(page, 'first-day-redundancy');
    // A recipe template: approval is off until ticked, and says so.
    await page.goto(`${BASE}/admin/recipe-templates`);
    await page.getByRole('button', { name: 'New template' }).click();
    await page.getByRole('dialog').getByText('Off by default', { exact: false }).waitFor(SLOW);
    await shot(page, 'first-day-recipe-template');
    await page.keyboard.press('Escape');
    // A new page published before anyone was given it.
    const made = await must(201, 'POST', '/admin/pages', { name: 'Line 1 overview', kind: 'page', width: 1280, height: 720 });
    await page.goto(`${BASE}/admin/pages/${made.id}`);
    await page.getByRole('button', { name: 'Publish', exact: true }).and(page.locator(':enabled')).waitFor(SLOW);
    await page.getByRole('button', { name: 'Publish', exact: true }).click();
    await page.getByRole('dialog').getByText('Only administrators will see this screen', { exact: false }).waitFor(SLOW);
    await shot(page, 'first-day-publish');
    await page.keyboard.press('Escape');
    // The site renamed: the header follows at once.
    await page.goto(`${BASE}/admin/runtime-settings`);
    const site = page.getByRole('textbox', { name: 'Site name' });
    await site.waitFor(SLOW);
    await site.fill('Riverside works');
    await page.getByRole('button', { name: 'Save runtime settings' }).click();
    await page.getByRole('banner').getByText('Riverside works').waitFor(SLOW);
    await shot(page, 'first-day-site-renamed');
  });
});
