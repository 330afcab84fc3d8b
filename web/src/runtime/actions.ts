// What a component's action does: writes through the live channel (with the action's
// confirmation first), navigation, popups, parameters and links.
import { HoldController } from '../writes/hold';
import type { WriteClient, WriteRequest } from '../writes/client';
import { tagIdOf, type Scope } from './bind';
import type { Action, Component, Level } from './document';

export interface ActionDeps {
  // The session's write client (holds); null where control is not available.
  client: WriteClient | null;
  // One screen write: the offer, the confirmation the server asks for, the write.
  write(req: WriteRequest, a: Action, c: Component): void;
  pageId: string;
  level: Level;
  scope: Scope;
  notify(kind: 'ok' | 'error', text: string): void;
  navigate(pageId: string, params: Record<string, unknown>): void;
  openPopup(popupId: string, params: Record<string, unknown>, modal: boolean): void;
  closePopup(): void;
  back(): void;
  setParam(name: string, value: unknown): void;
  openUrl(url: string): void;
  logout(): void;
}

export const VIEW_ONLY = 'You can only view this page.';
export const MIN_REPEAT_MS = 100;

// The page parameters as the write gate takes them (text values).
function textParams(scope: Scope): Record<string, string> {
  const out: Record<string, string> = {};
  for (const [k, v] of Object.entries(scope.params)) if (v !== null && v !== undefined) out[k] = String(v);
  return out;
}

export function writeRequest(d: Pick<ActionDeps, 'pageId' | 'scope'>, a: Action, c: Component, value?: unknown): WriteRequest | string {
  const cmd = a.command;
  const tagId = tagIdOf(d.scope, cmd.tag);
  if (tagId === undefined) return 'This control’s tag is not known on this page.';
  const w: WriteRequest = {
    pageId: d.pageId,
    componentId: c.id,
    actionId: a.id,
    tagId,
    op: cmd.op ?? 'set',
    params: textParams(d.scope),
  };
  // The server computes set, toggle and increment itself; only an entered value travels.
  if (w.op === 'value') w.value = value ?? cmd.value ?? null;
  return w;
}

function write(d: ActionDeps, a: Action, c: Component, value?: unknown): void {
  if (d.level !== 'operate') return d.notify('error', VIEW_ONLY);
  const req = writeRequest(d, a, c, value);
  if (typeof req === 'string') return d.notify('error', req);
  d.write(req, a, c);
}

function paramsOf(v: unknown): Record<string, unknown> {
  return v && typeof v === 'object' && !Array.isArray(v) ? (v as Record<string, unknown>) : {};
}

export function runAction(d: ActionDeps, a: Action, c: Component, value?: unknown): void {
  const cmd = a.command;
  if (a.requiresOperate && d.level !== 'operate') return d.notify('error', VIEW_ONLY);
  switch (cmd.type) {
    case 'writeTag':
      if (cmd.op === 'momentary') return; // pressed and released, see pressAction
      write(d, a, c, value);
      return;
    case 'navigate':
      if (cmd.pageId) d.navigate(cmd.pageId, paramsOf(cmd.params));
      return;
    case 'openPopup':
      if (cmd.popupId) d.openPopup(cmd.popupId, paramsOf(cmd.params), cmd.modal !== false);
      return;
    case 'closePopup':
      return d.closePopup();
    case 'navigateBack':
      return d.back();
    case 'setParameter':
      if (cmd.name) d.setParam(cmd.name, cmd.value ?? null);
      return;
    case 'openUrl':
      if (typeof cmd.url === 'string' && /^(\/(?!\/)|https?:\/\/)/.test(cmd.url)) d.openUrl(cmd.url);
      return;
    case 'logout':
      return d.logout();
    case 'recipe':
      return d.notify('error', 'Recipes are not available in this version.');
  }
}

// A held action: momentary writes press at once and release when the returned function
// is called (heartbeats keep the hold alive meanwhile); other while-held actions repeat.
export function pressAction(d: ActionDeps, a: Action, c: Component): () => void {
  const cmd = a.command;
  const momentary = cmd.type === 'writeTag' && (cmd.op === 'momentary' || a.timing === 'momentary');
  if (!momentary) {
    runAction(d, a, c);
    const every = Math.max(MIN_REPEAT_MS, a.intervalMs ?? 500);
    const t = setInterval(() => runAction(d, a, c), every);
    return () => clearInterval(t);
  }
  if (d.level !== 'operate') {
    d.notify('error', VIEW_ONLY);
    return () => {};
  }
  const req = writeRequest(d, a, c);
  if (!d.client || typeof req === 'string') {
    d.notify('error', typeof req === 'string' ? req : 'Control is not available here.');
    return () => {};
  }
  const { op: _op, value: _v, ...press } = req;
  void _op;
  void _v;
  const hold = new HoldController({
    client: d.client,
    request: press,
    onChange: (v) => {
      if ((v.phase === 'failed' || v.phase === 'release_failed' || v.phase === 'released') && v.message) d.notify('error', v.message);
    },
  });
  hold.press();
  let done = false;
  return () => {
    if (done) return;
    done = true;
    // A pulse lasts its time however short the press was; the server releases it.
    if (typeof cmd.pulseMs === 'number') setTimeout(() => hold.dispose(), Math.min(60_000, Math.max(0, cmd.pulseMs)));
    else hold.dispose();
  };
}
