// A symbol's drawing: the page editor's palette, canvas and property panel over the
// symbol's draft, with undo and redo, saved as the symbol's draft under its revision. The
// symbol's parameters are offered to bindings ("$machine.speed", or a parameter binding).
import { useQuery, useQueryClient } from '@tanstack/react-query';
import { useCallback, useMemo, useRef, useState } from 'react';
import { Link, useParams } from 'react-router';
import { ApiError } from '../../api/client';
import type { Component, PageDocument, SymbolDocument } from '../../runtime/document';
import '../../runtime/runtime.css';
import { useShell } from '../../shell/context';
import { ErrorNotice, Notice, Spinner } from '../../ui/controls';
import { DesignCanvas } from '../Canvas';
import { addComponent, findComponent, rebaseChange, removeComponents, setStyleAll, topLevel, updateComponent } from '../doc';
import { Palette } from '../Editor';
import { PageInfoProvider } from '../editor/context';
import { History } from '../history';
import { MultiPanel, PropertyPanel } from '../Properties';
import { libraryApi, type SymbolInfo } from './api';
import { saveDrawing, symbolAsPage } from './symbolDraft';

const ZOOMS = [0.5, 1, 1.5, 2, 3];

export function SymbolDraw() {
  const { api } = useShell();
  const id = Number(useParams().id);
  const ok = Number.isInteger(id) && id > 0;
  // Read afresh each time: the settings screen may have saved a newer revision meanwhile.
  const q = useQuery({ queryKey: ['library-symbol-drawing', id], queryFn: ({ signal }) => libraryApi.symbol(api, id, signal), enabled: ok, staleTime: Infinity, gcTime: 0 });
  if (!ok) return <Notice kind="error">Not found</Notice>;
  if (q.isPending) return <Spinner label="Loading the symbol…" />;
  if (q.error) return <ErrorNotice error={q.error} />;
  const doc = q.data.draft ?? q.data.published;
  if (!doc || typeof doc !== 'object') return <Notice kind="error">This symbol's document cannot be read.</Notice>;
  // Saving here updates the cached symbol; the drawing keeps its history through that.
  return <DrawBody key={q.data.id} symbol={q.data} loaded={doc} />;
}

type SaveState = { kind: 'idle' } | { kind: 'busy' } | { kind: 'done'; text: string } | { kind: 'conflict'; text: string } | { kind: 'error'; text: string };

