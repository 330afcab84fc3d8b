import { describe, expect, it } from 'vitest';
import type { AIEvent } from '../api/assistant';
import { applyEvent, ask, emptyChat, failTurn, itemsOf, setApproval, thumbURL, type ChatState, type Item } from './chat';

const run = (events: AIEvent[], from: ChatState = ask(emptyChat, 'Build a screen')) => events.reduce(applyEvent, from);
const conv: AIEvent = { type: 'conversation', id: 'c0ffee', data: { projectId: null, title: 'Build a screen' } };
const plan = (done: number, work: string[][] = [[], []]): AIEvent => ({ type: 'plan', data: { steps: ['Make the machine', 'Build the screen'], done, work } });

describe('turn events to what the panel shows', () => {
  const cases: { name: string; events: AIEvent[]; items: Item[]; running: boolean }[] = [
    {
      name: 'streamed text pieces join into one answer',
      events: [conv, { type: 'text', text: 'Hel' }, { type: 'text', text: 'lo.' }, { type: 'done' }],
      items: [{ kind: 'user', text: 'Build a screen' }, { kind: 'text', text: 'Hello.' }],
      running: false,
    },
    {
      name: 'a tool shows running, then its milestone',
      events: [conv, { type: 'tool', id: 't_1', tool: 'create_screen', summary: 'Creating a screen' }, { type: 'tool_done', id: 't_1', tool: 'create_screen', ok: true, summary: 'Created the screen "Press"' }],
      items: [
        { kind: 'user', text: 'Build a screen' },
        { kind: 'tool', id: 't_1', tool: 'create_screen', summary: 'Creating a screen', state: 'ok', result: 'Created the screen "Press"' },
      ],
      running: true,
    },
    {
      name: 'a refused tool, and text after a tool starts a new bubble',
      events: [{ type: 'text', text: 'Let me.' }, { type: 'tool', id: 't_2', tool: 'do_action', summary: 'Calling Kelvanor' }, { type: 'tool_done', id: 't_2', ok: false }, { type: 'text', text: 'That was refused.' }, { type: 'done' }],
      items: [
        { kind: 'user', text: 'Build a screen' },
        { kind: 'text', text: 'Let me.' },
        { kind: 'tool', id: 't_2', tool: 'do_action', summary: 'Calling Kelvanor', state: 'refused', result: '' },
        { kind: 'text', text: 'That was refused.' },
      ],
      running: false,
    },
    {
      name: 'the plan is one checklist updated where it stands',
      events: [plan(0), { type: 'text', text: 'Working.' }, plan(1, [['Made the machine'], []]), plan(2, [['Made the machine'], ['Created the screen']])],
      items: [
        { kind: 'user', text: 'Build a screen' },
        { kind: 'plan', plan: { steps: ['Make the machine', 'Build the screen'], done: 2, work: [['Made the machine'], ['Created the screen']] } },
        { kind: 'text', text: 'Working.' },
      ],
      running: true,
    },
    {
      name: 'an approval card waits with what the change is',
      events: [{ type: 'approval', id: 't_3', summary: 'Publish the screen', data: { action: 'Publish the screen', method: 'POST', path: '/api/v1/admin/pages/4/publish', body: '{"note":"x"}' } }],
      items: [
        { kind: 'user', text: 'Build a screen' },
        { kind: 'approval', id: 't_3', action: 'Publish the screen', method: 'POST', path: '/api/v1/admin/pages/4/publish', body: '{"note":"x"}', state: 'waiting', error: '' },
      ],
      running: true,
    },
    {
      name: 'a machine value change shows the tag, the value now and exactly the value to be written',
      events: [
        {
          type: 'approval',
          id: 't_6',
          summary: 'Raise the speed',
          data: { tag: 'Press.speed', label: 'Line speed', machine: 'Press', current: null, value: 42, unit: 'm/min' },
        },
      ],
      items: [
        { kind: 'user', text: 'Build a screen' },
        {
          kind: 'approval',
          id: 't_6',
          action: 'Raise the speed',
          method: '',
          path: '',
          body: '',
          state: 'waiting',
          error: '',
          write: { tag: 'Press.speed', label: 'Line speed', machine: 'Press', current: 'unknown', value: '42', unit: 'm/min' },
        },
      ],
      running: true,
    },
    {
      name: 'an error ends the turn: what ran is stopped, what waited no longer waits, the sentence shows',
      events: [
        { type: 'tool', id: 't_4', tool: 'list_pages', summary: 'Looking at the screens' },
        { type: 'approval', id: 't_5', summary: 'Delete it', data: {} },
        { type: 'error', id: 'AI_OVERLOADED', text: 'Kelvanor AI is very busy right now. Try again in a minute.' },
      ],
      items: [
        { kind: 'user', text: 'Build a screen' },
        { kind: 'tool', id: 't_4', tool: 'list_pages', summary: 'Looking at the screens', state: 'stopped', result: '' },
        { kind: 'approval', id: 't_5', action: 'Delete it', method: '', path: '', body: '', state: 'ended', error: '' },
        { kind: 'error', code: 'AI_OVERLOADED', text: 'Kelvanor AI is very busy right now. Try again in a minute.' },
      ],
      running: false,
    },
    {
      name: 'events the panel does not show change nothing, a plan without steps is ignored',
      events: [{ type: 'refresh', summary: '/admin/pages' }, { type: 'usage', data: {} }, { type: 'plan', data: { done: 1 } }, { type: 'tool_done', id: 'unknown', ok: true }],
      items: [{ kind: 'user', text: 'Build a screen' }],
      running: true,
    },
  ];
  it.each(cases)('$name', ({ events, items, running }) => {
    const s = run(events);
    expect(s.items).toEqual(items);
    expect(s.running).toBe(running);
  });

  it('takes the conversation id, title and project from the first line, and the level', () => {
    const s = run([{ type: 'conversation', id: 'abc', data: { projectId: 7, title: 'Press line' } }, { type: 'level', text: 'low' }]);
    expect(s).toMatchObject({ conversationId: 'abc', title: 'Press line', projectId: 7, level: 'low' });
  });

  it('a tool_done of an earlier turn does not touch a tool of this one', () => {
    let s = run([{ type: 'tool', id: 't_1', tool: 'x', summary: 'X' }, { type: 'done' }]);
    s = run([{ type: 'tool', id: 't_1', tool: 'x', summary: 'X' }, { type: 'tool_done', id: 't_1', ok: true }], ask(s, 'again'));
    expect(s.items.filter((i) => i.kind === 'tool').map((i) => (i as { state: string }).state)).toEqual(['stopped', 'ok']);
  });

  it('a broken stream adds its sentence once, and only to a running turn', () => {
    const s = failTurn(run([{ type: 'text', text: 'Half' }]), 'Lost.');
    expect(s.items.at(-1)).toEqual({ kind: 'error', text: 'Lost.', code: '' });
    expect(failTurn(s, 'Again.')).toBe(s);
    expect(failTurn(run([{ type: 'done' }]), 'Lost.').items.some((i) => i.kind === 'error')).toBe(false);
  });

  it('approval answers change only their own card', () => {
    const s = run([
      { type: 'approval', id: 'a', summary: 'A' },
      { type: 'approval', id: 'b', summary: 'B' },
    ]);
    const t = setApproval(s, 'b', 'declined');
    expect(t.items.filter((i) => i.kind === 'approval').map((i) => (i as { state: string }).state)).toEqual(['waiting', 'declined']);
  });

  it('a stored display reads back only known items', () => {
    expect(itemsOf([{ kind: 'user', text: 'x' }, { kind: 'evil' }, 3, null])).toEqual([{ kind: 'user', text: 'x' }]);
    expect(itemsOf({ items: [] })).toEqual([]);
  });
});

