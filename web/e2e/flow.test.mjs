// End-to-end: a new server is set up from the browser, the administrator signs out and
// in again, sees a live value change and signs out. Runs against the mock server unless
// KEL_E2E_URL names a real, freshly installed server (no accounts yet) whose plant has
// at least one changing value. KEL_E2E_SHOTS names a folder for screenshots.
import assert from 'node:assert/strict';
import { readFile } from 'node:fs/promises';
import { after, before, test } from 'node:test';
import { assertReadableDialog, closeAll, launch, openScreen, screenshot } from './browser.mjs';
import { WebSocket } from 'ws';
import { SEED_PASSWORD, startMockServer } from './mock-server.mjs';

const ADMIN = process.env.KEL_E2E_ADMIN ?? 'admin';
const PASSWORD = process.env.KEL_E2E_PASSWORD ?? 'e2e-admin-pass-1';
const SHOTS = process.env.KEL_E2E_SHOTS;

let mock = null;
let base = process.env.KEL_E2E_URL;
let browser;

before(async () => {
  if (!base) {
    mock = await startMockServer({ tickMs: 500, dist: process.env.KEL_E2E_DIST });
    base = mock.url;
  }
  browser = await launch();
});

after(() => closeAll(browser, mock));

const shot = (page, name) => screenshot(SHOTS, page, `${name}.png`, { fullPage: true });

// Opens the client and signs the administrator in unless an earlier test left them signed in.
async function signInIfNeeded(page) {
  await page.goto(base);
  const signIn = page.getByRole('heading', { name: 'Sign in' });
  const live = page.getByRole('heading', { name: 'Live values' });
  await signIn.or(live).waitFor();
  if (await signIn.isVisible()) {
    await page.getByLabel('User name').fill(ADMIN);
    await page.getByLabel('Password').fill(PASSWORD);
    await page.getByRole('button', { name: 'Sign in' }).click();
  }
  await live.waitFor();
}

async function signOut(page) {
  await page.getByRole('button', { name: ADMIN, exact: true }).click();
  await page.getByRole('menuitem', { name: 'Sign out' }).click();
  await page.getByRole('heading', { name: 'Sign in' }).waitFor();
}

test('set up the administrator, sign in, watch a value change, sign out', { timeout: 90_000 }, async () => {
  const { page, problems } = browser;

  await page.goto(base);
  await page.getByRole('heading', { name: 'Create the administrator' }).waitFor();
  await shot(page, 'setup');
  await page.getByLabel('User name').fill(ADMIN);
  await page.getByLabel('Password', { exact: true }).fill(PASSWORD);
  await page.getByLabel('Repeat the password').fill(PASSWORD);
  await page.getByRole('button', { name: 'Create administrator' }).click();

  // The new administrator is signed in at once.
  await page.getByRole('heading', { name: 'Live values' }).waitFor();
  await signOut(page);
  await shot(page, 'signin');

  // A wrong password is answered with the server's sentence, not with raw JSON.
  await page.getByLabel('User name').fill(ADMIN);
  await page.getByLabel('Password').fill('not-the-password');
  await page.getByRole('button', { name: 'Sign in' }).click();
  const alert = page.getByRole('alert');
  await alert.waitFor();
  const text = (await alert.textContent()) ?? '';
  assert.ok(text.length > 0 && !text.includes('{'), `error shown as: ${text}`);

  await page.getByLabel('Password').fill(PASSWORD);
  await page.getByRole('button', { name: 'Sign in' }).click();
  await page.getByRole('heading', { name: 'Live values' }).waitFor();
  await page.getByRole('status', { name: 'Live values: Live' }).waitFor();

  // Some tag's value changes on screen without any action of the person.
  await page.locator('tr[data-tag-id] .tag__value').first().waitFor();
  const before = await page.$$eval('tr[data-tag-id]', (rows) =>
    Object.fromEntries(rows.map((r) => [r.dataset.tagId, r.querySelector('.tag__value')?.textContent ?? ''])),
  );
  await page.waitForFunction(
    (old) =>
      [...document.querySelectorAll('tr[data-tag-id]')].some(
        (r) => r.dataset.tagId in old && old[r.dataset.tagId] !== r.querySelector('.tag__value')?.textContent,
      ),
    before,
    { timeout: 20_000 },
  );
  await shot(page, 'live');

  await signOut(page);
  // The sign-in is gone for good: a reload stays on the sign-in screen.
  await page.reload();
  await page.getByRole('heading', { name: 'Sign in' }).waitFor();

  assert.deepEqual(problems, []);
  if (mock) {
    assert.deepEqual(mock.state.refused, [], 'every changing request carried X-Requested-With');
    const background = mock.state.requests.filter((r) => r.path === '/admin/live');
    assert.ok(background.length > 0);
    assert.ok(
      background.every((r) => r.headers['x-user-activity'] === undefined),
      'background refreshes are not marked as activity',
    );
    const signIn = mock.state.requests.filter((r) => r.path === '/auth/login');
    assert.ok(signIn.every((r) => r.headers['x-user-activity'] === '1'));
    assert.equal(mock.clients.size, 0, 'sign-out closed the live channel');
  }
});

