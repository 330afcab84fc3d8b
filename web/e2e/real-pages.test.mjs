// End-to-end against a real, freshly migrated server with the simulated machine sim_01:
// an operator watches a published page move and starts the machine (read back from the
// simulator over Modbus by this script), a viewer finds the button disabled and a write
// sent by hand refused, the page of every component type draws each one in its box, and a
// page built in the designer reaches the runtime while two tabs contend for its lock.
// Runs only when KEL_E2E_URL and KEL_E2E_SIM (host:port of sim_01) are set;
// KEL_E2E_SHOTS names a folder for the screenshots.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import { allTypesGrid, TYPES } from './all-types.mjs';
import { closeAll, explainFailure, launch, openScreen, screenshot, signIn } from './browser.mjs';
import { adminSession, mustCall, readCoil as readCoilOf, writeCoil as writeCoilOf } from './real-server.mjs';
import { addWriteButton, bindTag, field } from './designer-steps.mjs';

const BASE = process.env.KEL_E2E_URL;
const SIM = process.env.KEL_E2E_SIM;
const SHOTS = process.env.KEL_E2E_SHOTS;
const SKIP = !(BASE && SIM) && 'needs KEL_E2E_URL and KEL_E2E_SIM';

const USERS = {
  admin: { username: 'admin', password: 'e2e-admin-pass-1' },
  op: { username: 'oper.pages', password: 'e2e-oper-pass-1', role: 'user' },
  viewer: { username: 'view.pages', password: 'e2e-view-pass-1', role: 'viewer' },
};
// sim_01's start command is coil 0.
const START_COIL = 0;
// Bounds for a slow, shared machine; every wait ends as soon as its condition holds.
const SLOW = { timeout: 30_000 };

let api; // the administrator's HTTP session
const ids = {}; // user ids by key of USERS
let press; // the published page of the simulated machine: { id, publicId, slug }
let browser;

// --- Set-up through the HTTP API -------------------------------------------------------

const must = (status, method, url, body, headers) => mustCall(api, status, method, url, body, headers);

// Creates a page, stores `components` in its draft, grants it and publishes it.
async function publishPage(name, width, height, components, grants = []) {
  const { json: created } = await must(201, 'POST', '/admin/pages', { name, kind: 'page', width, height });
  const { json: page, headers } = await must(200, 'GET', `/admin/pages/${created.id}`);
  const draft = { ...page.draft, components };
  await must(200, 'PUT', `/admin/pages/${created.id}/draft`, draft, { 'If-Match': headers.etag });
  if (grants.length) await must(200, 'PUT', `/admin/pages/${created.id}/grants`, grants);
  const r = await api.fetch(`/api/v1/admin/pages/${created.id}/publish`, { method: 'POST', data: { note: 'e2e' } });
  const pub = await r.json();
  // A refusal names only its errors: the warnings of a page do not block it.
  if (r.status() !== 200) throw new Error(`publish ${name}: ${r.status()} ${JSON.stringify(pub.error?.details?.filter?.((i) => i.severity === 'error') ?? pub)}`);
  assert.ok(pub.version >= 1, JSON.stringify(pub));
  return { id: created.id, publicId: page.publicId, slug: page.slug };
}

// --- The simulator, read and set over Modbus independently of the server ----------------

const readCoil = (addr) => readCoilOf(SIM, addr);
const writeCoil = (addr, on) => writeCoilOf(SIM, addr, on);

// --- The browser ---------------------------------------------------------------------

const shot = (page, name) => screenshot(SHOTS, page, `${name}.png`, { fullPage: true });

// On a failure the screen's text goes to the log: the harness keeps no screenshots then.
const tag = (name) => ({ value: { kind: 'tag', tag: `sim_01.${name}` } });

