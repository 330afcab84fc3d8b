import { cleanup, fireEvent, screen, waitFor } from '@testing-library/react';
import { afterEach, describe, expect, it } from 'vitest';
import type { PageDocument } from '../runtime/document';
import { envelope, type Answer } from '../test/fakes';
import { renderScreen } from '../test/screen';
import { Editor } from './Editor';
import { PageList } from './PageList';
import { VersionsDialog } from './Versions';

const doc: PageDocument = {
  schemaVersion: 1,
  id: 'pg_Mixer00001',
  name: 'Mixer',
  slug: 'mixer',
  kind: 'page',
  canvas: { width: 800, height: 600, grid: 8, scaleMode: 'fit' },
  parameters: [],
  components: [{ id: 'tank1', type: 'display.tank', name: 'Tank', x: 16, y: 16, w: 120, h: 200, bindings: { value: { kind: 'tag', tag: 'press_01.Nope' } } }],
  popups: [],
};

const summary = {
  id: 7,
  publicId: doc.id,
  name: 'Mixer',
  slug: 'mixer',
  kind: 'page',
  icon: '',
  publishedVersion: null,
  publishedAt: null,
  lastVersion: 0,
  draftUpdatedAt: '2026-12-01T10:00:00Z',
  draftUpdatedBy: 'admin',
  draftRev: 3,
  unpublishedChanges: true,
  symbols: [],
  outdatedSymbols: [],
  parameters: [],
  grantCount: 0,
};

afterEach(cleanup);

const withDetails = (a: Answer, details: unknown): Answer => {
  (a.body as { error: Record<string, unknown> }).error.details = details;
  return a;
};

describe('page list', () => {
  it('shows what refers to a page before deleting it with confirmation', async () => {
    const f = renderScreen(<PageList />, {
      'GET /admin/pages': () => ({ status: 200, body: [{ ...summary, draft: null }] }),
      'DELETE /admin/pages/7': (req) =>
        req.search === '?confirm=true'
          ? { status: 204 }
          : withDetails(envelope(409, 'REFERENCES_EXIST', 'Other items refer to this page.'), [
              { kind: 'navigation', name: 'Overview' },
              { kind: 'page', name: 'Line 2' },
            ]),
    });
    fireEvent.click(await screen.findByRole('button', { name: 'Delete' }));
    fireEvent.click(screen.getAllByRole('button', { name: 'Delete' }).at(-1)!);
    const refs = await screen.findByRole('list', { name: 'References' });
    expect(refs.textContent).toContain('Menu entry: Overview');
    expect(refs.textContent).toContain('Page: Line 2');
    fireEvent.click(screen.getByRole('button', { name: 'Delete anyway' }));
    await waitFor(() => expect(f.sent.filter((s) => s.method === 'DELETE').map((s) => s.search)).toEqual(['', '?confirm=true']));
  });
});

function editor(routes: Parameters<typeof renderScreen>[1]) {
  return renderScreen(<Editor />, { 'GET /admin/pages/7': () => ({ status: 200, body: { ...summary, draft: doc } }), ...routes }, { path: '/admin/pages/7', pattern: '/admin/pages/:id' });
}

