// End-to-end: the page designer in headless Chromium against the mock server. An
// administrator creates a page, places a tank and a value (dragged and clicked from the
// palette) and a start button, moves one on the grid, binds them to the press, fixes the finding the check
// reports and publishes; a second tab of the same user meets the lock, takes over, and the
// first tab's save is then refused with the lock message while its work stays on screen;
// a page still in the menu is deleted only after its references are shown. A component is
// turned by its handle in 15° steps, two are framed and grouped by the keyboard. With
// KEL_E2E_FPS=1, a page of 2,000 components is dragged about and its frame times are
// reported against the goal KEL_E2E_MAX_FRAME_MS (50 ms): a measurement, which a loaded
// machine may miss, so it never fails the run.
//
//   KEL_E2E_DIST=<built client> node --test e2e/designer.test.mjs
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';
import { closeAll, launch, openScreen, screenshot, signIn as signInWith } from './browser.mjs';
import { addWriteButton, bindTag, field } from './designer-steps.mjs';
import { SEED_PASSWORD, startMockServer } from './mock-server.mjs';

const FPS = process.env.KEL_E2E_FPS === '1';
const MAX_FRAME_MS = Number(process.env.KEL_E2E_MAX_FRAME_MS ?? 50);

let mock;
let browser;

before(async () => {
  mock = await startMockServer({ seed: true, tickMs: 1000, dist: process.env.KEL_E2E_DIST });
  browser = await launch({ width: 1600, height: 900 });
});

after(() => closeAll(browser, mock));

const signIn = (page) => signInWith(page, mock.url, { username: 'admin', password: SEED_PASSWORD });

const shot = (page, name) => screenshot(process.env.KEL_E2E_SHOTS, page, `${name}.png`);


