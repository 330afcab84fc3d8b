// What the chat panel shows, built from the person's questions and the events of each
// turn. Pure: the panel keeps the list, stores it with the chat and draws it.
import type { AIEvent } from '../api/assistant';

export type ToolState = 'running' | 'ok' | 'refused' | 'stopped';
export type ApprovalState = 'waiting' | 'sending' | 'approved' | 'declined' | 'ended';

export interface PlanView {
  steps: string[];
  done: number;
  work: string[][];
}

export type Item =
  | { kind: 'user'; text: string }
  | { kind: 'text'; text: string }
  | { kind: 'tool'; id: string; tool: string; summary: string; state: ToolState; result: string }
  | { kind: 'plan'; plan: PlanView }
  | {
      kind: 'approval';
      id: string;
      action: string;
      method: string;
      path: string;
      body: string;
      state: ApprovalState;
      error: string;
      // A machine value change: the tag and exactly the value that will be written.
      write?: WriteCard;
      // The tool that asks, when its call is shown above the card.
      tool?: string;
    }
  // A screen the assistant built or changed in this turn, with what changed, in order.
  | { kind: 'screen'; pageId: string; name: string; changes: string[] }
  // Pictures placed on a screen, drawn from their previews.
  | { kind: 'pictures'; conversationId: string; pageId: number; items: PlacedPicture[] }
  // What a picture search found, for the person to pick from.
  | { kind: 'images'; conversationId: string; query: string; photos: FoundPhoto[]; symbols: FoundSymbol[] }
  // What the server's check of the changed screens found and the assistant left.
  | { kind: 'finding'; text: string }
  | { kind: 'error'; text: string; code: string };

export interface PlacedPicture {
  name: string;
  photoId: string;
  title: string;
  licence: string;
  source: string;
}

export interface FoundPhoto {
  id: string;
  title: string;
  source: string;
  licence: string;
  credit: string;
  page: string;
}

export interface FoundSymbol {
  symbolId: string;
  name: string;
  category: string;
}

export interface WriteCard {
  tag: string;
  label: string;
  machine: string;
  current: string;
  value: string;
  unit: string;
}

export interface ChatState {
  conversationId: string;
  title: string;
  projectId: number | null;
  items: Item[];
  running: boolean;
  // The thinking level the server chose for this turn, when it chose one.
  level: string;
}

export const emptyChat: ChatState = { conversationId: '', title: '', projectId: null, items: [], running: false, level: '' };

export function ask(s: ChatState, text: string): ChatState {
  return { ...s, running: true, level: '', items: [...s.items, { kind: 'user', text }] };
}

const str = (v: unknown) => (typeof v === 'string' ? v : '');
const isObject = (v: unknown): v is Record<string, unknown> => typeof v === 'object' && v !== null && !Array.isArray(v);
// A machine value as the person reads it; none is unknown.
const shown = (v: unknown) => (v === null || v === undefined ? 'unknown' : typeof v === 'string' ? v : JSON.stringify(v));

function planOf(d: unknown): PlanView | null {
  if (typeof d !== 'object' || d === null) return null;
  const o = d as { steps?: unknown; done?: unknown; work?: unknown };
  if (!Array.isArray(o.steps)) return null;
  const steps = o.steps.map(str);
  const done = typeof o.done === 'number' ? Math.max(0, Math.min(steps.length, Math.trunc(o.done))) : 0;
  const work = steps.map((_, i) => (Array.isArray(o.work) && Array.isArray(o.work[i]) ? (o.work[i] as unknown[]).map(str) : []));
  return { steps, done, work };
}

// Where the preview of a picture found in a conversation is read.
export const thumbURL = (conversationId: string, photoId: string) =>
  `/api/v1/ai/thumb/${encodeURIComponent(conversationId)}/${encodeURIComponent(photoId)}`;