// The mock server raises the alarm and holds the fixtures; a real server has neither.
test('an administrator acknowledges an alarm, adds a user and a data table, and finds them in the audit log', { timeout: 120_000, skip: process.env.KEL_E2E_URL ? 'needs the mock server' : false }, async () => {
  const { page, problems } = browser;
  await page.goto(base);
  await page.getByRole('heading', { name: 'Sign in' }).waitFor();
  await page.getByLabel('User name').fill(ADMIN);
  await page.getByLabel('Password').fill(PASSWORD);
  await page.getByRole('button', { name: 'Sign in' }).click();
  await page.getByRole('heading', { name: 'Live values' }).waitFor();
  await page.getByRole('status', { name: 'Live values: Live' }).waitFor();

  if (mock) {
    // A raised alarm reaches the header and the list through the live channel's notice.
    mock.raiseAlarm({ key: 'def:901', name: 'Oven zone 2 temperature high', priority: 1 });
    await page.getByRole('link', { name: 'Alarms not acknowledged: 1' }).waitFor({ timeout: 10_000 });
    await openScreen(page, 'Alarms');
    const row = page.locator('tr[data-alarm-key="def:901"]');
    await row.waitFor();
    await shot(page, 'alarms');
    await row.getByRole('button', { name: 'Acknowledge' }).click();
    await row.getByText('Active, acknowledged').waitFor();
    await page.getByRole('link', { name: 'Alarms not acknowledged: 0' }).waitFor();
    await openScreen(page, 'Alarm history');
    await page.getByRole('cell', { name: 'Acknowledged' }).first().waitFor();
  }

  await openScreen(page, 'Users');
  await page.getByRole('heading', { name: 'Users' }).waitFor();
  // Deleting one's own account is refused in the server's words.
  await page.locator(`tr[data-user="${ADMIN}"]`).getByRole('button', { name: 'Delete' }).click();
  let dialog = page.getByRole('dialog');
  await dialog.getByRole('button', { name: 'Delete' }).click();
  await dialog.getByRole('alert').waitFor();
  const refusal = (await dialog.getByRole('alert').textContent()) ?? '';
  assert.ok(refusal.length > 0 && !refusal.includes('{'), `refusal shown as: ${refusal}`);
  await dialog.getByRole('button', { name: 'Cancel' }).click();

  await page.getByRole('button', { name: 'New user' }).click();
  dialog = page.getByRole('dialog');
  await dialog.getByLabel('User name').fill('op.e2e');
  await dialog.getByLabel('Display name').fill('Owen Operator');
  await dialog.getByLabel('Role').selectOption('supervisor');
  await dialog.getByLabel('Password', { exact: true }).fill('operator-e2e-pass-1');
  await dialog.getByRole('button', { name: 'Create user' }).click();
  await page.locator('tr[data-user="op.e2e"]').waitFor();
  await shot(page, 'users');

  await openScreen(page, 'Data tables');
  await page.getByRole('link', { name: 'New data table' }).click();
  await page.getByLabel('Name', { exact: true }).fill('e2e_log');
  const add = page.getByLabel('Add a tag');
  await add.locator('option:nth-child(2)').waitFor({ state: 'attached' });
  await add.selectOption({ index: 1 });
  await page.getByRole('button', { name: 'Add column' }).click();
  await page.getByRole('button', { name: 'Show the SQL' }).click();
  await page.locator('pre.sql').filter({ hasText: 'CREATE TABLE' }).waitFor();
  await page.getByRole('button', { name: 'Create table' }).click();
  await page.getByRole('heading', { name: 'Saved. The SQL that ran' }).waitFor();
  await page.getByRole('heading', { name: 'Data table e2e_log' }).waitFor();
  await shot(page, 'data-table');
  await page.getByRole('link', { name: 'All data tables' }).click();
  await page.locator('tr[data-table-name="e2e_log"]').waitFor();

  // A Modbus machine with two groups: the overlap is refused at the field it names.
  await openScreen(page, 'Devices & tags');
  await page.getByRole('button', { name: 'New machine' }).click();
  dialog = page.getByRole('dialog');
  await dialog.getByLabel('Name', { exact: true }).fill('press_e2e');
  await dialog.getByLabel('Protocol').selectOption('modbus_tcp');
  await dialog.getByLabel('IP address or host').fill('127.0.0.1');
  await dialog.getByLabel('Port').fill('1502');
  await dialog.getByRole('button', { name: 'Create machine' }).click();
  await page.getByRole('heading', { name: 'press_e2e' }).waitFor();
  const tags = page.getByRole('region', { name: 'Tags' });
  await tags.getByRole('button', { name: 'Add group' }).click();
  const g1 = tags.getByRole('group', { name: 'Group Group 1' });
  await g1.getByRole('button', { name: 'Add tag' }).click();
  await tags.getByRole('button', { name: 'Add group' }).click();
  const g2 = tags.getByRole('group', { name: 'Group Group 2' });
  await g2.getByLabel('Start address').fill('5');
  await g2.getByLabel('End address').fill('15');
  await tags.getByRole('button', { name: 'Save groups and tags' }).click();
  await g2.locator('.field--error').first().waitFor();
  const overlap = (await g2.locator('.field__error').first().textContent()) ?? '';
  assert.ok(overlap.length > 0 && !overlap.includes('{'), `overlap shown as: ${overlap}`);
  await shot(page, 'machine');
  await g2.getByLabel('Start address').fill('10');
  await tags.getByRole('button', { name: 'Save groups and tags' }).click();
  await tags.getByText(/Saved\./).waitFor();
  await openScreen(page, 'Devices & tags');
  await page.locator('tr[data-machine-name="press_e2e"]').waitFor();
  await shot(page, 'machines');

  await openScreen(page, 'Audit log');
  await page.locator('tr[data-audit-action="create"]').filter({ hasText: 'data_table' }).first().waitFor();
  await page.getByRole('button', { name: 'Verify the chain' }).click();
  await page.getByText('The log is intact.').waitFor();
  await shot(page, 'audit');

  assert.deepEqual(problems, []);
  if (mock) assert.deepEqual(mock.state.refused, [], 'every changing request carried X-Requested-With');
});