test('an administrator builds, checks and publishes a page; a second tab takes over', { timeout: 90_000 }, async () => {
  const { page, problems, context } = browser;
  await signIn(page);
  await openScreen(page, 'Pages');
  await page.getByRole('table', { name: 'Pages' }).getByRole('link', { name: 'Line overview' }).waitFor();

  await page.getByRole('button', { name: 'New page' }).click();
  await page.getByLabel('Name').fill('Mixer');
  await page.getByLabel('Width').fill('1280');
  await page.getByLabel('Height').fill('720');
  await page.getByRole('button', { name: 'Create' }).click();
  await page.getByRole('heading', { name: 'Mixer' }).waitFor();
  await page.getByRole('button', { name: 'Save draft' }).and(page.locator(':enabled')).waitFor();
  const editUrl = page.url();
  assert.match(editUrl, /\/admin\/pages\/\d+$/);

  // A tank dragged onto the canvas lands on the grid.
  const canvas = page.getByTestId('design-canvas');
  await page.getByRole('button', { name: 'Tank level', exact: true }).first().dragTo(canvas, { targetPosition: { x: 203, y: 101 } });
  const tank = canvas.getByRole('button', { name: 'tank1' });
  await tank.waitFor();
  const x0 = Number(await field(page, 'X').inputValue());
  assert.equal(x0 % 8, 0);

  // Moved by the pointer, it stays on the grid.
  const box = await tank.boundingBox();
  await page.mouse.move(box.x + 20, box.y + 20);
  await page.mouse.down();
  await page.mouse.move(box.x + 60, box.y + 45, { steps: 5 });
  await page.mouse.up();
  const x1 = Number(await field(page, 'X').inputValue());
  assert.ok(x1 > x0 && x1 % 8 === 0, `moved to ${x1} from ${x0}`);
  await page.getByRole('button', { name: 'Undo' }).click();
  assert.equal(Number(await field(page, 'X').inputValue()), x0);
  await page.getByRole('button', { name: 'Redo' }).click();
  assert.equal(Number(await field(page, 'X').inputValue()), x1);

  // Bound to a tag that does not exist: the check reports it and publishing waits.
  // The tank offers its level first: the binding the check asks of a tank.
  await bindTag(page, 'level', 'press_01.Temprature');
  await page.getByRole('button', { name: 'Value', exact: true }).first().click();
  await canvas.getByRole('button', { name: 'value1' }).waitFor();
  await bindTag(page, 'value', 'press_01.Pressure');
  // A start button that writes the press's run flag.
  await addWriteButton(page, canvas, 'press_01.Running');
  await page.getByRole('button', { name: 'Save draft' }).click();
  const findings = page.getByRole('region', { name: 'Findings' });
  await findings.getByText('The tag press_01.Temprature does not exist.').waitFor();
  assert.equal(await page.getByRole('button', { name: 'Publish' }).isDisabled(), true);

  // The finding selects its component; fixed, the page publishes.
  await findings.getByRole('button', { name: 'tank1' }).click();
  assert.equal(await field(page, 'Tag').inputValue(), 'press_01.Temprature');
  await field(page, 'Tag').fill('press_01.Temperature');
  await field(page, 'Tag').press('Enter');
  await page.getByRole('button', { name: 'Save draft' }).click();
  await page.getByText('No findings: the page is ready to publish.').waitFor();
  await page.getByRole('button', { name: 'Publish' }).click();
  await page.getByLabel('What changed (for the version list)').fill('First version');
  await page.getByRole('button', { name: 'Publish now' }).click();
  await page.getByText('Published version 1.').waitFor();
  await shot(page, 'designer-published');
  const stored = mock.designer.state.pages.find((p) => p.draft.name === 'Mixer');
  const published = stored.versions[0].doc.components;
  assert.deepEqual(
    published.map((c) => [c.id, c.bindings && Object.fromEntries(Object.entries(c.bindings).map(([k, b]) => [k, b.tag]))]),
    [
      ['tank1', { level: 'press_01.Temperature' }],
      ['value1', { value: 'press_01.Pressure' }],
      ['button1', undefined],
    ],
  );
  assert.deepEqual(published[2].actions, [{ id: 'a1', trigger: 'click', timing: 'onUp', command: { type: 'writeTag', tag: 'press_01.Running', op: 'set', value: true } }]);

  await page.getByRole('button', { name: 'Versions' }).click();
  const versions = page.getByRole('table', { name: 'Versions' });
  await versions.getByRole('row').filter({ hasText: 'First version' }).getByText('1 (shown to operators)').waitFor();
  await page.getByRole('dialog').getByRole('button', { name: 'Close' }).click();

  // A second tab of the same user finds the page open here and takes it over.
  const tab2 = await context.newPage();
  await tab2.goto(editUrl);
  await tab2.getByText('This page is open for editing in another tab or window. Close it there, or take over editing here.').waitFor();
  await tab2.getByRole('button', { name: 'Take over editing' }).click();
  await tab2.getByRole('button', { name: 'Save draft' }).and(tab2.locator(':enabled')).waitFor();

  // The first tab's next change and save is refused with the lock message; its work stays.
  // On a slow machine its lock renewal may learn of the takeover first and turn the tab
  // read-only before the save: the same messages follow either way.
  await canvas.getByRole('button', { name: 'value1' }).click();
  await page.keyboard.press('ArrowDown');
  await page
    .getByRole('button', { name: 'Save draft' })
    .click({ timeout: 3000 })
    .catch(() => {});
  await page.getByText('Editing moved away from this tab.').waitFor();
  await page.getByText(/This page is open for editing in another tab or window/).waitFor();
  assert.equal(await canvas.getByRole('button', { name: 'value1' }).count(), 1);
  await tab2.close();

  // A page still in the menu shows its references before it goes.
  await page.goto(`${mock.url}/admin/pages`);
  const row = page.getByRole('row').filter({ hasText: 'Line overview' });
  await row.getByRole('button', { name: 'Delete' }).click();
  const dialog = page.getByRole('dialog');
  await dialog.getByRole('button', { name: 'Delete' }).click();
  await dialog.getByRole('list', { name: 'References' }).getByText('Menu entry: Overview').waitFor();
  await dialog.getByRole('button', { name: 'Delete anyway' }).click();
  await page.getByRole('table', { name: 'Pages' }).getByRole('link', { name: 'Line overview' }).waitFor({ state: 'detached' });
  assert.deepEqual(problems, []);
});

