import { act, cleanup, fireEvent, screen, waitFor, within } from '@testing-library/react';
import { afterEach, describe, expect, it, vi } from 'vitest';
import type { ServerMessage } from '../live/channel';
import { ValueStore } from '../live/store';
import { envelope } from '../test/fakes';
import { meOf, renderScreen } from '../test/screen';
import { WriteClient, type CommandLink } from '../writes/client';
import { WritesContext } from '../writes/context';
import type { Navigation, SearchEntry } from './document';
import { entryHref, kioskStep, matchSearch, RuntimeScreen, trail } from './RuntimeScreen';
import sample from './testdata/line-page.json';

// Generous waits: the whole suite runs in parallel on a busy machine.
const SLOW = { timeout: 10_000 };

class Link implements CommandLink {
  sent: { t: string; [k: string]: unknown }[] = [];
  client!: WriteClient;
  command(m: { t: string; [k: string]: unknown }) {
    this.sent.push(m);
    return true;
  }
  of(t: string) {
    return this.sent.filter((m) => m.t === t);
  }
  answer(m: Record<string, unknown>) {
    act(() => {
      this.client.handle({ v: 1, ...m } as ServerMessage);
    });
  }
}

const NAV: Navigation = {
  items: [
    { kind: 'heading', label: 'Plant', icon: '' },
    {
      kind: 'folder',
      label: 'Lines',
      icon: 'folder',
      children: [{ kind: 'page', label: 'Line 1', icon: 'factory', pageId: 'pg_Line1', slug: 'line-1', level: 'operate' }],
    },
    { kind: 'page', label: 'Active alarms', icon: 'bell', slug: 'alarms/active' },
    { kind: 'divider', label: '', icon: '' },
    { kind: 'page', label: 'Energy & utilities', icon: 'chart-bar', slug: 'energy/dashboard' },
    { kind: 'folder', label: 'Other screens', icon: 'folder', children: [{ kind: 'page', label: 'Oven', icon: '', pageId: 'pg_Oven', slug: 'oven', level: 'view' }] },
  ],
  home: { kind: 'page', label: 'Line 1', icon: 'factory', pageId: 'pg_Line1', slug: 'line-1', level: 'operate' },
};

const SEARCH: SearchEntry[] = [
  { pageId: 'pg_Line1', slug: 'line-1', name: 'Line 1', tags: [{ path: 'press_01.Temperature', unit: '°C' }] },
  { pageId: 'pg_Press', slug: 'press', name: 'Press', machine: 'press_02', params: { machine: 'press_02' }, tags: [{ path: 'press_02.speed' }] },
];

afterEach(cleanup);

function setup(path: string, routes: Record<string, () => { status: number; body?: unknown }> = {}) {
  const link = new Link();
  link.client = new WriteClient(link);
  const store = new ValueStore((cb) => cb());
  const subscribe = vi.fn();
  const r = renderScreen(
    <WritesContext.Provider value={link.client}>
      <RuntimeScreen store={store} subscribe={subscribe} conn="open" />
    </WritesContext.Provider>,
    {
      'GET /app/navigation': () => ({ status: 200, body: NAV }),
      'GET /app/pages/line-1': () => ({ status: 200, body: sample }),
      'GET /app/search': () => ({ status: 200, body: SEARCH }),
      ...routes,
    },
    { path, pattern: '/app/*', me: meOf({ id: 7, username: 'op.1', role: 'user' }) },
  );
  return { ...r, link, store, subscribe };
}

describe('runtime screen', () => {
  it('opens the home page, with the operator menu and the breadcrumb', async () => {
    setup('/app');
    await screen.findByRole('region', { name: 'Line 1' }, SLOW);
    const menu = screen.getByRole('complementary', { name: 'Operator menu' });
    expect(menu.textContent).toContain('Plant');
    expect(screen.getByRole('link', { name: 'Line 1' }).getAttribute('aria-current')).toBe('page');
    expect(screen.getByRole('link', { name: 'Active alarms' }).getAttribute('href')).toBe('/alarms');
    // A built-in screen this client does not have is shown, not linked.
    expect(screen.queryByRole('link', { name: /Energy/ })).toBeNull();
    expect(screen.getByRole('navigation', { name: 'Breadcrumb' }).textContent).toBe('Lines › Line 1');
  });

  it('writes with the confirmation the server asks for', async () => {
    const t = setup('/app/line-1');
    fireEvent.click(await screen.findByRole('button', { name: 'Start' }, SLOW));
    await waitFor(() => expect(t.link.of('write.prepare')).toHaveLength(1), SLOW);
    const offer = t.link.of('write.prepare')[0];
    expect(offer).toMatchObject({ pageId: 'pg_Line1', componentId: 'start', actionId: 'a1', tagId: 4, op: 'set' });
    t.link.answer({ t: 'write.prepared', rid: offer.rid, ok: true, confirm: 'confirm', confirmToken: 'tok1', current: 0, new: 1, tag: 'press_01.Start' });
    fireEvent.click(await screen.findByRole('button', { name: 'Write' }, SLOW));
    await waitFor(() => expect(t.link.of('write')).toHaveLength(1), SLOW);
    const w = t.link.of('write')[0];
    expect(w).toMatchObject({ confirmToken: 'tok1', tagId: 4 });
    t.link.answer({ t: 'write.result', rid: w.rid, ok: false, code: 'WRITE_NOT_ALLOWED', message: 'You may not operate this page.' });
    expect((await screen.findByRole('alert', {}, SLOW)).textContent).toBe('You may not operate this page.');
  });

  it('finds screens and tags and opens the chosen one with its parameters', async () => {
    setup('/app/line-1', { 'GET /app/pages/press': () => ({ status: 200, body: { ...sample, id: 'pg_Press', slug: 'press', name: 'Press' } }) });
    await screen.findByRole('region', { name: 'Line 1' }, SLOW);
    fireEvent.change(screen.getByRole('searchbox', { name: 'Search screens and tags' }), { target: { value: 'speed' } });
    fireEvent.click(await screen.findByRole('option', { name: /Press/ }, SLOW));
    await screen.findByRole('region', { name: 'Press' }, SLOW);
  });

  it('says why a page cannot be shown', async () => {
    setup('/app/secret', { 'GET /app/pages/secret': () => envelope(403, 'FORBIDDEN', 'You do not have access to this page.') });
    expect((await screen.findByRole('alert', {}, SLOW)).textContent).toBe('You do not have access to this page.');
  });
});