// The live row follows a test write through the channel, not through the next snapshot: a
// written value the plant's ticks never see change reaches the subscriber at once.
test('a test write reaches the live channel of its tag at once', { timeout: 30_000, skip: process.env.KEL_E2E_URL ? 'needs the mock server' : false }, async () => {
  const srv = await startMockServer({ seed: true, tickMs: 3_600_000 });
  let ws;
  try {
    const headers = { 'Content-Type': 'application/json', 'X-Requested-With': 'XMLHttpRequest' };
    const login = await fetch(`${srv.url}/api/v1/auth/login`, { method: 'POST', headers, body: JSON.stringify({ username: 'admin', password: SEED_PASSWORD }) });
    assert.equal(login.status, 200);
    const cookie = login.headers.getSetCookie().map((c) => c.split(';')[0]).join('; ');
    ws = new WebSocket(`${srv.url.replace('http:', 'ws:')}/ws`, { headers: { cookie } });
    const messages = [];
    let wake = () => {};
    ws.on('message', (d) => {
      messages.push(JSON.parse(d.toString()));
      wake();
    });
    const next = (pred, ms) =>
      new Promise((resolve, reject) => {
        const timer = setTimeout(() => reject(new Error(`not within ${ms} ms: ${JSON.stringify(messages)}`)), ms);
        const check = () => {
          const m = messages.find(pred);
          if (m) {
            clearTimeout(timer);
            resolve(m);
          }
        };
        wake = check;
        check();
      });
    await new Promise((resolve, reject) => ws.once('open', resolve).once('error', reject));
    ws.send(JSON.stringify({ v: 1, t: 'sub', ids: [3] }));
    await next((m) => m.t === 'snap', 5_000);
    const w = await fetch(`${srv.url}/api/v1/admin/test-write`, { method: 'POST', headers: { ...headers, cookie }, body: JSON.stringify({ tagId: 3, value: 1234, confirm: true }) });
    assert.equal((await w.json()).readBack, 1234);
    const chg = await next((m) => m.t === 'chg', 5_000);
    assert.deepEqual(chg.vals.map((v) => [v[0], v[1]]), [[3, 1234]]);
  } finally {
    ws?.terminate();
    await srv.close();
  }
});

