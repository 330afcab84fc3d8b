import { QueryClient, QueryClientProvider } from '@tanstack/react-query';
import { cleanup, fireEvent, render, screen, waitFor, within } from '@testing-library/react';
import { MemoryRouter } from 'react-router';
import { afterEach, describe, expect, it } from 'vitest';
import type { AIEvent, AIStatus } from '../api/assistant';
import { ApiClient } from '../api/client';
import { ShellContext } from '../shell/context';
import { envelope, fakeFetch, type Handler } from '../test/fakes';
import { meOf, renderScreen } from '../test/screen';
import { Assistant } from './Assistant';
import { AssistantSettings, NO_WAY_IN } from './AssistantSettings';

afterEach(cleanup);

const available: AIStatus = { mode: 'tolvane', available: true, canBuild: true, canWrite: true, keySet: false };

// A chat stream the test writes line by line and ends.
class Stream {
  private ctl!: ReadableStreamDefaultController<Uint8Array>;
  readonly body = new ReadableStream<Uint8Array>({ start: (c) => void (this.ctl = c) });
  send(...events: AIEvent[]) {
    for (const e of events) this.ctl.enqueue(new TextEncoder().encode(JSON.stringify(e) + '\n'));
  }
  // Half a line first: the panel must wait for its end.
  sendSplit(e: AIEvent) {
    const t = JSON.stringify(e) + '\n';
    this.ctl.enqueue(new TextEncoder().encode(t.slice(0, 5)));
    this.ctl.enqueue(new TextEncoder().encode(t.slice(5)));
  }
  end() {
    this.ctl.close();
  }
}

function renderChat(routes: Record<string, Handler>, turns: (Stream | Handler)[]) {
  const f = fakeFetch({
    'GET /ai/status': () => ({ status: 200, body: available }),
    'GET /ai/chats': () => ({ status: 200, body: { projects: [], chats: [] } }),
    'PUT /ai/chats/c1/display': () => ({ status: 204 }),
    ...routes,
  });
  const chatBodies: unknown[] = [];
  const fetchFn = async (input: RequestInfo | URL, init: RequestInit = {}) => {
    if (String(input).endsWith('/ai/chat') && init.method === 'POST') {
      chatBodies.push(JSON.parse(String(init.body)));
      const t = turns.shift();
      if (!t) throw new Error('no turn scripted');
      if (t instanceof Stream) return new Response(t.body, { status: 200, headers: { 'Content-Type': 'application/x-ndjson' } });
      return f.fetch(input, init).then(() => {
        const a = (t as (r: unknown) => { status: number; body?: unknown })(null);
        return new Response(JSON.stringify(a.body), { status: a.status });
      });
    }
    return f.fetch(input, init);
  };
  const api = new ApiClient({ fetch: fetchFn as typeof fetch });
  const queries = new QueryClient({ defaultOptions: { queries: { retry: false } } });
  render(
    <ShellContext.Provider value={{ api, me: meOf(), onMe: () => {}, signOut: async () => {} }}>
      <QueryClientProvider client={queries}>
        <MemoryRouter>
          <Assistant />
        </MemoryRouter>
      </QueryClientProvider>
    </ShellContext.Provider>,
  );
  return { sent: f.sent, chatBodies };
}

async function ask(text: string) {
  fireEvent.change(await screen.findByLabelText('Your question'), { target: { value: text } });
  fireEvent.click(screen.getByRole('button', { name: 'Send' }));
}

const opening: AIEvent = { type: 'conversation', id: 'c1', data: { projectId: null, title: 'Publish the press screen' } };
const approval: AIEvent = {
  type: 'approval',
  id: 't_9',
  summary: 'Publish the press screen',
  data: { action: 'Publish the press screen', method: 'POST', path: '/api/v1/admin/pages/3/publish' },
};

