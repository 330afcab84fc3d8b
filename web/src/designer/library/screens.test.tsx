import { cleanup, fireEvent, screen, waitFor, within } from '@testing-library/react';
import { afterEach, describe, expect, it } from 'vitest';
import { envelope, type Answer } from '../../test/fakes';
import { renderScreen } from '../../test/screen';
import { VersionsDialog } from '../Versions';
import { AssetList } from './Assets';
import { GrantsDialog, KioskRotations, MenuEditor } from './Navigation';
import { SymbolDraw } from './SymbolDraw';
import { SymbolEdit } from './Symbols';
import { FindReplace, ProjectExchange } from './TagTools';

afterEach(cleanup);

const withDetails = (a: Answer, details: unknown): Answer => {
  (a.body as { error: Record<string, unknown> }).error.details = details;
  return a;
};
const button = (name: string | RegExp) => screen.getByRole('button', { name }) as HTMLButtonElement;

const symbolDoc = { schemaVersion: 1, id: 'sym_Pump000001', name: 'Pump', width: 200, height: 120, parameters: [{ name: 'machine', type: 'machine', label: 'Machine' }], components: [] };
const symbol = (over: Record<string, unknown> = {}) => ({
  id: 4,
  publicId: 'sym_Pump000001',
  name: 'Pump',
  category: 'custom',
  builtIn: false,
  currentVersion: 2,
  draftRev: 5,
  updatedAt: '2026-12-01T10:00:00Z',
  draft: symbolDoc,
  published: symbolDoc,
  ...over,
});

function symbolScreen(routes: Parameters<typeof renderScreen>[1], over: Record<string, unknown> = {}) {
  return renderScreen(
    <SymbolEdit />,
    {
      'GET /admin/symbols/4': () => ({ status: 200, body: symbol(over) }),
      'GET /admin/symbols/4/usages': () => ({ status: 200, body: [] }),
      ...routes,
    },
    { path: '/admin/library/symbols/4', pattern: '/admin/library/symbols/:id' },
  );
}

describe('symbol', () => {
  it('saves typed parameters under the revision, then shows a conflict and reloads on request', async () => {
    let saves = 0;
    const f = symbolScreen({
      'PUT /admin/symbols/4/draft': () =>
        ++saves === 1 ? { status: 200, body: { draftRev: 6 } } : withDetails(envelope(409, 'VERSION_CONFLICT', 'The symbol was changed elsewhere. Reload it to continue.'), { currentRev: 9 }),
    });
    await screen.findByLabelText('Name of parameter 1');
    fireEvent.click(button('Add a parameter'));
    fireEvent.change(screen.getByLabelText('Name of parameter 2'), { target: { value: 'speed' } });
    fireEvent.change(screen.getByLabelText('Type of parameter 2'), { target: { value: 'number' } });
    fireEvent.change(screen.getByLabelText('Default of parameter 2'), { target: { value: 'fast' } });
    // A row with a problem keeps the draft from being saved.
    expect(screen.getByText('The default must be a number.')).toBeTruthy();
    expect(button('Save draft').disabled).toBe(true);
    fireEvent.change(screen.getByLabelText('Default of parameter 2'), { target: { value: '1500' } });
    fireEvent.click(button('Save draft'));
    await screen.findByText('Draft saved.');
    const first = f.sent.find((s) => s.method === 'PUT')!;
    expect(first.headers['if-match']).toBe('"5"');
    expect(first.body).toMatchObject({ id: 'sym_Pump000001', parameters: [{ name: 'machine', type: 'machine', label: 'Machine' }, { name: 'speed', type: 'number', default: 1500 }] });

    fireEvent.click(button('Save draft'));
    await screen.findByText(/The symbol was changed elsewhere/);
    expect(f.sent.filter((s) => s.method === 'PUT')[1].headers['if-match']).toBe('"6"');
    const reads = f.sent.filter((s) => s.method === 'GET' && s.path === '/admin/symbols/4').length;
    fireEvent.click(button('Load the saved symbol'));
    await waitFor(() => expect(f.sent.filter((s) => s.method === 'GET' && s.path === '/admin/symbols/4').length).toBe(reads + 1));
  });

  it('shows the findings that block publishing, and republishes pages on an older version', async () => {
    const f = symbolScreen({
      'PUT /admin/symbols/4/draft': () => ({ status: 200, body: { draftRev: 6 } }),
      'POST /admin/symbols/4/publish': () =>
        withDetails(envelope(409, 'PUBLISH_BLOCKED', 'Fix the errors before publishing.'), [{ severity: 'error', code: 'SELF_REFERENCE', componentId: 'inner', message: 'A symbol cannot contain itself.' }]),
      'GET /admin/symbols/4/usages': () => ({
        status: 200,
        body: [
          { pageId: 7, publicId: 'pg_a', name: 'Mixer', publishedWith: 1, outdated: true, instances: 2, unpublishedChanges: false },
          { pageId: 8, publicId: 'pg_b', name: 'Oven', publishedWith: 2, outdated: false, instances: 1, unpublishedChanges: true },
        ],
      }),
      'POST /admin/symbols/4/republish-usages': () => ({ status: 200, body: [{ pageId: 7, name: 'Mixer', ok: false, issues: [{ severity: 'error', code: 'X', message: 'The tag a.b does not exist.' }] }] }),
    });
    await screen.findByRole('table', { name: 'Usages' });
    fireEvent.click(button('Publish'));
    expect(within(await screen.findByRole('list', { name: 'Findings' })).getByText(/A symbol cannot contain itself\./)).toBeTruthy();
    expect(screen.getByText('Fix the errors before publishing.')).toBeTruthy();
    fireEvent.click(button('Republish 1 page with the current version'));
    const done = await screen.findByRole('list', { name: 'Republished' });
    expect(done.textContent).toBe('Mixer: not published: The tag a.b does not exist.');
    expect(f.sent.filter((s) => s.path === '/admin/symbols/4/republish-usages')).toHaveLength(1);
  });

  it('keeps a built-in symbol read-only', async () => {
    symbolScreen({}, { builtIn: true, category: 'Built-in' });
    await screen.findByText('Built-in symbols are read-only. Duplicate it to change it.');
    expect(screen.queryByRole('button', { name: 'Save draft' })).toBeNull();
    expect(screen.queryByRole('button', { name: 'Publish' })).toBeNull();
    expect((screen.getByLabelText('Name of parameter 1') as HTMLInputElement).disabled).toBe(true);
  });
});

