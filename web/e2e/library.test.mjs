// End-to-end: the designer's library in headless Chromium against the mock server. An
// administrator duplicates a built-in symbol, gives the copy a parameter and publishes
// it; opens a page to all users; arranges the operator menu and looks at it as an
// operator; uploads an image (and meets a refusal) and a 3D model it then views; imports
// a project after its preview, finds the imported page by its tag and renames the tag
// after a dry run; exports the project; and sets up a kiosk rotation.
//
//   KEL_E2E_DIST=<built client> node --test e2e/library.test.mjs
import assert from 'node:assert/strict';
import { mkdtemp, rm, writeFile } from 'node:fs/promises';
import os from 'node:os';
import path from 'node:path';
import { after, before, test } from 'node:test';
import { launch, openScreen, signIn as signInWith } from './browser.mjs';
import { SEED_PASSWORD, startMockServer } from './mock-server.mjs';

let mock;
let browser;
let dir;

before(async () => {
  mock = await startMockServer({ seed: true, tickMs: 1000, dist: process.env.KEL_E2E_DIST });
  // WebGL for the model preview without a GPU.
  browser = await launch({ width: 1600, height: 900, args: ['--enable-unsafe-swiftshader', '--use-angle=swiftshader'] });
  dir = await mkdtemp(path.join(os.tmpdir(), 'kel-library-'));
});

after(async () => {
  await browser?.close();
  await mock?.close();
  if (dir) await rm(dir, { recursive: true, force: true });
});

const signIn = (page) => signInWith(page, mock.url, { username: 'admin', password: SEED_PASSWORD });

const tab = (page, name) => page.getByRole('navigation', { name: 'Library' }).getByRole('link', { name });