describe('assistant chat', () => {
  it('shows tools as they run, waits at an approval, sends the answer and goes on', async () => {
    const turn = new Stream();
    const f = renderChat({ 'POST /ai/approve': () => ({ status: 200, body: { ok: true } }) }, [turn]);
    await ask('Publish the press screen');
    turn.send(opening, { type: 'plan', data: { steps: ['Check the screen', 'Publish it'], done: 0, work: [[], []] } });
    turn.sendSplit({ type: 'tool', id: 't_8', tool: 'list_pages', summary: 'Looking at the screens' });
    const tool = await screen.findByText('Looking at the screens');
    expect(tool.parentElement?.textContent).toContain('Running');
    expect(screen.getByRole('button', { name: 'Stop' })).toBeTruthy();
    turn.send({ type: 'tool_done', id: 't_8', tool: 'list_pages', ok: true, summary: 'Looked at the screens' }, approval);
    const card = await screen.findByRole('group', { name: 'Approval' });
    expect(within(card).getByText('POST /api/v1/admin/pages/3/publish')).toBeTruthy();
    expect(tool.parentElement?.textContent).toContain('Looked at the screens');

    fireEvent.click(within(card).getByRole('button', { name: 'Approve' }));
    await within(card).findByText('Approved');
    expect(f.sent.find((s) => s.path === '/ai/approve')?.body).toEqual({ conversationId: 'c1', id: 't_9', approve: true });

    turn.send(
      { type: 'tool_done', id: 't_9', ok: true, summary: 'Published the screen' },
      { type: 'plan', data: { steps: ['Check the screen', 'Publish it'], done: 2, work: [['Looked at the screens'], ['Published the screen']] } },
      { type: 'text', text: 'The screen is published.' },
      { type: 'done' },
    );
    turn.end();
    await screen.findByText('The screen is published.');
    expect(within(screen.getByLabelText('Plan')).getByText('Plan · 2 of 2 done')).toBeTruthy();
    await waitFor(() => expect(f.sent.some((s) => s.method === 'PUT' && s.path === '/ai/chats/c1/display')).toBe(true));
    const saved = f.sent.find((s) => s.path === '/ai/chats/c1/display')?.body as { items: { kind: string; state?: string }[] };
    expect(saved.items.map((i) => i.kind)).toEqual(['user', 'plan', 'tool', 'approval', 'text']);
    expect(saved.items[3].state).toBe('approved');
    expect(screen.queryByRole('button', { name: 'Stop' })).toBeNull();
    expect(f.chatBodies[0]).toEqual({ conversationId: '', message: 'Publish the press screen', projectId: null });
  });

  it('a machine value change card shows the tag, the value now and the value to be written', async () => {
    const turn = new Stream();
    renderChat({ 'POST /ai/approve': () => ({ status: 200, body: { ok: true } }) }, [turn]);
    await ask('Raise the speed');
    turn.send(opening, {
      type: 'approval',
      id: 't_11',
      summary: 'Raise the line speed for the trial',
      data: { tag: 'Press.speed', label: 'Line speed', machine: 'Press', current: 12.5, value: 42, unit: 'm/min' },
    });
    const card = await screen.findByRole('group', { name: 'Approval' });
    expect(within(card).getByText('Raise the line speed for the trial')).toBeTruthy();
    expect(within(card).getByText('Press.speed')).toBeTruthy();
    expect(card.textContent).toContain('Line speed');
    expect(card.textContent).toContain('Now 12.5 m/min, will be set to 42 m/min');
    expect(within(card).getByRole('button', { name: 'Approve' })).toBeTruthy();
  });

  it('a change of something that exists reads it first and shows before and after', async () => {
    const turn = new Stream();
    const f = renderChat(
      {
        'POST /ai/approve': () => ({ status: 200, body: { ok: true } }),
        'GET /admin/machines/4': () => ({ status: 200, body: { id: 4, name: 'Press', scanMs: 500, enabled: true } }),
      },
      [turn],
    );
    await ask('Rename the press');
    turn.send(opening, { type: 'tool', id: 't_12', tool: 'do_action', summary: 'Working in Kelvanor' }, {
      type: 'approval',
      id: 't_12',
      summary: 'Rename the press',
      data: { action: 'Rename the press', method: 'PUT', path: '/admin/machines/4', body: '{"name":"Press 2","scanMs":500}' },
    });
    const card = await screen.findByRole('group', { name: 'Approval' });
    const diff = await within(card).findByRole('table', { name: 'Proposed change' });
    const row = within(diff).getByRole('row', { name: /name/ });
    expect(within(row).getAllByRole('cell').map((c) => c.textContent)).toEqual(['Press', 'Press 2']);
    expect(card.textContent).toContain('1 field stays as it is.');
    expect(f.sent.filter((s) => s.path === '/admin/machines/4').map((s) => s.method)).toEqual(['GET']);
    fireEvent.click(within(card).getByRole('button', { name: 'Approve' }));
    await within(card).findByText('Approved');
    // The table stays as it was asked; the state is not read again.
    expect(within(card).getByRole('table', { name: 'Proposed change' })).toBeTruthy();
    expect(f.sent.filter((s) => s.path === '/admin/machines/4')).toHaveLength(1);
  });

  it('draws placed pictures from their previews and links the changed screen to its designer', async () => {
    const turn = new Stream();
    renderChat({}, [turn]);
    await ask('Put a pump picture on the chiller screen');
    turn.send(
      opening,
      { type: 'tool', id: 't_13', tool: 'add_pictures', summary: 'Adding pictures' },
      { type: 'tool_progress', id: 't_13', summary: 'Finding pictures: 1 of 1 (pump)' },
    );
    await screen.findByText('Finding pictures: 1 of 1 (pump)');
    turn.send(
      { type: 'screen', id: '12', summary: 'Added 1 pictures', data: { name: 'Chiller overview' } },
      { type: 'pictures', data: { pageId: 12, items: [{ name: 'pump', photoId: 'ov_1', title: 'Centrifugal pump', licence: 'CC BY 4.0', source: 'Openverse' }] } },
    );
    const placed = await screen.findByRole('group', { name: 'Pictures placed' });
    const img = within(placed).getByRole('img', { name: 'Centrifugal pump' });
    expect(img.getAttribute('src')).toBe('/api/v1/ai/thumb/c1/ov_1');
    expect(placed.textContent).toContain('Openverse · CC BY 4.0');
    const shown = screen.getByRole('group', { name: 'Screen Chiller overview' });
    expect(within(shown).getByRole('link', { name: 'Open in the designer' }).getAttribute('href')).toBe('/admin/pages/12');
    expect(shown.textContent).toContain('Added 1 pictures');
    // A preview that cannot be had says so in its place.
    fireEvent.error(img);
    expect(await within(placed).findByText('Preview not available')).toBeTruthy();
  });

  it('declines, and shows an approval that is no longer waiting with the server sentence', async () => {
    const turn = new Stream();
    let n = 0;
    const f = renderChat(
      {
        'POST /ai/approve': () => (++n === 1 ? { status: 200, body: { ok: true } } : envelope(404, 'NOT_FOUND', 'That request is no longer waiting.')),
      },
      [turn],
    );
    await ask('Change two things');
    turn.send(opening, approval, { ...approval, id: 't_10', summary: 'Delete the old screen' });
    const cards = await screen.findAllByRole('group', { name: 'Approval' });
    expect(cards).toHaveLength(2);
    fireEvent.click(within(cards[0]).getByRole('button', { name: 'Decline' }));
    await within(cards[0]).findByText('Declined');
    fireEvent.click(within(cards[1]).getByRole('button', { name: 'Approve' }));
    await within(cards[1]).findByText('That request is no longer waiting.');
    expect(within(cards[1]).getByText('No longer waiting')).toBeTruthy();
    expect(f.sent.filter((s) => s.path === '/ai/approve').map((s) => (s.body as { approve: boolean }).approve)).toEqual([false, true]);
  });

  it('a turn the server refuses or that fails shows the sentence and the chat takes the next question', async () => {
    const failing = new Stream();
    const next = new Stream();
    const f = renderChat({}, [() => envelope(503, 'AI_UNAVAILABLE', 'An administrator needs to enter your AI key in Settings > Kelvanor AI.'), failing, next]);
    await ask('Hello');
    expect((await screen.findByRole('alert')).textContent).toBe('An administrator needs to enter your AI key in Settings > Kelvanor AI.');

    await ask('Hello again');
    failing.send(opening, { type: 'error', id: 'AI_OVERLOADED', text: 'Kelvanor AI is very busy right now. Try again in a minute.' });
    failing.end();
    await screen.findByText('Kelvanor AI is very busy right now. Try again in a minute.');
    await waitFor(() => expect(screen.queryByRole('button', { name: 'Stop' })).toBeNull());

    await ask('Third time');
    next.send({ ...opening }, { type: 'text', text: 'Here I am.' }, { type: 'done' });
    next.end();
    await screen.findByText('Here I am.');
    // The failed turn's conversation goes on.
    expect(f.chatBodies.map((b) => (b as { conversationId: string }).conversationId)).toEqual(['', '', 'c1']);
  });

  it('a stream that breaks off says so', async () => {
    const turn = new Stream();
    renderChat({}, [turn]);
    await ask('Hi');
    turn.send(opening, { type: 'text', text: 'Half an ans' });
    turn.end();
    await screen.findByText('The connection to the server was lost before the answer ended.');
  });

  it('Stop asks the server to stop this conversation', async () => {
    const turn = new Stream();
    const f = renderChat({ 'POST /ai/stop': () => ({ status: 200, body: { ok: true } }) }, [turn]);
    await ask('Do a long thing');
    turn.send(opening, { type: 'tool', id: 't_1', tool: 'list_pages', summary: 'Looking at the screens' });
    await screen.findByText('Looking at the screens');
    fireEvent.click(screen.getByRole('button', { name: 'Stop' }));
    await waitFor(() => expect(f.sent.find((s) => s.path === '/ai/stop')?.body).toEqual({ conversationId: 'c1' }));
    turn.send({ type: 'error', text: 'Stopped.' });
    turn.end();
    await screen.findByText('Stopped.');
    expect(screen.getByText('Looking at the screens').parentElement?.textContent).toContain('Stopped');
  });

  it('reopens a stored chat with what it showed and goes on in the same conversation', async () => {
    const turn = new Stream();
    const f = renderChat(
      {
        'GET /ai/chats': () => ({
          status: 200,
          body: { projects: [{ id: 4, name: 'Press line', instructions: '', chats: 1, updatedAt: '2026-12-17T01:00:00Z' }], chats: [{ id: 'c1', title: 'Old question', projectId: 4, updatedAt: '2026-12-17T01:00:00Z' }] },
        }),
        'GET /ai/chats/c1': () => ({
          status: 200,
          body: { id: 'c1', title: 'Old question', projectId: 4, updatedAt: '2026-12-17T01:00:00Z', display: [{ kind: 'user', text: 'Old question' }, { kind: 'text', text: 'Old answer' }] },
        }),
        'PUT /ai/chats/c1': () => ({ status: 204 }),
        'DELETE /ai/chats/c1': () => ({ status: 204 }),
      },
      [turn],
    );
    const project = await screen.findByLabelText('Project Press line');
    fireEvent.click(within(project).getByRole('button', { name: 'Old question' }));
    await screen.findByText('Old answer');
    await ask('And now?');
    turn.send(opening, { type: 'done' });
    turn.end();
    await waitFor(() => expect(f.chatBodies).toHaveLength(1));
    expect(f.chatBodies[0]).toMatchObject({ conversationId: 'c1', message: 'And now?' });

    await waitFor(() => expect(screen.queryByRole('button', { name: 'Stop' })).toBeNull());
    fireEvent.click(screen.getByRole('button', { name: 'Rename' }));
    fireEvent.change(screen.getByLabelText('Chat name'), { target: { value: 'Press questions' } });
    fireEvent.click(screen.getByRole('button', { name: 'Save' }));
    await waitFor(() => expect(f.sent.find((s) => s.method === 'PUT' && s.path === '/ai/chats/c1')?.body).toEqual({ title: 'Press questions' }));
    fireEvent.change(screen.getByLabelText('Project of this chat'), { target: { value: '' } });
    await waitFor(() => expect(f.sent.filter((s) => s.method === 'PUT' && s.path === '/ai/chats/c1').map((s) => s.body)).toContainEqual({ projectId: null }));
    fireEvent.click(screen.getByRole('button', { name: 'Delete' }));
    await waitFor(() => expect(f.sent.some((s) => s.method === 'DELETE' && s.path === '/ai/chats/c1')).toBe(true));
    await screen.findByText('Ask Kelvanor AI');
  });

  it('tells a person who may not use it why', async () => {
    renderScreen(<Assistant />, {
      'GET /ai/status': () => ({ status: 200, body: { mode: 'tolvane', available: false, reason: 'Your role cannot use Kelvanor AI. An administrator can change this in Settings.', canBuild: false, canWrite: false, keySet: false } }),
    });
    // The server's reason, naming the menu the settings are in.
    expect(await screen.findByText('Your role cannot use Kelvanor AI. An administrator can change this in Administer › Kelvanor AI.')).toBeTruthy();
    expect(screen.queryByLabelText('Your question')).toBeNull();
  });
});

