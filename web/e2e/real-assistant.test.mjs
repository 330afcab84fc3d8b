// End-to-end against a real server whose relay is the scripted model peer: the
// administrator asks Kelvanor AI to publish a screen; the plan and each tool call show as
// they run, the approval card publishes the screen when approved, and the next turn, which
// the model refuses as overloaded, shows the server's sentence and leaves the chat usable;
// a machine value the model asks to change waits for the person, and declining it leaves
// the machine as it was.
// Runs only when KEL_E2E_URL, KEL_E2E_PAGE (the id of the unpublished page the model
// publishes) and KEL_E2E_SIM (host:port of sim_01) are set; KEL_E2E_SHOTS names a folder
// for the screenshots.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import { closeAll, explainFailure, launch, screenshot, signIn } from './browser.mjs';
import { readCoil as readCoilOf, signedInSession, writeCoil as writeCoilOf } from './real-server.mjs';

const BASE = process.env.KEL_E2E_URL;
const PAGE = process.env.KEL_E2E_PAGE;
const SIM = process.env.KEL_E2E_SIM;
const SHOTS = process.env.KEL_E2E_SHOTS;
const SKIP = !(BASE && PAGE && SIM) && 'needs KEL_E2E_URL, KEL_E2E_PAGE and KEL_E2E_SIM';
// sim_01's inlet valve, a writable coil the simulation itself never moves.
const INLET_COIL = 2;
const ADMIN = { username: 'admin', password: 'e2e-admin-pass-1' };
const SLOW = { timeout: 30_000 };

let browser;
let api;

const shot = (page, name) => screenshot(SHOTS, page, name);
const readCoil = (addr) => readCoilOf(SIM, addr);
const writeCoil = (addr, on) => writeCoilOf(SIM, addr, on);

before(async () => {
  if (SKIP) return;
  api = await signedInSession(BASE, ADMIN);
  browser = await launch({ width: 1280, height: 800 });
});

after(() => closeAll(browser, api));