// The last item of this turn (after the person's last question) that matches.
function lastOfTurn(items: Item[], match: (it: Item) => boolean): number {
  for (let i = items.length - 1; i >= 0; i--) {
    if (items[i].kind === 'user') return -1;
    if (match(items[i])) return i;
  }
  return -1;
}

function replace(items: Item[], i: number, it: Item): Item[] {
  const next = items.slice();
  next[i] = it;
  return next;
}

export function applyEvent(s: ChatState, e: AIEvent): ChatState {
  const items = s.items;
  switch (e.type) {
    case 'conversation': {
      const d = (e.data ?? {}) as { projectId?: unknown; title?: unknown };
      return {
        ...s,
        conversationId: e.id ?? s.conversationId,
        title: s.title || str(d.title),
        projectId: typeof d.projectId === 'number' ? d.projectId : null,
      };
    }
    case 'text': {
      const t = e.text ?? '';
      if (t === '') return s;
      const last = items[items.length - 1];
      if (last && last.kind === 'text') return { ...s, items: replace(items, items.length - 1, { kind: 'text', text: last.text + t }) };
      return { ...s, items: [...items, { kind: 'text', text: t }] };
    }
    case 'level':
      return { ...s, level: e.text ?? '' };
    case 'tool': {
      const id = e.id ?? '';
      const summary = e.summary || e.tool || 'Working';
      return { ...s, items: [...items, { kind: 'tool', id, tool: e.tool ?? '', summary, state: 'running', result: '' }] };
    }
    case 'tool_progress': {
      // The progress text stands in place of the running tool's line.
      const i = lastOfTurn(items, (it) => it.kind === 'tool' && it.id === (e.id ?? '') && it.state === 'running');
      if (i < 0 || !e.summary) return s;
      return { ...s, items: replace(items, i, { ...(items[i] as Extract<Item, { kind: 'tool' }>), summary: e.summary }) };
    }
    case 'screen': {
      const pageId = e.id ?? '';
      if (pageId === '') return s;
      const name = str((e.data as { name?: unknown } | undefined)?.name);
      const change = e.summary ?? '';
      // One entry per screen and turn, its changes listed as they come; it moves down to the
      // latest change, where the person is reading.
      const i = lastOfTurn(items, (it) => it.kind === 'screen' && it.pageId === pageId);
      if (i >= 0) {
        const it = items[i] as Extract<Item, { kind: 'screen' }>;
        const moved: Item = { ...it, name: name || it.name, changes: change ? [...it.changes, change] : it.changes };
        return { ...s, items: [...items.slice(0, i), ...items.slice(i + 1), moved] };
      }
      return { ...s, items: [...items, { kind: 'screen', pageId, name, changes: change ? [change] : [] }] };
    }
    case 'pictures': {
      const d = (e.data ?? {}) as { pageId?: unknown; items?: unknown };
      const list = Array.isArray(d.items) ? d.items.filter(isObject) : [];
      const placed = list
        .map((p) => ({ name: str(p.name), photoId: str(p.photoId), title: str(p.title), licence: str(p.licence), source: str(p.source) }))
        .filter((p) => p.photoId !== '');
      if (placed.length === 0) return s;
      const pageId = typeof d.pageId === 'number' ? d.pageId : 0;
      return { ...s, items: [...items, { kind: 'pictures', conversationId: s.conversationId, pageId, items: placed }] };
    }
    case 'images': {
      const d = (e.data ?? {}) as { query?: unknown; photos?: unknown; symbols?: unknown };
      const photos = (Array.isArray(d.photos) ? d.photos.filter(isObject) : [])
        .map((p) => ({ id: str(p.id), title: str(p.title), source: str(p.source), licence: str(p.licence), credit: str(p.credit), page: str(p.page) }))
        .filter((p) => p.id !== '');
      const symbols = (Array.isArray(d.symbols) ? d.symbols.filter(isObject) : [])
        .map((x) => ({ symbolId: str(x.symbolId), name: str(x.name), category: str(x.category) }))
        .filter((x) => x.symbolId !== '');
      return { ...s, items: [...items, { kind: 'images', conversationId: s.conversationId, query: str(d.query), photos, symbols }] };
    }
    case 'tool_done': {
      const i = lastOfTurn(items, (it) => it.kind === 'tool' && it.id === (e.id ?? '') && it.state === 'running');
      if (i < 0) return s;
      const it = items[i] as Extract<Item, { kind: 'tool' }>;
      return { ...s, items: replace(items, i, { ...it, state: e.ok ? 'ok' : 'refused', result: e.summary ?? '' }) };
    }
    case 'plan': {
      const plan = planOf(e.data);
      if (!plan) return s;
      // One checklist per turn, updated where it stands.
      const i = lastOfTurn(items, (it) => it.kind === 'plan');
      if (i >= 0) return { ...s, items: replace(items, i, { kind: 'plan', plan }) };
      return { ...s, items: [...items, { kind: 'plan', plan }] };
    }
    case 'approval': {
      const d = (e.data ?? {}) as Record<string, unknown>;
      const body = typeof d.body === 'string' ? d.body : d.body === undefined ? '' : JSON.stringify(d.body);
      const card: Extract<Item, { kind: 'approval' }> = {
        kind: 'approval',
        id: e.id ?? '',
        action: e.summary || str(d.action) || 'Kelvanor AI asks to make a change.',
        method: str(d.method),
        path: str(d.path),
        body,
        state: 'waiting',
        error: '',
      };
      const asking = lastOfTurn(items, (it) => it.kind === 'tool' && it.id === card.id);
      if (asking >= 0) card.tool = (items[asking] as Extract<Item, { kind: 'tool' }>).tool;
      if (typeof d.tag === 'string' && 'value' in d)
        card.write = {
          tag: d.tag,
          label: str(d.label) || d.tag,
          machine: str(d.machine),
          current: shown(d.current),
          value: shown(d.value),
          unit: str(d.unit),
        };
      return { ...s, items: [...items, card] };
    }
    case 'finding':
      return e.text ? { ...s, items: [...items, { kind: 'finding', text: e.text }] } : s;
    case 'error':
      return { ...endTurn(s), items: [...endTurn(s).items, { kind: 'error', text: e.text || 'The answer stopped.', code: e.id ?? '' }] };
    case 'done':
      return endTurn(s);
    default:
      return s;
  }
}