describe('assistant settings', () => {
  const view = { roles: ['admin', 'supervisor'], allowBuild: true, allowWrites: true, imageSearch: true, keySet: true, mode: 'own_key' };

  it('sends every switch, never the stored key, and the key only when typed', async () => {
    const f = renderScreen(<AssistantSettings />, {
      'GET /admin/ai': () => ({ status: 200, body: view }),
      'PUT /admin/ai': (r) => ({ status: 200, body: { ...view, ...(r.body as object), keySet: true } }),
    });
    const key = (await screen.findByLabelText('Own AI key')) as HTMLInputElement;
    expect(key.value).toBe('');
    expect(key.type).toBe('password');
    expect(screen.getByText('A key is stored. It is never shown again.')).toBeTruthy();
    fireEvent.click(screen.getByLabelText('Operators'));
    fireEvent.click(screen.getByLabelText(/Search the web/));
    fireEvent.click(screen.getByRole('button', { name: 'Save' }));
    await screen.findByText('Saved.');
    fireEvent.change(key, { target: { value: '  sk-test-0123456789abcdef  ' } });
    fireEvent.click(screen.getByRole('button', { name: 'Save' }));
    await waitFor(() => expect(f.sent.filter((s) => s.method === 'PUT')).toHaveLength(2));
    const [first, second] = f.sent.filter((s) => s.method === 'PUT').map((s) => s.body);
    expect(first).toEqual({ roles: ['admin', 'supervisor', 'user'], allowBuild: true, allowWrites: true, imageSearch: false, model: '' });
    expect(second).toMatchObject({ ownKey: 'sk-test-0123456789abcdef' });
    await waitFor(() => expect((screen.getByLabelText('Own AI key') as HTMLInputElement).value).toBe(''));
  });

  it('removes the key on request and shows a refused key at its field', async () => {
    const f = renderScreen(<AssistantSettings />, {
      'GET /admin/ai': () => ({ status: 200, body: view }),
      'PUT /admin/ai': () => envelope(422, 'VALIDATION_FAILED', 'This does not look like an AI key.', 'ownKey'),
    });
    fireEvent.click(await screen.findByLabelText('Remove the stored key'));
    fireEvent.click(screen.getByRole('button', { name: 'Save' }));
    expect(await screen.findByText('This does not look like an AI key.')).toBeTruthy();
    expect(f.sent.find((s) => s.method === 'PUT')?.body).toMatchObject({ ownKey: '' });
  });
});

