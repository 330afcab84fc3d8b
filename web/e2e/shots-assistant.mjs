// Screenshots of the assistant's chat with what the building and picture tools show,
// against the mock server: a change of an existing machine drawn as before and after while
// it waits, pictures placed on a screen with their previews, and what a picture search
// found. The chat stream is scripted in the page and stays open, as a waiting turn does.
//
//   node e2e/shots-assistant.mjs [output folder, default /tmp/kel-screens-assistant]
import { mkdir } from 'node:fs/promises';
import path from 'node:path';
import { launch, signIn } from './browser.mjs';
import { SEED_PASSWORD, startMockServer } from './mock-server.mjs';

const out = process.argv[2] ?? '/tmp/kel-screens-assistant';
await mkdir(out, { recursive: true });
const srv = await startMockServer({ seed: true, dist: process.env.KEL_DIST });
const b = await launch({ width: 1280, height: 800 });
const { page } = b;
const shot = (name) => page.screenshot({ path: path.join(out, `${name}.png`) });

const conversation = { type: 'conversation', id: 'c1', data: { projectId: null, title: 'Rename the press' } };
const TURNS = {
  rename: [
    conversation,
    { type: 'tool', id: 't1', tool: 'do_action', summary: 'Working in Kelvanor' },
    {
      type: 'approval',
      id: 't1',
      summary: 'Rename the press and scan it faster',
      data: { action: 'Rename the press and scan it faster', method: 'PUT', path: '/admin/machines/4', body: JSON.stringify({ name: 'press_line_2', scanMs: 250, enabled: true, description: 'Line 2 hydraulic press' }) },
    },
  ],
  pictures: [
    { ...conversation, data: { projectId: null, title: 'Pictures for the pump screen' } },
    { type: 'tool', id: 't2', tool: 'search_images', summary: 'Searching for pictures' },
    {
      type: 'images',
      data: {
        query: 'centrifugal pump',
        photos: [
          { id: 'ov_1', title: 'Centrifugal pump in a water works', source: 'Openverse', licence: 'CC BY 4.0', credit: 'J. Doe', page: 'https://example.org/p/1' },
          { id: 'wm_2', title: 'Pump housing', source: 'Wikimedia Commons', licence: 'CC BY-SA 2.0', credit: '', page: 'https://example.org/p/2' },
          { id: 'ov_3', title: 'Pump skid', source: 'Openverse', licence: 'CC0 1.0', credit: '', page: 'https://example.org/p/3' },
        ],
        symbols: [
          { symbolId: 'sy_1', symbolVersion: 1, name: 'Centrifugal pump', category: 'Pumps' },
          { symbolId: 'sy_2', symbolVersion: 1, name: 'Pump (vertical)', category: 'Pumps' },
        ],
      },
    },
    { type: 'tool_done', id: 't2', tool: 'search_images', ok: true },
    { type: 'tool', id: 't3', tool: 'add_pictures', summary: 'Finding the best pictures' },
    { type: 'tool_progress', id: 't3', summary: 'Finding pictures: 2 of 2 (cooling fan)' },
    { type: 'tool_done', id: 't3', tool: 'add_pictures', ok: true, summary: 'Placed 2 pictures' },
    { type: 'screen', id: '7', summary: 'Added 2 pictures', data: { name: 'Pump station' } },
    {
      type: 'pictures',
      data: {
        pageId: 7,
        items: [
          { name: 'centrifugal pump', photoId: 'ov_1', title: 'Centrifugal pump in a water works', licence: 'CC BY 4.0', source: 'Openverse' },
          { name: 'cooling fan', photoId: 'gone', title: 'Cooling fan', licence: 'CC BY 2.0', source: 'Openverse' },
        ],
      },
    },
    { type: 'text', text: 'I put two pictures on Pump station. The fan picture could not be shown here; check it in the designer.' },
    { type: 'done' },
  ],
};

// The chat route answers from the script above; a turn without "done" stays open.
await page.addInitScript((turns) => {
  const real = window.fetch.bind(window);
  let n = 0;
  window.fetch = async (input, init = {}) => {
    if (String(input).endsWith('/api/v1/ai/chat') && init.method === 'POST') {
      const lines = Object.values(turns)[n++] ?? [];
      const body = new ReadableStream({
        start(c) {
          for (const l of lines) c.enqueue(new TextEncoder().encode(JSON.stringify(l) + '\n'));
          if (lines.some((l) => l.type === 'done')) c.close();
        },
      });
      return new Response(body, { status: 200, headers: { 'Content-Type': 'application/x-ndjson' } });
    }
    return real(input, init);
  };
}, TURNS);

const json = (body) => ({ status: 200, contentType: 'application/json', body: JSON.stringify(body) });
const picture = (label, colour) =>
  `<svg xmlns="http://www.w3.org/2000/svg" width="320" height="240"><rect width="320" height="240" fill="${colour}"/><circle cx="160" cy="120" r="70" fill="#ffffff55"/><text x="160" y="128" font-family="sans-serif" font-size="22" text-anchor="middle" fill="#fff">${label}</text></svg>`;
await page.route('**/api/v1/ai/**', (route) => {
  const u = new URL(route.request().url());
  if (u.pathname === '/api/v1/ai/status') return route.fulfill(json({ mode: 'tolvane', available: true, canBuild: true, canWrite: true, keySet: false }));
  if (u.pathname === '/api/v1/ai/chats') return route.fulfill(json({ projects: [], chats: [] }));
  if (u.pathname.startsWith('/api/v1/ai/thumb/')) {
    const id = u.pathname.split('/').pop();
    if (id === 'gone') return route.fulfill({ status: 502, contentType: 'text/plain', body: 'not available' });
    const colour = { ov_1: '#1D5C7A', wm_2: '#7A4B1D', ov_3: '#2F6E44' }[id] ?? '#555';
    return route.fulfill({ status: 200, contentType: 'image/svg+xml', body: picture(id, colour) });
  }
  if (u.pathname.startsWith('/api/v1/ai/chats/')) return route.fulfill({ status: 204, body: '' });
  return route.fulfill(json({ ok: true }));
});
await page.route('**/api/v1/admin/machines/4', (route) =>
  route.request().method() === 'GET'
    ? route.fulfill(json({ id: 4, name: 'press_1', scanMs: 1000, enabled: true, description: 'Line 2 hydraulic press', protocol: 'modbus_tcp' }))
    : route.fallback(),
);

try {
  await signIn(page, srv.url, { username: 'admin', password: SEED_PASSWORD });
  await page.goto(`${srv.url}/assistant`);
  const chat = page.getByRole('region', { name: 'Kelvanor AI chat' });
  await chat.getByLabel('Your question').fill('Rename the press to press_line_2 and scan it every 250 ms');
  await chat.getByRole('button', { name: 'Send' }).click();
  await chat.getByRole('table', { name: 'Proposed change' }).waitFor();
  await shot('assistant-change-diff');

  await page.getByRole('button', { name: 'New chat' }).click();
  await chat.getByLabel('Your question').fill('Find pictures for the pump screen');
  await chat.getByRole('button', { name: 'Send' }).click();
  await chat.getByRole('group', { name: 'Pictures placed' }).getByText('Preview not available').waitFor();
  await chat.getByRole('group', { name: 'Pictures found' }).scrollIntoViewIfNeeded();
  await shot('assistant-pictures-found');
  await chat.getByText('I put two pictures').scrollIntoViewIfNeeded();
  await shot('assistant-pictures-placed');
  console.log(`screenshots in ${out}`);
} finally {
  await b.close();
  await srv.close();
}
