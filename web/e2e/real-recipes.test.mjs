// End-to-end against a real, freshly migrated server with the simulated machine sim_01:
// a new administrator makes a recipe template over three writable tags, captures a
// recipe from the machine, changes a value, has a second administrator approve it and
// loads it with its preview; the simulator (read over Modbus by this script) holds the
// values and the batch record lists the load. A value beyond its limit is refused at its
// field, a viewer's load by hand is refused, and the CSV export imports back unchanged.
// Runs only when KEL_E2E_URL and KEL_E2E_SIM (host:port of sim_01) are set;
// KEL_E2E_SHOTS names a folder for the screenshots.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import { closeAll, explainFailure, launch, ModbusClient, screenshot, signIn } from './browser.mjs';
import { adminSession, mustCall } from './real-server.mjs';

const BASE = process.env.KEL_E2E_URL;
const SIM = process.env.KEL_E2E_SIM;
const SHOTS = process.env.KEL_E2E_SHOTS;
const SKIP = !(BASE && SIM) && 'needs KEL_E2E_URL and KEL_E2E_SIM';
const SLOW = { timeout: 30_000 };

const USERS = {
  admin: { username: 'admin', password: 'e2e-admin-pass-1' },
  second: { username: 'approver', password: 'e2e-second-pass-1', role: 'admin' },
  viewer: { username: 'view.recipes', password: 'e2e-view-pass-1', role: 'viewer' },
  op: { username: 'oper.recipes', password: 'e2e-oper-pass-1', role: 'user' },
};
const ids = {}; // user ids by key of USERS

let api;
let browser;

const must = async (status, method, url, body) => (await mustCall(api, status, method, url, body)).json;

const shot = (page, name) => screenshot(SHOTS, page, `${name}.png`);

before(async () => {
  if (SKIP) return;
  api = await adminSession(BASE, USERS.admin);
  for (const key of ['second', 'viewer', 'op']) ids[key] = (await must(201, 'POST', '/admin/users', { ...USERS[key], displayName: USERS[key].username, mustChangePassword: false })).id;
  browser = await launch({ width: 1280, height: 800 });
});

after(() => closeAll(browser, api));

