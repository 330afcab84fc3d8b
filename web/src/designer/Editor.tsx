// The page editor: palette, canvas and property panel over one draft, with undo and
// redo, the edit lock of this tab, draft saving under the page's revision with the
// server's findings, and publishing.
import { useQuery, useQueryClient } from '@tanstack/react-query';
import { memo, startTransition, useCallback, useDeferredValue, useEffect, useLayoutEffect, useMemo, useRef, useState } from 'react';
import { Link, useParams } from 'react-router';
import { ApiError } from '../api/client';
import type { Component, PageDocument } from '../runtime/document';
import '../runtime/runtime.css';
import { useShell } from '../shell/context';
import { ErrorNotice, Notice, Spinner } from '../ui/controls';
import { designerApi, newEditSession, type Issue, type Page } from './api';
import { DesignCanvas, TYPE_MIME } from './Canvas';
import { addComponent, align, distribute, findComponent, group, GROUP_TYPE, rebaseChange, type Alignment, gridOf, moveComponents, pasteComponents, removeComponents, restack, ROTATE_STEP, setStyleAll, turnComponents, setPage, topLevel, ungroup, ungroupBlocker, updateComponent } from './doc';
import { PageInfoProvider } from './editor/context';
import { SHORTCUT_HELP, shortcutOf } from './editor/shortcuts';
import { History } from './history';
import { EditLock, type LockState } from './lock';
import { FAMILIES, searchTypes, typeLabel } from './palette';
import { MultiPanel, PagePanel, PropertyPanel } from './Properties';
import { VersionsDialog } from './Versions';
import { Dialog } from '../ui/dialog';
import './designer.css';

// One editing session per browser tab, so that two tabs of one user are told apart.
let tabSession = '';
export function editSession(): string {
  if (!tabSession) tabSession = newEditSession();
  return tabSession;
}

const ZOOMS = [0.25, 0.5, 0.75, 1, 1.5, 2];

// Components on a page above which drawing the canvas goes before the panel.
const LARGE_PAGE = 300;

// The next zoom step up or down from the current one (which may be a fitted value).
export function stepZoom(z: number, by: 1 | -1): number {
  if (by > 0) return ZOOMS.find((s) => s > z + 1e-9) ?? ZOOMS[ZOOMS.length - 1];
  return [...ZOOMS].reverse().find((s) => s < z - 1e-9) ?? ZOOMS[0];
}

// Copies go through the browser's storage so that they can be pasted into another page.
const CLIPBOARD_KEY = 'kelvanor.designer.clipboard';

function readClipboard(): unknown {
  try {
    return JSON.parse(localStorage.getItem(CLIPBOARD_KEY) ?? 'null');
  } catch {
    return null;
  }
}

export function Editor() {
  const { api } = useShell();
  const id = Number(useParams().id);
  const q = useQuery({
    queryKey: ['designer-page', id],
    queryFn: ({ signal }) => designerApi.page(api, id, signal),
    enabled: Number.isInteger(id) && id > 0,
    staleTime: Infinity,
    refetchOnWindowFocus: false,
  });
  if (!(Number.isInteger(id) && id > 0)) return <Notice kind="error">Not found</Notice>;
  if (q.isPending) return <Spinner label="Loading the page…" />;
  if (q.error) return <ErrorNotice error={q.error} />;
  if (!q.data.draft || typeof q.data.draft !== 'object') return <Notice kind="error">This page's draft cannot be read.</Notice>;
  return <EditorBody page={q.data} />;
}

type SaveState =
  | { kind: 'idle' }
  | { kind: 'busy'; text: string }
  | { kind: 'done'; text: string }
  | { kind: 'conflict'; text: string; currentRev: number | null }
  | { kind: 'error'; text: string };

function issuesOf(details: unknown): Issue[] {
  const list = Array.isArray(details) ? details : details && typeof details === 'object' ? (details as { issues?: unknown }).issues : null;
  return Array.isArray(list) ? (list.filter((i) => i && typeof i === 'object' && typeof i.message === 'string') as Issue[]) : [];
}

