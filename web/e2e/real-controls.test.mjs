// End-to-end against a real, freshly migrated server with writes on: a published page of
// an internal machine's setpoint and temperature, looked at in the operator runtime and
// in the designer at 1280 x 800. The numeric entry draws its Label, keeps its unit off its
// frame, and names its confirmation by the tag's description when it has no label; the
// gauge marks its range's ends inside its box; a trend pen without stored history is
// named in a whole note; the designer's Background box says what an empty one draws.
// Runs only when KEL_E2E_URL is set; KEL_E2E_SHOTS names a folder for the screenshots.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import { closeAll, explainFailure, launch, screenshot, signIn } from './browser.mjs';
import { adminSession, mustCall } from './real-server.mjs';

const BASE = process.env.KEL_E2E_URL;
const SHOTS = process.env.KEL_E2E_SHOTS;
const SKIP = !BASE && 'needs KEL_E2E_URL';
const SLOW = { timeout: 30_000 };
const ADMIN = { username: 'admin', password: 'e2e-admin-pass-1' };

let api;
let browser;
let screenPage; // { id, slug } of the published page

const must = (status, method, url, body, headers) => mustCall(api, status, method, url, body, headers);

const shot = (page, name) => screenshot(SHOTS, page, `${name}.png`);

const tag = (name) => ({ kind: 'tag', tag: `mix_01.${name}` });
const writeSetpoint = (id) => ({ id, trigger: 'valueCommit', timing: 'onUp', command: { type: 'writeTag', tag: 'mix_01.speed_sp', op: 'value' } });

function components() {
  return [
    { id: 'title', type: 'basic.text', x: 20, y: 10, w: 600, h: 40, props: { text: 'Mixer' }, style: { fontSize: 24, textColor: '#ffffff' } },
    // No Label and no name: its confirmation is named by the tag's description.
    { id: 'sp', type: 'control.numericEntry', x: 20, y: 70, w: 180, h: 64, bindings: { value: tag('speed_sp') }, actions: [writeSetpoint('a_sp')] },
    { id: 'sp2', type: 'control.numericEntry', x: 220, y: 70, w: 180, h: 64, props: { label: 'Speed setpoint' }, bindings: { value: tag('speed_sp') }, actions: [writeSetpoint('a_sp2')] },
    { id: 'gauge', type: 'display.gauge', x: 440, y: 60, w: 200, h: 200, props: { min: 0, max: 3000 }, bindings: { value: tag('speed_sp') } },
    { id: 'trend', type: 'data.trend', x: 20, y: 280, w: 620, h: 260, props: { pens: [{ label: 'Oven temperature', tag: tag('temperature') }] } },
  ];
}

before(async () => {
  if (SKIP) return;
  api = await adminSession(BASE, ADMIN);
  await must(201, 'POST', '/admin/simulator/machines', {
    name: 'mix_01',
    lineId: null,
    scanMs: 0,
    internal: true,
    tags: [
      { name: 'speed_sp', dataType: 'FLOAT32', unit: 'rpm', description: 'Speed setpoint', writable: true, writeMin: 0, writeMax: 3000, confirmRequired: 'confirm', simulation: { pattern: 'memory', min: 0, max: 3000, periodS: 0, initial: 1200 } },
      { name: 'temperature', dataType: 'FLOAT32', unit: '°C', description: 'Oven temperature', writable: false, simulation: { pattern: 'sine', min: 20, max: 80, periodS: 60 } },
    ],
  });
  const { json: created } = await must(201, 'POST', '/admin/pages', { name: 'Mixer', kind: 'page', width: 1280, height: 720 });
  const { json: page, headers } = await must(200, 'GET', `/admin/pages/${created.id}`);
  await must(200, 'PUT', `/admin/pages/${created.id}/draft`, { ...page.draft, components: components() }, { 'If-Match': headers.etag });
  const r = await api.fetch(`/api/v1/admin/pages/${created.id}/publish`, { method: 'POST', data: { note: 'e2e' } });
  if (r.status() !== 200) throw new Error(`publish: ${r.status()} ${await r.text()}`);
  screenPage = { id: created.id, slug: page.slug };
  browser = await launch({ width: 1280, height: 800 });
});