describe('recipes on the simulated machine', { skip: SKIP }, () => {
  let recipeId = 0;

  test('a template, a captured recipe, an approval and a load with its preview', { timeout: 150_000 }, async (t) => {
    const { page, problems } = browser;
    explainFailure(t, page);
    await signIn(page, BASE, USERS.admin);

    // The template, as a new administrator finds it: Configure > Recipe templates.
    await page.getByRole('button', { name: 'Configure' }).click();
    await page.getByRole('link', { name: 'Recipe templates' }).click();
    await page.getByRole('button', { name: 'New template' }).click();
    const dlg = page.getByRole('dialog');
    await dlg.getByLabel('Name', { exact: true }).fill('Mixer recipes');
    await dlg.getByLabel('Machine').selectOption({ label: 'sim_01' });
    await dlg.getByLabel('Tag of field 1').locator('option', { hasText: 'program' }).waitFor({ state: 'attached' });
    await dlg.getByRole('checkbox', { name: /second person approves/ }).check();
    const rows = [
      ['program', 'Program', 'text', 'program', ''],
      ['speed', 'Speed', 'number', 'speed_sp', '3000'],
      ['mode', 'Mode', 'number', 'mode', '2'],
    ];
    for (let i = 0; i < rows.length; i++) {
      const [key, label, kind, tag, max] = rows[i];
      const n = i + 2;
      await dlg.getByRole('button', { name: 'Add a field' }).click();
      await dlg.getByLabel(`Key of field ${n}`).fill(key);
      await dlg.getByLabel(`Label of field ${n}`).fill(label);
      await dlg.getByLabel(`Kind of field ${n}`).selectOption(kind);
      await dlg.getByLabel(`Tag of field ${n}`).selectOption({ label: tag });
      if (max) await dlg.getByLabel(`Maximum of field ${n}`).fill(max);
    }
    await shot(page, 'recipe-template');
    await dlg.getByRole('button', { name: 'Save template' }).click();
    await dlg.waitFor({ state: 'detached', ...SLOW });
    await page.getByRole('button', { name: 'Mixer recipes' }).waitFor();

    // A recipe taken from the machine's present values, one value changed.
    await page.getByRole('link', { name: 'Recipes' }).click();
    await page.getByRole('button', { name: 'Capture from the machine' }).click();
    const ed = page.getByRole('dialog');
    await ed.getByLabel('Code (key)').fill('R-1');
    await ed.getByLabel('Program').fill('BATCH7');
    await ed.getByLabel('Speed').fill('1200');
    await ed.getByLabel('Mode').fill('2');
    await ed.getByLabel('Reason for the change').fill('first recipe');
    await ed.getByRole('button', { name: 'Save recipe' }).click();
    await ed.waitFor({ state: 'detached', ...SLOW });
    const row = page.locator('tr[data-recipe="R-1"]');
    await row.waitFor();
    assert.match(await row.innerText(), /Waiting for approval/);
    // The template's count follows the save, without a reload.
    await page.getByLabel('Template').locator('option:checked', { hasText: 'Mixer recipes (1)' }).waitFor({ state: 'attached' });
    recipeId = (await must(200, 'GET', '/app/recipes/templates'))[0].id;
    recipeId = (await must(200, 'GET', `/app/recipes?template=${recipeId}`))[0].id;

    // A value beyond its limit is refused at its field; nothing is saved.
    await row.getByRole('button', { name: 'R-1' }).click();
    await ed.getByLabel('Speed').fill('5000');
    await ed.getByRole('button', { name: 'Save recipe' }).click();
    await ed.getByText('Speed must be at most 3000').waitFor();
    await shot(page, 'recipe-editor-refused');
    await ed.getByRole('button', { name: 'Cancel' }).click();
    assert.equal((await must(200, 'GET', `/app/recipes/${recipeId}/versions`)).length, 1);
    const direct = await api.fetch(`/api/v1/app/recipes/${recipeId}`, {
      method: 'PUT',
      data: { values: { code: 'R-1', program: 'BATCH7', speed: 5000, mode: 2 }, updatedAt: (await must(200, 'GET', `/app/recipes/${recipeId}`)).updatedAt },
    });
    assert.equal(direct.status(), 422);
    assert.equal((await direct.json()).error.details.find((d) => d.field === 'values.speed')?.message, 'Speed must be at most 3000');

    // The second administrator approves it.
    await signIn(page, BASE, USERS.second);
    await page.goto(`${BASE}/recipes`);
    await page.locator('tr[data-recipe="R-1"]').getByRole('button', { name: 'Versions' }).click();
    const vd = page.getByRole('dialog');
    await vd.getByRole('button', { name: 'Approve version 1' }).click();
    await vd.getByText('Version 1 approved.').waitFor();
    await shot(page, 'recipe-versions');
    await vd.press('Escape');

    // Loaded with its preview by the first.
    await signIn(page, BASE, USERS.admin);
    await page.goto(`${BASE}/recipes`);
    await page.locator('tr[data-recipe="R-1"]').getByRole('button', { name: 'Load…' }).click();
    const ld = page.getByRole('dialog');
    await ld.locator('tr[data-field="speed"]').waitFor(SLOW);
    assert.match(await ld.locator('tr[data-field="speed"]').innerText(), /1200/);
    const reason = ld.getByLabel('Reason');
    if (await reason.count()) await reason.fill('start of shift');
    await ld.getByRole('checkbox', { name: /load them into the machine/ }).check();
    await shot(page, 'recipe-load-preview');
    await ld.getByRole('button', { name: 'Load into the machine' }).click();
    await ld.getByText(/every value read back as written/).waitFor(SLOW);
    await shot(page, 'recipe-loaded');
    const written = (table) => table.locator('tbody tr', { hasText: 'speed_sp' }).locator('td').last().innerText();
    assert.equal(await written(ld.getByRole('table', { name: 'Load result' })), 'Written');
    // The simulator over Modbus, independent of the server: speed_sp (FLOAT32 at 30) and mode (32).
    const [host, port] = SIM.split(':');
    const sim = new ModbusClient(host, Number(port));
    await sim.connect();
    try {
      assert.equal(await sim.readFloat32(30), 1200, 'the simulator holds the speed set-point');
      assert.equal((await sim.readHolding(32, 1)).readUInt16BE(0), 2);
    } finally {
      sim.close();
    }
    await ld.getByRole('link', { name: /Batch record/ }).click();
    const record = page.getByRole('dialog');
    await record.getByText('Integrity check passed').waitFor(SLOW);
    // The record says what the dialog said, in the same words, and who loaded it how.
    assert.equal(await written(record.getByRole('table', { name: 'Tags written' })), 'Written');
    assert.equal(await record.locator('dt', { hasText: /^By$/ }).locator('xpath=following-sibling::dd[1]').innerText(), 'admin, by hand');
    await shot(page, 'recipe-batch-record');
    await page.keyboard.press('Escape');
    const batch = page.locator('tr[data-batch]').first();
    assert.match(await batch.innerText(), /R-1[\s\S]*Loaded/);
    await shot(page, 'recipe-batch-records');
    assert.deepEqual(problems, []);
  });

  test("a screen's recipe component loads through a button that names it", { timeout: 90_000 }, async (t) => {
    const { page, problems } = browser;
    explainFailure(t, page);
    const created = await must(201, 'POST', '/admin/pages', { name: 'Mixer', kind: 'page', width: 900, height: 400 });
    const r = await api.fetch(`/api/v1/admin/pages/${created.id}`);
    const pg = await r.json();
    const components = [
      { id: 'panel', type: 'data.recipe', name: 'MIXER', x: 20, y: 20, w: 420, h: 260, props: { template: 'Mixer recipes' } },
      {
        id: 'go',
        type: 'control.button',
        name: 'Load recipe',
        x: 480,
        y: 20,
        w: 200,
        h: 56,
        props: { label: 'Load recipe' },
        actions: [{ id: 'a_go', trigger: 'click', timing: 'onUp', command: { type: 'recipe', op: 'download', name: 'MIXER' } }],
      },
    ];
    const put = await api.fetch(`/api/v1/admin/pages/${created.id}/draft`, { method: 'PUT', data: { ...pg.draft, components }, headers: { 'If-Match': r.headers().etag } });
    assert.equal(put.status(), 200, await put.text());
    const pub = await api.fetch(`/api/v1/admin/pages/${created.id}/publish`, { method: 'POST', data: { note: 'e2e' } });
    assert.equal(pub.status(), 200, await pub.text());

    await signIn(page, BASE, USERS.admin);
    await page.goto(`${BASE}/app/${pg.slug}`);
    const panel = page.locator('[data-recipe-panel="MIXER"]');
    await panel.getByText('BATCH7').waitFor(SLOW);
    await page.getByRole('button', { name: 'Load recipe' }).click();
    const ld = page.getByRole('dialog');
    await ld.locator('tr[data-field="speed"]').waitFor(SLOW);
    await shot(page, 'recipe-runtime-component');
    await ld.getByRole('button', { name: 'Cancel' }).click();

    // An operator whose screen shows the machine (its speed beside the component) loads
    // through it; the outcome names the batch record without a link the role may not open.
    const speed = { id: 'speed', type: 'display.value', name: 'Speed', x: 480, y: 100, w: 200, h: 48, bindings: { value: { kind: 'tag', tag: 'sim_01.speed_sp' } } };
    const again = await api.fetch(`/api/v1/admin/pages/${created.id}`);
    const put2 = await api.fetch(`/api/v1/admin/pages/${created.id}/draft`, { method: 'PUT', data: { ...(await again.json()).draft, components: [...components, speed] }, headers: { 'If-Match': again.headers().etag } });
    assert.equal(put2.status(), 200, await put2.text());
    assert.equal((await api.fetch(`/api/v1/admin/pages/${created.id}/publish`, { method: 'POST', data: { note: 'e2e' } })).status(), 200);
    await must(200, 'PUT', `/admin/pages/${created.id}/grants`, [{ userId: ids.op, level: 'operate' }]);
    await signIn(page, BASE, USERS.op);
    await page.goto(`${BASE}/app/${pg.slug}`);
    await panel.getByText('BATCH7').waitFor(SLOW);
    await page.getByRole('button', { name: 'Load recipe' }).click();
    await ld.locator('tr[data-field="speed"]').waitFor(SLOW);
    const why = ld.getByLabel('Reason');
    if (await why.count()) await why.fill('operator load');
    await ld.getByRole('checkbox', { name: /load them into the machine/ }).check();
    await ld.getByRole('button', { name: 'Load into the machine' }).click();
    await ld.getByText(/every value read back as written/).waitFor(SLOW);
    await ld.getByText(/Batch record \d+/).waitFor();
    assert.equal(await ld.getByRole('link', { name: /Batch record/ }).count(), 0, 'no link to a screen an operator may not open');
    await shot(page, 'recipe-runtime-operator-loaded');
    assert.deepEqual(problems, []);
  });

  test("a navigator's template is picked from a list, Check names who would see no recipes, and its controls look as they act", { timeout: 90_000 }, async (t) => {
    const { page, problems } = browser;
    explainFailure(t, page);
    const created = await must(201, 'POST', '/admin/pages', { name: 'Recipe corner', kind: 'page', width: 1200, height: 640 });
    const r = await api.fetch(`/api/v1/admin/pages/${created.id}`);
    const pg = await r.json();
    // One navigator to fill in, and one held disabled by a dynamic.
    const components = [
      { id: 'corner', type: 'data.recipe', name: 'CORNER', x: 20, y: 20, w: 560, h: 300 },
      { id: 'locked', type: 'data.recipe', name: 'LOCKED', x: 600, y: 20, w: 560, h: 300, props: { template: 'Mixer recipes' }, dynamics: [{ type: 'disable', input: { kind: 'expr', expr: '1 == 1' } }] },
    ];
    const put = await api.fetch(`/api/v1/admin/pages/${created.id}/draft`, { method: 'PUT', data: { ...pg.draft, components }, headers: { 'If-Match': r.headers().etag } });
    assert.equal(put.status(), 200, await put.text());
    // Shared with the viewer, whose screens show no tag of sim_01.
    await must(200, 'PUT', `/admin/pages/${created.id}/grants`, [{ userId: ids.viewer, level: 'view' }]);

    await signIn(page, BASE, USERS.admin);
    await page.goto(`${BASE}/admin/pages/${created.id}`);
    await page.getByRole('button', { name: 'Save draft' }).and(page.locator(':enabled')).waitFor(SLOW);
    const canvas = page.getByTestId('design-canvas');
    await canvas.getByRole('button', { name: 'CORNER' }).click();
    const props = page.getByRole('group', { name: 'Properties' });
    const pick = props.getByLabel('Recipe template', { exact: true });
    assert.equal(await pick.evaluate((el) => el.tagName), 'SELECT');
    await pick.locator('option', { hasText: 'Mixer recipes · sim_01' }).waitFor({ state: 'attached', ...SLOW });
    await pick.selectOption({ label: 'Mixer recipes · sim_01' });
    await page.getByRole('button', { name: 'Check', exact: true }).click();
    const findings = page.getByRole('region', { name: 'Findings' });
    await findings.getByText(`The recipes of "Mixer recipes" stay hidden from ${USERS.viewer.username}: no screen they may open shows the machine sim_01.`, { exact: false }).first().waitFor(SLOW);
    await shot(page, 'recipe-designer-check');
    await page.getByRole('button', { name: 'Save draft' }).click();
    // The picked template is kept by its name, as the navigator finds it.
    for (let i = 0; ; i++) {
      const stored = await must(200, 'GET', `/admin/pages/${created.id}`);
      if (stored.draft.components.find((c) => c.id === 'corner').props?.template === 'Mixer recipes') break;
      assert.ok(i < 100, 'the draft was not saved with the template');
      await page.waitForTimeout(200);
    }
    assert.equal((await api.fetch(`/api/v1/admin/pages/${created.id}/publish`, { method: 'POST', data: { note: 'e2e' } })).status(), 200);

    // At run time: the free navigator's Load… is a filled button; the held one's select
    // and buttons look as disabled as they are.
    await page.goto(`${BASE}/app/${pg.slug}`);
    const corner = page.locator('[data-recipe-panel="CORNER"]');
    const locked = page.locator('[data-recipe-panel="LOCKED"]');
    await corner.getByText('BATCH7').waitFor(SLOW);
    await locked.getByText('BATCH7').waitFor(SLOW);
    const look = (l) => l.evaluate((el) => { const s = getComputedStyle(el); return { bg: s.backgroundColor, color: s.color, border: s.borderTopStyle, cursor: s.cursor, px: parseFloat(s.fontSize) }; });
    const load = await look(corner.getByRole('button', { name: 'Load…' }));
    assert.equal(load.bg, 'rgb(47, 128, 237)');
    assert.ok(load.px >= 12);
    assert.equal(await corner.getByRole('combobox', { name: 'Recipe' }).isEnabled(), true);
    assert.equal(await locked.getByRole('combobox', { name: 'Recipe' }).isDisabled(), true);
    const sel = await look(locked.getByRole('combobox', { name: 'Recipe' }));
    assert.deepEqual([sel.border, sel.cursor, sel.color], ['dashed', 'not-allowed', 'rgb(117, 117, 117)']);
    assert.equal(await locked.getByRole('button', { name: 'Load…' }).isDisabled(), true);
    assert.equal((await look(locked.getByRole('button', { name: 'Load…' }))).bg, 'rgb(42, 42, 42)');
    await shot(page, 'recipe-runtime-navigators');
    assert.deepEqual(problems, []);
  });

  test('a viewer sees no load and a load sent by hand is refused', { timeout: 60_000 }, async (t) => {
    const { page, problems } = browser;
    explainFailure(t, page);
    await signIn(page, BASE, USERS.viewer);
    await page.goto(`${BASE}/recipes`);
    await page.getByText('Recipes are for operators, supervisors and administrators.').waitFor(SLOW);
    assert.equal(await page.getByRole('button', { name: 'Load…' }).count(), 0);
    const answer = await page.evaluate(async (id) => {
      const r = await fetch(`/api/v1/app/recipes/${id}/load`, {
        method: 'POST',
        headers: { 'Content-Type': 'application/json', 'X-Requested-With': 'XMLHttpRequest' },
        body: JSON.stringify({ confirm: true }),
      });
      return { status: r.status, body: await r.json() };
    }, recipeId);
    assert.equal(answer.status, 403);
    assert.equal(answer.body.error.message, 'Recipes are for operators, supervisors and administrators.');
    assert.deepEqual(problems.filter((p) => !/403/.test(p)), []);
  });

  test('the CSV export imports back unchanged', { timeout: 60_000 }, async () => {
    const templateId = (await must(200, 'GET', '/app/recipes/templates'))[0].id;
    const r = await api.fetch(`/api/v1/app/recipes/export.csv?template=${templateId}`);
    assert.equal(r.status(), 200);
    const csv = await r.text();
    assert.match(csv, /^code,program,speed,mode,_master\n/);
    const result = await must(200, 'POST', '/app/recipes/import', { templateId, csv, apply: true, reason: 'round trip' });
    assert.deepEqual([result.ok, result.create, result.overwrite, result.unchanged], [true, 0, 0, 1]);
  });
});
