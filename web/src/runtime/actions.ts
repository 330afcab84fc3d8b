// What a component's action does: writes through the live channel (with the action's
// confirmation first), navigation, popups, parameters and links.
import { tagIdOf, type Scope } from './bind';
import type { Action, Component, Level } from './document';
import { HEARTBEAT_MS, type RuntimeLink, type WriteAnswer, type WriteCommand } from './link';

export interface Confirmed {
  reason?: string;
  password?: string;
}

export interface ActionDeps {
  link: RuntimeLink | null;
  pageId: string;
  level: Level;
  scope: Scope;
  confirm(prep: WriteAnswer, a: Action, c: Component): Promise<Confirmed | null>;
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

export function writeCommand(d: ActionDeps, a: Action, c: Component, value?: unknown): WriteCommand | string {
  const cmd = a.command;
  const tagId = tagIdOf(d.scope, cmd.tag);
  if (tagId === undefined) return 'This control’s tag is not known on this page.';
  const w: WriteCommand = {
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

async function write(d: ActionDeps, a: Action, c: Component, value?: unknown): Promise<void> {
  if (d.level !== 'operate') return d.notify('error', VIEW_ONLY);
  if (!d.link) return d.notify('error', 'Not connected to the server. The command was not sent.');
  const cmd = writeCommand(d, a, c, value);
  if (typeof cmd === 'string') return d.notify('error', cmd);
  if (a.confirm && a.confirm !== 'none') {
    const prep = await d.link.prepare(cmd);
    if (!prep.ok) return d.notify('error', prep.message);
    const ok = await d.confirm(prep, a, c);
    if (!ok) return;
    cmd.confirmToken = prep.confirmToken;
    if (ok.reason) cmd.reason = ok.reason;
    if (ok.password) cmd.password = ok.password;
  }
  const r = await d.link.write(cmd);
  if (!r.ok) d.notify('error', r.message);
  else if (a.notify) d.notify('ok', `${a.label || c.name || 'Command'}: done`);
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
      void write(d, a, c, value);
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
  const link = d.link;
  const w = link ? writeCommand(d, a, c) : 'Not connected to the server. The command was not sent.';
  if (!link || typeof w === 'string') {
    d.notify('error', typeof w === 'string' ? w : 'Not connected to the server.');
    return () => {};
  }
  w.op = 'momentary';
  const holdId = link.newHoldId();
  let released = false;
  // A pulse is released by the server after its time; nothing is held here.
  const pulse = typeof cmd.pulseMs === 'number';
  const beat = pulse ? null : setInterval(() => link.heartbeat(holdId), HEARTBEAT_MS);
  void link.press(holdId, w).then((r) => {
    if (!r.ok) {
      if (beat) clearInterval(beat);
      d.notify('error', r.message);
    }
  });
  return () => {
    if (released || pulse) return;
    released = true;
    if (beat) clearInterval(beat);
    void link.release(holdId).then((r) => {
      if (!r.ok) d.notify('error', r.message);
    });
  };
}