function pressComponents() {
  return [
    { id: 'title', type: 'basic.text', x: 20, y: 10, w: 600, h: 40, props: { text: 'Simulated machine' }, style: { fontSize: 28, textColor: '#ffffff' } },
    { id: 'tank', type: 'display.tank', name: 'Tank', x: 20, y: 70, w: 160, h: 260, props: { min: 0, max: 100 }, bindings: tag('temperature') },
    { id: 'temp', type: 'display.value', name: 'Temperature', x: 200, y: 70, w: 280, h: 50, props: { label: 'Temperature', decimals: 1 }, bindings: tag('temperature') },
    { id: 'trend', type: 'data.trend', name: 'Walk', x: 20, y: 350, w: 760, h: 300, props: { color: '#56ccf2' }, bindings: tag('walk') },
    {
      id: 'start',
      type: 'control.button',
      name: 'Start',
      x: 820,
      y: 70,
      w: 160,
      h: 56,
      props: { label: 'Start' },
      actions: [{ id: 'a_start', trigger: 'click', timing: 'onUp', command: { type: 'writeTag', tag: 'sim_01.start_cmd', op: 'set', value: true } }],
    },
  ];
}

before(async () => {
  if (SKIP) return;
  api = await adminSession(BASE, USERS.admin);
  for (const key of ['op', 'viewer']) {
    const u = USERS[key];
    const { json } = await must(201, 'POST', '/admin/users', { ...u, displayName: u.username, mustChangePassword: false });
    ids[key] = json.id;
  }
  // The viewer is granted operate too: the server itself holds a viewer at view level.
  press = await publishPage('Simulated machine', 1280, 720, pressComponents(), [
    { userId: ids.op, level: 'operate' },
    { userId: ids.viewer, level: 'operate' },
  ]);
  // WebGL for the 3D scene of the fixture page, without a GPU.
  browser = await launch({ width: 1600, height: 900, args: ['--enable-unsafe-swiftshader', '--use-angle=swiftshader'] });
});

after(() => closeAll(browser, api));

