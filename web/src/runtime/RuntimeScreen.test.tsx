import { act, cleanup, fireEvent, screen, waitFor, within } from '@testing-library/react';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { ValueStore } from '../live/store';
import { envelope, RecordingLink } from '../test/fakes';
import { meOf, renderScreen } from '../test/screen';
import { WriteClient } from '../writes/client';
import { WritesContext } from '../writes/context';
import type { Navigation, SearchEntry } from './document';
import { entryHref, kioskStep, matchSearch, RuntimeScreen, trail } from './RuntimeScreen';
import sample from './testdata/line-page.json';

// Generous waits: the whole suite runs in parallel on a busy machine.
const SLOW = { timeout: 10_000 };

// Answers reach the screen inside act().
class Link extends RecordingLink {
  answer(m: Record<string, unknown>) {
    let handled = false;
    act(() => {
      handled = super.answer(m);
    });
    return handled;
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

type Placed = { id: string; type: string; x: number; y: number; w: number; h: number };

// A plant header page holding one component.
function headerPage(component: Placed) {
  return {
    ...sample,
    id: 'pg_Head',
    slug: 'head',
    kind: 'header',
    name: 'Header',
    document: { ...sample.document, id: 'pg_Head', kind: 'header', canvas: { width: 1920, height: 56, grid: 8, scaleMode: 'fitWidth' }, components: [component] },
  };
}

// Line 1 framed by a header page holding component, and the runtime settings' other frame
// pages; routes add pages.
function framed(
  component: Placed,
  opts: { routes?: Record<string, () => { status: number; body?: unknown }>; frame?: Record<string, string>; signOut?: () => Promise<void> } = {},
) {
  const link = new Link();
  link.client = new WriteClient(link);
  const head = headerPage(component);
  return renderScreen(
    <WritesContext.Provider value={link.client}>
      <RuntimeScreen store={new ValueStore((cb) => cb())} subscribe={vi.fn()} conn="open" />
    </WritesContext.Provider>,
    {
      'GET /app/navigation': () => ({ status: 200, body: NAV }),
      'GET /app/pages/line-1': () => ({ status: 200, body: sample }),
      'GET /app/pages/pg_Head': () => ({ status: 200, body: head }),
      ...opts.routes,
    },
    { path: '/app/line-1', pattern: '/app/*', me: { ...meOf({ role: 'user' }), runtime: { header: { page: 'pg_Head', ...opts.frame } } }, signOut: opts.signOut },
  );
}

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

  // Two momentary buttons: one whose action asks for a confirmation, one the server
  // alone asks it for.
  const jogPage = () => ({
    ...sample,
    id: 'pg_Jog',
    slug: 'jog',
    name: 'Jog',
    document: {
      ...sample.document,
      id: 'pg_Jog',
      slug: 'jog',
      name: 'Jog',
      components: [
        { id: 'jog', type: 'control.button', x: 0, y: 0, w: 120, h: 48, props: { label: 'Jog' }, actions: [{ id: 'j1', trigger: 'click', timing: 'momentary', confirm: 'confirm', command: { type: 'writeTag', tag: 'press_01.Start', op: 'momentary' } }] },
        { id: 'inch', type: 'control.button', x: 0, y: 60, w: 120, h: 48, props: { label: 'Inch' }, actions: [{ id: 'i1', trigger: 'click', timing: 'momentary', command: { type: 'writeTag', tag: 'press_01.Start', op: 'momentary' } }] },
      ],
    },
  });

  it('asks the offer before a momentary press that needs a confirmation, and the next press carries it', async () => {
    const t = setup('/app/jog', { 'GET /app/pages/jog': () => ({ status: 200, body: jogPage() }) });
    const jog = await screen.findByRole('button', { name: 'Jog' }, SLOW);
    fireEvent.pointerDown(jog);
    await waitFor(() => expect(t.link.of('write.prepare')).toHaveLength(1), SLOW);
    const offer = t.link.of('write.prepare')[0];
    expect(offer).toMatchObject({ componentId: 'jog', actionId: 'j1', tagId: 4, op: 'momentary' });
    fireEvent.pointerUp(jog);
    t.link.answer({ t: 'write.prepared', rid: offer.rid, ok: true, confirm: 'confirm', confirmToken: 'tokM', current: 0, new: 1, tag: 'press_01.Start' });
    // Nothing is pressed before the person confirms and presses again.
    fireEvent.click(await screen.findByRole('button', { name: 'Confirm' }, SLOW));
    await screen.findByText('Confirmed. Press and hold the control now.', {}, SLOW);
    expect(t.link.of('momentary.press')).toHaveLength(0);
    fireEvent.pointerDown(jog);
    await waitFor(() => expect(t.link.of('momentary.press')).toHaveLength(1), SLOW);
    expect(t.link.of('momentary.press')[0]).toMatchObject({ componentId: 'jog', confirmToken: 'tokM' });
    fireEvent.pointerUp(jog);
    // The confirmation served one press: the next one asks again.
    fireEvent.pointerDown(jog);
    await waitFor(() => expect(t.link.of('write.prepare')).toHaveLength(2), SLOW);
    expect(t.link.of('momentary.press')).toHaveLength(1);
    fireEvent.pointerUp(jog);
  });

  it('asks the offer when the server refuses a momentary press for want of a confirmation', async () => {
    const t = setup('/app/jog', { 'GET /app/pages/jog': () => ({ status: 200, body: jogPage() }) });
    const inch = await screen.findByRole('button', { name: 'Inch' }, SLOW);
    fireEvent.pointerDown(inch);
    await waitFor(() => expect(t.link.of('momentary.press')).toHaveLength(1), SLOW);
    const press = t.link.of('momentary.press')[0];
    expect(press.confirmToken).toBeUndefined();
    t.link.answer({ t: 'momentary.state', for: 'press', holdId: press.holdId, state: 'failed', code: 'CONFIRMATION_REQUIRED', message: 'Enter a reason for this action.' });
    fireEvent.pointerUp(inch);
    await waitFor(() => expect(t.link.of('write.prepare')).toHaveLength(1), SLOW);
    const offer = t.link.of('write.prepare')[0];
    expect(offer).toMatchObject({ componentId: 'inch', op: 'momentary' });
    t.link.answer({ t: 'write.prepared', rid: offer.rid, ok: true, confirm: 'confirm_with_reason', confirmToken: 'tokR', current: 0, new: 1, tag: 'press_01.Start' });
    const dialog = await screen.findByRole('dialog', {}, SLOW);
    expect(within(dialog).getByText('Enter a reason for this action.')).toBeTruthy();
    fireEvent.click(within(dialog).getByRole('button', { name: 'Cancel' }));
    // Cancelled: the next press goes without a confirmation again.
    fireEvent.pointerDown(inch);
    await waitFor(() => expect(t.link.of('momentary.press')).toHaveLength(2), SLOW);
    expect(t.link.of('momentary.press')[1].confirmToken).toBeUndefined();
    fireEvent.pointerUp(inch);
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
  it('splits the screen: a second page chosen from the menu beside the first', async () => {
    const oven = { ...sample, id: 'pg_Oven', slug: 'oven', name: 'Oven', document: { ...sample.document, id: 'pg_Oven', slug: 'oven', name: 'Oven' } };
    framed({ id: 'split', type: 'frame.split', x: 0, y: 0, w: 40, h: 40 }, { routes: { 'GET /app/pages/pg_Oven': () => ({ status: 200, body: oven }) } });
    await screen.findByRole('region', { name: 'Line 1' }, SLOW);
    const button = await screen.findByRole('button', { name: 'Split screen' }, SLOW);
    fireEvent.click(button);
    const pane = await screen.findByRole('region', { name: 'Second screen' }, SLOW);
    expect(screen.getByRole('button', { name: 'Split screen' }).getAttribute('aria-pressed')).toBe('true');
    fireEvent.change(within(pane).getByRole('combobox', { name: 'Screen beside' }), { target: { value: 'pg_Oven' } });
    await within(pane).findByRole('region', { name: 'Oven' }, SLOW);
    // The first page stays where it was.
    expect(screen.getByRole('region', { name: 'Line 1' })).toBeTruthy();
    fireEvent.click(within(pane).getByRole('button', { name: 'Close the second screen' }));
    expect(screen.queryByRole('region', { name: 'Second screen' })).toBeNull();
  });

  it('frames the page with the header and sidebar pages the runtime settings name', async () => {
    const head = headerPage({ id: 'title', type: 'frame.screenTitle', x: 0, y: 0, w: 400, h: 56 });
    const side = {
      ...head,
      id: 'pg_Side',
      kind: 'sidebar',
      name: 'Sidebar',
      document: { ...head.document, id: 'pg_Side', kind: 'sidebar', canvas: { width: 264, height: 1080, grid: 8, scaleMode: 'fitWidth' }, components: [{ id: 'menu', type: 'frame.navMenu', x: 0, y: 0, w: 264, h: 600 }] },
    };
    framed({ id: 'title', type: 'frame.screenTitle', x: 0, y: 0, w: 400, h: 56 }, { routes: { 'GET /app/pages/pg_Side': () => ({ status: 200, body: side }) }, frame: { sidebarPage: 'pg_Side' } });
    const header = await screen.findByRole('region', { name: 'Header' }, SLOW);
    await waitFor(() => expect(header.textContent).toBe('Line 1'), SLOW);
    const side2 = await screen.findByRole('region', { name: 'Sidebar' }, SLOW);
    expect(within(side2).getByRole('button', { name: 'Oven' })).toBeTruthy();
    expect(screen.queryByRole('complementary', { name: 'Operator menu' })).toBeNull();
    await screen.findByRole('region', { name: 'Line 1' }, SLOW);
  });

  it("signs out through the shell's one sign-out, which shows its outcome", async () => {
    const signOut = vi.fn(async () => {});
    const f = framed({ id: 'user', type: 'frame.userMenu', x: 0, y: 0, w: 400, h: 56 }, { signOut });
    const header = await screen.findByRole('region', { name: 'Header' }, SLOW);
    fireEvent.click(await within(header).findByRole('button', { name: 'Sign out' }, SLOW));
    await waitFor(() => expect(signOut).toHaveBeenCalledTimes(1));
    // No sign-out of its own that reloads the page whatever the server said.
    expect(f.sent.some((r) => r.path === '/auth/logout')).toBe(false);
  });
});