describe('operator menu', () => {
  const pages = [
    { id: 7, publicId: 'pg_a', name: 'Mixer', kind: 'page' },
    { id: 8, publicId: 'pp_b', name: 'Pump popup', kind: 'popup' },
  ];

  it('saves the cleaned tree and shows a refusal at the entry it names', async () => {
    const f = renderScreen(<MenuEditor />, {
      'GET /admin/navigation': () => ({ status: 200, body: [{ kind: 'folder', label: 'Line 1', icon: '', children: [{ kind: 'page', label: 'Mixer', icon: '', pageId: 'pg_a' }] }] }),
      'GET /admin/pages': () => ({ status: 200, body: pages }),
      'PUT /admin/navigation': () => envelope(422, 'VALIDATION_FAILED', 'A heading needs a text.', 'items[0].children[1].label'),
    });
    await screen.findByRole('listitem', { name: 'Folder items[0]' });
    // Popups cannot be linked, so they are not offered.
    const pick = within(screen.getByRole('listitem', { name: 'Page items[0].children[0]' })).getByLabelText('Page');
    await waitFor(() => expect([...(pick as HTMLSelectElement).options].map((o) => o.value)).toEqual(['', 'pg_a']));

    fireEvent.change(screen.getByLabelText('New entry'), { target: { value: 'heading' } });
    fireEvent.change(screen.getByLabelText('Into'), { target: { value: '0' } });
    fireEvent.click(button('Add'));
    const heading = await screen.findByRole('listitem', { name: 'Heading items[0].children[1]' });
    fireEvent.change(within(heading).getByLabelText('Label'), { target: { value: '   ' } });
    fireEvent.click(button('Save menu'));
    expect(await within(heading).findByText('A heading needs a text.')).toBeTruthy();
    expect(within(screen.getByRole('listitem', { name: 'Folder items[0]' })).queryByText('A heading needs a text.')).toBeNull();
    expect(f.sent.find((s) => s.method === 'PUT')!.body).toEqual([
      { kind: 'folder', label: 'Line 1', icon: '', children: [{ kind: 'page', label: 'Mixer', icon: '', pageId: 'pg_a' }, { kind: 'heading', label: '', icon: '' }] },
    ]);
  });

  it('offers no deeper folder than the third level, and starts again from what was stored', async () => {
    const tree = [{ kind: 'folder', label: 'A', icon: '', children: [{ kind: 'folder', label: 'B', icon: '', children: [{ kind: 'folder', label: 'C', icon: '' }] }] }];
    renderScreen(<MenuEditor />, {
      'GET /admin/navigation': () => ({ status: 200, body: tree }),
      'GET /admin/pages': () => ({ status: 200, body: pages }),
      // What the server answers is what it stored; the editor shows that, not what it sent.
      'PUT /admin/navigation': () => ({ status: 200, body: tree }),
    });
    await screen.findByRole('listitem', { name: 'Folder items[0].children[0].children[0]' });
    const into = screen.getByLabelText('Into') as HTMLSelectElement;
    expect([...into.options].map((o) => o.value)).toEqual(['', '0', '0.0']);
    // C is on the third level: nothing can go into it, only beside it.
    fireEvent.change(into, { target: { value: '0.0' } });
    fireEvent.change(screen.getByLabelText('New entry'), { target: { value: 'page' } });
    fireEvent.click(button('Add'));
    await screen.findByRole('listitem', { name: 'Page items[0].children[0].children[1]' });
    fireEvent.click(button('Save menu'));
    expect(await screen.findByText(/The menu is saved\./)).toBeTruthy();
    expect(screen.queryByRole('listitem', { name: 'Page items[0].children[0].children[1]' })).toBeNull();
  });
});