interface UnitTree {
  lines?: { machines?: { tags?: { path: string; unit: string }[] }[] }[];
  system?: { path: string; unit: string }[];
}

// Tag units by path from the plant's tag tree, for the canvas's stand-in readings.
export function unitsByPath(tree: UnitTree | undefined): ReadonlyMap<string, string> {
  const out = new Map<string, string>();
  const add = (t: { path: string; unit: string }) => {
    if (t.unit) out.set(t.path, t.unit);
  };
  for (const l of tree?.lines ?? []) for (const m of l.machines ?? []) (m.tags ?? []).forEach(add);
  (tree?.system ?? []).forEach(add);
  return out;
}

function EditorBody({ page }: { page: Page }) {
  const { api } = useShell();
  const qc = useQueryClient();
  const tree = useQuery({ queryKey: ['tag-tree'], queryFn: () => api.get<UnitTree>('/admin/tagtree'), staleTime: 30_000 });
  const units = useMemo(() => unitsByPath(tree.data), [tree.data]);
  const session = editSession();
  const history = useRef<History<PageDocument>>(null as unknown as History<PageDocument>);
  if (!history.current) history.current = new History(page.draft as PageDocument);
  const [doc, setDoc] = useState<PageDocument>(history.current.present);
  const [preview, setPreview] = useState<PageDocument | null>(null);
  const [selected, setSelected] = useState<string[]>([]);
  const [dragging, setDragging] = useState(false);
  const rev = useRef(page.draftRev);
  const [saved, setSaved] = useState<PageDocument>(history.current.present);
  const [save, setSave] = useState<SaveState>({ kind: 'idle' });
  const [issues, setIssues] = useState<Issue[] | null>(null);
  const [lock, setLock] = useState<LockState>({ kind: 'taking' });
  const lockRef = useRef<EditLock | null>(null);
  const [lockTurn, setLockTurn] = useState(0);
  const [zoom, setZoom] = useState(1);
  const [dialog, setDialog] = useState<'publish' | 'versions' | null>(null);
  const [note, setNote] = useState('');
  const area = useRef<HTMLDivElement>(null);
  const shown = preview ?? doc;
  const editable = lock.kind === 'held';
  const dirty = doc !== saved;

  useEffect(() => {
    const l = new EditLock(
      {
        lock: () => designerApi.lock(api, page.id, session),
        takeover: () => designerApi.takeover(api, page.id, session),
        unlock: () => designerApi.unlock(api, page.id, session),
      },
      setLock,
    );
    lockRef.current = l;
    void l.start();
    // Closing the tab or leaving the site gives the lock back; a page restored from the
    // browser's cache takes it again.
    const hide = () => l.stop();
    const show = (e: PageTransitionEvent) => {
      if (e.persisted) setLockTurn((n) => n + 1);
    };
    window.addEventListener('pagehide', hide);
    window.addEventListener('pageshow', show);
    return () => {
      window.removeEventListener('pagehide', hide);
      window.removeEventListener('pageshow', show);
      l.stop();
    };
  }, [api, page.id, session, lockTurn]);

  // The canvas starts fitted to the width the editor has.
  useLayoutEffect(() => {
    const w = area.current?.clientWidth ?? 0;
    const cw = page.draft?.canvas?.width ?? 0;
    if (w > 0 && cw > 0) setZoom(Math.min(1, Math.max(0.1, (w - 32) / cw)));
  }, [page.draft]);

  const latestDoc = useCallback(() => history.current.present, []);

  const apply = useCallback((next: PageDocument) => {
    history.current.push(next);
    setDoc(history.current.present);
    setPreview(null);
  }, []);

  const undo = useCallback(() => {
    setDoc(history.current.undo());
    setPreview(null);
  }, []);
  const redo = useCallback(() => {
    setDoc(history.current.redo());
    setPreview(null);
  }, []);

  const saveDraft = useCallback(
    async (base: number = rev.current): Promise<boolean> => {
      const current = history.current.present;
      setSave({ kind: 'busy', text: 'Saving…' });
      try {
        const a = await designerApi.saveDraft(api, page.id, session, base, current);
        rev.current = a.draftRev;
        setSaved(current);
        setSave({ kind: 'done', text: 'Draft saved.' });
        void qc.invalidateQueries({ queryKey: ['designer-pages'] });
      } catch (err) {
        if (err instanceof ApiError && err.code === 'VERSION_CONFLICT') {
          const d = (err.details ?? {}) as { currentRev?: unknown };
          setSave({ kind: 'conflict', text: err.message, currentRev: typeof d.currentRev === 'number' ? d.currentRev : null });
        } else if (err instanceof ApiError && err.code === 'LOCK_HELD') {
          lockRef.current?.lost(err);
          setSave({ kind: 'error', text: 'The draft was not saved.' });
        } else {
          if (err instanceof ApiError && err.code === 'VALIDATION_FAILED') setIssues(issuesOf(err.details));
          setSave({ kind: 'error', text: err instanceof Error ? err.message : String(err) });
        }
        return false;
      }
      try {
        const v = await designerApi.validate(api, page.id, current);
        setIssues(v.issues ?? []);
      } catch (err) {
        setSave({ kind: 'error', text: `Draft saved; not checked: ${err instanceof Error ? err.message : String(err)}` });
      }
      return true;
    },
    [api, page.id, session, qc],
  );

  // The saved page replaces what this tab holds (the other side of a conflict).
  const reload = useCallback(async () => {
    try {
      const p = await designerApi.page(api, page.id);
      if (!p.draft) throw new Error("This page's draft cannot be read.");
      rev.current = p.draftRev;
      history.current.reset(p.draft);
      setDoc(p.draft);
      setSaved(p.draft);
      setSelected([]);
      setSave({ kind: 'done', text: 'The saved page is loaded.' });
    } catch (err) {
      setSave({ kind: 'error', text: err instanceof Error ? err.message : String(err) });
    }
  }, [api, page.id]);

  const publish = useCallback(async (note: string) => {
    if (dirty && !(await saveDraft())) return;
    setSave({ kind: 'busy', text: 'Publishing…' });
    try {
      const r = await designerApi.publish(api, page.id, session, note);
      setIssues(r.issues ?? []);
      setSave({ kind: 'done', text: `Published version ${r.version}.` });
      // Publishing stores the draft again under a new revision.
      const p = await designerApi.page(api, page.id);
      rev.current = p.draftRev;
      void qc.invalidateQueries({ queryKey: ['designer-pages'] });
    } catch (err) {
      if (err instanceof ApiError && err.code === 'PUBLISH_BLOCKED') setIssues(issuesOf(err.details));
      setSave({ kind: 'error', text: err instanceof Error ? err.message : String(err) });
    }
  }, [api, page.id, session, dirty, saveDraft, qc]);

  const check = useCallback(async () => {
    try {
      const v = await designerApi.validate(api, page.id, history.current.present);
      setIssues(v.issues ?? []);
    } catch (err) {
      setSave({ kind: 'error', text: err instanceof Error ? err.message : String(err) });
    }
  }, [api, page.id]);

  const place = useCallback(
    (type: string, x?: number, y?: number) => {
      const cur = history.current.present;
      const n = topLevel(cur).length;
      const r = addComponent(cur, type, x ?? 40 + (n % 10) * 24, y ?? 40 + (n % 10) * 24);
      apply(r.doc);
      setSelected([r.id]);
    },
    [apply],
  );

  const copy = useCallback(() => {
    const set = new Set(selected);
    const list = topLevel(history.current.present).filter((c) => set.has(c.id));
    try {
      localStorage.setItem(CLIPBOARD_KEY, JSON.stringify(list));
    } catch {
      // Storage full or refused: nothing to copy into.
    }
  }, [selected]);

  const paste = useCallback(
    (list: unknown) => {
      const cur = history.current.present;
      const g = Math.max(gridOf(cur), 8);
      const r = pasteComponents(cur, list, 2 * g, 2 * g);
      if (r.ids.length === 0) return;
      apply(r.doc);
      setSelected(r.ids);
    },
    [apply],
  );

  // Leaving with unsaved changes asks first.
  useEffect(() => {
    if (!dirty) return;
    const warn = (e: BeforeUnloadEvent) => e.preventDefault();
    window.addEventListener('beforeunload', warn);
    return () => window.removeEventListener('beforeunload', warn);
  }, [dirty]);

  const selectedSet = useMemo(() => new Set(selected), [selected]);
  const hasGroup = useMemo(() => topLevel(shown).some((c) => c.type === GROUP_TYPE && selectedSet.has(c.id)), [shown, selectedSet]);

  const doGroup = useCallback(() => {
    const r = group(history.current.present, selected);
    if (!r) return;
    apply(r.doc);
    setSelected([r.id]);
  }, [apply, selected]);

  const doUngroup = useCallback(() => {
    const cur = history.current.present;
    const set = new Set(selected);
    const blocked = topLevel(cur)
      .filter((c) => set.has(c.id) && c.type === GROUP_TYPE)
      .map(ungroupBlocker)
      .find((m) => m);
    const r = ungroup(cur, selected);
    if (r.ids.length > 0) {
      apply(r.doc);
      setSelected(r.ids);
    }
    if (blocked) setSave({ kind: 'error', text: blocked });
  }, [apply, selected]);

  const turn = useCallback(
    (by: number) => apply(turnComponents(history.current.present, selected, by)),
    [apply, selected],
  );

  useEffect(() => {
    const key = (e: KeyboardEvent) => {
      const t = e.target;
      if (t instanceof HTMLElement && (t.closest('input, textarea, select, [role="dialog"]') || t.isContentEditable)) return;
      const s = shortcutOf(e);
      if (!s) return;
      const cur = history.current.present;
      const some = selected.length > 0;
      // Zoom, copy and selection work on a read-only page too; changes need the lock.
      switch (s.kind) {
        case 'zoom':
          e.preventDefault();
          setZoom((z) => stepZoom(z, s.by));
          return;
        case 'copy':
          if (!some) return;
          e.preventDefault();
          copy();
          return;
        case 'selectAll':
          e.preventDefault();
          setSelected(topLevel(cur).map((c) => c.id));
          return;
        case 'deselect':
          setSelected([]);
          return;
      }
      e.preventDefault();
      if (!editable) return;
      switch (s.kind) {
        case 'undo':
          undo();
          return;
        case 'redo':
          redo();
          return;
        case 'save':
          void saveDraft();
          return;
        case 'paste':
          paste(readClipboard());
          return;
      }
      if (!some) return;
      switch (s.kind) {
        case 'cut':
          copy();
          apply(removeComponents(cur, selected));
          setSelected([]);
          return;
        case 'duplicate':
          paste(topLevel(cur).filter((c) => selectedSet.has(c.id)));
          return;
        case 'delete':
          apply(removeComponents(cur, selected));
          setSelected([]);
          return;
        case 'nudge': {
          const g = s.fine ? 1 : gridOf(cur);
          apply(moveComponents(cur, selected, s.dx * g, s.dy * g));
          return;
        }
        case 'front':
        case 'back':
          apply(restack(cur, selected, s.kind === 'front'));
          return;
        case 'group':
          doGroup();
          return;
        case 'ungroup':
          doUngroup();
          return;
        case 'rotate':
          turn(s.by);
          return;
      }
    };
    window.addEventListener('keydown', key);
    return () => window.removeEventListener('keydown', key);
  }, [editable, selected, selectedSet, undo, redo, saveDraft, apply, copy, paste, doGroup, doUngroup, turn]);

  // While the pointer drags, the panel keeps what it showed at the press: drawing it anew
  // costs more than a frame has on a large page. On a large page it also follows the
  // selection and the document a moment later, so that pressing and dropping draw the
  // canvas first.
  const held = useRef({ sel: selected, doc: shown });
  if (!dragging) held.current = { sel: selected, doc: shown };
  const large = (shown.components?.length ?? 0) > LARGE_PAGE;
  const laterSel = useDeferredValue(held.current.sel);
  const laterDoc = useDeferredValue(held.current.doc);
  const panelSel = large ? laterSel : held.current.sel;
  const panelDoc = large ? laterDoc : held.current.doc;
  const one = panelSel.length === 1 ? findComponent(panelDoc, panelSel[0]) : undefined;
  const parameters = shown.parameters;
  const pageInfo = useMemo(() => ({ parameters: Array.isArray(parameters) ? parameters : [] }), [parameters]);
  const errors = (issues ?? []).filter((i) => i.severity === 'error').length;

  return (
    <div className="dz">
      <div className="dz-bar">
        <Link to="/admin/pages" className="btn btn--small btn--ghost">
          Pages
        </Link>
        <h2 className="dz-bar__title">{shown.name}</h2>
        <span className="muted">{dirty ? 'Unsaved changes' : 'Saved'}</span>
        <span className="dz-bar__gap" />
        <button type="button" className="btn btn--small" onClick={undo} disabled={!editable || !history.current.canUndo}>
          Undo
        </button>
        <button type="button" className="btn btn--small" onClick={redo} disabled={!editable || !history.current.canRedo}>
          Redo
        </button>
        <label className="dz-zoom">
          Arrange
          <select
            value=""
            disabled={!editable || selected.length === 0}
            onChange={(e) => {
              const v = e.target.value;
              const cur = history.current.present;
              if (v === 'front' || v === 'back') apply(restack(cur, selected, v === 'front'));
              else if (v === 'group') doGroup();
              else if (v === 'ungroup') doUngroup();
              else if (v === 'turn' || v === 'unturn') turn(v === 'turn' ? ROTATE_STEP : -ROTATE_STEP);
              else if (v === 'hspread' || v === 'vspread') apply(distribute(cur, selected, v === 'hspread'));
              else if (v) apply(align(cur, selected, v as Alignment));
            }}
          >
            <option value="">…</option>
            <optgroup label="Order">
              <option value="front">Bring to front</option>
              <option value="back">Send to back</option>
            </optgroup>
            <optgroup label="Group">
              <option value="group" disabled={selected.length < 2}>Group (Ctrl+G)</option>
              <option value="ungroup" disabled={!hasGroup}>Ungroup (Ctrl+Shift+G)</option>
            </optgroup>
            <optgroup label="Turn">
              <option value="turn">Turn {ROTATE_STEP}° (R)</option>
              <option value="unturn">Turn back {ROTATE_STEP}° (Shift+R)</option>
            </optgroup>
            <optgroup label="Align">
              <option value="left" disabled={selected.length < 2}>Align left edges</option>
              <option value="center" disabled={selected.length < 2}>Align centres</option>
              <option value="right" disabled={selected.length < 2}>Align right edges</option>
              <option value="top" disabled={selected.length < 2}>Align tops</option>
              <option value="middle" disabled={selected.length < 2}>Align middles</option>
              <option value="bottom" disabled={selected.length < 2}>Align bottoms</option>
              <option value="hspread" disabled={selected.length < 3}>Space evenly across</option>
              <option value="vspread" disabled={selected.length < 3}>Space evenly down</option>
            </optgroup>
          </select>
        </label>
        <button type="button" className="btn btn--small" onClick={copy} disabled={selected.length === 0}>
          Copy
        </button>
        <button type="button" className="btn btn--small" onClick={() => paste(readClipboard())} disabled={!editable}>
          Paste
        </button>
        <label className="dz-zoom dz-zoom--zoom">
          Zoom
          <select value={String(zoom)} onChange={(e) => setZoom(Number(e.target.value))}>
            {[...new Set([...ZOOMS, zoom])].sort((a, b) => a - b).map((z) => (
              <option key={z} value={String(z)}>
                {Math.round(z * 100)}%
              </option>
            ))}
          </select>
        </label>
        <button type="button" className="btn btn--small" onClick={() => void check()}>
          Check
        </button>
        <button type="button" className="btn btn--small" onClick={() => void saveDraft()} disabled={!editable || save.kind === 'busy'}>
          Save draft
        </button>
        <button type="button" className="btn btn--small" onClick={() => setDialog('versions')}>
          Versions
        </button>
        <button type="button" className="btn btn--small btn--primary" onClick={() => setDialog('publish')} disabled={!editable || save.kind === 'busy' || errors > 0}>
          Publish
        </button>
      </div>
      {dialog === 'versions' ? (
        <VersionsDialog pageId={page.id} onClose={() => setDialog(null)} onChanged={(text) => setSave({ kind: 'done', text })} />
      ) : null}
      {dialog === 'publish' ? (
        <Dialog title={`Publish ${shown.name}`} onClose={() => setDialog(null)}>
          <form
            onSubmit={(e) => {
              e.preventDefault();
              setDialog(null);
              void publish(note).then(() => setNote(''));
            }}
          >
            {page.kind === 'page' && page.grantCount === 0 ? (
              <Notice kind="info">
                Only administrators will see this screen: nobody has been given it yet. After publishing, choose who may open it with Access in the list of pages.
              </Notice>
            ) : null}
            <div className="field">
              <label htmlFor="dz-publish-note">What changed (for the version list)</label>
              <input id="dz-publish-note" value={note} maxLength={500} onChange={(e) => setNote(e.target.value)} autoFocus />
            </div>
            <div className="form__actions">
              <button type="button" className="btn" onClick={() => setDialog(null)}>
                Cancel
              </button>
              <button type="submit" className="btn btn--primary">
                Publish now
              </button>
            </div>
          </form>
        </Dialog>
      ) : null}
      <LockNotice state={lock} onTakeover={() => void lockRef.current?.takeover()} onRetry={() => void lockRef.current?.start()} />
      {save.kind === 'conflict' ? (
        <Notice kind="error">
          {save.text}{' '}
          <button type="button" className="btn btn--small" onClick={() => void reload()}>
            Load the saved page
          </button>{' '}
          {save.currentRev !== null ? (
            <button type="button" className="btn btn--small" onClick={() => void saveDraft(save.currentRev!)}>
              Save mine over it
            </button>
          ) : null}
        </Notice>
      ) : save.kind === 'error' ? (
        <Notice kind="error">{save.text}</Notice>
      ) : save.kind !== 'idle' ? (
        <div className="dz-status" role="status">
          {save.text}
        </div>
      ) : null}
      <div className="dz-main">
        <Palette onPlace={editable ? place : undefined} />
        <div className="dz-area" ref={area}>
          <DesignCanvas
            doc={shown}
            zoom={zoom}
            selected={selected}
            editable={editable}
            onSelect={setSelected}
            onPreview={setPreview}
            onCommit={(_, next) => (large ? startTransition(() => apply(next)) : apply(next))}
            onDropType={(type, x, y) => place(type, x, y)}
            latest={latestDoc}
            onDragging={setDragging}
            units={units}
          />
        </div>
        <aside className="dz-side">
          <PageInfoProvider value={pageInfo}>
          {one ? (
            <PropertyPanel key={one.id} c={one} editable={editable} onChange={(next: Component) => apply(updateComponent(history.current.present, one.id, (cur) => rebaseChange(one, next, cur)))} />
          ) : panelSel.length > 1 ? (
            <MultiPanel doc={panelDoc} ids={panelSel} editable={editable} onChange={(patch) => apply(setStyleAll(history.current.present, panelSel, patch))} />
          ) : (
            <PagePanel doc={shown} editable={editable} onChange={(p) => apply(setPage(history.current.present, p))} />
          )}
          </PageInfoProvider>
          <Findings issues={issues} onPick={(id) => setSelected([id])} />
          <details className="dz-keys">
            <summary>Keyboard shortcuts</summary>
            <dl>
              {SHORTCUT_HELP.map(([k, what]) => (
                <div key={k}>
                  <dt>{k}</dt>
                  <dd>{what}</dd>
                </div>
              ))}
            </dl>
          </details>
        </aside>
      </div>
    </div>
  );
}

