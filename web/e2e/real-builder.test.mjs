// End-to-end against a real server whose relay is the scripted model peer, as a new user
// tries the assistant: asked for an equipment screen, the model shows its plan, makes the
// equipment (after the person approved the change it showed), creates and builds the
// screen and asks to publish it; approved, the runtime shows the screen with live values.
// Runs only when KEL_E2E_URL and KEL_E2E_PAGE (the id the new page will get) are set;
// KEL_E2E_SHOTS names a folder for the screenshots.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import { closeAll, explainFailure, launch, screenshot, signIn } from './browser.mjs';
import { signedInSession } from './real-server.mjs';

const BASE = process.env.KEL_E2E_URL;
const PAGE = process.env.KEL_E2E_PAGE;
const SHOTS = process.env.KEL_E2E_SHOTS;
const SKIP = !(BASE && PAGE) && 'needs KEL_E2E_URL and KEL_E2E_PAGE';
const ADMIN = { username: 'admin', password: 'e2e-admin-pass-1' };
const SLOW = { timeout: 30_000 };

let browser;
let api;

const shot = (page, name) => screenshot(SHOTS, page, name);

before(async () => {
  if (SKIP) return;
  api = await signedInSession(BASE, ADMIN);
  browser = await launch({ width: 1280, height: 800 });
});

after(() => closeAll(browser, api));

describe('Kelvanor AI builds an equipment screen', { skip: SKIP }, () => {
  test('plan and tools show as they run, the approved change is made, the runtime shows the screen live', { timeout: 120_000 }, async (t) => {
    const { page, problems } = browser;
    explainFailure(t, page, { problems, save: () => shot(page, 'builder-failure.png') });
    await signIn(page, BASE, ADMIN);
    await page.getByRole('banner').getByRole('link', { name: 'Kelvanor AI' }).click();

    const chat = page.getByRole('region', { name: 'Kelvanor AI chat' });
    await chat.getByLabel('Your question').fill('Build an equipment screen for the chiller room and sim_01');
    await chat.getByRole('button', { name: 'Send' }).click();

    // The plan, and the first change, which waits for the person with what it would make.
    const plan = chat.getByLabel('Plan');
    await plan.getByText('Build the equipment screen').waitFor(SLOW);
    const cards = chat.getByRole('group', { name: 'Approval' });
    const equipment = cards.filter({ hasText: 'Create the chiller_room machine with simulated tags' });
    await equipment.waitFor(SLOW);
    assert.match(await plan.innerText(), /0 of 4 done/);
    assert.match(await chat.locator('[data-tool="create_equipment"]').innerText(), /Running/);
    const diff = equipment.getByRole('table', { name: 'Proposed change' });
    assert.deepEqual(await diff.locator('tbody tr').allInnerTexts(), ['Machines\tnot there\tchiller_room', 'Simulated tags\tnot there\t2 new: running, supply_temp']);
    await shot(page, 'builder-equipment-approval.png');
    let machines = await (await api.get('/api/v1/admin/machines')).json();
    assert.equal(machines.some((m) => m.name === 'chiller_room'), false, 'made before the approval');

    await equipment.getByRole('button', { name: 'Approve' }).click();
    await equipment.getByText('Approved').waitFor(SLOW);
    await chat.locator('[data-tool="create_equipment"].ai__tool--ok').waitFor(SLOW);

    // The screen is created and built; its entry lists what changed and opens the designer.
    await chat.locator('[data-tool="create_screen"].ai__tool--ok').waitFor(SLOW);
    await chat.locator('[data-tool="build_equipment_screen"].ai__tool--ok').waitFor(SLOW);
    // The step says what was built, and only that: no trends, no alarm table.
    await chat.locator('[data-tool="build_equipment_screen"]').getByText('Built 2 KPI tiles and 2 equipment cards').waitFor(SLOW);
    assert.doesNotMatch(await plan.innerText(), /trends|alarm table/);
    const built = chat.getByRole('group', { name: 'Screen Chiller room' });
    await built.waitFor(SLOW);
    assert.equal(await built.getByRole('link', { name: 'Open in the designer' }).getAttribute('href'), `/admin/pages/${PAGE}`);
    assert.match(await built.innerText(), /Created/);

    // Publishing waits for the person too.
    // The card says it in words, naming the screen; the request is there for who looks.
    const publish = cards.filter({ hasText: 'Publish the screen Chiller room' });
    await publish.waitFor(SLOW);
    const request = publish.getByText(`POST /admin/pages/${PAGE}/publish`);
    assert.equal(await request.isVisible(), false);
    await publish.getByText('What is sent').click();
    await request.waitFor();
    let pg = await (await api.get(`/api/v1/admin/pages/${PAGE}`)).json();
    assert.equal(pg.publishedVersion ?? null, null, 'published before the approval');
    await shot(page, 'builder-publish-approval.png');
    await publish.getByRole('button', { name: 'Approve' }).click();
    await publish.getByText('Approved').waitFor(SLOW);
    await chat.getByText('The chiller room screen is published.').waitFor(SLOW);
    await chat.getByRole('button', { name: 'Stop' }).waitFor({ state: 'detached', ...SLOW });
    await page.getByRole('complementary', { name: 'Chats' }).getByRole('button', { name: /Build an equipment screen/ }).waitFor(SLOW);
    await shot(page, 'builder-done.png');

    machines = await (await api.get('/api/v1/admin/machines')).json();
    assert.equal(machines.some((m) => m.name === 'chiller_room'), true, JSON.stringify(machines.map((m) => m.name)));
    pg = await (await api.get(`/api/v1/admin/pages/${PAGE}`)).json();
    assert.ok(pg.publishedVersion >= 1, JSON.stringify(pg));

    // The runtime shows the new screen with values that move.
    await page.goto(`${BASE}/app/${pg.slug}`);
    const nums = (s) => [...document.querySelectorAll(s)].map((e) => e.textContent).join('|');
    await page.waitForFunction((s) => /\d/.test([...document.querySelectorAll(s)].map((e) => e.textContent).join('|')), '.rt-value__num', SLOW);
    const first = await page.evaluate(nums, '.rt-value__num');
    await page.waitForFunction(([s, v]) => [...document.querySelectorAll(s)].map((e) => e.textContent).join('|') !== v, ['.rt-value__num', first], SLOW);
    await shot(page, 'builder-runtime.png');
    // The KPI tiles' and rows' readouts fit their boxes at the window's scale.
    const clipped = await page.evaluate(() => [...document.querySelectorAll('.rt-value')]
      .filter((e) => e.scrollHeight > e.clientHeight + 1 || e.scrollWidth > e.clientWidth + 1)
      .map((e) => `${e.closest('[data-id]')?.getAttribute('data-id')} ${e.scrollWidth}x${e.scrollHeight} in ${e.clientWidth}x${e.clientHeight}`));
    assert.deepEqual(clipped, []);
    assert.deepEqual(problems, []);
  });
});