describe('access and kiosk', () => {
  const users = [
    { id: 2, username: 'op.1', role: 'supervisor' },
    { id: 5, username: 'wall', role: 'user', isKiosk: true },
  ];

  it('sends the whole list of grants with all users as null and no user names', async () => {
    const f = renderScreen(<GrantsDialog page={{ id: 7, name: 'Mixer' } as never} onClose={() => {}} />, {
      'GET /admin/pages/7/grants': () => ({ status: 200, body: [{ userId: 2, username: 'op.1', level: 'operate' }] }),
      'GET /admin/users': () => ({ status: 200, body: users }),
      'PUT /admin/pages/7/grants': (r) => ({ status: 200, body: r.body }),
    });
    await screen.findByLabelText('User of grant 1');
    fireEvent.click(button('Add a grant'));
    fireEvent.change(screen.getByLabelText('Level of grant 2'), { target: { value: 'view' } });
    fireEvent.click(button('Save access'));
    await waitFor(() => expect(f.sent.some((s) => s.method === 'PUT')).toBe(true));
    expect(f.sent.find((s) => s.method === 'PUT')!.body).toEqual([
      { userId: 2, level: 'operate' },
      { userId: null, level: 'view' },
    ]);
  });

  it('shows a refused rotation step at its own field and keeps the list', async () => {
    const f = renderScreen(<KioskRotations />, {
      'GET /admin/users': () => ({ status: 200, body: users }),
      'GET /admin/pages': () => ({ status: 200, body: [{ id: 7, publicId: 'pg_a', name: 'Mixer', kind: 'page' }, { id: 9, publicId: 'pg_c', name: 'Oven', kind: 'page' }] }),
      'GET /admin/users/5/kiosk-rotation': () => ({ status: 200, body: [{ pageId: 'pg_a', seconds: 30, slug: 'mixer' }] }),
      'PUT /admin/users/5/kiosk-rotation': () => envelope(422, 'VALIDATION_FAILED', 'Show each page for 5–3600 seconds.', 'entries[1].seconds'),
    });
    // Only kiosk accounts have a rotation.
    const account = (await screen.findByLabelText('Kiosk account')) as HTMLSelectElement;
    expect([...account.options].map((o) => o.value)).toEqual(['', '5']);
    fireEvent.change(account, { target: { value: '5' } });
    await screen.findByLabelText('Screen 1');
    fireEvent.click(button('Add a screen'));
    fireEvent.change(screen.getByLabelText('Screen 2'), { target: { value: 'pg_c' } });
    fireEvent.change(screen.getByLabelText('Seconds for screen 2'), { target: { value: '4' } });
    fireEvent.click(button('Save rotation'));
    const second = screen.getByLabelText('Seconds for screen 2');
    await waitFor(() => expect(second.getAttribute('aria-invalid')).toBe('true'));
    expect(screen.getByText('Show each page for 5–3600 seconds.')).toBeTruthy();
    expect(screen.getByLabelText('Seconds for screen 1').getAttribute('aria-invalid')).toBeNull();
    expect((second as HTMLInputElement).value).toBe('4');
    expect(f.sent.find((s) => s.method === 'PUT')!.body).toEqual([
      { pageId: 'pg_a', seconds: 30 },
      { pageId: 'pg_c', seconds: 4 },
    ]);
    // The refused step moves up and the other goes: the refusal stays with its step.
    fireEvent.click(button('Move screen 2 up'));
    expect(screen.getByLabelText('Seconds for screen 1').getAttribute('aria-invalid')).toBe('true');
    expect(screen.getByLabelText('Seconds for screen 2').getAttribute('aria-invalid')).toBeNull();
    fireEvent.click(screen.getAllByRole('button', { name: 'Remove' })[1]);
    expect((screen.getByLabelText('Seconds for screen 1') as HTMLInputElement).value).toBe('4');
    expect(screen.getByLabelText('Seconds for screen 1').getAttribute('aria-invalid')).toBe('true');
  });
});