// The turn is over: nothing runs any more and nothing waits for an answer.
export function endTurn(s: ChatState): ChatState {
  const items = s.items.map((it): Item => {
    if (it.kind === 'tool' && it.state === 'running') return { ...it, state: 'stopped' };
    if (it.kind === 'approval' && (it.state === 'waiting' || it.state === 'sending')) return { ...it, state: 'ended' };
    return it;
  });
  return { ...s, running: false, items };
}

// A turn whose stream broke off without its last line, or that was refused before it began.
export function failTurn(s: ChatState, message: string, code = ''): ChatState {
  if (!s.running) return s;
  const e = endTurn(s);
  return { ...e, items: [...e.items, { kind: 'error', text: message, code }] };
}

export function setApproval(s: ChatState, id: string, state: ApprovalState, error = ''): ChatState {
  return {
    ...s,
    items: s.items.map((it) => (it.kind === 'approval' && it.id === id ? { ...it, state, error } : it)),
  };
}

// A stored display read back; anything that is not an item we know is left out.
export function itemsOf(display: unknown): Item[] {
  if (!Array.isArray(display)) return [];
  const kinds = new Set(['user', 'text', 'tool', 'plan', 'approval', 'screen', 'pictures', 'images', 'finding', 'error']);
  return display.filter((x): x is Item => typeof x === 'object' && x !== null && kinds.has((x as { kind?: string }).kind ?? ''));
}