function LockNotice({ state, onTakeover, onRetry }: { state: LockState; onTakeover(): void; onRetry(): void }) {
  if (state.kind === 'taking') return <div className="dz-status">Opening the page for editing…</div>;
  if (state.kind === 'held') return null;
  if (state.kind === 'failed')
    return (
      <Notice kind="error">
        {state.message}{' '}
        <button type="button" className="btn btn--small" onClick={onRetry}>
          Try again
        </button>
      </Notice>
    );
  return (
    <Notice kind={state.lost ? 'error' : 'warning'}>
      {state.lost ? <strong>Editing moved away from this tab. </strong> : null}
      {state.message}{' '}
      {state.lost ? 'Your changes stay in this tab until you take over or leave. ' : 'The page is shown read-only. '}
      <button type="button" className="btn btn--small" onClick={onTakeover}>
        Take over editing
      </button>
    </Notice>
  );
}

export const Palette = memo(function Palette({ onPlace }: { onPlace?: (type: string) => void }) {
  const [q, setQ] = useState('');
  const found = useMemo(() => new Set(searchTypes(q)), [q]);
  return (
    <nav className="dz-palette" aria-label="Components">
      <input type="search" placeholder="Find a component" aria-label="Find a component" value={q} onChange={(e) => setQ(e.target.value)} />
      {FAMILIES.map((f) => {
        const types = f.types.map((t) => `${f.family}.${t}`).filter((t) => found.has(t));
        if (types.length === 0) return null;
        return (
          <section key={f.family}>
            <h3>{f.label}</h3>
            {types.map((t) => (
              <button
                key={t}
                type="button"
                className="dz-palette__item"
                draggable={!!onPlace}
                disabled={!onPlace}
                title={t}
                onDragStart={(e) => {
                  e.dataTransfer.setData(TYPE_MIME, t);
                  e.dataTransfer.effectAllowed = 'copy';
                }}
                onClick={() => onPlace?.(t)}
              >
                {typeLabel(t)}
              </button>
            ))}
          </section>
        );
      })}
    </nav>
  );
});

function Findings({ issues, onPick }: { issues: Issue[] | null; onPick(id: string): void }) {
  if (issues === null) return null;
  if (issues.length === 0) return <div className="dz-findings dz-findings--none">No findings: the page is ready to publish.</div>;
  const errors = issues.filter((i) => i.severity === 'error').length;
  return (
    <section className="dz-findings" aria-label="Findings">
      <h3>
        Findings {errors > 0 ? <span className="dz-findings__block">(publishing is blocked while errors remain)</span> : null}
      </h3>
      <ul>
        {issues.map((i, n) => (
          <li key={n} className={`dz-issue dz-issue--${i.severity}`}>
            {i.componentId ? (
              <button type="button" className="dz-issue__link" onClick={() => onPick(i.componentId!)}>
                {i.componentId}
              </button>
            ) : null}{' '}
            <span>{i.message}</span>
          </li>
        ))}
      </ul>
    </section>
  );
}