describe('the operator runtime on the simulated machine', { skip: SKIP }, () => {
  test('an operator watches the page move and starts the machine', { timeout: 90_000 }, async (t) => {
    const { page, problems } = browser;
    explainFailure(t, page);
    await writeCoil(START_COIL, false);
    await signIn(page, BASE, USERS.op);
    await page.goto(`${BASE}/app/${press.slug}`);
    await page.getByRole('region', { name: 'Simulated machine' }).waitFor();

    // The value and the tank follow the machine; the trend draws from the values seen.
    const num = '[data-id="temp"] .rt-value__num';
    await page.waitForFunction((s) => /\d/.test(document.querySelector(s)?.textContent ?? ''), num, SLOW);
    const first = await page.locator(num).textContent();
    const tank = await page.locator('[data-id="tank"]').innerHTML();
    await page.waitForFunction(([s, v]) => document.querySelector(s)?.textContent !== v, [num, first], SLOW);
    await page.waitForFunction((v) => document.querySelector('[data-id="tank"]')?.innerHTML !== v, tank, SLOW);
    await page.waitForFunction(() => (document.querySelector('[data-id="trend"] polyline')?.getAttribute('points') ?? '').trim().split(/\s+/).length >= 3, null, SLOW);

    // The start command asks for its confirmation, then reaches the machine.
    assert.equal(await readCoil(START_COIL), false);
    await page.getByRole('button', { name: 'Start' }).click();
    const dialog = page.getByRole('dialog');
    await dialog.waitFor(SLOW);
    await dialog.getByRole('button', { name: 'Write' }).click();
    await dialog.waitFor({ state: 'detached', ...SLOW });
    // A successful write shows no note (the action asks for none); a refusal would.
    const until = Date.now() + SLOW.timeout;
    while (!(await readCoil(START_COIL)) && Date.now() < until) await page.waitForTimeout(200);
    assert.equal(await readCoil(START_COIL), true, `the simulator holds the start command (notes: ${await page.locator('.rt-note').allTextContents()})`);
    assert.deepEqual(await page.locator('.rt-note--error').allTextContents(), []);
    await shot(page, 'runtime-operator');
    assert.deepEqual(problems, []);
  });

  test('a viewer finds the start button disabled and a write by hand refused', { timeout: 60_000 }, async (t) => {
    const { page, problems } = browser;
    explainFailure(t, page);
    await writeCoil(START_COIL, false);
    await signIn(page, BASE, USERS.viewer);
    await page.goto(`${BASE}/app/${press.slug}`);
    await page.getByRole('region', { name: 'Simulated machine' }).waitFor();
    const button = page.getByRole('button', { name: 'Start' });
    await button.waitFor();
    assert.equal(await button.isDisabled(), true);

    // The same write the button would send, over the viewer's own live channel.
    const answer = await page.evaluate(
      async ({ slug, publicId }) => {
        const r = await fetch(`/api/v1/app/pages/${slug}`, { headers: { 'X-Requested-With': 'XMLHttpRequest' } });
        const tagId = (await r.json()).tagMap['sim_01.start_cmd'];
        return new Promise((resolve, reject) => {
          const ws = new WebSocket(`${location.protocol === 'https:' ? 'wss' : 'ws'}://${location.host}/ws`);
          const timer = setTimeout(() => reject(new Error('no answer to the write')), 15_000);
          ws.onopen = () => ws.send(JSON.stringify({ v: 1, t: 'write', rid: 'by-hand', pageId: publicId, componentId: 'start', actionId: 'a_start', tagId, op: 'set', params: {} }));
          ws.onmessage = (ev) => {
            const m = JSON.parse(ev.data);
            if (m.rid !== 'by-hand') return;
            clearTimeout(timer);
            ws.close();
            resolve({ tagId, ...m });
          };
          ws.onerror = () => reject(new Error('the live channel did not open'));
        });
      },
      { slug: press.slug, publicId: press.publicId },
    );
    assert.equal(typeof answer.tagId, 'number', 'the page maps the start command to its tag');
    assert.deepEqual([answer.ok, answer.code, answer.message], [false, 'FORBIDDEN', 'You can view this page but not operate its controls.'], JSON.stringify(answer));
    assert.equal(await readCoil(START_COIL), false, 'the refused write did not reach the machine');
    assert.deepEqual(problems, []);
  });

  test('a page with every component type draws each one inside its box', { timeout: 90_000 }, async (t) => {
    const { page, problems } = browser;
    explainFailure(t, page);
    const { components, width, height } = allTypesGrid(() => tag('temperature'));
    // The symbol instance needs a published symbol to stand for.
    const { json: symbol } = await must(201, 'POST', '/admin/symbols', {
      schemaVersion: 1,
      name: 'E2E marker',
      width: 64,
      height: 48,
      parameters: [],
      components: [{ id: 'body', type: 'basic.ellipse', x: 0, y: 0, w: 64, h: 48 }],
    });
    const { json: symbolPub } = await must(200, 'POST', `/admin/symbols/${symbol.id}/publish`);
    for (const c of components) if (c.type === 'symbol') Object.assign(c, { symbolId: symbol.publicId, symbolVersion: symbolPub.version });
    const all = await publishPage('Every component', width, height, components);
    await signIn(page, BASE, USERS.admin);
    await page.goto(`${BASE}/app/${all.slug}`);
    await page.getByRole('region', { name: 'Every component' }).waitFor();
    await page.waitForFunction((n) => document.querySelectorAll('.rt-canvas > .rt-c').length === n, TYPES.length, SLOW);
    await page.waitForTimeout(1500);
    const boxes = await page.evaluate(() =>
      [...document.querySelectorAll('.rt-canvas > .rt-c')].map((el) => {
        const r = el.getBoundingClientRect();
        const kids = [...el.children].map((k) => k.getBoundingClientRect());
        const inside = kids.every((k) => k.width === 0 || (k.left >= r.left - 1 && k.top >= r.top - 1 && k.right <= r.right + 1 && k.bottom <= r.bottom + 1));
        return { type: el.getAttribute('data-type'), drawn: el.childElementCount > 0 && r.width > 0, inside };
      }),
    );
    assert.deepEqual(boxes.map((b) => b.type).sort(), [...TYPES].sort());
    assert.deepEqual(boxes.filter((b) => !b.drawn).map((b) => b.type), []);
    assert.deepEqual(boxes.filter((b) => !b.inside).map((b) => b.type), []);
    await shot(page, 'runtime-all-types');
    assert.deepEqual(problems, []);
  });

  test("an outside link opens only when it is on the site's list", { timeout: 60_000 }, async (t) => {
    const { page, context, problems } = browser;
    explainFailure(t, page);
    const { json: settings } = await must(200, 'GET', '/admin/settings');
    // Both addresses were allowed when the page was published; the site's list has
    // since dropped one, and the runtime follows the list as it is now.
    await must(200, 'PUT', '/admin/settings', { ...settings, allowedUrls: ['https://plant.example/app', 'https://other.example/app'] });
    const button = (id, label, x, url) => ({
      id,
      type: 'control.button',
      name: label,
      x,
      y: 40,
      w: 200,
      h: 56,
      props: { label },
      actions: [{ id: `a_${id}`, trigger: 'click', timing: 'onUp', command: { type: 'openUrl', url } }],
    });
    const links = await publishPage(
      'Outside links',
      800,
      200,
      [button('manual', 'Manual', 20, 'https://plant.example/app/manual'), button('other', 'Elsewhere', 260, 'https://other.example/app')],
      [{ userId: ids.op, level: 'operate' }],
    );
    await must(200, 'PUT', '/admin/settings', { ...settings, allowedUrls: ['https://plant.example/app'] });
    // Nothing leaves this machine: the plant's site is answered here, anything else refused.
    const asked = [];
    await context.route(/^https?:\/\/(?!127\.0\.0\.1|localhost)/, (route) => {
      asked.push(route.request().url());
      if (route.request().url().startsWith('https://plant.example/')) return route.fulfill({ status: 200, contentType: 'text/html', body: '<title>Manual</title>' });
      return route.abort();
    });
    t.after(() => context.unroute(/^https?:\/\/(?!127\.0\.0\.1|localhost)/));
    await signIn(page, BASE, USERS.op);
    await page.goto(`${BASE}/app/${links.slug}`);
    await page.getByRole('region', { name: 'Outside links' }).waitFor();

    const opened = context.waitForEvent('page', SLOW);
    await page.getByRole('button', { name: 'Manual' }).click();
    const manual = await opened;
    await manual.waitForLoadState();
    assert.equal(manual.url(), 'https://plant.example/app/manual');
    await manual.close();

    const pagesBefore = context.pages().length;
    await page.getByRole('button', { name: 'Elsewhere' }).click();
    await page.getByRole('alert').filter({ hasText: "This address is not on the site's list of allowed addresses" }).waitFor(SLOW);
    assert.equal(context.pages().length, pagesBefore, 'the refused address opened no window');
    assert.deepEqual(asked, ['https://plant.example/app/manual']);
    await shot(page, 'runtime-outside-links');
    assert.deepEqual(problems, []);
  });
});