function DrawBody({ symbol, loaded }: { symbol: SymbolInfo; loaded: SymbolDocument }) {
  const { api } = useShell();
  const qc = useQueryClient();
  const [base, setBase] = useState(loaded);
  const history = useRef<History<PageDocument>>(null as unknown as History<PageDocument>);
  if (!history.current) history.current = new History(symbolAsPage(base));
  const [doc, setDoc] = useState(history.current.present);
  const [preview, setPreview] = useState<PageDocument | null>(null);
  const [selected, setSelected] = useState<string[]>([]);
  const [saved, setSaved] = useState(doc);
  const [save, setSave] = useState<SaveState>({ kind: 'idle' });
  const [zoom, setZoom] = useState(base.width > 0 && base.width <= 400 ? 2 : 1);
  const rev = useRef(symbol.draftRev);
  const editable = !symbol.builtIn;
  const shown = preview ?? doc;

  const apply = useCallback((next: PageDocument) => {
    history.current.push(next);
    setDoc(history.current.present);
    setPreview(null);
  }, []);
  const latest = useCallback(() => history.current.present, []);
  const place = useCallback(
    (type: string, x?: number, y?: number) => {
      const cur = history.current.present;
      const r = addComponent(cur, type, x ?? 8, y ?? 8);
      apply(r.doc);
      setSelected([r.id]);
    },
    [apply],
  );

  const saveNow = async () => {
    const current = history.current.present;
    setSave({ kind: 'busy' });
    try {
      rev.current = await saveDrawing(api, symbol.id, rev.current, base, current);
      setSaved(current);
      setSave({ kind: 'done', text: 'Draft saved.' });
      // The settings screen and the list read the new revision.
      void qc.invalidateQueries({ queryKey: ['library-symbol', symbol.id] });
      void qc.invalidateQueries({ queryKey: ['library-symbols'] });
    } catch (err) {
      if (err instanceof ApiError && err.code === 'VERSION_CONFLICT') setSave({ kind: 'conflict', text: err.message });
      else setSave({ kind: 'error', text: err instanceof Error ? err.message : String(err) });
    }
  };

  // The symbol as saved elsewhere replaces this drawing (the other side of a conflict).
  const reload = async () => {
    try {
      const s = await libraryApi.symbol(api, symbol.id);
      const d = s.draft ?? s.published;
      if (!d || typeof d !== 'object') throw new Error("This symbol's document cannot be read.");
      const page = symbolAsPage(d);
      rev.current = s.draftRev;
      history.current.reset(page);
      setBase(d);
      setDoc(page);
      setSaved(page);
      setPreview(null);
      setSelected([]);
      void qc.invalidateQueries({ queryKey: ['library-symbol', symbol.id] });
      setSave({ kind: 'done', text: 'The saved symbol is loaded.' });
    } catch (err) {
      setSave({ kind: 'error', text: err instanceof Error ? err.message : String(err) });
    }
  };

  const one = selected.length === 1 ? findComponent(shown, selected[0]) : undefined;
  const pageInfo = useMemo(() => ({ parameters: Array.isArray(base.parameters) ? base.parameters : [] }), [base.parameters]);
  const dirty = doc !== saved;

  return (
    <div className="dz">
      <div className="dz-bar">
        <Link to={`/admin/library/symbols/${symbol.id}`} className="btn btn--small btn--ghost">
          Symbol settings
        </Link>
        <h2 className="dz-bar__title">{base.name}</h2>
        <span className="muted">{dirty ? 'Unsaved changes' : 'Saved'}</span>
        <span className="dz-bar__gap" />
        <button type="button" className="btn btn--small" disabled={!editable || !history.current.canUndo} onClick={() => (setDoc(history.current.undo()), setPreview(null))}>
          Undo
        </button>
        <button type="button" className="btn btn--small" disabled={!editable || !history.current.canRedo} onClick={() => (setDoc(history.current.redo()), setPreview(null))}>
          Redo
        </button>
        <button
          type="button"
          className="btn btn--small"
          disabled={!editable || selected.length === 0}
          onClick={() => {
            apply(removeComponents(history.current.present, selected));
            setSelected([]);
          }}
        >
          Delete
        </button>
        <label className="dz-zoom">
          Zoom
          <select value={String(zoom)} onChange={(e) => setZoom(Number(e.target.value))}>
            {ZOOMS.map((z) => (
              <option key={z} value={String(z)}>
                {Math.round(z * 100)}%
              </option>
            ))}
          </select>
        </label>
        <button type="button" className="btn btn--small btn--primary" disabled={!editable || save.kind === 'busy'} onClick={() => void saveNow()}>
          Save draft
        </button>
      </div>
      {!editable ? <Notice kind="info">Built-in symbols are read-only. Duplicate it to change it.</Notice> : null}
      {save.kind === 'conflict' ? (
        <Notice kind="error">
          {save.text}{' '}
          <button type="button" className="btn btn--small" onClick={() => void reload()}>
            Load the saved symbol
          </button>
        </Notice>
      ) : save.kind === 'error' ? (
        <Notice kind="error">{save.text}</Notice>
      ) : save.kind === 'done' ? (
        <div className="dz-status" role="status">
          {save.text}
        </div>
      ) : null}
      <div className="dz-main">
        <Palette onPlace={editable ? place : undefined} />
        <div className="dz-area">
          <DesignCanvas
            doc={shown}
            zoom={zoom}
            selected={selected}
            editable={editable}
            onSelect={setSelected}
            onPreview={setPreview}
            onCommit={(_, next) => apply(next)}
            onDropType={(type, x, y) => place(type, x, y)}
            latest={latest}
          />
        </div>
        <aside className="dz-side">
          <PageInfoProvider value={pageInfo}>
            {one ? (
              <PropertyPanel key={one.id} c={one} editable={editable} onChange={(next: Component) => apply(updateComponent(history.current.present, one.id, (cur) => rebaseChange(one, next, cur)))} />
            ) : selected.length > 1 ? (
              <MultiPanel doc={shown} ids={selected} editable={editable} onChange={(patch) => apply(setStyleAll(history.current.present, selected, patch))} />
            ) : (
              <div className="dz-props">
                <div className="dz-props__type">
                  {base.name}: {base.width} × {base.height}, {topLevel(shown).length} components
                </div>
                <p className="muted">
                  {pageInfo.parameters.length
                    ? `Bind to the parameters as $${pageInfo.parameters[0].name} (a whole tag path) or $${pageInfo.parameters[0].name}.tag (a tag of the machine it names), or with a parameter binding.`
                    : 'The symbol has no parameters yet; add them on its settings screen.'}
                </p>
              </div>
            )}
          </PageInfoProvider>
        </aside>
      </div>
    </div>
  );
}