describe('assistant settings status', () => {
  const reason = 'An administrator needs to enter your AI key in Settings > Kelvanor AI.';
  it.each([
    // Neither a key nor the relay's credential: both ways in are named.
    ['own_key', false, false, NO_WAY_IN, 'Not reached yet: it needs the plant’s own key (below) or the server’s Skyloft relay credential.'],
    ['own_key', true, true, null, 'With the plant’s own AI key.'],
    ['tolvane', false, true, null, 'Through the Skyloft relay, with this server’s relay credential: no key of your own is needed.'],
  ] as const)('mode %s, key stored %s: says what is missing', async (mode, keySet, available, warning, how) => {
    renderScreen(<AssistantSettings />, {
      'GET /admin/ai': () => ({ status: 200, body: { roles: ['admin'], allowBuild: true, allowWrites: true, imageSearch: true, keySet, mode } }),
      'GET /ai/status': () => ({ status: 200, body: { mode, available, ...(available ? {} : { reason }), canBuild: available, canWrite: available, keySet } }),
    });
    expect(await screen.findByText(how)).toBeTruthy();
    if (warning) expect(await screen.findByText(warning)).toBeTruthy();
    else await screen.findByText(/Kelvanor AI is available to you/);
    expect(screen.queryByText(reason)).toBeNull();
  });
});
