// What a component's action does: writes through the live channel (with the action's
// confirmation first), navigation, popups, parameters and links.
import { confirmField, type WriteClient, type WritePrepared, type WriteRequest } from '../writes/client';
import { runRecipeCommand } from './recipeCommands';
import type { ConfirmAnswer } from '../writes/ConfirmWrite';
import { HoldController, type Confirmed } from '../writes/hold';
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
  // The confirmation dialog of a momentary control: it only confirms; the person then
  // presses again and that press carries the confirmation.
  confirmHold?(offer: WritePrepared, error: { field: 'reason' | 'password' | null; message: string } | null, done: (a: ConfirmAnswer | null) => void): void;
}

export const CONFIRMED_HOLD = 'Confirmed. Press and hold the control now.';
// A confirmation serves the next press of the same control within this time.
export const CONFIRM_VALID_MS = 60_000;

const confirmed = new Map<string, Confirmed & { at: number }>();

function takeConfirmed(key: string, now = Date.now()): Confirmed | null {
  const c = confirmed.get(key);
  confirmed.delete(key);
  if (!c || now - c.at > CONFIRM_VALID_MS) return null;
  const { at: _at, ...rest } = c;
  void _at;
  return rest;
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

// What a person calls a control: the action's label, else the label or text it shows, else
// its name in the page.
export function controlLabel(a: Action, c: Component): string | undefined {
  const p = c.props ?? {};
  for (const v of [a.label, p.label, p.text, c.name]) if (typeof v === 'string' && v.trim() !== '') return v.trim();
  return undefined;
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
    case 'recipe': {
      const why = runRecipeCommand(cmd.name, (cmd as { op?: unknown }).op);
      if (why) d.notify('error', why);
      return;
    }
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
  const client = d.client;
  const key = `${d.pageId}/${c.id}/${a.id}`;
  let released = false;
  let hold: HoldController | null = null;
  // The server's offer for this press, and the dialog when the offer asks for one.
  const askOffer = (refusal: { code: string | null; message: string | null } | null) => {
    void client.prepare({ ...press, op: 'momentary' }).then((p) => {
      if (!p.ok) return d.notify('error', p.message ?? 'The press was refused.');
      if (!p.confirm || p.confirm === 'none') {
        if (refusal) return d.notify('error', refusal.message ?? 'The press was refused.');
        if (!released) start({ confirmToken: p.confirmToken });
        return;
      }
      if (!d.confirmHold) return d.notify('error', refusal?.message ?? 'This control needs a confirmation, which this screen cannot ask for.');
      const field = refusal ? confirmField(refusal.code ?? undefined, refusal.message ?? undefined) : null;
      d.confirmHold(p, refusal && field ? { field, message: refusal.message ?? '' } : null, (ans) => {
        if (!ans) return;
        confirmed.set(key, { confirmToken: p.confirmToken, reason: ans.reason, password: ans.password, at: Date.now() });
        d.notify('ok', CONFIRMED_HOLD);
      });
    });
  };
  const start = (conf: Confirmed) => {
    hold = new HoldController({
      client,
      request: press,
      onChange: (v) => {
        if (v.phase === 'failed' && v.code === 'CONFIRMATION_REQUIRED') return askOffer(v);
        if ((v.phase === 'failed' || v.phase === 'release_failed' || v.phase === 'released') && v.message) d.notify('error', v.message);
      },
    });
    hold.press(conf);
    if (released) release(hold);
  };
  const release = (h: HoldController) => {
    // A pulse lasts its time however short the press was; the server releases it.
    if (typeof cmd.pulseMs === 'number') setTimeout(() => h.dispose(), Math.min(60_000, Math.max(0, cmd.pulseMs)));
    else h.dispose();
  };
  const ready = takeConfirmed(key);
  // An action that asks for a confirmation asks the server's offer before the first press.
  if (ready) start(ready);
  else if (a.confirm && a.confirm !== 'none') askOffer(null);
  else start({});
  return () => {
    if (released) return;
    released = true;
    if (hold) release(hold);
  };
}