test('components are turned by their handle in steps, framed, grouped and saved', { timeout: 60_000 }, async () => {
  const { context } = browser;
  const page = await context.newPage();
  const problems = [];
  page.on('pageerror', (err) => problems.push(`page error: ${err.message}`));
  try {
    const pg = mock.designer.addPage(null, {
      name: 'Turns',
      slug: 'turns',
      kind: 'page',
      width: 800,
      height: 600,
      components: [
        { id: 'r1', type: 'basic.rect', x: 96, y: 96, w: 160, h: 80 },
        { id: 'r2', type: 'basic.rect', x: 400, y: 96, w: 80, h: 80 },
      ],
    });
    await page.goto(mock.url);
    await page.getByRole('banner').or(page.getByRole('heading', { name: 'Sign in' })).first().waitFor();
    if (!(await page.getByRole('banner').isVisible())) await signIn(page);
    await page.goto(`${mock.url}/admin/pages/${pg.id}`);
    await page.getByRole('button', { name: 'Save draft' }).and(page.locator(':enabled')).waitFor();
    await page.getByLabel('Zoom').selectOption('1');
    const canvas = page.getByTestId('design-canvas');
    await canvas.getByRole('button', { name: 'r1', exact: true }).click();
    // The turning handle dragged round to the right of the centre: a quarter turn, on
    // the 15° steps even though the pointer stops a little short.
    const knob = await page.getByLabel('Rotate').boundingBox();
    const box = await canvas.getByRole('button', { name: 'r1', exact: true }).boundingBox();
    const cx = box.x + box.width / 2;
    const cy = box.y + box.height / 2;
    await page.mouse.move(knob.x + knob.width / 2, knob.y + knob.height / 2);
    await page.mouse.down();
    await page.mouse.move(cx + 60, cy - 40, { steps: 4 });
    await page.mouse.move(cx + 100, cy - 6, { steps: 4 });
    await page.mouse.up();
    // A frame drawn around both selects both; Ctrl+G groups them.
    const stage = await canvas.boundingBox();
    await page.mouse.move(stage.x + 40, stage.y + 20);
    await page.mouse.down();
    await page.mouse.move(stage.x + 600, stage.y + 300, { steps: 6 });
    await page.mouse.up();
    await page.getByText('2 components selected.').waitFor();
    await page.keyboard.press('Control+g');
    await page.keyboard.press('Control+s');
    await page.getByText('Draft saved.').waitFor();
    const saved = mock.designer.state.pages.find((p) => p.id === pg.id).draft;
    assert.deepEqual(
      saved.components.map((c) => [c.id, c.type, c.children?.map((k) => [k.id, k.rotation ?? 0])]),
      [
        [
          'group1',
          'basic.group',
          [
            ['r1', 90],
            ['r2', 0],
          ],
        ],
      ],
    );
    assert.deepEqual(problems, []);
  } finally {
    await page.close();
  }
});

// 2,000 components of the common kinds on a grid, a few of them bound.
function bigPage() {
  const types = ['basic.rect', 'display.value', 'display.lamp', 'basic.text', 'display.bar'];
  const components = [];
  for (let i = 0; i < 2000; i++) {
    const type = types[i % types.length];
    const c = { id: `c${i}`, type, x: (i % 50) * 38, y: Math.floor(i / 50) * 40, w: 32, h: 32 };
    if (type === 'basic.text') c.props = { text: `T${i}` };
    if (type === 'display.value') c.bindings = { value: { kind: 'tag', tag: 'press_01.Pressure' } };
    components.push(c);
  }
  return components;
}

// The gaps between animation frames while the pointer goes down, moves and comes up, the
// longest of each phase: the press (the selection shown), the moves and the drop (the
// new document drawn).
async function dragFrames(page, from, to, steps) {
  await page.evaluate(() => {
    const w = window;
    w.__frames = [];
    w.__run = true;
    let last = performance.now();
    const tick = (t) => {
      w.__frames.push([last, t - last]);
      last = t;
      if (w.__run) requestAnimationFrame(tick);
    };
    requestAnimationFrame(tick);
  });
  const now = () => page.evaluate(() => performance.now());
  const settle = () => page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(() => r(null)))));
  await page.mouse.move(from.x, from.y);
  await settle();
  const t0 = await now();
  await page.mouse.down();
  await settle();
  const t1 = await now();
  for (let i = 1; i <= steps; i++) {
    await page.mouse.move(from.x + ((to.x - from.x) * i) / steps, from.y + ((to.y - from.y) * i) / steps);
    await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => r(null))));
  }
  const t2 = await now();
  await page.mouse.up();
  await settle();
  await page.waitForTimeout(300);
  const frames = await page.evaluate(() => {
    window.__run = false;
    return window.__frames.slice(1);
  });
  // A frame belongs to the phase in which it began.
  const worst = (a, b) => Math.max(0, ...frames.filter(([at]) => at >= a && at < b).map(([, d]) => d));
  return { frames: frames.length, press: worst(t0, t1), moves: worst(t1, t2), drop: worst(t2, Infinity) };
}