describe('tag tools', () => {
  it('replaces only after a dry run of exactly the renames on screen', async () => {
    const f = renderScreen(<FindReplace />, {
      'POST /admin/tag-replace': (r) => ({
        status: 200,
        body: [{ kind: 'page', id: 7, name: 'Mixer', changes: 2, published: !(r.body as { dryRun: boolean }).dryRun, ...((r.body as { dryRun: boolean }).dryRun ? {} : { version: 5 }) }],
      }),
    });
    expect(button('Check what would change').disabled).toBe(true);
    fireEvent.change(screen.getByLabelText('Find 1'), { target: { value: 'press_01.Speed' } });
    fireEvent.change(screen.getByLabelText('Replace with 1'), { target: { value: 'press_01.Rpm' } });
    expect(button('Replace').disabled).toBe(true);
    fireEvent.click(button('Check what would change'));
    expect((await screen.findByRole('list', { name: 'Dry run' })).textContent).toBe('Mixer: 2 references would change');
    expect(button('Replace').disabled).toBe(false);
    // A change after the check needs a new check.
    fireEvent.change(screen.getByLabelText('Replace with 1'), { target: { value: 'press_01.RPM' } });
    expect(button('Replace').disabled).toBe(true);
    fireEvent.click(button('Check what would change'));
    await waitFor(() => expect(button('Replace').disabled).toBe(false));
    fireEvent.click(button('Replace'));
    expect((await screen.findByRole('list', { name: 'Replaced' })).textContent).toBe('Mixer: 2 references changed, published as version 5');
    const bodies = f.sent.map((s) => s.body as { dryRun: boolean; renames: unknown });
    expect(bodies.map((b) => b.dryRun)).toEqual([true, true, false]);
    expect(bodies[2].renames).toEqual([{ from: 'press_01.Speed', to: 'press_01.RPM' }]);
  });

  it('imports with the preview’s proposals and the choices made, and lists the warnings', async () => {
    const f = renderScreen(<ProjectExchange />, {
      'POST /admin/import': (r) =>
        (r.body as { apply?: boolean }).apply
          ? { status: 200, body: { created: 1, updated: 0, skipped: 2, published: 1, warnings: ['Image logo.png skipped: Upload a PNG, JPEG or SVG image.'] } }
          : {
              status: 200,
              body: {
                exportedAt: '2026-12-15T08:00:00Z',
                appVersion: '1.4.0',
                site: 'North plant',
                items: [
                  { key: 'page:pg_a', kind: 'page', name: 'Mixer', status: 'conflict', choice: 'skip', detail: 'This page exists here with different content.' },
                  { key: 'machine:press_01', kind: 'machine', name: 'press_01', status: 'same', choice: 'skip', detail: 'A machine with this name exists; it is kept as it is.' },
                  { key: 'navigation', kind: 'navigation', name: "Users' navigation menu", status: 'new', choice: 'overwrite' },
                ],
              },
            },
    });
    const file = new File(['PK-project'], 'plant.zip', { type: 'application/zip' });
    fireEvent.change(screen.getByLabelText('Project file to import'), { target: { files: [file] } });
    await screen.findByRole('table', { name: 'Import items' });
    expect(screen.getByText(/North plant/)).toBeTruthy();
    expect(screen.getByText('This page exists here with different content.')).toBeTruthy();
    // A machine that exists is kept: nothing to choose.
    expect(screen.queryByLabelText('Do with press_01')).toBeNull();
    fireEvent.change(screen.getByLabelText('Do with Mixer'), { target: { value: 'rename' } });
    fireEvent.click(button('Import'));
    expect(await screen.findByText('Imported: 1 created, 0 replaced, 2 kept or left out, 1 published.')).toBeTruthy();
    expect(screen.getByRole('list', { name: 'Import warnings' }).textContent).toContain('Image logo.png skipped');
    const [preview, apply] = f.sent.map((s) => s.body as { file: string; apply: boolean; choices?: Record<string, string> });
    expect(preview.apply).toBe(false);
    expect(atob(preview.file)).toBe('PK-project');
    expect(apply.file).toBe(preview.file);
    expect(apply.choices).toEqual({ 'page:pg_a': 'rename', 'machine:press_01': 'skip', navigation: 'overwrite' });
  });

  it('shows a refused preview in the server’s words and offers no import', async () => {
    renderScreen(<ProjectExchange />, {
      'POST /admin/import': () => envelope(409, 'SERVICE_BUSY', 'Another project import is running. Try again when it has finished.'),
    });
    fireEvent.change(screen.getByLabelText('Project file to import'), { target: { files: [new File(['x'], 'p.zip')] } });
    expect(await screen.findByText(/Another project import is running/)).toBeTruthy();
    expect(screen.queryByRole('table', { name: 'Import items' })).toBeNull();
  });
});

