// End-to-end against a real, freshly migrated server, a cipbench controller and a
// nodebench OPC UA server: the administrator browses the controller from the machine's
// page, sees its tags as the controller names them (Counter, PartCount; DINT, REAL)
// marked read/write, adds them with the STRING's declared length and saves; the saved
// tags are writable, the type list keeps the controller's names, and Live values offers
// Write… only on the tags a write can reach. Removing a row sends every other row's
// fields on its own tag; an OPC UA server's strings save with a length shown in the grid,
// its read-only variables (and a Modbus counter kept read-only) are offered no Write…,
// and every refusal of a save is shown at its field and in words.
// Runs only when KEL_E2E_URL, KEL_E2E_CIP (host:port of cipbench) and KEL_E2E_OPCUA (the
// endpoint of nodebench) are set; KEL_E2E_SHOTS names a folder for the screenshots.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import { closeAll, explainFailure, launch, screenshot, signIn } from './browser.mjs';
import { adminSession, mustCall } from './real-server.mjs';

const BASE = process.env.KEL_E2E_URL;
const CIP = process.env.KEL_E2E_CIP;
const OPCUA = process.env.KEL_E2E_OPCUA;
const SHOTS = process.env.KEL_E2E_SHOTS;
const SKIP = !(BASE && CIP && OPCUA) && 'needs KEL_E2E_URL, KEL_E2E_CIP and KEL_E2E_OPCUA';
const SLOW = { timeout: 30_000 };
const ADMIN = { username: 'admin', password: 'e2e-admin-pass-1' };

let api;
let browser;
let plcId; // the Logix machine the first case makes

const must = async (status, method, url, body) => (await mustCall(api, status, method, url, body)).json;

const shot = (page, name) => screenshot(SHOTS, page, `${name}.png`);

// A machine of tags by address with one empty group, to be filled by browsing.
function itemMachine(name, protocol, group, connection) {
  return {
    name,
    lineId: null,
    protocol,
    unitId: 0,
    scanMs: 500,
    timeoutMs: 2000,
    addressBase: 0,
    enabled: true,
    description: '',
    ...connection,
    groups: [{ name: group, registerType: 'items', startAddress: 0, endAddress: 0, sortOrder: 0, tags: [] }],
  };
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
  api = await adminSession(BASE, ADMIN);
  browser = await launch({ width: 1280, height: 800 });
});

after(() => closeAll(browser, api));