// Test writes and notifications on the mock server's plant and settings.
test('an administrator commissions, writes, sets up notifications, reads history and hands out password links', { timeout: 90_000, skip: process.env.KEL_E2E_URL ? 'needs the mock server' : false }, async () => {
  const { page, problems } = browser;
  let dialog;
  await signInIfNeeded(page);

  // The written value comes back as the machine reads it, and the live row follows.
  const row = page.locator('tr[data-tag-id="3"]');
  await row.getByRole('button', { name: /Test write/ }).click();
  dialog = page.getByRole('dialog');
  await dialog.getByLabel('Value (rpm)').waitFor();
  await assertReadableDialog(assert, dialog);
  await dialog.getByLabel('Value (rpm)').fill('1234');
  await dialog.getByRole('button', { name: 'Write to the machine' }).click();
  await dialog.getByText('Written. The machine reads 1234 rpm.').waitFor();
  await dialog.getByLabel('Value (rpm)').fill('fast');
  await dialog.getByRole('button', { name: 'Write to the machine' }).click();
  await dialog.getByText('This tag needs a number.').waitFor();
  await shot(page, 'test-write');
  await dialog.getByRole('button', { name: 'Close' }).click();
  await row.locator('.tag__value').filter({ hasText: '1234' }).waitFor();

  await openScreen(page, 'Notifications');
  await page.getByRole('heading', { name: 'Notifications' }).waitFor();
  await page.getByRole('button', { name: 'Add webhook rule' }).click();
  const rule = page.getByRole('group', { name: 'Rule Rule 2' });
  await rule.getByLabel('Rule name').fill('Chat');
  const chat = page.getByRole('group', { name: 'Rule Chat' });
  await chat.getByLabel('Webhook address').fill('chat.example');
  await page.getByRole('button', { name: 'Save' }).click();
  await chat.getByText('Enter an http:// or https:// address').waitFor();
  await chat.getByLabel('Webhook address').fill('https://chat.example/hook');
  await chat.getByLabel('Extra header (optional)').fill('Authorization: Bearer s3cret');
  await page.getByRole('button', { name: 'Save' }).click();
  await page.getByText('Saved.').waitFor();
  // The stored header value is never shown again.
  assert.equal(await chat.getByLabel('Extra header (optional)').inputValue(), 'Authorization: ********');
  await chat.getByRole('button', { name: 'Send a test' }).click();
  await chat.getByText(/^Test sent:/).waitFor();
  await page.getByRole('region', { name: 'Recent deliveries' }).locator('tr[data-delivery-ok="true"]').first().waitFor();
  await shot(page, 'notifications');

  // A tag list CSV with a bad row is refused by row and changes nothing; a good one
  // replaces the group's tags until the save.
  await openScreen(page, 'Devices & tags');
  await page.locator('tr[data-machine-name="oven_02"]').getByRole('link', { name: 'oven_02' }).click();
  await page.getByRole('heading', { name: 'oven_02' }).waitFor();
  const group = page.getByRole('group', { name: 'Group Values' });
  const header = 'address,tag_name,data_type,byte_order,bit_index,string_length,scale,offset,unit,description,string_padding';
  await group.getByLabel('Tag list CSV for Values').setInputFiles({ name: 'oven.csv', mimeType: 'text/csv', buffer: Buffer.from(`${header}\n0,zone_1,FLOAT32\n2,zone_2,FLOAT\n`) });
  await group.getByRole('list', { name: 'Problems by row' }).getByText(/^Row 3 \(data_type\): Unknown data type "FLOAT"/).waitFor();
  assert.equal(await group.getByLabel('Name of Zone 1 temperature').count(), 1, 'a refused file changes nothing');
  await group.getByLabel('Tag list CSV for Values').setInputFiles({ name: 'oven.csv', mimeType: 'text/csv', buffer: Buffer.from(`\ufeff${header}\n0,zone_1,FLOAT32\n2,zone_2,FLOAT32,CDAB\n`) });
  await group.getByText('2 tags read from oven.csv. Save the groups and tags to keep them.').waitFor();
  await group.getByLabel('Name of zone_2').waitFor();
  const [download] = await Promise.all([page.waitForEvent('download'), group.getByRole('button', { name: 'Download CSV' }).click()]);
  assert.equal(download.suggestedFilename(), 'oven_02_holding_register_0-49.csv');

  // The traffic of the machine while a capture runs.
  const traffic = page.getByRole('region', { name: 'Traffic' });
  await traffic.getByRole('button', { name: 'Capture for 5 minutes' }).click();
  await traffic.getByRole('cell', { name: 'FC3 unit 1 address 0 count 12' }).first().waitFor({ timeout: 10_000 });
  await shot(page, 'machine-files');
  await traffic.getByRole('button', { name: 'Stop the capture' }).click();

  // The read preview shows every byte order; the one that reads right is picked.
  await openScreen(page, 'Devices & tags');
  await page.locator('tr[data-machine-name="press_01"]').getByRole('link', { name: 'press_01' }).click();
  await page.getByRole('heading', { name: 'press_01' }).waitFor();
  await page.getByRole('button', { name: 'Read preview' }).click();
  const preview = page.getByRole('region', { name: 'Preview of Values' });
  await preview.getByRole('button', { name: 'Use CDAB for Temperature' }).click();
  assert.equal(await page.getByLabel('Byte order of Temperature').inputValue(), 'CDAB');
  await shot(page, 'preview');

  // A new machine's connection is tested before it is saved.
  await openScreen(page, 'Devices & tags');
  await page.getByRole('button', { name: 'New machine' }).click();
  dialog = page.getByRole('dialog');
  await dialog.getByLabel('Protocol').selectOption('modbus_tcp');
  await dialog.getByLabel('IP address or host').fill('127.0.0.1');
  const conn = dialog.getByRole('group', { name: 'Connection test' });
  await conn.getByRole('button', { name: 'Test connection' }).click();
  await conn.getByText('Connected 3 ms').waitFor();
  await dialog.getByRole('button', { name: 'Cancel' }).click();

  // Devices found on a subnet become machines with their address filled in.
  await page.getByRole('link', { name: 'Find devices' }).click();
  await page.getByLabel('Subnet').fill('10.1.2.0/21');
  await page.getByRole('button', { name: 'Scan' }).click();
  await page.getByText('that subnet is too large: scan at most 1024 addresses (/22)').waitFor();
  await page.getByLabel('Subnet').fill('10.1.2.0/24');
  await page.getByRole('button', { name: 'Scan' }).click();
  await page.getByRole('progressbar', { name: 'Scan progress' }).waitFor();
  await page.getByText('2 devices found among 254 addresses').waitFor();
  await shot(page, 'discover');
  await page.locator('tr[data-device="10.1.2.20:502"]').getByRole('button', { name: 'Add as machine' }).click();
  dialog = page.getByRole('dialog');
  assert.equal(await dialog.getByLabel('IP address or host').inputValue(), '10.1.2.20');
  await dialog.getByRole('button', { name: 'Create machine' }).click();
  await page.getByRole('heading', { name: 'modbus_tcp_20' }).waitFor();

  // Two pens over 30 days (about 2.6 million logged seconds, thinned by the server to
  // the chart's width); zooming in reloads at the new resolution without a long task.
  await openScreen(page, 'Trends');
  await page.getByRole('heading', { name: 'Trends' }).waitFor();
  const addTag = page.getByLabel('Add a tag');
  await addTag.locator('option', { hasText: 'press_01 · Temperature' }).waitFor({ state: 'attached' });
  await addTag.selectOption({ label: 'press_01 · Temperature' });
  await addTag.selectOption({ label: 'press_01 · Pressure' });
  await page.getByLabel('Period').selectOption({ label: 'Last 30 days' });
  await page.locator('li[data-pen="2"]').getByText(/points from plant_log\.pressure/).waitFor();
  // The chart's own work per frame, timed around every animation-frame callback (the
  // machine's other load stretches long tasks, so those are only reported).
  await page.evaluate(() => {
    window.__frame = 0;
    window.__longest = 0;
    const raf = window.requestAnimationFrame.bind(window);
    window.requestAnimationFrame = (cb) =>
      raf((t) => {
        const s = performance.now();
        cb(t);
        window.__frame = Math.max(window.__frame, performance.now() - s);
      });
    new PerformanceObserver((l) => {
      for (const e of l.getEntries()) window.__longest = Math.max(window.__longest, e.duration);
    }).observe({ type: 'longtask', buffered: false });
  });
  const chart = page.getByRole('img', { name: /^Trend of press_01 · Temperature, press_01 · Pressure/ });
  const box = await chart.boundingBox();
  const asks = mock.state.ops.historyAsks.length;
  for (let i = 0; i < 3; i++) {
    await page.mouse.move(box.x + box.width * 0.3, box.y + box.height / 2);
    await page.mouse.down();
    await page.mouse.move(box.x + box.width * 0.7, box.y + box.height / 2, { steps: 8 });
    await page.mouse.up();
    await page.waitForTimeout(400);
  }
  await page.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
  for (let i = 0; i < 5; i++) await page.mouse.wheel(0, 120);
  await page.waitForTimeout(600);
  const zoomed = mock.state.ops.historyAsks.slice(asks);
  assert.ok(zoomed.length >= 2, 'zooming asked for the new periods');
  const narrow = zoomed.reduce((a, b) => (b.to - b.from < a.to - a.from ? b : a));
  assert.ok(narrow.to - narrow.from < 30 * 86_400_000 * 0.1, 'the zoomed period is narrower');
  assert.ok(narrow.maxPoints >= 200, `asked at the chart's resolution (${narrow.maxPoints})`);
  const { frame, longest } = await page.evaluate(() => ({ frame: window.__frame, longest: window.__longest }));
  assert.ok(frame > 0 && frame < 200, `longest chart frame while zooming: ${frame} ms (longest task ${longest} ms)`);
  await shot(page, 'trends');

  // The rows of the data table made earlier, its CSV with the byte-order mark and header,
  // and a background export followed to its download.
  await openScreen(page, 'Data tables');
  await page.locator('tr[data-table-name="e2e_log"]').getByRole('link', { name: 'Rows' }).click();
  await page.getByRole('heading', { name: 'Rows of e2e_log' }).waitFor();
  const rowsCard = page.getByRole('region', { name: 'Rows' });
  await rowsCard.locator('tbody tr').first().waitFor();
  await page.getByRole('button', { name: 'Older' }).click();
  await page.getByText('Page 2').waitFor();
  const [csvFile] = await Promise.all([page.waitForEvent('download'), page.getByRole('button', { name: 'Download CSV' }).click()]);
  const csvText = await readFile(await csvFile.path(), 'utf8');
  assert.ok(csvText.startsWith('\ufeffts,'), `CSV starts: ${JSON.stringify(csvText.slice(0, 20))}`);
  await page.getByRole('button', { name: 'Export this period in the background' }).click();
  const job = page.getByRole('region', { name: 'Background exports' }).locator('li[data-status="done"]');
  await job.getByRole('button', { name: 'Download' }).waitFor({ timeout: 10_000 });
  const [jobFile] = await Promise.all([page.waitForEvent('download'), job.getByRole('button', { name: 'Download' }).click()]);
  assert.equal(jobFile.suggestedFilename(), '1-e2e_log.csv');
  await shot(page, 'rows');

  // An invitation link sets the person's password; a request for a new password reaches
  // the administrators, whose approval shows a one-time password.
  await openScreen(page, 'Users');
  await page.locator('tr[data-user="op.e2e"]').getByRole('button', { name: 'Invitation link' }).click();
  dialog = page.getByRole('dialog');
  await dialog.getByRole('button', { name: 'Make the link' }).click();
  const link = (await dialog.locator('p.mono').textContent()) ?? '';
  assert.match(link, /\/set-password#t=[A-Za-z0-9_-]{43}$/);
  await dialog.getByRole('button', { name: 'Close' }).click();
  await signOut(page);
  await page.goto(link);
  await page.getByRole('heading', { name: 'Welcome to Kelvanor' }).waitFor();
  assert.ok(!page.url().includes('#t='), 'the token left the address bar');
  await page.getByLabel('New password', { exact: true }).fill('invited-pass-123');
  await page.getByLabel('Repeat the new password').fill('invited-pass-123');
  await page.getByRole('button', { name: 'Set the password' }).click();
  await page.getByText('Your password is set. Sign in as op.e2e.').waitFor();
  await page.getByRole('button', { name: 'Forgot your password?' }).click();
  await page.getByRole('tab', { name: 'Ask an administrator' }).click();
  await page.getByLabel('User name').fill('op.e2e');
  await page.getByLabel('Note for the administrator (optional)').fill('Forgot it over the weekend');
  await page.getByRole('button', { name: 'Ask for a new password' }).click();
  await page.getByText(/Your request went to the administrators/).waitFor();
  await page.getByRole('button', { name: 'Back to sign-in' }).click();
  await page.getByLabel('User name').fill(ADMIN);
  await page.getByLabel('Password').fill(PASSWORD);
  await page.getByRole('button', { name: 'Sign in' }).click();
  await page.getByRole('heading', { name: 'Live values' }).waitFor();
  await openScreen(page, 'Users');
  const requests = page.getByRole('region', { name: 'Password requests' });
  await requests.locator('li[data-request="op.e2e"]').getByRole('button', { name: 'Approve' }).click();
  await requests.getByText(/One-time password for op\.e2e/).waitFor();
  await shot(page, 'password-requests');

  assert.deepEqual(problems, []);
  assert.deepEqual(mock.state.refused, [], 'every changing request carried X-Requested-With');
});

test('an administrator types a key\'s expiry as yyyy-mm-dd and hh:mm, or picks the day on the calendar', { timeout: 60_000, skip: process.env.KEL_E2E_URL ? 'needs the mock server' : false }, async () => {
  const { page, problems } = browser;
  await signInIfNeeded(page);
  await openScreen(page, 'API keys');
  const date = page.getByLabel('Expires (optional)', { exact: true });
  const time = page.getByLabel('Expires (optional), time (24 h)');
  const create = page.getByRole('button', { name: 'Create key' });

  await page.getByLabel('Name of the program').fill('Historian');
  await date.fill('18.12.2026');
  await create.click();
  await page.getByText('Enter the date as yyyy-mm-dd.').waitFor();
  // The date, then at once the time: leaving the date sends it while the time is typed.
  await date.fill('2026-12-18');
  await time.fill('14:05');
  await create.click();
  const row = page.getByRole('row').filter({ hasText: 'Historian' });
  await row.waitFor();
  assert.match(await row.textContent(), /2026-12-18 14:05:00/);

  // The calendar button opens the browser's picker on the day shown, from the keyboard too.
  await page.getByLabel('Name of the program').fill('Scheduler');
  await date.fill('2027-01-05');
  await page.evaluate(() => {
    const show = HTMLInputElement.prototype.showPicker;
    window.__picked = [];
    HTMLInputElement.prototype.showPicker = function () {
      show.call(this);
      window.__picked.push(this.value);
    };
  });
  await date.press('Tab');
  await page.keyboard.press('Enter');
  await page.keyboard.press('Escape');
  assert.deepEqual(await page.evaluate(() => window.__picked), ['2027-01-05']);
  await create.click();
  await page.getByRole('row').filter({ hasText: 'Scheduler' }).filter({ hasText: '2027-01-05 00:00:00' }).waitFor();
  await shot(page, 'api-keys');
  assert.deepEqual(problems, []);
});

test('an administrator adds simulated and internal machines, reads a state timeline and a long page of rows', { timeout: 90_000, skip: process.env.KEL_E2E_URL ? 'needs the mock server' : false }, async () => {
  const { page, problems } = browser;
  await signInIfNeeded(page);

  // A simulated Modbus machine takes the server's suggested name and its standard tags.
  await openScreen(page, 'Devices & tags');
  await page.getByRole('button', { name: 'Simulated or internal machine' }).click();
  let dialog = page.getByRole('dialog');
  const suggested = await dialog.getByLabel('Name', { exact: true }).inputValue();
  assert.match(suggested, /^(cnc|sim)_\d+$/);
  await dialog.getByRole('button', { name: 'Add machine' }).click();
  await page.getByRole('heading', { name: suggested }).waitFor();
  const sim = mock.state.admin.machines.find((m) => m.name === suggested);
  assert.deepEqual([sim.simulated, sim.internal, sim.ip], [true, false, '127.0.0.1']);

  // Internal tags: the server's refusal lands on the tag row it names; a calculated tag
  // is sent without a writable flag, so the server keeps it read-only.
  await openScreen(page, 'Devices & tags');
  await page.getByRole('button', { name: 'Simulated or internal machine' }).click();
  dialog = page.getByRole('dialog');
  await dialog.getByLabel('Internal tags (values live in Kelvanor)').check();
  await dialog.getByLabel('Name', { exact: true }).fill('tank_calc');
  const first = dialog.getByRole('group', { name: 'Tag 1' });
  await first.getByLabel('Tag 1 name').fill('level');
  await first.getByLabel('Tag 1 signal').selectOption('sine');
  await first.getByLabel('Tag 1 period (s)').fill('0');
  await dialog.getByRole('button', { name: 'Add tag' }).click();
  const second = dialog.getByRole('group', { name: 'Tag 2' });
  await second.getByLabel('Tag 2 name').fill('level_pct');
  await second.getByLabel('Tag 2 signal').selectOption('calc');
  await second.getByLabel('Tag 2 expression').fill('{level} / 2');
  assert.equal(await second.getByLabel('Tag 2 writable').isChecked(), false);
  await dialog.getByRole('button', { name: 'Add machine' }).click();
  await first.getByText('Period must be 1–86400 seconds').waitFor();
  assert.equal(mock.state.admin.machines.some((m) => m.name === 'tank_calc'), false, 'nothing is stored');
  await first.getByLabel('Tag 1 period (s)').fill('30');
  await dialog.getByRole('button', { name: 'Add machine' }).click();
  await page.getByRole('heading', { name: 'tank_calc' }).waitFor();
  const tank = mock.state.admin.machines.find((m) => m.name === 'tank_calc');
  assert.equal(tank.internal, true);
  assert.deepEqual(
    tank.groups[0].tags.map((t) => [t.name, t.simulation.pattern, t.writable]),
    [
      ['level', 'sine', true],
      ['level_pct', 'calc', false],
    ],
  );
  const sent = mock.state.requests.filter((r) => r.path === '/admin/simulator/machines');
  assert.equal(sent.length, 3);

  // The state timeline reads the changes of a tag and draws a band per value; dragging
  // across it zooms in and asks for the changes of the shorter period.
  await openScreen(page, 'Trends');
  const addTag = page.getByLabel('Add a tag');
  await addTag.locator('option', { hasText: 'press_01 · Running' }).waitFor({ state: 'attached' });
  await addTag.selectOption({ label: 'press_01 · Running' });
  await page.getByLabel('Show as').selectOption('states');
  const band = page.getByRole('img', { name: /^press_01 · Running: \d+ periods$/ });
  await band.locator('rect[data-value="boolean:false"]').first().waitFor({ state: 'attached' });
  assert.ok((await band.locator('rect[data-value="boolean:true"]').count()) >= 2, 'on and off alternate over the hour');
  const before = mock.state.ops.historyAsks.filter((q) => q.mode === 'changes').length;
  const bandBox = await band.boundingBox();
  await page.mouse.move(bandBox.x + bandBox.width * 0.2, bandBox.y + bandBox.height / 2);
  await page.mouse.down();
  await page.mouse.move(bandBox.x + bandBox.width * 0.4, bandBox.y + bandBox.height / 2, { steps: 5 });
  await page.mouse.up();
  await page.locator('li[data-pen]').getByText(/changes from plant_log/).waitFor();
  const asksNow = async () => mock.state.ops.historyAsks.filter((q) => q.mode === 'changes');
  for (let i = 0; i < 40 && (await asksNow()).length <= before; i++) await page.waitForTimeout(100);
  const zoomedIn = (await asksNow()).at(-1);
  assert.ok(zoomedIn.to - zoomedIn.from < 0.3 * 3_600_000, `the zoomed timeline asks for about a fifth of the hour (${zoomedIn.to - zoomedIn.from} ms)`);

  // A long page of rows draws only what is near the screen; scrolling brings the rest.
  await openScreen(page, 'Data tables');
  await page.locator('tr[data-table-name="e2e_log"]').getByRole('link', { name: 'Rows' }).click();
  await page.getByRole('heading', { name: 'Rows of e2e_log' }).waitFor();
  await page.getByLabel('Page size').selectOption('1000');
  const region = page.getByRole('region', { name: 'Rows' });
  const body = region.locator('tbody');
  await body.locator('tr:not([data-spacer])').first().waitFor();
  const drawn = () => body.locator('tr:not([data-spacer])').count();
  await page.waitForFunction(() => document.querySelectorAll('section[aria-label="Rows"] tbody tr:not([data-spacer])').length < 150);
  const total = await page.evaluate(() => document.querySelector('section[aria-label="Rows"] tbody').offsetHeight);
  await page.evaluate(() => document.querySelector('section[aria-label="Rows"] tbody tr:last-child').scrollIntoView({ block: 'end' }));
  await page.waitForFunction(() => !document.querySelector('section[aria-label="Rows"] tbody tr:last-child').hasAttribute('data-spacer'));
  assert.ok((await drawn()) < 150, 'the rows far above are not drawn');
  const after = await page.evaluate(() => document.querySelector('section[aria-label="Rows"] tbody').offsetHeight);
  assert.ok(Math.abs(after - total) < total * 0.05, `the table keeps its length (${total} px, then ${after} px)`);

  assert.deepEqual(problems, []);
  assert.deepEqual(mock.state.refused, [], 'every changing request carried X-Requested-With');
});

// Every screen of the navigation fits a 1280 × 800 screen without a horizontal scroll bar.
test('every screen fits 1280 px without scrolling sideways', { timeout: 120_000 }, async () => {
  const small = await launch({ width: 1280, height: 800 });
  try {
    const { page } = small;
    await page.goto(base);
    await page.getByRole('heading', { name: 'Sign in' }).waitFor();
    await page.getByLabel('User name').fill(ADMIN);
    await page.getByLabel('Password').fill(PASSWORD);
    await page.getByRole('button', { name: 'Sign in' }).click();
    await page.getByRole('banner').waitFor();
    const nav = page.getByRole('navigation', { name: 'Screens' });
    const names = await nav.locator('a').evaluateAll((as) => as.map((a) => a.textContent?.trim() ?? ''));
    assert.ok(names.length >= 10, names.join(', '));
    const wide = [];
    for (const name of names) {
      await openScreen(page, name);
      await page.waitForLoadState('networkidle').catch(() => {});
      const over = await page.evaluate(() => document.documentElement.scrollWidth - document.documentElement.clientWidth);
      if (over > 0) wide.push(`${name} (${over} px)`);
    }
    assert.deepEqual(wide, []);
  } finally {
    await small.close();
  }
});