describe('Kelvanor AI in the browser', { skip: SKIP }, () => {
  test('a planned turn asks, publishes after approval, and a failed turn shows the sentence', async (t) => {
    const { page, problems } = browser;
    page.on('pageerror', (err) => console.error(`stack: ${err.stack}`));
    explainFailure(t, page, { problems, save: () => shot(page, 'assistant-failure.png') });
    // The screen has a trend of a tag no data table logs: it publishes, and its check still
    // finds that the trend has no history.
    const drafted = await api.get(`/api/v1/admin/pages/${PAGE}`);
    const trend = { id: 'trend', type: 'data.trend', x: 24, y: 24, w: 600, h: 300, props: { range: '15m', pens: [{ binding: { kind: 'tag', tag: 'sim_01.temperature' }, label: 'Temperature' }] } };
    const put = await api.put(`/api/v1/admin/pages/${PAGE}/draft`, { data: { ...(await drafted.json()).draft, components: [trend] }, headers: { 'If-Match': drafted.headers().etag } });
    assert.equal(put.status(), 200, await put.text());
    const unlocked = await api.post(`/api/v1/admin/pages/${PAGE}/unlock`);
    assert.ok(unlocked.status() < 300, await unlocked.text());
    await signIn(page, BASE, ADMIN);
    await page.getByRole('banner').getByRole('link', { name: 'Kelvanor AI' }).click();

    const chat = page.getByRole('region', { name: 'Kelvanor AI chat' });
    await chat.getByLabel('Your question').fill('Publish the chiller overview');
    await chat.getByRole('button', { name: 'Send' }).click();

    // The model's plan and its publish, which waits for the person.
    const plan = chat.getByLabel('Plan');
    await plan.getByText('Publish the screen').waitFor(SLOW);
    assert.match(await plan.innerText(), /1 of 2 done/);
    await chat.locator('[data-tool="do_action"]').getByText('Working in Kelvanor').waitFor(SLOW);
    const card = chat.getByRole('group', { name: 'Approval' });
    // What will happen, in words that name the screen; the request only under "What is sent".
    await card.getByText('Publish the screen Chiller overview', { exact: true }).waitFor(SLOW);
    assert.equal(await card.getByText(`POST /admin/pages/${PAGE}/publish`).isVisible(), false);
    const small = await card.evaluate((root) => {
      const out = [];
      const walk = document.createTreeWalker(root, NodeFilter.SHOW_TEXT);
      for (let n = walk.nextNode(); n; n = walk.nextNode()) {
        const el = n.parentElement;
        if (n.textContent.trim() && el.getClientRects().length && parseFloat(getComputedStyle(el).fontSize) < 12) out.push(n.textContent.trim());
      }
      return out;
    });
    assert.deepEqual(small, [], 'approval text under 12 px');
    assert.match(await chat.locator('[data-tool="do_action"]').innerText(), /Running/);
    await shot(page, 'assistant-approval.png');
    let pg = await (await api.get(`/api/v1/admin/pages/${PAGE}`)).json();
    assert.equal(pg.publishedVersion ?? null, null, 'published before the approval');

    await card.getByRole('button', { name: 'Approve' }).click();
    await card.getByText('Approved').waitFor(SLOW);
    await chat.locator('[data-tool="do_action"]').getByText('Published the screen').waitFor(SLOW);
    await chat.getByText('The chiller overview is published.').waitFor(SLOW);
    await chat.getByRole('button', { name: 'Stop' }).waitFor({ state: 'detached', ...SLOW });
    // One reply, though the check asked the model once more about what it found; the
    // finding, which the model left, is said once, as a finding.
    const said = await chat.locator('.ai__msg--ai').allInnerTexts();
    assert.deepEqual(said.filter((x) => x.includes('published')), ['The chiller overview is published.'], JSON.stringify(said));
    const finding = chat.getByRole('note', { name: 'Still to fix' });
    await finding.waitFor(SLOW);
    assert.equal(await finding.count(), 1);
    assert.match(await finding.innerText(), /Chiller overview.* is not clean yet \(1 warning\): trend: sim_01\.temperature is not stored in a data table, so there is no history: the trend shows live values only\. Add it to a data table\.$/);
    await shot(page, 'assistant-finding.png');
    pg = await (await api.get(`/api/v1/admin/pages/${PAGE}`)).json();
    assert.ok(pg.publishedVersion >= 1, JSON.stringify(pg));
    // The chat is stored under its question.
    await page.getByRole('complementary', { name: 'Chats' }).getByRole('button', { name: 'Publish the chiller overview' }).waitFor(SLOW);

    // The model refuses the next turn as overloaded; the relay's sentence reaches the chat.
    await chat.getByLabel('Your question').fill('And the pump screen?');
    await chat.getByRole('button', { name: 'Send' }).click();
    await chat.getByRole('alert').getByText('Kelvanor AI is very busy right now. Try again in a minute.').waitFor(SLOW);
    await chat.getByRole('button', { name: 'Stop' }).waitFor({ state: 'detached', ...SLOW });
    await chat.getByLabel('Your question').fill('Thanks');
    assert.equal(await chat.getByRole('button', { name: 'Send' }).isEnabled(), true);
    await shot(page, 'assistant-failed-turn.png');
    assert.deepEqual(problems, []);
  });

  test('a value change the model asks for waits for the person; declined, the machine keeps its value', async (t) => {
    const { page, problems } = browser;
    explainFailure(t, page, { save: () => shot(page, 'assistant-write-failure.png') });
    // Changes to machines are the administrator's choice; the model is offered the write only then.
    const settings = await (await api.get('/api/v1/admin/ai')).json();
    const put = await api.put('/api/v1/admin/ai', {
      data: { roles: settings.roles, allowBuild: settings.allowBuild, allowWrites: true, imageSearch: settings.imageSearch, model: settings.model ?? '' },
    });
    assert.equal(put.status(), 200, await put.text());
    await writeCoil(INLET_COIL, false);

    await page.goto(`${BASE}/assistant`);
    const chat = page.getByRole('region', { name: 'Kelvanor AI chat' });
    await page.getByRole('complementary', { name: 'Chats' }).getByRole('button', { name: 'New chat' }).click();
    await chat.getByLabel('Your question').fill('Open the inlet valve of sim_01');
    await chat.getByRole('button', { name: 'Send' }).click();

    const card = chat.getByRole('group', { name: 'Approval' });
    await card.getByText('Open the inlet valve to fill the tank').waitFor(SLOW);
    await card.getByText('sim_01.inlet_valve').waitFor(SLOW);
    assert.match(await card.innerText(), /will be set to\s+true/);
    assert.match(await chat.locator('[data-tool="request_write"]').innerText(), /Running/);
    await shot(page, 'assistant-write-approval.png');
    // Nothing is written while the card waits.
    await new Promise((r) => setTimeout(r, 1000));
    assert.equal(await readCoil(INLET_COIL), false, 'written before the answer');

    await card.getByRole('button', { name: 'Decline' }).click();
    await card.getByText('Declined').waitFor(SLOW);
    await chat.getByText('I left the inlet valve closed.').waitFor(SLOW);
    await chat.getByRole('button', { name: 'Stop' }).waitFor({ state: 'detached', ...SLOW });
    assert.equal(await readCoil(INLET_COIL), false, 'written although declined');
    const audit = await (await api.get('/api/v1/admin/audit?action=ai_write_declined')).text();
    assert.match(audit, /sim_01\.inlet_valve/);
    assert.deepEqual(problems, []);
  });

  test('the settings show the key only as set or not set', async () => {
    const { page, problems } = browser;
    await page.goto(`${BASE}/admin/assistant`);
    const form = page.getByRole('form', { name: 'Kelvanor AI settings' });
    await form.getByText(/Through the Skyloft relay/).waitFor(SLOW);
    const key = form.getByLabel('Own AI key');
    assert.equal(await key.getAttribute('placeholder'), 'Not set');
    await form.getByLabel('Operators').check();
    await key.fill('sk-e2e-0123456789abcdefghij');
    await form.getByRole('button', { name: 'Save' }).click();
    await form.getByText('Saved.').waitFor(SLOW);
    await form.getByText('A key is stored. It is never shown again.').waitFor(SLOW);
    assert.equal(await key.inputValue(), '');
    await page.evaluate(() => window.scrollTo(0, 0));
    await shot(page, 'assistant-settings.png');
    const stored = await (await api.get('/api/v1/admin/ai')).json();
    assert.equal(stored.keySet, true);
    assert.equal(stored.ownKey, undefined);
    assert.deepEqual(stored.roles, ['admin', 'supervisor', 'user']);
    assert.equal(JSON.stringify(stored).includes('sk-e2e'), false);
    assert.deepEqual(problems, []);
  });
});