describe('the page designer on the real server', { skip: SKIP }, () => {
  let editUrl;
  let pageId;

  test('a new administrator builds a page, fixes its finding and publishes it to the runtime', { timeout: 120_000 }, async (t) => {
    const { page, problems } = browser;
    explainFailure(t, page);
    await signIn(page, BASE, USERS.admin);
    await openScreen(page, 'Pages');
    await page.getByRole('button', { name: 'New page' }).click();
    await page.getByLabel('Name').fill('Mixer');
    await page.getByLabel('Width').fill('1280');
    await page.getByLabel('Height').fill('720');
    await page.getByRole('button', { name: 'Create' }).click();
    await page.getByRole('heading', { name: 'Mixer' }).waitFor();
    await page.getByRole('button', { name: 'Save draft' }).and(page.locator(':enabled')).waitFor();
    editUrl = page.url();
    pageId = Number(/\/admin\/pages\/(\d+)$/.exec(editUrl)?.[1]);
    assert.ok(pageId > 0, editUrl);

    // A tank dragged in, bound to a misspelt tag; a value placed by a click; a start button.
    const canvas = page.getByTestId('design-canvas');
    await page.getByRole('button', { name: 'Tank level', exact: true }).first().dragTo(canvas, { targetPosition: { x: 203, y: 101 } });
    await canvas.getByRole('button', { name: 'tank1' }).waitFor();
    await bindTag(page, 'level', 'sim_01.temprature');
    await page.getByRole('button', { name: 'Value', exact: true }).first().click();
    await canvas.getByRole('button', { name: 'value1' }).waitFor();
    await bindTag(page, 'value', 'sim_01.temperature');
    await addWriteButton(page, canvas, 'sim_01.start_cmd');

    // The server's analysis finds the one unknown tag, and publishing waits for it.
    await page.getByRole('button', { name: 'Save draft' }).click();
    const findings = page.getByRole('region', { name: 'Findings' });
    await findings.getByText(/temprature/).waitFor(SLOW);
    assert.equal(await page.getByRole('button', { name: 'Publish' }).isDisabled(), true);
    await findings.getByRole('button', { name: 'tank1' }).first().click();
    assert.equal(await field(page, 'Tag').inputValue(), 'sim_01.temprature');
    await field(page, 'Tag').fill('sim_01.temperature');
    await field(page, 'Tag').press('Enter');
    await page.getByRole('button', { name: 'Save draft' }).click();
    await findings.getByText(/temprature/).waitFor({ state: 'detached', ...SLOW });
    await page.getByRole('button', { name: 'Publish' }).and(page.locator(':enabled')).waitFor();
    await page.getByRole('button', { name: 'Publish' }).click();
    await page.getByLabel('What changed (for the version list)').fill('First version');
    await page.getByRole('button', { name: 'Publish now' }).click();
    await page.getByText('Published version 1.').waitFor(SLOW);

    // What the server published is what was built.
    const { json: stored } = await must(200, 'GET', `/admin/pages/${pageId}/versions/1`);
    assert.deepEqual(
      stored.components.map((c) => [c.type, (c.bindings?.level ?? c.bindings?.value)?.tag ?? c.actions?.[0]?.command?.tag]),
      [
        ['display.tank', 'sim_01.temperature'],
        ['display.value', 'sim_01.temperature'],
        ['control.button', 'sim_01.start_cmd'],
      ],
    );

    // The operator runtime shows the new page with the machine's live values.
    const { json: summary } = await must(200, 'GET', `/admin/pages/${pageId}`);
    const rt = await browser.context.newPage();
    try {
      await rt.goto(`${BASE}/app/${summary.slug}`);
      await rt.getByRole('region', { name: 'Mixer' }).waitFor();
      const num = '[data-id="value1"] .rt-value__num';
      await rt.waitForFunction((s) => /\d/.test(document.querySelector(s)?.textContent ?? ''), num, SLOW);
      const first = await rt.locator(num).textContent();
      await rt.waitForFunction(([s, v]) => document.querySelector(s)?.textContent !== v, [num, first], SLOW);
      await shot(rt, 'designer-runtime');
    } finally {
      await rt.close();
    }
    assert.deepEqual(problems, []);
  });

  test('a second tab takes the lock over; the first keeps its work and meets the conflict', { timeout: 90_000 }, async (t) => {
    assert.ok(editUrl, 'the page of the first case exists');
    const { page, problems, context } = browser;
    explainFailure(t, page);
    const canvas = page.getByTestId('design-canvas');
    // The first tab's change, not saved yet.
    await canvas.getByRole('button', { name: 'tank1' }).click();
    const x0 = Number(await field(page, 'X').inputValue());
    await page.keyboard.press('ArrowRight');
    const x1 = Number(await field(page, 'X').inputValue());
    assert.ok(x1 > x0, `tank moved to ${x1} from ${x0}`);

    // The second tab finds the page open here, takes over and saves its own change.
    const tab2 = await context.newPage();
    try {
      await tab2.goto(editUrl);
      await tab2.getByText('This page is open for editing in another tab or window. Close it there, or take over editing here.').waitFor(SLOW);
      await tab2.getByRole('button', { name: 'Take over editing' }).click();
      await tab2.getByRole('button', { name: 'Save draft' }).and(tab2.locator(':enabled')).waitFor();
      const canvas2 = tab2.getByTestId('design-canvas');
      await canvas2.getByRole('button', { name: 'value1' }).click();
      const y0 = Number(await field(tab2, 'Y').inputValue());
      await tab2.keyboard.press('ArrowDown');
      const y1 = Number(await field(tab2, 'Y').inputValue());
      assert.ok(y1 > y0);
      await tab2.getByRole('button', { name: 'Save draft' }).click();
      await tab2.getByText('Draft saved.').waitFor(SLOW);

      // The first tab's save is refused with the lock message; its change stays on screen.
      // The tab learns of the takeover from this save or from its lock renewal (every 15 s),
      // whichever comes first; after the renewal the save button is disabled.
      const moved = page.getByText('Editing moved away from this tab.');
      await page
        .getByRole('button', { name: 'Save draft' })
        .click({ timeout: 5000 })
        .catch(async (e) => {
          if (!(await moved.isVisible())) throw e;
        });
      await moved.waitFor(SLOW);
      await page.getByText(/This page is open for editing in another tab or window/).first().waitFor();
      await canvas.getByRole('button', { name: 'tank1' }).click();
      assert.equal(Number(await field(page, 'X').inputValue()), x1);

      // Taken back, its save meets the second tab's newer draft: the conflict, not an overwrite.
      await page.getByRole('button', { name: 'Take over editing' }).click();
      await page.getByRole('button', { name: 'Save draft' }).and(page.locator(':enabled')).waitFor();
      await page.getByRole('button', { name: 'Save draft' }).click();
      await page.getByText('The page was changed elsewhere. Reload it to continue.').waitFor(SLOW);
      const { json: saved } = await must(200, 'GET', `/admin/pages/${pageId}`);
      const byId = Object.fromEntries(saved.draft.components.map((c) => [c.id, c]));
      assert.equal(byId.value1.y, y1, "the second tab's save is kept");
      assert.equal(byId.tank1.x, x0, "the first tab's change did not overwrite it");
      await canvas.getByRole('button', { name: 'tank1' }).click();
      assert.equal(Number(await field(page, 'X').inputValue()), x1, "the first tab's change is still on its screen");
      await shot(page, 'designer-conflict');
      // Loading the saved page brings the second tab's change here.
      await page.getByRole('button', { name: 'Load the saved page' }).click();
      await page.getByText('The saved page is loaded.').waitFor(SLOW);
      await canvas.getByRole('button', { name: 'value1' }).click();
      assert.equal(Number(await field(page, 'Y').inputValue()), y1);
    } finally {
      await tab2.close();
    }
    assert.deepEqual(problems, []);
  });
});