describe('browsing a Logix controller', { skip: SKIP }, () => {
  test('the controller tags come in as it names them, writable, and Write… only where a write reaches', { timeout: 150_000 }, async (t) => {
    const { page, problems } = browser;
    explainFailure(t, page);
    const [host, port] = CIP.split(':');
    const made = await must(201, 'POST', '/admin/machines', itemMachine('plc_01', 'logix', 'Controller tags', { ip: host, port: Number(port), settings: { path: '1,0' } }));
    const id = made.machine.id;
    plcId = id;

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
    assert.deepEqual(await leaf('Program').locator('.pill').allTextContents(), ['STRING', 'read/write']);
    await shot(page, 'browse-logix');
    assert.deepEqual(await smallTexts(tree), []);
    // In this order, so that Program stands above Setpoint and Temperature below it.
    const chosen = ['Counter', 'PartCount', 'Program', 'Setpoint', 'Temperature'];
    for (const name of chosen) await leaf(name).getByRole('checkbox').check();
    await page.getByRole('button', { name: 'Add 5 chosen tags' }).click();

    // The tags as added: the controller's type names in the list, writable ticked; the
    // STRING holds the 82 characters the controller declares, in a field of its own.
    assert.equal(await page.getByLabel('Type of Counter').locator('option:checked').textContent(), 'DINT');
    assert.equal(await page.getByLabel('Type of Temperature').locator('option:checked').textContent(), 'REAL');
    assert.equal(await page.getByLabel('Type of Program').locator('option:checked').textContent(), 'STRING');
    assert.equal(await page.getByLabel('stringLength of Program').inputValue(), '82');
    for (const name of chosen) assert.equal(await page.getByLabel(`Writable ${name}`).isChecked(), true, name);
    // A writable number needs the range operators may write before it is saved.
    for (const name of ['Counter', 'PartCount', 'Temperature', 'Setpoint']) {
      await page.getByLabel(`writeMin of ${name}`).fill('0');
      await page.getByLabel(`writeMax of ${name}`).fill('100000');
    }
    await shot(page, 'browse-logix-added');
    await page.getByRole('button', { name: 'Save groups and tags' }).click();
    await page.getByText('Saved. The machine polls the new tags now.').waitFor(SLOW);
    await shot(page, 'browse-logix-saved');

    const saved = await must(200, 'GET', `/admin/machines/${id}`);
    const tags = Object.fromEntries(saved.groups.flatMap((g) => g.tags).map((x) => [x.name, x]));
    assert.deepEqual(Object.keys(tags).sort(), ['Counter', 'PartCount', 'Program', 'Setpoint', 'Temperature']);
    assert.deepEqual([tags.Counter.item, tags.Counter.dataType, tags.Counter.writable], ['Counter', 'INT32', true]);
    assert.deepEqual([tags.Temperature.dataType, tags.Temperature.writable], ['FLOAT32', true]);
    assert.deepEqual([tags.Program.dataType, tags.Program.stringLength], ['STRING', 82]);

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

  // The tag grid keeps every field typed into a row with that row's tag: after the row
  // above is removed, the save request carries them on their own tags and nothing moves.
  test('removing a row sends every field of the others on its own tag', { timeout: 60_000 }, async (t) => {
    const { page, problems } = browser;
    explainFailure(t, page);
    await page.goto(`${BASE}/admin/machines/${plcId}`);
    await page.getByLabel('writeMax of Setpoint').waitFor(SLOW);
    const names = async () => page.locator('table.tags-edit tbody tr').evaluateAll((rows) => rows.map((r) => r.querySelector('input')?.value ?? ''));
    assert.deepEqual(await names(), ['Counter', 'PartCount', 'Program', 'Setpoint', 'Temperature']);
    await page.getByLabel('writeMin of Setpoint').fill('10');
    await page.getByLabel('writeMax of Setpoint').fill('3000');
    await page.getByLabel('Unit of Setpoint').fill('rpm');
    await page.getByLabel('deadband of Setpoint').fill('5');
    await page.getByLabel('writeMax of Temperature').fill('250');
    await page.getByRole('button', { name: 'Remove Program' }).click();
    // On the page first: each number still stands in its own row.
    assert.deepEqual(await names(), ['Counter', 'PartCount', 'Setpoint', 'Temperature']);
    assert.equal(await page.getByLabel('writeMax of Setpoint').inputValue(), '3000');
    assert.equal(await page.getByLabel('writeMin of Temperature').inputValue(), '0');
    assert.equal(await page.getByLabel('writeMax of Temperature').inputValue(), '250');
    await shot(page, 'tags-row-removed');
    const put = page.waitForRequest((r) => r.method() === 'PUT' && r.url().endsWith(`/admin/machines/${plcId}/config`));
    await page.getByRole('button', { name: 'Save groups and tags' }).click();
    const body = (await put).postDataJSON();
    const sent = Object.fromEntries(body.groups[0].tags.map((x) => [x.name, x]));
    assert.deepEqual(Object.keys(sent), ['Counter', 'PartCount', 'Setpoint', 'Temperature']);
    const fields = (x) => [x.writeMin, x.writeMax, x.unit, x.deadband];
    assert.deepEqual(fields(sent.Setpoint), [10, 3000, 'rpm', 5]);
    assert.deepEqual(fields(sent.Temperature), [0, 250, '', 0]);
    assert.deepEqual(fields(sent.PartCount), [0, 100000, '', 0]);
    await page.getByText('Deleted 1 tag(s): Program').waitFor(SLOW);
    const saved = Object.fromEntries((await must(200, 'GET', `/admin/machines/${plcId}`)).groups.flatMap((g) => g.tags).map((x) => [x.name, x]));
    assert.deepEqual(fields(saved.Setpoint), [10, 3000, 'rpm', 5]);
    assert.deepEqual(fields(saved.Temperature), [0, 250, '', 0]);
    assert.deepEqual(problems, []);
  });

  // An OPC UA server gives no string length: its strings come in with the stated default
  // in the grid's Length, and save; its read-only variables stay read-only everywhere.
  test('an OPC UA server’s strings save, and its read-only variables offer no Write…', { timeout: 120_000 }, async (t) => {
    const { page, problems } = browser;
    explainFailure(t, page);
    const made = await must(201, 'POST', '/admin/machines', itemMachine('opc_01', 'opcua', 'Line 1', { ip: '', port: 0, settings: { endpoint: OPCUA } }));
    const id = made.machine.id;
    await page.goto(`${BASE}/admin/machines/${id}`);
    await page.getByRole('button', { name: 'Browse the device' }).click();
    const tree = page.getByRole('tree', { name: 'Device tags' });
    await tree.getByRole('button', { name: /^Line1/ }).click();
    // A variable's own item, not the folder that holds it.
    const leaf = (name) => tree.locator('li[role="treeitem"]:not([aria-expanded])').filter({ has: page.locator('.browse__name', { hasText: new RegExp(`^${name}$`) }) });
    const access = { Speed: 'read only', Temperature: 'read only', PartCount: 'read only', Running: 'read/write', Setpoint: 'read/write', Program: 'read/write' };
    for (const [name, want] of Object.entries(access)) {
      await leaf(name).waitFor(SLOW);
      assert.equal((await leaf(name).locator('.pill').allTextContents())[1], want, name);
      await leaf(name).getByRole('checkbox').check();
    }
    await page.getByRole('button', { name: 'Add 6 chosen tags' }).click();
    assert.equal(await page.getByLabel('stringLength of Program').inputValue(), '82');
    for (const [name, want] of Object.entries(access)) assert.equal(await page.getByLabel(`Writable ${name}`).isChecked(), want === 'read/write', name);
    await page.getByLabel('writeMin of Setpoint').fill('0');
    await page.getByLabel('writeMax of Setpoint').fill('2000');

    // Refused: every refusal at its field and in words on the page, also one whose field
    // the grid does not show.
    await page.getByLabel('stringLength of Program').fill('');
    await page.getByRole('button', { name: 'Save groups and tags' }).click();
    const refusal = page.getByRole('alert').filter({ hasText: 'Nothing was saved' });
    await refusal.waitFor(SLOW);
    assert.match(await refusal.textContent(), /Program, Length: Enter the string length/);
    assert.equal(await page.getByLabel('stringLength of Program').getAttribute('aria-invalid'), 'true');
    await page.getByRole('button', { name: 'Close' }).click();
    await page.getByLabel('stringLength of Program').scrollIntoViewIfNeeded();
    await shot(page, 'browse-opcua-refused');
    await refusal.scrollIntoViewIfNeeded();
    await shot(page, 'browse-opcua-refused-sentence');

    await page.getByLabel('stringLength of Program').fill('82');
    await page.getByRole('button', { name: 'Save groups and tags' }).click();
    await page.getByText('Saved. The machine polls the new tags now.').waitFor(SLOW);
    await shot(page, 'browse-opcua-saved');
    const saved = Object.fromEntries((await must(200, 'GET', `/admin/machines/${id}`)).groups.flatMap((g) => g.tags).map((x) => [x.name, x]));
    assert.deepEqual([saved.Program.dataType, saved.Program.stringLength], ['STRING', 82]);

    // The tag tree, Live values and the designer's picker say what the device and the
    // tag's own setting allow together.
    const tree2 = await must(200, 'GET', '/admin/tagtree');
    const opc = tree2.lines.flatMap((l) => l.machines).find((m) => m.name === 'opc_01');
    // The machine's own system tags ($status, …) are read-only by nature.
    const own = (m) => Object.fromEntries(m.tags.filter((x) => !x.name.startsWith('$')).map((x) => [x.name, x.writable]));
    assert.deepEqual(own(opc), { Speed: false, Temperature: false, PartCount: false, Running: true, Setpoint: true, Program: true });
    const writable = await must(200, 'GET', `/admin/tags?machine=${id}&writable=true`);
    assert.deepEqual(writable.map((x) => x.name).sort(), ['Program', 'Running', 'Setpoint']);
    await page.goto(`${BASE}/`);
    const card = page.locator('section[data-machine="opc_01"]');
    await card.getByRole('button', { name: 'Test write Setpoint' }).waitFor(SLOW);
    for (const name of ['Running', 'Program']) await card.getByRole('button', { name: `Test write ${name}` }).waitFor(SLOW);
    for (const name of ['Speed', 'Temperature', 'PartCount']) {
      assert.equal(await card.getByRole('button', { name: `Test write ${name}` }).count(), 0, name);
      assert.equal(await card.locator(`tr[data-tag-id="${saved[name].id}"] .tag__write`).textContent(), 'read only', name);
    }
    await shot(page, 'browse-opcua-live');

    // A Modbus press's counter kept read-only by its own setting, in a holding register a
    // write could reach: no Write… either.
    await must(201, 'POST', '/admin/machines', {
      name: 'press_02',
      lineId: null,
      protocol: 'modbus_tcp',
      ip: '127.0.0.1',
      port: 1,
      unitId: 1,
      scanMs: 1000,
      timeoutMs: 500,
      addressBase: 0,
      enabled: true,
      description: '',
      settings: {},
      groups: [
        {
          name: 'Registers',
          registerType: 'holding_register',
          startAddress: 0,
          endAddress: 9,
          sortOrder: 0,
          tags: [
            { name: 'parts', address: 0, dataType: 'UINT16', writable: false, description: 'Parts made' },
            { name: 'speed_sp', address: 2, dataType: 'FLOAT32', writable: true, writeMin: 0, writeMax: 3000, description: 'Speed setpoint' },
          ],
        },
      ],
    });
    const press = (await must(200, 'GET', '/admin/tagtree')).lines.flatMap((l) => l.machines).find((m) => m.name === 'press_02');
    assert.deepEqual(own(press), { parts: false, speed_sp: true });
    await page.reload();
    const pcard = page.locator('section[data-machine="press_02"]');
    await pcard.getByRole('button', { name: 'Test write speed_sp' }).waitFor(SLOW);
    assert.equal(await pcard.getByRole('button', { name: 'Test write parts' }).count(), 0);
    assert.deepEqual(problems, []);
  });

  // The Protocol select shows the chosen protocol's name whole; what it reaches and on
  // which port is said below it.
  test('the Protocol select shows the whole name of the chosen protocol', { timeout: 60_000 }, async (t) => {
    const { page } = browser;
    explainFailure(t, page);
    await page.goto(`${BASE}/admin/machines`);
    await page.getByRole('button', { name: 'New machine' }).click();
    const dialog = page.getByRole('dialog');
    const select = dialog.getByLabel('Protocol');
    for (const id of ['logix', 'opcua', 'modbus_tcp']) {
      await select.selectOption(id);
      const fit = await select.evaluate((el) => {
        const cs = getComputedStyle(el);
        const ctx = document.createElement('canvas').getContext('2d');
        ctx.font = `${cs.fontWeight} ${cs.fontSize} ${cs.fontFamily}`;
        const text = el.selectedOptions[0].text;
        // The room for the text: the box less its padding and the arrow's place.
        const room = el.clientWidth - parseFloat(cs.paddingLeft) - parseFloat(cs.paddingRight) - 24;
        return { text, width: ctx.measureText(text).width, room };
      });
      assert.ok(fit.width <= fit.room, `${id}: "${fit.text}" is ${fit.width.toFixed(0)} px in ${fit.room.toFixed(0)} px`);
    }
    await select.selectOption('logix');
    await dialog.getByText('EtherNet/IP', { exact: false }).first().waitFor(SLOW);
    await shot(page, 'protocol-select');
    await page.keyboard.press('Escape');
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
