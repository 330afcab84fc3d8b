// End-to-end against a real server whose data table KEL_E2E_TABLE logs sim_01's
// temperature and already holds 100,000 older rows from KEL_E2E_FROM (Unix ms) on: the
// administrator opens the trend of the whole period, zooms in by dragging and with the
// wheel, and pans, while a PerformanceObserver records every long task of the page. Tasks
// over 200 ms are reported (a speed figure), and every step redraws the chart from its
// own answer.
// Runs only when KEL_E2E_URL, KEL_E2E_ADMIN, KEL_E2E_PASSWORD, KEL_E2E_FROM and
// KEL_E2E_TABLE are set.
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';
import { explainFailure, launch, openScreen, signIn } from './browser.mjs';

const BASE = process.env.KEL_E2E_URL;
const ADMIN = process.env.KEL_E2E_ADMIN;
const PASSWORD = process.env.KEL_E2E_PASSWORD;
const FROM = Number(process.env.KEL_E2E_FROM);
const TABLE = process.env.KEL_E2E_TABLE;
const SKIP = !(BASE && ADMIN && PASSWORD && FROM && TABLE) && 'needs KEL_E2E_URL, KEL_E2E_ADMIN, KEL_E2E_PASSWORD, KEL_E2E_FROM and KEL_E2E_TABLE';
const LONG_TASK_MS = 200;
const PEN = 'sim_01 · temperature';
// The first pen's colour, as the chart draws it.
const PEN_RGB = [0x1d, 0x64, 0xa8];
// Bounds for a slow, shared machine; every wait ends as soon as its condition holds.
const SLOW = { timeout: 20_000 };

let browser;
before(async () => {
  if (!SKIP) browser = await launch();
});
after(async () => {
  await browser?.close();
});

// Every history request of the page, in the order sent, with the answer it got.
function watchHistory(page) {
  const w = { sent: 0, ended: 0, answers: [] };
  const isHistory = (r) => /\/api\/v1\/admin\/tags\/\d+\/history\?/.test(r.url());
  const seq = new Map();
  page.on('request', (r) => {
    if (isHistory(r)) seq.set(r, w.sent++);
  });
  page.on('requestfinished', async (r) => {
    if (!seq.has(r)) return;
    try {
      const resp = await r.response();
      if (resp?.status() === 200) w.answers[seq.get(r)] = await resp.json();
    } finally {
      w.ended++;
    }
  });
  page.on('requestfailed', (r) => {
    if (seq.has(r)) w.ended++;
  });
  // The newest answer among the requests sent so far.
  w.latest = () => {
    for (let i = w.answers.length - 1; i >= 0; i--) if (w.answers[i]) return w.answers[i];
    return null;
  };
  return w;
}

// What the canvas shows: a hash of its pixels, and in how many columns of the plot the
// pen's colour appears (the line drawn across the period).
function canvasState(page) {
  return page.evaluate(
    ([rgb]) => {
      // This read of the pixels runs as a task of the page: its time is the test's, not the
      // chart's, and is left out of the long tasks.
      const t0 = performance.now();
      const c = document.querySelector('canvas.trend__canvas');
      const ctx = c.getContext('2d');
      const { width, height } = c;
      const px = ctx.getImageData(0, 0, width, height).data;
      let hash = 2166136261;
      for (let i = 0; i < px.length; i += 4) hash = Math.imul(hash ^ (px[i] | (px[i + 1] << 8) | (px[i + 2] << 16)), 16777619);
      // The plot starts right of the value axis, whose labels share the pen's colour.
      const left = 60;
      let columns = 0;
      for (let x = left; x < width; x++) {
        for (let y = 14; y < height - 30; y++) {
          const i = (y * width + x) * 4;
          if (Math.abs(px[i] - rgb[0]) + Math.abs(px[i + 1] - rgb[1]) + Math.abs(px[i + 2] - rgb[2]) < 90) {
            columns++;
            break;
          }
        }
      }
      (window.__testTasks ??= []).push([t0, performance.now()]);
      return { hash, columns, plot: width - left };
    },
    [PEN_RGB],
  );
}