describe('editor', () => {
  it('shows a lock held by another user in their words, read-only, and takes over on request', async () => {
    const f = editor({
      'POST /admin/pages/7/lock': () => withDetails(envelope(409, 'LOCK_HELD', 'maria is editing this page.'), { lockedBy: 'maria' }),
      'POST /admin/pages/7/takeover': () => ({ status: 200, body: { lockedBy: 'admin', expires: '2026-12-01T10:01:00Z' } }),
    });
    expect(await screen.findByText(/maria is editing this page\./)).toBeTruthy();
    expect((screen.getByRole('button', { name: 'Save draft' }) as HTMLButtonElement).disabled).toBe(true);
    fireEvent.click(screen.getByRole('button', { name: 'Take over editing' }));
    await waitFor(() => expect((screen.getByRole('button', { name: 'Save draft' }) as HTMLButtonElement).disabled).toBe(false));
    const lockCall = f.sent.find((s) => s.path === '/admin/pages/7/takeover')!;
    expect(lockCall.headers['x-edit-session']).toMatch(/^[A-Za-z0-9_-]{1,64}$/);
  });

  it('saves with the revision, shows a conflict without losing the change, and lists findings that select their component', async () => {
    let saves = 0;
    const f = editor({
      'POST /admin/pages/7/lock': () => ({ status: 200, body: { lockedBy: 'admin', expires: '2026-12-01T10:01:00Z' } }),
      'PUT /admin/pages/7/draft': () =>
        ++saves === 1 ? { status: 200, body: { draftRev: 4 } } : withDetails(envelope(409, 'VERSION_CONFLICT', 'The page was changed elsewhere. Reload it to continue.'), { currentRev: 9 }),
      'POST /admin/pages/7/validate': () => ({
        status: 200,
        body: { issues: [{ severity: 'error', code: 'UNKNOWN_TAG', componentId: 'tank1', message: 'The tag press_01.Nope does not exist.' }] },
      }),
    });
    await waitFor(() => expect((screen.getByRole('button', { name: 'Save draft' }) as HTMLButtonElement).disabled).toBe(false));
    fireEvent.click(screen.getByRole('button', { name: /Basic rect|Rect/ }));
    fireEvent.click(screen.getByRole('button', { name: 'Save draft' }));
    await waitFor(() => expect(f.sent.map((s) => s.method + ' ' + s.path)).toContain('POST /admin/pages/7/validate'));
    await screen.findByText('The tag press_01.Nope does not exist.');
    const first = f.sent.find((s) => s.method === 'PUT')!;
    expect(first.headers['if-match']).toBe('"3"');
    expect((first.body as PageDocument).components.map((c) => c?.id)).toEqual(['tank1', 'rect1']);
    expect((screen.getByRole('button', { name: 'Publish' }) as HTMLButtonElement).disabled).toBe(true);

    fireEvent.click(screen.getByRole('button', { name: 'tank1' }));
    expect(screen.getByRole('button', { name: 'Tank', pressed: true })).toBeTruthy();

    fireEvent.keyDown(window, { key: 'ArrowRight' });
    fireEvent.click(screen.getByRole('button', { name: 'Save draft' }));
    await screen.findByText(/The page was changed elsewhere/);
    expect(f.sent.filter((s) => s.method === 'PUT')[1].headers['if-match']).toBe('"4"');
    fireEvent.click(screen.getByRole('button', { name: 'Save mine over it' }));
    await waitFor(() => expect(f.sent.filter((s) => s.method === 'PUT')).toHaveLength(3));
    const third = f.sent.filter((s) => s.method === 'PUT')[2];
    expect(third.headers['if-match']).toBe('"9"');
    expect((third.body as PageDocument).components[0]!.x).toBe(24);
  });
});

describe('versions', () => {
  it('publishes an earlier version again and takes the page off the runtime', async () => {
    const said: string[] = [];
    const f = renderScreen(<VersionsDialog pageId={7} onClose={() => {}} onChanged={(t) => said.push(t)} />, {
      'GET /admin/pages/7/versions': () => ({
        status: 200,
        body: [
          { version: 2, publishedAt: '2026-12-02T10:00:00Z', publishedBy: 'admin', note: 'Second', current: true },
          { version: 1, publishedAt: '2026-12-01T10:00:00Z', publishedBy: 'admin', note: 'First', current: false },
        ],
      }),
      'POST /admin/pages/7/rollback/1': () => ({ status: 200, body: { version: 3, issues: [] } }),
      'POST /admin/pages/7/unpublish': () => ({ status: 204 }),
    });
    const rows = await screen.findAllByRole('row');
    expect(rows[1].textContent).toContain('2 (shown to operators)');
    // Only earlier versions offer to be published again.
    expect(screen.getAllByRole('button', { name: 'Publish this version again' })).toHaveLength(1);
    fireEvent.click(screen.getByRole('button', { name: 'Publish this version again' }));
    await waitFor(() => expect(said).toEqual(['Version 1 is published again as version 3.']));
    fireEvent.click(screen.getByRole('button', { name: 'Take off the runtime' }));
    await waitFor(() => expect(f.sent.some((s) => s.path === '/admin/pages/7/unpublish')).toBe(true));
  });
});