test('an administrator works through the library', { timeout: 120_000 }, async () => {
  const { page, problems } = browser;
  await signIn(page);
  await openScreen(page, 'Screen library');

  // A built-in symbol is copied, changed and published.
  const symbols = page.getByRole('table', { name: 'Symbols' });
  await symbols.getByRole('link', { name: 'Motor faceplate' }).waitFor();
  await symbols.getByRole('row', { name: /Motor faceplate/ }).getByRole('button', { name: 'Duplicate' }).click();
  await page.getByRole('button', { name: 'Duplicate', exact: true }).last().click();
  await page.getByRole('heading', { name: 'Motor faceplate (copy)' }).waitFor();
  await page.getByRole('button', { name: 'Add a parameter' }).click();
  await page.getByLabel('Name of parameter 2').fill('speed');
  await page.getByLabel('Type of parameter 2').selectOption('number');
  await page.getByLabel('Default of parameter 2').fill('1500');
  await page.getByRole('button', { name: 'Publish' }).click();
  await page.getByText(/Published as version 2\./).waitFor();
  const copy = mock.library.state.symbols.find((s) => s.name === 'Motor faceplate (copy)');
  assert.equal(copy.builtIn, false);
  assert.deepEqual(copy.versions.at(-1).parameters.at(-1), { name: 'speed', type: 'number', default: 1500 });

  // Its drawing edited on the designer's canvas: a lamp placed, bound through the symbol's
  // parameter, saved into the symbol's draft; the settings screen then saves on top of it.
  const before = copy.draft.components.length;
  await page.getByRole('link', { name: 'Edit the drawing' }).click();
  await page.getByRole('button', { name: 'Lamp', exact: true }).click();
  const drawn = page.getByTestId('design-canvas');
  await drawn.getByRole('button', { name: /^lamp\d+$/ }).waitFor();
  const props = page.getByRole('group', { name: 'Properties' });
  await props.getByLabel('Binding of state', { exact: true }).selectOption('tag');
  await props.getByLabel('Tag', { exact: true }).fill('$speed');
  await props.getByLabel('Tag', { exact: true }).press('Enter');
  await page.getByRole('button', { name: 'Save draft' }).click();
  await page.getByText('Draft saved.').waitFor();
  assert.equal(copy.draft.components.length, before + 1);
  assert.deepEqual(copy.draft.components.at(-1).bindings, { value: { kind: 'tag', tag: '$speed' } });
  assert.equal(copy.draft.parameters.at(-1).name, 'speed');
  await page.getByRole('link', { name: 'Symbol settings' }).click();
  await page.getByRole('heading', { name: 'Motor faceplate (copy)' }).waitFor();
  await page.getByRole('button', { name: 'Save draft' }).click();
  await page.getByText('Draft saved.').waitFor();
  assert.equal(copy.draft.components.length, before + 1);

  // The seeded page opened to all users: without a grant only administrators see it.
  await openScreen(page, 'Pages');
  await page.getByRole('table', { name: 'Pages' }).getByRole('row', { name: /Line overview/ }).getByRole('button', { name: 'Access' }).click();
  await page.getByText('No grants: only administrators can open this page.').waitFor();
  await page.getByRole('button', { name: 'Add a grant' }).click();
  await page.getByRole('button', { name: 'Save access' }).click();
  await page.getByRole('dialog').waitFor({ state: 'detached' });
  const seeded = mock.designer.state.pages[0];
  assert.deepEqual(mock.library.state.grants.get(seeded.id), [{ userId: null, level: 'view' }]);

  // The menu: a folder with the seeded page in it, seen as an operator sees it.
  await page.getByRole('link', { name: 'Operator menu' }).click();
  await page.getByRole('listitem', { name: 'Page items[0]' }).waitFor();
  await page.getByLabel('New entry').selectOption('folder');
  await page.getByRole('button', { name: 'Add', exact: true }).click();
  const folder = page.getByRole('listitem', { name: 'Folder items[1]' });
  await folder.getByLabel('Label').fill('Line 1');
  await page.getByRole('listitem', { name: 'Page items[0]' }).getByRole('button', { name: 'Move down' }).click();
  await page.getByRole('listitem', { name: 'Page items[1]' }).getByRole('button', { name: 'Into the folder above' }).click();
  await page.getByRole('listitem', { name: 'Page items[0].children[0]' }).waitFor();
  await page.getByRole('button', { name: 'Save menu' }).click();
  await page.getByText(/The menu is saved\./).waitFor();
  assert.deepEqual(mock.library.state.nav.map((n) => [n.kind, n.label, n.children?.length ?? 0]), [['folder', 'Line 1', 1]]);

  // A page the seeded menu links must be published for an operator to see it.
  seeded.versions.push({ doc: structuredClone(seeded.draft), at: new Date().toISOString(), by: 'admin', note: '' });
  seeded.published = 1;
  await page.getByRole('button', { name: 'Preview as a user' }).click();
  await page.getByLabel('User', { exact: true }).selectOption({ label: 'op.1' });
  const preview = page.getByRole('region', { name: 'Menu preview' });
  await preview.getByText('Line 1').waitFor();
  await preview.getByText('Overview').waitFor();
  await page.getByRole('button', { name: 'Close' }).click();

  // Uploads: a refusal in the server's words, then an SVG shown as an image.
  await tab(page, 'Images and models').click();
  await page.getByText('No files uploaded yet.').waitFor();
  const pdf = path.join(dir, 'plan.pdf');
  await writeFile(pdf, '%PDF-1.4 nothing');
  await page.getByLabel('File to upload').setInputFiles(pdf);
  await page.getByText('Upload a PNG, JPEG or SVG image.').waitFor();
  const svg = path.join(dir, 'logo.svg');
  await writeFile(svg, '<svg xmlns="http://www.w3.org/2000/svg" width="10" height="10"><script>alert(1)</script><rect width="10" height="10" onclick="alert(2)"/></svg>');
  await page.getByLabel('File to upload').setInputFiles(svg);
  await page.getByText('logo.svg uploaded.').waitFor();
  const img = page.getByRole('img', { name: 'logo.svg' });
  await img.waitFor();
  await page.waitForFunction(() => [...document.images].some((i) => i.alt === 'logo.svg' && i.complete && i.naturalWidth > 0));
  // A model is shown by the runtime's 3D scene, loaded from the asset route.
  const obj = path.join(dir, 'tri.obj');
  await writeFile(obj, 'v 0 0 0\nv 1 0 0\nv 0 1 0\nf 1 2 3\n');
  await page.getByLabel('File to upload').setInputFiles(obj);
  await page.getByText('tri.obj uploaded.').waitFor();
  const model = mock.library.state.assets.find((a) => a.filename === 'tri.obj');
  await page.getByRole('table', { name: 'Files' }).getByRole('row', { name: /tri\.obj/ }).getByRole('button', { name: 'View' }).click();
  await page.locator('[data-id="model"] .rt-scene canvas').waitFor();
  await page.waitForFunction((id) => performance.getEntriesByType('resource').some((e) => e.name.endsWith(`/api/v1/app/assets/${id}`)), model.publicId);
  await page.waitForTimeout(300);
  assert.equal(await page.locator('[data-id="model"] [role="alert"]').count(), 0);
  await page.getByRole('button', { name: 'Close' }).click();

  // A project file with a page bound to a tag: previewed, imported.
  await tab(page, 'Tags and project').click();
  const project = {
    format: 1,
    exportedAt: '2026-12-15T08:00:00Z',
    appVersion: '1.4.0',
    site: 'North plant',
    pages: [
      {
        publicId: 'pg_Mixer00001',
        name: 'Mixer',
        slug: 'mixer',
        kind: 'page',
        icon: '',
        draft: {
          schemaVersion: 1,
          id: 'pg_Mixer00001',
          name: 'Mixer',
          slug: 'mixer',
          kind: 'page',
          canvas: { width: 800, height: 600, grid: 8, scaleMode: 'fit' },
          parameters: [],
          components: [{ id: 'v1', type: 'display.value', x: 8, y: 8, w: 120, h: 40, bindings: { value: { kind: 'tag', tag: 'press_01.Speed' } } }],
          popups: [],
        },
      },
    ],
    symbols: [],
    navigation: [],
    assets: [],
  };
  const zip = path.join(dir, 'north.zip');
  await writeFile(zip, JSON.stringify(project));
  await page.getByLabel('Project file to import').setInputFiles(zip);
  const items = page.getByRole('table', { name: 'Import items' });
  await items.getByRole('row', { name: /Mixer/ }).waitFor();
  await page.getByText(/North plant/).waitFor();
  await page.getByRole('button', { name: 'Import', exact: true }).click();
  await page.getByText('Imported: 1 created, 0 replaced, 0 kept or left out, 0 published.').waitFor();

  // Where the tag is used, then renamed after a dry run.
  await page.getByLabel('Tag path or machine name').fill('press_01');
  await page.getByRole('button', { name: 'Find' }).click();
  await page.getByRole('table', { name: 'Usages' }).getByRole('link', { name: 'Mixer' }).waitFor();
  await page.getByLabel('Find 1').fill('press_01.Speed');
  await page.getByLabel('Replace with 1').fill('press_01.Rpm');
  assert.equal(await page.getByRole('button', { name: 'Replace', exact: true }).isDisabled(), true);
  await page.getByRole('button', { name: 'Check what would change' }).click();
  await page.getByRole('list', { name: 'Dry run' }).getByText('Mixer: 1 reference would change').waitFor();
  const mixer = () => mock.designer.state.pages.find((p) => p.publicId === 'pg_Mixer00001');
  assert.equal(mixer().draft.components[0].bindings.value.tag, 'press_01.Speed');
  await page.getByRole('button', { name: 'Replace', exact: true }).click();
  await page.getByRole('list', { name: 'Replaced' }).getByText('Mixer: 1 reference changed in the draft').waitFor();
  assert.equal(mixer().draft.components[0].bindings.value.tag, 'press_01.Rpm');

  // The export arrives as a download under the server's file name.
  const [download] = await Promise.all([page.waitForEvent('download'), page.getByRole('button', { name: 'Export project' }).click()]);
  assert.equal(download.suggestedFilename(), 'tolvane-project-20261216-0930.zip');

  // A kiosk account's rotation.
  mock.state.users.find((u) => u.username === 'new.user').isKiosk = true;
  await tab(page, 'Kiosk rotations').click();
  await page.getByLabel('Kiosk account').selectOption({ label: 'new.user' });
  await page.getByText('No screens in this rotation.').waitFor();
  await page.getByRole('button', { name: 'Add a screen' }).click();
  await page.getByLabel('Screen 1', { exact: true }).selectOption({ label: 'Mixer' });
  await page.getByLabel('Seconds for screen 1').fill('3');
  await page.getByRole('button', { name: 'Save rotation' }).click();
  await page.getByText('Show each page for 5–3600 seconds.').waitFor();
  await page.getByLabel('Seconds for screen 1').fill('20');
  await page.getByRole('button', { name: 'Save rotation' }).click();
  await page.getByText('The rotation is saved.').waitFor();
  const kiosk = mock.state.users.find((u) => u.username === 'new.user');
  assert.deepEqual(mock.library.state.rotations.get(kiosk.id), [{ pageId: 'pg_Mixer00001', seconds: 20 }]);

  assert.deepEqual(problems, []);
});
