// End-to-end against a real, freshly installed server (no accounts, no machines) and a
// running regbench: a new administrator adds the simulated machine, previews and saves its
// tags, watches them live, has an overlapping group refused, logs two tags and finds them
// in a trend and a CSV. Runs only when KEL_E2E_URL and KEL_E2E_REGBENCH (host:port) are set.
import assert from 'node:assert/strict';
import { readFile } from 'node:fs/promises';
import { after, before, test } from 'node:test';
import { launch, openScreen } from './browser.mjs';

const BASE = process.env.KEL_E2E_URL;
const BENCH = process.env.KEL_E2E_REGBENCH;
const ADMIN = 'admin';
const PASSWORD = 'e2e-admin-pass-1';
// Bounds for a slow, shared machine; every wait ends as soon as its condition holds.
const SLOW = { timeout: 30_000 };

let browser;
before(async () => {
  if (BASE && BENCH) browser = await launch();
});
after(async () => {
  await browser?.close();
});

// The description (error or hint) the field's own input points at.
async function fieldNote(input) {
  return input.evaluate((el) => {
    const id = el.getAttribute('aria-describedby');
    return id ? (document.getElementById(id)?.textContent ?? '') : '';
  });
}

test(
  'a new administrator commissions a regbench machine, logs two of its tags and downloads them',
  { timeout: 240_000, skip: !(BASE && BENCH) && 'needs KEL_E2E_URL and KEL_E2E_REGBENCH' },
  async (t) => {
    const { page, problems } = browser;
    const [host, port] = BENCH.split(':');
    const failed = [];
    page.on('requestfailed', (r) => failed.push(`${r.method()} ${r.url()}: ${r.failure()?.errorText}`));
    // On a failure the screen's text goes to the log: the harness keeps no screenshots.
    t.after(async () => {
      if (!t.passed) console.error(`failed requests: ${failed.join('; ')}\nscreen at the failure:\n${await page.locator('body').innerText().catch(() => '?')}`);
    });

    await page.goto(BASE);
    await page.getByRole('heading', { name: 'Create the administrator' }).waitFor();
    await page.getByLabel('User name').fill(ADMIN);
    await page.getByLabel('Password', { exact: true }).fill(PASSWORD);
    await page.getByLabel('Repeat the password').fill(PASSWORD);
    await page.getByRole('button', { name: 'Create administrator' }).click();
    await page.getByRole('heading', { name: 'Live values' }).waitFor();

    // The machine's connection is tested before it is created.
    await openScreen(page, 'Devices & tags');
    await page.getByRole('button', { name: 'New machine' }).click();
    let dialog = page.getByRole('dialog');
    await dialog.getByLabel('Name', { exact: true }).fill('press_rb');
    await dialog.getByLabel('Protocol').selectOption('modbus_tcp');
    await dialog.getByLabel('IP address or host').fill(host);
    await dialog.getByLabel('Port').fill(port);
    const conn = dialog.getByRole('group', { name: 'Connection test' });
    await conn.getByRole('button', { name: 'Test connection' }).click();
    await conn.getByRole('status').filter({ hasText: /^Connected/ }).waitFor(SLOW);
    await dialog.getByRole('button', { name: 'Create machine' }).click();
    await page.getByRole('heading', { name: 'press_rb' }).waitFor();

    // Three tags of the register map in the machine's first group; the temperature starts
    // in the wrong byte order and the preview's reading of every order puts it right.
    const tags = page.getByRole('region', { name: 'Tags' });
    const g1 = tags.getByRole('group', { name: 'Group Group 1' });
    for (let i = 0; i < 3; i++) await g1.getByRole('button', { name: 'Add tag' }).click();
    const defineTag = async (n, name, address, type, order) => {
      await g1.getByLabel(`Name of tag_${n}`).fill(name);
      await g1.getByLabel(`address of ${name}`).fill(String(address));
      await g1.getByLabel(`Type of ${name}`).selectOption(type);
      await g1.getByLabel(`Byte order of ${name}`).selectOption(order);
    };
    // A Modbus TCP machine names its types as IEC 61131-3 does, as it stores them.
    await defineTag(1, 'rb_counter', 0, 'UINT', 'ABCD');
    await defineTag(2, 'rb_temp', 2, 'REAL', 'CDAB');
    await defineTag(3, 'rb_walk', 8, 'INT', 'ABCD');
    // The counter stays read-only; the other two may be written, within their limits.
    for (const name of ['rb_temp', 'rb_walk']) {
      await g1.getByLabel(`Writable ${name}`).check();
      await g1.getByLabel(`writeMin of ${name}`).fill('0');
      await g1.getByLabel(`writeMax of ${name}`).fill('1000');
    }
    await tags.getByRole('button', { name: 'Read preview' }).click();
    const preview = tags.getByRole('region', { name: 'Preview of Group 1' });
    for (const order of ['ABCD', 'BADC', 'CDAB', 'DCBA']) await preview.getByRole('columnheader', { name: order }).waitFor(SLOW);
    await preview.getByRole('button', { name: 'Use ABCD for rb_temp' }).click();
    assert.equal(await g1.getByLabel('Byte order of rb_temp').inputValue(), 'ABCD');
    await tags.getByRole('button', { name: 'Save groups and tags' }).click();
    await tags.getByText('Saved. The machine polls the new tags now.').waitFor(SLOW);

    // The live view shows the three values, read from the machine.
    await openScreen(page, 'Live values');
    await page.getByRole('heading', { name: 'Live values' }).waitFor();
    const liveRow = (name) => page.locator('tr[data-tag-id]').filter({ has: page.getByRole('rowheader', { name, exact: true }) });
    for (const name of ['rb_counter', 'rb_temp', 'rb_walk']) {
      await liveRow(name).getByText(/\d/).first().waitFor(SLOW);
    }
    const temp = Number((await liveRow('rb_temp').locator('td').first().textContent()).replace(/[^\d.-]/g, ''));
    assert.ok(temp >= 19 && temp <= 81, `temperature read as ${temp}`);

    // At the common screen widths each writable row's test write sits inside the machine's
    // card and opens its dialog; the read-only counter offers none.
    const card = page.getByRole('region', { name: 'press_rb', exact: true });
    assert.equal(await liveRow('rb_counter').getByRole('button', { name: 'Test write rb_counter' }).count(), 0);
    assert.equal(await liveRow('rb_counter').locator('.tag__write').textContent(), 'read only');
    for (const width of [1280, 1600]) {
      await page.setViewportSize({ width, height: 800 });
      const box = await card.boundingBox();
      for (const name of ['rb_temp', 'rb_walk']) {
        const button = liveRow(name).getByRole('button', { name: `Test write ${name}` });
        const b = await button.boundingBox();
        assert.ok(b && b.width > 20 && b.x >= box.x && b.x + b.width <= box.x + box.width + 0.5, `at ${width} px the Write button of ${name} is at ${JSON.stringify(b)} in the card at ${JSON.stringify(box)}`);
        assert.equal(await button.textContent(), 'Write…');
      }
      if (process.env.KEL_E2E_SHOTS) await page.screenshot({ path: `${process.env.KEL_E2E_SHOTS}/live-values-${width}.png` });
      await liveRow('rb_walk').getByRole('button', { name: 'Test write rb_walk' }).click();
      const dialog = page.getByRole('dialog', { name: 'Test write: press_rb · rb_walk' });
      await dialog.waitFor();
      await dialog.getByRole('button', { name: 'Close' }).click();
      await dialog.waitFor({ state: 'detached' });
    }
    await page.setViewportSize({ width: 1366, height: 860 });

    // A second group over the same registers is refused at the field the server names,
    // and a fresh load of the machine shows that nothing was stored.
    await openScreen(page, 'Devices & tags');
    await page.locator('tr[data-machine-name="press_rb"]').getByRole('link', { name: 'press_rb' }).click();
    await page.getByRole('heading', { name: 'press_rb' }).waitFor();
    await tags.getByRole('button', { name: 'Add group' }).click();
    const g2 = tags.getByRole('group', { name: 'Group Group 2' });
    await g2.getByLabel('Start address').fill('5');
    await g2.getByLabel('End address').fill('15');
    await tags.getByRole('button', { name: 'Save groups and tags' }).click();
    const invalid = g2.locator('input[aria-invalid="true"]').first();
    await invalid.waitFor(SLOW);
    const sentence = await fieldNote(invalid);
    assert.ok(sentence.length > 0 && !sentence.includes('{'), `overlap shown as: ${sentence}`);
    await page.reload();
    await page.getByRole('heading', { name: 'press_rb' }).waitFor();
    await g1.getByLabel('Name of rb_walk').waitFor();
    assert.equal(await tags.getByRole('group', { name: 'Group Group 2' }).count(), 0, 'the refused group was not stored');

    // A data table logging two of the tags every second.
    await openScreen(page, 'Data tables');
    await page.getByRole('link', { name: 'New data table' }).click();
    await page.getByLabel('Name', { exact: true }).fill('rb_log');
    assert.equal(await page.getByLabel('Interval (ms)').inputValue(), '1000');
    const add = page.getByLabel('Add a tag');
    for (const name of ['rb_counter', 'rb_temp']) {
      await add.locator('option', { hasText: `press_rb · ${name}` }).waitFor({ state: 'attached', ...SLOW });
      await add.selectOption({ label: `press_rb · ${name}` });
      await page.getByRole('button', { name: 'Add column' }).click();
    }
    await page.getByRole('button', { name: 'Create table' }).click();
    await page.getByRole('heading', { name: 'Saved. The SQL that ran' }).waitFor(SLOW);
    const created = Date.now();

    // The trend follows now; after ten seconds of logging both pens hold their points.
    await openScreen(page, 'Trends');
    await page.getByRole('heading', { name: 'Trends' }).waitFor();
    const pick = page.getByLabel('Add a tag');
    for (const name of ['rb_counter', 'rb_temp']) {
      await pick.locator('option', { hasText: `press_rb · ${name}` }).waitFor({ state: 'attached', ...SLOW });
      await pick.selectOption({ label: `press_rb · ${name}` });
    }
    await page.getByRole('img', { name: /^Trend of press_rb · rb_counter, press_rb · rb_temp/ }).waitFor();
    const pens = page.getByRole('list', { name: 'Pens' });
    const logging = page.waitForFunction(
      (since) => {
        if (Date.now() - since < 10_000) return false;
        const items = [...document.querySelectorAll('ul.pens li')];
        return (
          items.length === 2 &&
          items.every((li) => {
            const m = /(\d+) points from rb_log\./.exec(li.textContent ?? '');
            return m && Number(m[1]) >= 5;
          })
        );
      },
      created,
      { timeout: 60_000, polling: 250 },
    );
    await logging.catch(async (e) => {
      // A disk the server counts as almost full pauses logging: name it, not only the symptom.
      const h = await page.evaluate(async () => (await fetch('/api/v1/health')).json());
      throw new Error(`${e.message}; the server's loggingPaused ${!!h.loggingPaused}, disk ${JSON.stringify(h.disk)}, tables ${JSON.stringify(h.tables)}`);
    });
    // The hourly roll-up may have passed the new table by now, which adds a clause after the name.
    const notes = pens.getByText(/points from rb_log\.\w*rb_(counter|temp)(,|$)/);
    await notes.nth(1).waitFor(SLOW);
    assert.equal(await notes.count(), 2);

    // The rows' CSV opens with the header row: the time, then the two logged columns.
    await openScreen(page, 'Data tables');
    await page.locator('tr[data-table-name="rb_log"]').getByRole('link', { name: 'Rows' }).click();
    await page.getByRole('heading', { name: 'Rows of rb_log' }).waitFor();
    await page.getByRole('region', { name: 'Rows' }).locator('tbody tr').first().waitFor(SLOW);
    // Its columns are headed by the tags they log.
    await page.getByRole('region', { name: 'Rows' }).getByRole('columnheader', { name: /^press_rb\.rb_temp\b/ }).waitFor(SLOW);
    if (process.env.KEL_E2E_SHOTS) await page.screenshot({ path: `${process.env.KEL_E2E_SHOTS}/data-table-rows.png` });
    const [csv] = await Promise.all([page.waitForEvent('download', SLOW), page.getByRole('button', { name: 'Download CSV' }).click()]);
    const text = await readFile(await csv.path(), 'utf8');
    // The byte-order mark lets spreadsheet programs read the file as UTF-8.
    assert.ok(text.startsWith('\ufeff'), 'the file starts with the byte-order mark');
    const header = text.slice(1).split(/\r?\n/)[0].split(',');
    assert.equal(header[0], 'ts', `header: ${header.join(',')}`);
    for (const name of ['rb_counter', 'rb_temp']) assert.ok(header.some((h) => h.endsWith(name)), `header: ${header.join(',')}`);
    assert.ok(text.split('\n').length >= 3, 'the file holds logged rows');

    // A background export of the same period, downloaded on the connection the browser kept.
    const jobs = page.getByRole('region', { name: 'Background exports' });
    await jobs.getByRole('button', { name: 'Export this period in the background' }).click();
    await jobs.locator('li[data-status="done"]').first().waitFor({ timeout: 60_000 });
    const [file] = await Promise.all([page.waitForEvent('download', SLOW), jobs.getByRole('button', { name: 'Download' }).first().click()]);
    const exported = await readFile(await file.path(), 'utf8');
    assert.ok(exported.startsWith('\ufeff'), 'the export starts with the byte-order mark');
    assert.equal(exported.slice(1).split(/\r?\n/)[0].split(',')[0], 'ts');
    assert.ok(exported.split('\n').length >= 3, 'the export holds logged rows');

    assert.deepEqual(problems, []);
  },
);