describe('what the building and picture tools show', () => {
  const tool: AIEvent = { type: 'tool', id: 't_b', tool: 'build_equipment_screen', summary: 'Building an equipment screen' };
  it('progress stands in the running line; a screen gathers its changes in one entry per turn', () => {
    const s = run([
      conv,
      tool,
      { type: 'tool_progress', id: 't_b', summary: 'Building the screen: pictures 1 of 2' },
      { type: 'tool_progress', id: 'other', summary: 'Not this one' },
      { type: 'screen', id: '12', summary: 'Created', data: { name: 'Chiller' } },
      { type: 'screen', id: '13', summary: 'Added 2 pictures', data: { name: 'Pumps' } },
      { type: 'screen', id: '12', summary: 'Built 2 KPI tiles and 3 equipment cards' },
      { type: 'screen', summary: 'no page id' },
    ]);
    expect(s.items.slice(1)).toEqual([
      { kind: 'tool', id: 't_b', tool: 'build_equipment_screen', summary: 'Building the screen: pictures 1 of 2', state: 'running', result: '' },
      { kind: 'screen', pageId: '13', name: 'Pumps', changes: ['Added 2 pictures'] },
      { kind: 'screen', pageId: '12', name: 'Chiller', changes: ['Created', 'Built 2 KPI tiles and 3 equipment cards'] },
    ]);
    // The next turn starts its own entry for the same screen.
    const t = run([{ type: 'screen', id: '12', summary: 'Moved the gauge', data: { name: 'Chiller' } }], ask(s, 'again'));
    expect(t.items.filter((i) => i.kind === 'screen').map((i) => (i as { changes: string[] }).changes)).toEqual([
      ['Added 2 pictures'],
      ['Created', 'Built 2 KPI tiles and 3 equipment cards'],
      ['Moved the gauge'],
    ]);
  });

  it('placed pictures keep the conversation for their previews; entries without a picture id are dropped', () => {
    const s = run([
      conv,
      {
        type: 'pictures',
        data: {
          pageId: 12,
          items: [
            { name: 'centrifugal pump', photoId: 'ov_9f', title: 'Centrifugal pump', licence: 'CC BY 4.0', source: 'Openverse' },
            { name: 'no id', title: 'x' },
            'junk',
          ],
        },
      },
      { type: 'pictures', data: { pageId: 12, items: [] } },
      { type: 'pictures' },
    ]);
    expect(s.items.slice(1)).toEqual([
      {
        kind: 'pictures',
        conversationId: 'c0ffee',
        pageId: 12,
        items: [{ name: 'centrifugal pump', photoId: 'ov_9f', title: 'Centrifugal pump', licence: 'CC BY 4.0', source: 'Openverse' }],
      },
    ]);
  });

  it('a picture search shows its photos and symbols, and an empty one says so', () => {
    const s = run([
      conv,
      {
        type: 'images',
        data: {
          query: 'pump',
          photos: [{ id: 'wm_7', title: 'Pump', thumb: 'https://x/t.jpg', page: 'https://x/p', source: 'Wikimedia Commons', licence: 'CC BY-SA 2.0', credit: 'A. B.' }],
          symbols: [{ symbolId: 'sy_1', symbolVersion: 2, name: 'Pump', category: 'Pumps', preview: '/api/v1/app/symbols/sy_1/2' }],
        },
      },
      { type: 'images', data: { query: 'nothing', photos: [], symbols: null } },
    ]);
    expect(s.items.slice(1)).toEqual([
      {
        kind: 'images',
        conversationId: 'c0ffee',
        query: 'pump',
        photos: [{ id: 'wm_7', title: 'Pump', page: 'https://x/p', source: 'Wikimedia Commons', licence: 'CC BY-SA 2.0', credit: 'A. B.' }],
        symbols: [{ symbolId: 'sy_1', name: 'Pump', category: 'Pumps' }],
      },
      { kind: 'images', conversationId: 'c0ffee', query: 'nothing', photos: [], symbols: [] },
    ]);
    expect(itemsOf(s.items)).toEqual(s.items);
  });

  it('a preview address escapes its parts', () => {
    expect(thumbURL('c 1', 'ov_a/b')).toBe('/api/v1/ai/thumb/c%201/ov_a%2Fb');
  });

  it('an approval knows the tool that asks', () => {
    const s = run([
      { type: 'tool', id: 't_e', tool: 'create_equipment', summary: 'Creating equipment' },
      { type: 'approval', id: 't_e', summary: 'Create the Chiller machine with simulated tags', data: { action: 'x', method: 'POST', body: '{"machines":"Chiller","tags":"1: temp"}' } },
    ]);
    expect(s.items.at(-1)).toMatchObject({ kind: 'approval', tool: 'create_equipment', body: '{"machines":"Chiller","tags":"1: temp"}' });
  });
});