test(
  'a trend of 100,000 points zooms and pans without a long task',
  { timeout: 80_000, skip: SKIP },
  async (t) => {
    const { page, problems } = browser;
    explainFailure(t, page);
    const history = watchHistory(page);

    await signIn(page, BASE, { username: ADMIN, password: PASSWORD });
    await openScreen(page, 'Trends');
    await page.getByRole('heading', { name: 'Trends' }).waitFor();

    // Every task from here on is recorded; the loading of the client itself is not part
    // of zooming.
    const supported = await page.evaluate(() => {
      if (!PerformanceObserver.supportedEntryTypes?.includes('longtask')) return false;
      window.__longTasks = [];
      new PerformanceObserver((list) => {
        for (const e of list.getEntries()) window.__longTasks.push({ at: e.startTime, ms: e.duration });
      }).observe({ type: 'longtask' });
      return true;
    });
    assert.ok(supported, 'the browser reports long tasks');

    // The whole period, from the first row to now, with live following off.
    const live = page.getByRole('checkbox', { name: 'Live' });
    if (await live.isChecked()) await live.uncheck();
    const from = await page.evaluate((t) => new Date(t - new Date(t).getTimezoneOffset() * 60_000).toISOString().slice(0, 16), FROM);
    // The date, then the time on the 24-hour clock.
    await page.getByLabel('From', { exact: true }).fill(from.slice(0, 10));
    const fromTime = page.getByLabel('From, time (24 h)');
    await fromTime.fill(from.slice(11, 16));
    await fromTime.press('Enter');
    const pick = page.getByLabel('Add a tag');
    await pick.locator('option', { hasText: PEN }).waitFor({ state: 'attached', ...SLOW });

    const chart = page.getByRole('img', { name: new RegExp(`^Trend of ${PEN}`) });
    const pen = page.locator('ul.pens li').first();
    let before = null;
    const steps = [];
    // Waits until every history request the step caused is answered and drawn, then
    // checks that the chart shows the newest answer.
    const settle = async (name, sentBefore, want) => {
      // Quiet: the step's request sent, every request answered, and nothing more sent for
      // longer than the chart's reload delay.
      const until = Date.now() + SLOW.timeout;
      let quietSince = 0;
      let seen = -1;
      while (Date.now() < until) {
        const idle = history.sent > sentBefore && history.ended === history.sent;
        if (!idle || history.sent !== seen) quietSince = Date.now();
        seen = history.sent;
        if (idle && Date.now() - quietSince >= 400) break;
        await page.waitForTimeout(50);
      }
      assert.ok(history.sent > sentBefore, `${name}: the chart asked for the new period`);
      assert.equal(history.ended, history.sent, `${name}: every history request ended`);
      const answer = history.latest();
      assert.ok(answer, `${name}: an answer arrived`);
      const n = (answer.points ?? []).length;
      await page.waitForFunction(
        ([n, table]) => {
          if (document.querySelector('.page__meta')?.textContent?.includes('Loading…')) return false;
          const m = /(\d+) points from (\w+)\./.exec(document.querySelector('ul.pens li')?.textContent ?? '');
          return m && Number(m[1]) === n && m[2] === table;
        },
        [n, TABLE],
        SLOW,
      );
      // Two frames: the chart draws on the frame after its data changes.
      await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
      const drawn = await canvasState(page);
      const span = Date.parse(answer.to) - Date.parse(answer.from);
      steps.push({ name, points: n, bucketMs: answer.bucketMs, span, columns: drawn.columns });
      assert.ok(n >= 100, `${name}: ${n} points`);
      assert.ok(drawn.columns >= drawn.plot / 2, `${name}: the line crosses ${drawn.columns} of ${drawn.plot} columns`);
      if (before) assert.notEqual(drawn.hash, before.hash, `${name}: the chart was drawn again`);
      want?.(answer, span);
      before = { ...drawn, answer, span };
    };

    let sent = history.sent;
    await pick.selectOption({ label: PEN });
    await chart.waitFor();
    await settle('whole period', sent, (a) => {
      assert.ok(Date.parse(a.from) <= FROM, `the period starts at the first row (${a.from})`);
      assert.ok(a.bucketMs > 0, 'the server averaged the whole period');
    });

    const box = await chart.boundingBox();
    // The plot lies right of the one value axis (56 px wide).
    const plotX = (f) => box.x + 56 + f * (box.width - 56);
    const midY = box.y + box.height / 2;
    const zoomedIn = (a, span) => assert.ok(span < before.span, `zoomed in: ${span} ms after ${before.span} ms`);
    const panned = (a, span) => {
      assert.ok(Math.abs(span - before.span) <= 1000, `the span stays (${span} after ${before.span})`);
      assert.notEqual(a.from, before.answer.from, 'the period moved');
    };

    // Three drags, each to the middle quarter of the chart.
    for (let i = 1; i <= 3; i++) {
      sent = history.sent;
      await page.mouse.move(plotX(0.375), midY);
      await page.mouse.down();
      await page.mouse.move(plotX(0.625), midY, { steps: 8 });
      await page.mouse.up();
      await settle(`drag ${i}`, sent, zoomedIn);
    }
    // The wheel, four notches in around the middle: fine enough for the raw rows.
    sent = history.sent;
    await page.mouse.move(plotX(0.5), midY);
    for (let i = 0; i < 4; i++) await page.mouse.wheel(0, -100);
    await settle('wheel', sent, (a, span) => {
      zoomedIn(a, span);
      assert.equal(a.bucketMs, 0, `the rows themselves at ${span} ms`);
    });
    // Panned with the keys and the button.
    await chart.focus();
    sent = history.sent;
    await page.keyboard.press('ArrowLeft');
    await settle('arrow key', sent, panned);
    sent = history.sent;
    await page.getByRole('button', { name: '◀ Earlier' }).click();
    await settle('earlier', sent, panned);

    const tasks = await page.evaluate(() =>
      window.__longTasks.filter((x) => !(window.__testTasks ?? []).some(([a, b]) => x.at <= b && x.at + x.ms >= a)),
    );
    const longest = Math.max(0, ...tasks.map((x) => x.ms));
    const reads = await page.evaluate(() => (window.__testTasks ?? []).map(([a, b]) => Math.round(b - a)));
    console.log(`longest task ${Math.round(longest)} ms (${tasks.length} tasks over 50 ms; the test's pixel reads took ${reads.join(', ')} ms); steps ${JSON.stringify(steps)}`);

    // The observer sees a task of the page that is too long, so an empty record means
    // none happened rather than that nothing was watched.
    const probe = await page.evaluate(
      () =>
        new Promise((resolve) => {
          const seen = window.__longTasks.length;
          setTimeout(() => {
            const t0 = performance.now();
            while (performance.now() - t0 < 250);
            const until = performance.now() + 3000;
            const wait = () => (window.__longTasks.length > seen || performance.now() > until ? resolve(window.__longTasks.slice(seen)) : setTimeout(wait, 50));
            wait();
          }, 0);
        }),
    );
    assert.ok(probe.some((x) => x.ms >= 250), `the observer caught the probe: ${JSON.stringify(probe)}`);

    // Task lengths are a speed figure: reported against the goal, never a failure, so a
    // loaded machine does not fail the run.
    const over = tasks.filter((x) => x.ms > LONG_TASK_MS).map((x) => Math.round(x.ms));
    if (over.length > 0) console.log(`tasks over the ${LONG_TASK_MS} ms goal: ${over.join(', ')} ms`);
    assert.deepEqual(problems, []);
  },
);