describe('assets', () => {
  it('uploads the file as Base64 and shows the server’s refusal as it words it', async () => {
    let n = 0;
    const f = renderScreen(<AssetList />, {
      'GET /admin/assets': () => ({ status: 200, body: n === 0 ? [] : [{ id: 1, publicId: 'as_Logo000001', filename: 'logo.svg', mime: 'image/svg+xml', size: 120, createdAt: '2026-12-01T10:00:00Z' }] }),
      'POST /admin/assets': (r) =>
        (r.body as { filename: string }).filename === 'plan.pdf'
          ? envelope(415, 'UNSUPPORTED_MEDIA_TYPE', 'Upload a PNG, JPEG or SVG image.')
          : (n++, { status: 201, body: { id: 1, publicId: 'as_Logo000001', filename: 'logo.svg', mime: 'image/svg+xml', size: 120, createdAt: '2026-12-01T10:00:00Z' } }),
    });
    await screen.findByText('No files uploaded yet.');
    const input = screen.getByLabelText('File to upload');
    fireEvent.change(input, { target: { files: [new File(['%PDF'], 'plan.pdf')] } });
    expect(await screen.findByText('Upload a PNG, JPEG or SVG image.')).toBeTruthy();
    fireEvent.change(input, { target: { files: [new File(['<svg/>'], 'logo.svg')] } });
    await screen.findByText('logo.svg uploaded.');
    const img = (await screen.findByRole('img', { name: 'logo.svg' })) as HTMLImageElement;
    expect(img.getAttribute('src')).toBe('/api/v1/app/assets/as_Logo000001');
    expect(f.sent.filter((s) => s.method === 'POST').map((s) => s.body)).toEqual([
      { filename: 'plan.pdf', data: btoa('%PDF') },
      { filename: 'logo.svg', data: btoa('<svg/>') },
    ]);
  });
});

describe('version preview', () => {
  it('draws a stored version with the symbol versions it pinned', async () => {
    const f = renderScreen(<VersionsDialog pageId={7} onClose={() => {}} onChanged={() => {}} />, {
      'GET /admin/pages/7/versions': () => ({ status: 200, body: [{ version: 2, publishedAt: '2026-12-02T10:00:00Z', publishedBy: 'admin', note: '', current: true }] }),
      'GET /admin/pages/7/versions/2': () => ({
        status: 200,
        body: {
          schemaVersion: 1,
          id: 'pg_a',
          name: 'Mixer',
          canvas: { width: 400, height: 300, scaleMode: 'fit' },
          parameters: [],
          components: [{ id: 'p1', type: 'symbol', x: 0, y: 0, w: 200, h: 120, symbolId: 'sym_Pump000001', symbolVersion: 1 }],
          popups: [],
        },
      }),
      'GET /app/symbols/sym_Pump000001/1': () => ({ status: 200, body: symbolDoc }),
    });
    fireEvent.click(await screen.findByRole('button', { name: 'Preview' }));
    expect(await screen.findByRole('region', { name: 'Version 2' })).toBeTruthy();
    expect(f.sent.some((s) => s.path === '/app/symbols/sym_Pump000001/1')).toBe(true);
    expect(screen.queryByText('Symbol not available')).toBeNull();
    fireEvent.click(button('Close'));
    await screen.findByRole('table', { name: 'Versions' });
  });
});