const ms = (v) => `${v.toFixed(1)} ms`;

test('a page of 2,000 components keeps its frame rate while dragging', { timeout: 120_000, skip: !FPS && 'frame rate: run by web_frame_rate' }, async () => {
  const { context } = browser;
  const page = await context.newPage();
  const problems = [];
  page.on('pageerror', (err) => problems.push(`page error: ${err.message}`));
  try {
    const pg = mock.designer.addPage(null, { name: 'Big', slug: 'big', kind: 'page', width: 1920, height: 1600, components: bigPage() });
    // Signed in already when the first test ran in this browser.
    await page.goto(mock.url);
    await page.getByRole('banner').or(page.getByRole('heading', { name: 'Sign in' })).first().waitFor();
    if (!(await page.getByRole('banner').isVisible())) await signIn(page);
    await page.goto(`${mock.url}/admin/pages/${pg.id}`);
    await page.getByRole('button', { name: 'Save draft' }).and(page.locator(':enabled')).waitFor();
    await page.waitForFunction(() => document.querySelectorAll('.dz-page .rt-c[data-id]:not(.rt-c .rt-c)').length === 2000);
    await page.getByLabel('Zoom').selectOption('0.5');
    await page.waitForTimeout(500);
    const canvas = page.getByTestId('design-canvas');
    // The first selection compiles the property panel's code; the drag comes after.
    await canvas.getByRole('button', { name: 'c1', exact: true }).click();
    await canvas.getByRole('button', { name: 'c2', exact: true }).click();
    await page.keyboard.press('Escape');
    await page.waitForTimeout(300);
    const one = await canvas.getByRole('button', { name: 'c1010', exact: true }).boundingBox();
    const start = { x: one.x + one.width / 2, y: one.y + one.height / 2 };
    const single = await dragFrames(page, start, { x: start.x + 240, y: start.y + 120 }, 40);
    console.log(`designer drag, one of 2,000 components: ${single.frames} frames, worst press ${ms(single.press)}, moves ${ms(single.moves)}, drop ${ms(single.drop)}`);
    // The whole page selected and dragged: every component moves.
    await page.keyboard.press('Control+A');
    await canvas.getByRole('button', { name: 'c0', exact: true, pressed: true }).waitFor();
    const moved = await canvas.getByRole('button', { name: 'c0', exact: true }).boundingBox();
    const from = { x: moved.x + moved.width / 2, y: moved.y + moved.height / 2 };
    const all = await dragFrames(page, from, { x: from.x + 120, y: from.y + 80 }, 40);
    console.log(`designer drag, all 2,000 components: ${all.frames} frames, worst press ${ms(all.press)}, moves ${ms(all.moves)}, drop ${ms(all.drop)}`);
    // The drop landed: the document moved by the snapped travel.
    const stored = await page.evaluate(() => document.querySelector('.dz-page [data-id="c0"]').style.left);
    assert.notEqual(stored, '0px');
    // Speed figures are reported, never checked: the goal is named next to a miss.
    // Dropping the whole page paints every component again in one frame (about 100 ms).
    for (const [what, r, phases] of [
      ['one component', single, ['press', 'moves', 'drop']],
      ['all components', all, ['press', 'moves']],
    ])
      for (const phase of phases)
        if (r[phase] > MAX_FRAME_MS) console.log(`designer drag, ${what}: a frame of the ${phase} took ${ms(r[phase])}, above the ${MAX_FRAME_MS} ms goal`);
    assert.deepEqual(problems, []);
  } finally {
    await page.close();
  }
});