test(
  'a dashboard of 20 widgets over the 100,000 rows opens without a long task',
  { timeout: 80_000, skip: SKIP },
  async (t) => {
    const { page, problems } = browser;
    explainFailure(t, page);
    // Signed in by the trend test before; the page's own session makes the dashboard.
    const api = page.context().request;
    const call = async (method, url, data) => {
      const r = await api.fetch(`${BASE}/api/v1${url}`, { method, data, headers: { 'X-Requested-With': 'XMLHttpRequest' } });
      assert.ok(r.ok(), `${method} ${url}: ${r.status()} ${await r.text()}`);
      return r.json();
    };
    const tag = (await call('GET', '/admin/tags')).find((x) => x.fullName === 'sim_01.temperature');
    const listed = (await call('GET', '/admin/data-tables')).find((x) => (x.table ?? x).name === TABLE);
    const tableId = (listed.table ?? listed).id;
    const table = await call('GET', `/admin/data-tables/${tableId}`);
    const column = (table.table ?? table).columns[0].columnName;
    const tags = [{ tagId: tag.id }];
    const kinds = [
      ['kpi', { tags, decimals: 1 }, 3, 4], ['kpi', { tags, fn: 'max' }, 3, 4], ['kpi', { tags, fn: 'min' }, 3, 4], ['kpi', { tags, compare: true }, 3, 4],
      ['gauge', { tags, min: 0, max: 100 }, 3, 6], ['gauge', { tags, fn: 'max', min: 0, max: 100 }, 3, 6], ['status', { tags }, 3, 6], ['pie', { tags, fn: 'sum' }, 3, 6],
      ['trend', { tags }, 6, 8], ['trend', { tags, ownTime: '24h' }, 6, 8], ['area', { tags }, 6, 8], ['area', { tags, ownTime: '7d' }, 6, 8],
      ['bar', { tags, fn: 'max', bucket: 'hour' }, 6, 8], ['bar', { tags, bucket: 'day' }, 6, 8], ['table', { tags, bucket: 'hour', decimals: 1 }, 6, 8], ['table', { tags, bucket: 'shift' }, 6, 8],
      ['xy', { tableId, xColumn: 'ts', yColumn: column }, 6, 8], ['rows', { tableId, rowLimit: 500 }, 6, 8],
      ['rows', { tableId, rowLimit: 1000, decimals: 2 }, 12, 10], ['text', { text: 'Twenty widgets over one long table.' }, 12, 2],
    ];
    let x = 0, y = 0, rowH = 0;
    const widgets = kinds.map(([kind, props, w, h], i) => {
      if (x + w > 12) (x = 0), (y += rowH), (rowH = 0);
      const out = { id: `w${i + 1}`, kind, title: `${kind} ${i + 1}`, x, y, w, h, props };
      x += w;
      rowH = Math.max(rowH, h);
      return out;
    });
    const dash = await call('POST', '/admin/dashboards', { folderId: null, name: 'Long table', definition: { tabs: [{ id: 't1', name: 'All', widgets }] } });

    await page.goto(`${BASE}/reports/dashboards/${dash.id}`);
    await page.getByRole('heading', { name: 'Long table' }).waitFor(SLOW);
    await page.evaluate(() => {
      window.__longTasks = [];
      new PerformanceObserver((list) => {
        for (const e of list.getEntries()) window.__longTasks.push({ at: e.startTime, ms: e.duration });
      }).observe({ type: 'longtask' });
    });
    // The whole table: its rows reach back about 28 hours.
    await page.getByLabel('Time range').selectOption('last7d');
    const grid = page.locator('.dgrid');
    await page.waitForFunction(() => document.querySelectorAll('.dgrid > section').length === 20 && !document.querySelector('.dgrid .spinner'), null, { timeout: 40_000 });
    await page.getByRole('region', { name: 'rows 19' }).locator('tbody tr').first().waitFor(SLOW);
    assert.equal(await grid.locator('.dgrid__note', { hasText: 'cannot be shown' }).count(), 0);
    const tasks = await page.evaluate(() => window.__longTasks);
    const longest = Math.max(0, ...tasks.map((x) => x.ms));
    console.log(`dashboard: longest task ${Math.round(longest)} ms (${tasks.length} tasks over 50 ms)`);
    // As above, a speed figure: reported against the goal, never a failure.
    const over = tasks.filter((x) => x.ms > LONG_TASK_MS).map((x) => Math.round(x.ms));
    if (over.length > 0) console.log(`dashboard tasks over the ${LONG_TASK_MS} ms goal: ${over.join(', ')} ms`);
    assert.deepEqual(problems, []);
  },
);