describe('menu helpers', () => {
  it('links pages by slug with their parameters, built-in screens by their route', () => {
    expect(entryHref({ slug: 'press', pageId: 'pg_Press', params: { machine: 'press_02', n: 2 } })).toBe('/app/press?machine=press_02&n=2');
    expect(entryHref({ slug: 'alarms/historical' })).toBe('/alarms/history');
    expect(entryHref({ slug: 'reports/list' })).toBeNull();
    expect(trail(NAV.items, 'oven').map((e) => e.label)).toEqual(['Other screens', 'Oven']);
    expect(trail(NAV.items, 'nowhere')).toEqual([]);
  });

  it.each([
    ['line', ['Line 1']],
    ['TEMPERATURE', ['Line 1']],
    ['press_02', ['Press']],
    ['  ', []],
    ['zzz', []],
  ])('search %j', (q, want) => {
    expect(matchSearch(SEARCH, q).map((e) => e.name)).toEqual(want);
  });
});

describe('kiosk rotation', () => {
  const rot = [
    { pageId: 'pg_Line1', slug: 'line-1', seconds: 20 },
    { pageId: 'pg_Oven', seconds: 4000 },
  ];
  it.each([
    ['line-1', { next: 'pg_Oven', after: 20 }],
    ['pg_Oven', { next: 'line-1', after: 3600 }],
    ['elsewhere', { next: 'line-1', after: 0 }],
  ])('from %s', (slug, want) => expect(kioskStep(rot, slug)).toEqual(want));
  it('stays on a rotation of one page and does nothing without one', () => {
    expect(kioskStep([rot[0]], 'line-1')).toBeNull();
    expect(kioskStep([], 'line-1')).toBeNull();
  });
});

describe('plant header and sidebar', () => {
  it('frames the page with the header and sidebar pages the runtime settings name', async () => {
    const head = {
      ...sample,
      id: 'pg_Head',
      slug: 'head',
      kind: 'header',
      name: 'Header',
      document: { ...sample.document, id: 'pg_Head', kind: 'header', canvas: { width: 1920, height: 56, grid: 8, scaleMode: 'fitWidth' }, components: [{ id: 'title', type: 'frame.screenTitle', x: 0, y: 0, w: 400, h: 56 }] },
    };
    const side = {
      ...head,
      id: 'pg_Side',
      kind: 'sidebar',
      name: 'Sidebar',
      document: { ...head.document, id: 'pg_Side', kind: 'sidebar', canvas: { width: 264, height: 1080, grid: 8, scaleMode: 'fitWidth' }, components: [{ id: 'menu', type: 'frame.navMenu', x: 0, y: 0, w: 264, h: 600 }] },
    };
    const link = new Link();
    link.client = new WriteClient(link);
    renderScreen(
      <WritesContext.Provider value={link.client}>
        <RuntimeScreen store={new ValueStore((cb) => cb())} subscribe={vi.fn()} conn="open" />
      </WritesContext.Provider>,
      {
        'GET /app/navigation': () => ({ status: 200, body: NAV }),
        'GET /app/pages/line-1': () => ({ status: 200, body: sample }),
        'GET /app/pages/pg_Head': () => ({ status: 200, body: head }),
        'GET /app/pages/pg_Side': () => ({ status: 200, body: side }),
      },
      { path: '/app/line-1', pattern: '/app/*', me: { ...meOf({ role: 'user' }), runtime: { header: { page: 'pg_Head', sidebarPage: 'pg_Side' } } } },
    );
    const header = await screen.findByRole('region', { name: 'Header' }, SLOW);
    await waitFor(() => expect(header.textContent).toBe('Line 1'), SLOW);
    const side2 = await screen.findByRole('region', { name: 'Sidebar' }, SLOW);
    expect(within(side2).getByRole('button', { name: 'Oven' })).toBeTruthy();
    expect(screen.queryByRole('complementary', { name: 'Operator menu' })).toBeNull();
    await screen.findByRole('region', { name: 'Line 1' }, SLOW);
  });
});