// The text of a drawn page on screen: each element that shows text of its own (a value,
// a button label, an entry) with its font size in screen pixels.
async function textOnScreen(page) {
  return page.evaluate(() => {
    const canvas = document.querySelector('.rt-canvas');
    const scale = Number(canvas?.getAttribute('data-scale') ?? 'NaN');
    const out = [];
    for (const el of canvas?.querySelectorAll('*') ?? []) {
      const own = [...el.childNodes].some((n) => n.nodeType === Node.TEXT_NODE && n.textContent.trim() !== '');
      const entry = el.tagName === 'INPUT';
      if (!own && !entry) continue;
      const r = el.getBoundingClientRect();
      if (r.width === 0 || r.height === 0) continue;
      const px = parseFloat(getComputedStyle(el).fontSize) * scale;
      const type = el.closest('.rt-c')?.getAttribute('data-type');
      out.push({ type, text: entry ? `[${el.getAttribute('aria-label')}]` : el.textContent.trim(), px: Math.round(px * 10) / 10 });
    }
    return { scale, out };
  });
}

describe('operator screens read at the common screen sizes', { skip: SKIP }, () => {
  const made = {}; // the pages by how they were made

  test('a page made in the designer with its defaults', { timeout: 120_000 }, async (t) => {
    const { page, problems } = browser;
    explainFailure(t, page);
    await signIn(page, BASE, USERS.admin);
    await openScreen(page, 'Pages');
    await page.getByRole('button', { name: 'New page' }).click();
    await page.getByLabel('Name').fill('First screen');
    await page.getByRole('button', { name: 'Create' }).click();
    await page.getByRole('heading', { name: 'First screen' }).waitFor();
    await page.getByRole('button', { name: 'Save draft' }).and(page.locator(':enabled')).waitFor();
    const id = Number(/\/admin\/pages\/(\d+)$/.exec(page.url())?.[1]);
    const canvas = page.getByTestId('design-canvas');
    await page.getByRole('button', { name: 'Value', exact: true }).first().dragTo(canvas, { targetPosition: { x: 40, y: 40 } });
    await canvas.getByRole('button', { name: 'value1' }).waitFor();
    await bindTag(page, 'value', 'sim_01.temperature');
    await page.getByRole('button', { name: 'Numeric entry', exact: true }).first().dragTo(canvas, { targetPosition: { x: 40, y: 140 } });
    await canvas.getByRole('button', { name: 'numericEntry1' }).waitFor();
    await addWriteButton(page, canvas, 'sim_01.start_cmd');
    await shot(page, 'designer-defaults');
    await page.getByRole('button', { name: 'Save draft' }).click();
    await page.getByText('Draft saved.').waitFor(SLOW);
    await page.getByRole('button', { name: 'Publish' }).and(page.locator(':enabled')).waitFor(SLOW);
    await page.getByRole('button', { name: 'Publish' }).click();
    await page.getByLabel('What changed (for the version list)').fill('First version');
    await page.getByRole('button', { name: 'Publish now' }).click();
    await page.getByText('Published version 1.').waitFor(SLOW);
    await must(200, 'PUT', `/admin/pages/${id}/grants`, [{ userId: ids.op, level: 'operate' }]);
    const { json: summary } = await must(200, 'GET', `/admin/pages/${id}`);
    made.designer = summary.slug;
    assert.deepEqual(problems, []);
  });

  test('a page of the server’s default size, its components at their default sizes', { timeout: 30_000 }, async () => {
    // No size given: the server's size for a page.
    const p = await publishPage('Wide screen', 0, 0, [
      { id: 'v', type: 'display.value', x: 40, y: 40, w: 300, h: 72, props: { decimals: 1, label: 'Temperature' }, bindings: tag('temperature') },
      { id: 'e', type: 'control.numericEntry', x: 40, y: 160, w: 240, h: 72 },
      {
        id: 'b',
        type: 'control.button',
        x: 40,
        y: 280,
        w: 240,
        h: 72,
        props: { label: 'Start' },
        actions: [{ id: 'a_b', trigger: 'click', timing: 'onUp', command: { type: 'writeTag', tag: 'sim_01.start_cmd', op: 'set', value: true } }],
      },
    ], [{ userId: ids.op, level: 'operate' }]);
    const { json: stored } = await must(200, 'GET', `/admin/pages/${p.id}`);
    assert.deepEqual([stored.draft.canvas.width, stored.draft.canvas.height], [1920, 1080]);
    made.wide = p.slug;
  });

  // At each common screen width every value, label and entry stays readable.
  for (const [width, height] of [
    [1280, 800],
    [1920, 1080],
  ]) {
    test(`at ${width} x ${height} no text of either page is under 12 px`, { timeout: 90_000 }, async (t) => {
      assert.ok(made.designer && made.wide, 'both pages were made');
      const screen = await launch({ width, height });
      t.after(() => screen.close());
      const { page, problems } = screen;
      explainFailure(t, page);
      await signIn(page, BASE, USERS.op);
      for (const [how, slug] of Object.entries(made)) {
        await page.goto(`${BASE}/app/${slug}`);
        await page.locator('.rt-canvas').waitFor();
        await page.waitForFunction(() => /\d/.test(document.querySelector('.rt-value__num')?.textContent ?? ''), null, SLOW);
        const { scale, out } = await textOnScreen(page);
        const kinds = new Set(out.map((o) => o.type));
        for (const want of ['display.value', 'control.button', 'control.numericEntry']) assert.ok(kinds.has(want), `${how}: ${want} drawn (${JSON.stringify(out)})`);
        assert.deepEqual(out.filter((o) => o.px < 12), [], `${how} at ${width} px, drawn at ${scale}`);
        await shot(page, `runtime-${how}-${width}`);
      }
      assert.deepEqual(problems, []);
    });
  }
});