after(() => closeAll(browser, api));

// The distances from an element's box to the edges of the box of the component it is in.
async function gaps(locator) {
  return locator.evaluate((el) => {
    const own = el.getBoundingClientRect();
    const box = el.closest('.rt-c').getBoundingClientRect();
    return { left: own.left - box.left, right: box.right - own.right, top: own.top - box.top, bottom: box.bottom - own.bottom };
  });
}

describe('controls and displays of a screen', { skip: SKIP }, () => {
  test('entries draw their labels and units clear of their frame; a confirmation is named by the tag', { timeout: 90_000 }, async (t) => {
    const { page, problems } = browser;
    explainFailure(t, page);
    await signIn(page, BASE, ADMIN);
    await page.goto(`${BASE}/app/${screenPage.slug}`);
    const sp2 = page.locator('.rt-c[data-id="sp2"]');
    await sp2.getByRole('textbox', { name: 'Speed setpoint' }).waitFor(SLOW);
    assert.equal(await sp2.locator('.rt-entry__label').textContent(), 'Speed setpoint');
    assert.equal(await page.locator('.rt-c[data-id="sp"] .rt-entry__label').count(), 0);
    // The unit sits inside the field's frame, clear of the frame's edge.
    for (const id of ['sp', 'sp2']) {
      const unit = page.locator(`.rt-c[data-id="${id}"] .rt-entry__unit`);
      assert.equal(await unit.textContent(), 'rpm');
      const room = await unit.evaluate((el) => el.closest('.rt-entry__box').getBoundingClientRect().right - el.getBoundingClientRect().right);
      assert.ok(room >= 6, `${id}: the unit ends ${room} px before the frame`);
    }

    // The gauge names its range's ends; its texts keep inside its box.
    const gauge = page.locator('.rt-c[data-id="gauge"]');
    assert.deepEqual(await gauge.locator('.rt-gauge__mark').allTextContents(), ['0', '3000']);
    for (const text of await gauge.locator('text').all()) {
      const g = await gaps(text);
      const what = await text.textContent();
      for (const [side, px] of Object.entries(g)) assert.ok(px >= 4, `gauge text "${what}" is ${px.toFixed(1)} px from the ${side} edge`);
    }

    // The pen without stored history: named, the whole sentence shown.
    const note = page.locator('.rt-c[data-id="trend"] .rt-trend__why');
    await note.waitFor(SLOW);
    assert.equal(await note.textContent(), 'Oven temperature is not stored in a data table, so only live values are shown.');
    assert.ok(await note.evaluate((el) => el.scrollWidth <= el.clientWidth && el.scrollHeight <= el.clientHeight + 1), 'the note is cut');
    await shot(page, 'controls-runtime');

    // No label anywhere: the confirmation is titled by the tag's description.
    const entry = page.locator('.rt-c[data-id="sp"]').getByRole('textbox');
    await entry.fill('1500');
    await entry.press('Enter');
    const dialog = page.getByRole('dialog', { name: 'Speed setpoint' });
    await dialog.waitFor(SLOW);
    await shot(page, 'controls-confirm');
    await dialog.getByRole('button', { name: 'Cancel' }).click();
    assert.deepEqual(problems, []);
  });

  test('the designer draws the entry’s label and says what an empty background draws', { timeout: 60_000 }, async (t) => {
    const { page, problems } = browser;
    explainFailure(t, page);
    await page.goto(`${BASE}/admin/pages/${screenPage.id}`);
    const canvas = page.getByTestId('design-canvas');
    await canvas.locator('.rt-entry__label', { hasText: 'Speed setpoint' }).waitFor(SLOW);
    const background = page.getByLabel('Background', { exact: true });
    await background.waitFor(SLOW);
    assert.equal(await background.inputValue(), '');
    assert.equal(await background.getAttribute('placeholder'), 'Default, #121212');
    assert.equal(await page.getByLabel('Background picker').inputValue(), '#121212');
    const drawn = await canvas.locator('.dz-page').evaluate((el) => getComputedStyle(el).backgroundColor);
    assert.equal(drawn, 'rgb(18, 18, 18)');
    await shot(page, 'controls-designer');
    assert.deepEqual(problems, []);
  });
});
