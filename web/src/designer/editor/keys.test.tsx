import { cleanup, fireEvent, screen, waitFor } from '@testing-library/react';
import { afterEach, describe, expect, it } from 'vitest';
import type { PageDocument } from '../../runtime/document';
import { envelope } from '../../test/fakes';
import { renderScreen } from '../../test/screen';
import { Editor } from '../Editor';
import { pageRecord } from '../../test/records';

afterEach(cleanup);

const doc: PageDocument = pageRecord(
  [
    { id: 'a', type: 'basic.rect', x: 16, y: 16, w: 80, h: 40 },
    { id: 'b', type: 'basic.rect', x: 200, y: 96, w: 80, h: 40 },
    { id: 'c', type: 'display.value', x: 400, y: 200, w: 120, h: 40 },
  ],
  { id: 'pg_Keys000001', name: 'Keys', slug: 'keys', canvas: { width: 800, height: 600, grid: 8, scaleMode: 'fit' } },
);

const summary = { id: 7, publicId: doc.id, name: 'Keys', slug: 'keys', kind: 'page', icon: '', publishedVersion: null, publishedAt: null, lastVersion: 0, draftUpdatedAt: '2026-12-01T10:00:00Z', draftUpdatedBy: 'admin', draftRev: 3, unpublishedChanges: true, symbols: [], outdatedSymbols: [], parameters: [], grantCount: 0 };

function editor(lock: 'held' | 'elsewhere') {
  let rev = 3;
  return renderScreen(
    <Editor />,
    {
      'GET /admin/pages/7': () => ({ status: 200, body: { ...summary, draft: doc } }),
      'POST /admin/pages/7/lock': () =>
        lock === 'held' ? { status: 200, body: { lockedBy: 'admin', expires: '2026-12-01T10:01:00Z' } } : envelope(409, 'LOCK_HELD', 'maria is editing this page.'),
      'PUT /admin/pages/7/draft': () => ({ status: 200, body: { draftRev: ++rev } }),
      'POST /admin/pages/7/validate': () => ({ status: 200, body: { issues: [] } }),
      'GET /admin/tags': () => ({ status: 200, body: [] }),
    },
    { path: '/admin/pages/7', pattern: '/admin/pages/:id' },
  );
}

const key = (k: string, mods: { ctrlKey?: boolean; shiftKey?: boolean } = {}) => fireEvent.keyDown(window, { key: k, ...mods });

async function saved(f: ReturnType<typeof editor>): Promise<PageDocument> {
  const before = f.sent.filter((s) => s.method === 'PUT').length;
  key('s', { ctrlKey: true });
  await waitFor(() => expect(f.sent.filter((s) => s.method === 'PUT').length).toBe(before + 1));
  return f.sent.filter((s) => s.method === 'PUT')[before].body as PageDocument;
}

describe('editor shortcuts', () => {
  it('group, turn, ungroup and undo back to the loaded page', async () => {
    const f = editor('held');
    await waitFor(() => expect((screen.getByRole('button', { name: 'Save draft' }) as HTMLButtonElement).disabled).toBe(false));
    fireEvent.pointerDown(screen.getByRole('button', { name: 'a' }), { button: 0 });
    fireEvent.pointerDown(screen.getByRole('button', { name: 'b' }), { button: 0, shiftKey: true });
    key('g', { ctrlKey: true });
    let d = await saved(f);
    expect(d.components.map((c) => c?.id)).toEqual(['group1', 'c']);
    expect(d.components[0]!.children!.map((k) => k!.id)).toEqual(['a', 'b']);

    key('r');
    key('r');
    d = await saved(f);
    expect(d.components[0]!.rotation).toBe(30);

    key('G', { ctrlKey: true, shiftKey: true });
    d = await saved(f);
    expect(d.components.map((c) => c?.id)).toEqual(['a', 'b', 'c']);
    expect(d.components[0]!.rotation).toBe(30);

    key('a', { ctrlKey: true });
    key(']', { ctrlKey: true });
    key('Delete');
    d = await saved(f);
    expect(d.components).toEqual([]);

    for (let i = 0; i < 6; i++) key('z', { ctrlKey: true });
    expect(JSON.stringify(await saved(f))).toBe(JSON.stringify(doc));
  });

  it('orders, groups, turns and aligns through the one Arrange menu', async () => {
    const f = editor('held');
    await waitFor(() => expect((screen.getByRole('button', { name: 'Save draft' }) as HTMLButtonElement).disabled).toBe(false));
    const arrange = screen.getByRole('combobox', { name: 'Arrange' }) as HTMLSelectElement;
    expect(arrange.disabled).toBe(true);
    fireEvent.pointerDown(screen.getByRole('button', { name: 'a' }), { button: 0 });
    const choose = (v: string) => fireEvent.change(arrange, { target: { value: v } });
    // With one component chosen, the steps that need two are offered but cannot be taken.
    expect((arrange.querySelector('option[value="group"]') as HTMLOptionElement).disabled).toBe(true);
    choose('front');
    let d = await saved(f);
    expect(d.components.map((c) => c?.id)).toEqual(['b', 'c', 'a']);
    choose('turn');
    choose('turn');
    choose('unturn');
    d = await saved(f);
    expect(d.components.find((c) => c?.id === 'a')!.rotation).toBe(15);
    fireEvent.pointerDown(screen.getByRole('button', { name: 'b' }), { button: 0, shiftKey: true });
    choose('top');
    d = await saved(f);
    expect(d.components.filter((c) => c?.id === 'a' || c?.id === 'b').map((c) => c!.y)).toEqual([16, 16]);
    choose('group');
    d = await saved(f);
    expect(d.components.map((c) => c?.id)).toEqual(['c', 'group1']);
    // The menu goes back to its resting choice, so the same step can be taken again.
    expect(arrange.value).toBe('');
  });

  it('changes nothing on a page this tab does not hold', async () => {
    const f = editor('elsewhere');
    await screen.findByText(/maria is editing this page\./);
    key('a', { ctrlKey: true });
    for (const [k, mods] of [['Delete', {}], ['g', { ctrlKey: true }], ['r', {}], ['ArrowLeft', {}], ['d', { ctrlKey: true }]] as const) key(k, mods);
    expect(screen.getByRole('button', { name: 'a' }).getAttribute('aria-pressed')).toBe('true');
    expect((screen.getByRole('button', { name: 'Undo' }) as HTMLButtonElement).disabled).toBe(true);
    expect(f.sent.some((s) => s.method === 'PUT')).toBe(false);
  });
});