describe('symbol drawing', () => {
  const drawScreen = (routes: Parameters<typeof renderScreen>[1], over: Record<string, unknown> = {}) =>
    renderScreen(
      <SymbolDraw />,
      {
        'GET /admin/symbols/4': () => ({ status: 200, body: symbol(over) }),
        'GET /admin/tags': () => ({ status: 200, body: [] }),
        'GET /admin/pages': () => ({ status: 200, body: [] }),
        ...routes,
      },
      { path: '/admin/library/symbols/4/draw', pattern: '/admin/library/symbols/:id/draw' },
    );

  it('places components bound to the symbol’s parameters and saves them into its draft under its revision', async () => {
    let saves = 0;
    const f = drawScreen({
      'PUT /admin/symbols/4/draft': () =>
        ++saves === 1 ? { status: 200, body: { draftRev: 6 } } : withDetails(envelope(409, 'VERSION_CONFLICT', 'The symbol was changed elsewhere. Reload it to continue.'), { currentRev: 9 }),
    });
    fireEvent.click(await screen.findByRole('button', { name: 'Rectangle' }));
    fireEvent.click(screen.getByRole('button', { name: 'Value' }));
    // The symbol's parameter is offered as a tag path and is one.
    fireEvent.change(screen.getByLabelText('Binding of value'), { target: { value: 'tag' } });
    expect([...document.querySelectorAll('datalist option')].map((o) => (o as HTMLOptionElement).value)).toContain('$machine');
    const tag = screen.getByLabelText('Tag');
    fireEvent.change(tag, { target: { value: '$machine.Speed' } });
    fireEvent.blur(tag);
    expect(screen.queryByText(/Not a tag path/)).toBeNull();
    fireEvent.click(button('Save draft'));
    await screen.findByText('Draft saved.');
    const put = f.sent.find((r) => r.method === 'PUT')!;
    expect(put.headers['if-match']).toBe('"5"');
    const body = put.body as Record<string, unknown> & { components: { type: string; bindings?: unknown }[] };
    // Name, size and parameters are the symbol's own; only the drawing changed.
    expect({ ...body, components: [] }).toEqual(symbolDoc);
    expect(body.components.map((c) => [c.type, c.bindings])).toEqual([
      ['basic.rect', undefined],
      ['display.value', { value: { kind: 'tag', tag: '$machine.Speed' } }],
    ]);
    // The next save goes under the new revision; a conflict is told and the drawing stays.
    fireEvent.click(button('Delete'));
    fireEvent.click(button('Save draft'));
    await screen.findByText(/changed elsewhere/);
    expect(f.sent.filter((r) => r.method === 'PUT')[1].headers['if-match']).toBe('"6"');
    const boxes = () => [...document.querySelectorAll('.dz-box')].map((b) => b.getAttribute('data-id'));
    expect(boxes()).toEqual(['rect1']);
    // Loading the saved symbol replaces the drawing with what the server holds.
    fireEvent.click(button('Load the saved symbol'));
    await screen.findByText('The saved symbol is loaded.');
    expect(boxes()).toEqual([]);
  });

  it('shows a built-in symbol read-only and saves nothing', async () => {
    drawScreen({}, { builtIn: true, draft: { ...symbolDoc, components: [{ id: 'r1', type: 'basic.rect', x: 8, y: 8, w: 40, h: 40 }] } });
    await screen.findByText('Built-in symbols are read-only. Duplicate it to change it.');
    expect(button('Save draft').disabled).toBe(true);
    expect((screen.getByRole('button', { name: 'Rectangle' }) as HTMLButtonElement).disabled).toBe(true);
  });
});
