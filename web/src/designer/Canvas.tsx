// The editing surface: the page drawn by the runtime's own renderer (without live data
// and without actions), with a layer above it that takes the pointer for selecting,
// moving, resizing and turning, and accepts types dropped from the palette.
//
// Moving and frame selection are drawn outside React while the pointer is down: the moved
// elements are shifted by a translation put before their own transform (on a layer of
// their own, so the page below is not painted again) and only the drop becomes a new document,
// so a page of thousands of components is not compared and drawn again on every frame.
// A move of many components at once shows one frame around them instead, since restyling
// thousands of elements per frame costs more than a frame has.
import { memo, useLayoutEffect, useMemo, useRef, type PointerEvent as ReactPointerEvent } from 'react';
import { ValueStore } from '../live/store';
import { byZ } from '../runtime/document';
import type { Component, PageDocument } from '../runtime/document';
import { ComponentView, RuntimeProvider, type PageRuntime } from '../runtime/Renderer';
import { designTextFloor, MIN_TEXT_VAR } from '../runtime/readable';
import { colour, fontFamily, PAGE_BACKGROUND } from '../runtime/look';
import { designSample } from './sample';
import { angleAt, gridOf, HANDLES, inside, moveComponents, resizeComponent, rotateComponent, ROTATE_STEP, snap, topLevel, type Handle } from './doc';

export const TYPE_MIME = 'application/x-kel-component-type';

// The shift of a moved element is drawn by an animation held at one frame, changed at
// every move: the browser applies it without laying out the page's layers again, which a
// transform set in the style costs it on every frame (tens of milliseconds on a page of
// thousands of components). Where animations are missing, the style carries the shift.
const shifts = new WeakMap<HTMLElement, Animation>();

// The transform React gave the element (its turn) goes behind the drag's shift.
function lift(el: HTMLElement) {
  if (shifts.has(el) || el.dataset.ownTransform !== undefined) return;
  if (typeof el.animate === 'function') {
    const own = el.style.transform || 'none';
    shifts.set(el, el.animate([{ transform: own }, { transform: own }], { duration: 1e9, fill: 'both' }));
    return;
  }
  el.dataset.ownTransform = el.style.transform;
  el.style.willChange = 'transform';
}

function shift(el: HTMLElement, tx: number, ty: number) {
  const a = shifts.get(el);
  const own = a ? el.style.transform : (el.dataset.ownTransform ?? '');
  const t = tx === 0 && ty === 0 ? own || 'none' : `translate(${tx}px, ${ty}px) ${own}`;
  if (a) (a.effect as KeyframeEffect).setKeyframes([{ transform: t }, { transform: t }]);
  else el.style.transform = t === 'none' ? own : t;
}

function restore(el: HTMLElement) {
  const a = shifts.get(el);
  if (a) {
    a.cancel();
    shifts.delete(el);
  }
  if (el.dataset.ownTransform !== undefined) el.style.transform = el.dataset.ownTransform;
  delete el.dataset.ownTransform;
  el.style.willChange = '';
}

// A text inside a double-quoted attribute selector, whatever the document's ids hold.
export const attrText = (s: string) => s.replace(/["\\\n\r\f]/g, (ch) => `\\${ch.charCodeAt(0).toString(16)} `);

// Above this many moved components the drag shows their outline only.
export const GHOST_OVER = 48;

// A drag changes a few components; the others keep their objects and are not drawn again.
const View = memo(ComponentView);

const Box = memo(function Box({ c, on, zoom, onDown }: { c: Component; on: boolean; zoom: number; onDown(e: ReactPointerEvent, id: string): void }) {
  return (
    <div
      className={on ? 'dz-box dz-box--on' : 'dz-box'}
      style={{
        left: c.x * zoom,
        top: c.y * zoom,
        width: Math.max(c.w * zoom, 4),
        height: Math.max(c.h * zoom, 4),
        transform: c.rotation ? `rotate(${c.rotation}deg)` : undefined,
        transformOrigin: c.pivot && typeof c.pivot.x === 'number' && typeof c.pivot.y === 'number' ? `${c.pivot.x * 100}% ${c.pivot.y * 100}%` : undefined,
      }}
      data-id={c.id}
      role="button"
      aria-label={c.name || c.id}
      aria-pressed={on}
      onPointerDown={(e) => onDown(e, c.id)}
    />
  );
});

// Components go into buckets of a few dozen, each a layer of its own (painted in the same
// order), so that a change to one component paints its bucket again instead of walking
// every component of the page.
export const BUCKET = 64;

function buckets<T>(list: T[]): T[][] {
  const out: T[][] = [];
  for (let i = 0; i < list.length; i += BUCKET) out.push(list.slice(i, i + BUCKET));
  return out;
}

// The drawn page and the layer of boxes each redraw only when their own inputs change, so
// a new selection does not walk the page's components and a move does not redraw boxes.
const PageBucket = memo(function PageBucket({ list }: { list: Component[] }) {
  return (
    <div className="dz-bucket">
      {list.map((c) => (
        <View key={c.id} c={c} depth={0} />
      ))}
    </div>
  );
}, sameItems);

const PageLayer = memo(function PageLayer({ list, rt }: { list: Component[]; rt: PageRuntime }) {
  return (
    <RuntimeProvider value={rt}>
      {buckets(list).map((b, i) => (
        <PageBucket key={i} list={b} />
      ))}
    </RuntimeProvider>
  );
});

const BoxBucket = memo(
  function BoxBucket({ list, sel, zoom, onDown }: { list: Component[]; sel: ReadonlySet<string>; zoom: number; onDown(e: ReactPointerEvent, id: string): void }) {
    return (
      <div className="dz-bucket">
        {list.map((c) => (
          <Box key={c.id} c={c} on={sel.has(c.id)} zoom={zoom} onDown={onDown} />
        ))}
      </div>
    );
  },
  // A new selection draws again only the buckets where a component changed its state.
  (a, b) => sameItems(a, b) && a.zoom === b.zoom && a.onDown === b.onDown && (a.sel === b.sel || a.list.every((c) => a.sel.has(c.id) === b.sel.has(c.id))),
);

const BoxLayer = memo(function BoxLayer({ list, sel, zoom, onDown }: { list: Component[]; sel: ReadonlySet<string>; zoom: number; onDown(e: ReactPointerEvent, id: string): void }) {
  return (
    <>
      {buckets(list).map((b, i) => (
        <BoxBucket key={i} list={b} sel={sel} zoom={zoom} onDown={onDown} />
      ))}
    </>
  );
});

function sameItems(a: { list: Component[] }, b: { list: Component[] }): boolean {
  return a.list.length === b.list.length && a.list.every((c, i) => c === b.list[i]);
}

// The renderer needs a runtime: this one has no tags, no machine and no actions; values
// are stand-ins and controls are drawn as an operator sees them (the page layer is inert).
function designRuntime(units?: ReadonlyMap<string, string>): PageRuntime {
  return {
    scope: { store: new ValueStore(), connected: true, params: {}, tagId: () => undefined, sample: designSample },
    link: null,
    level: 'operate',
    pageId: '',
    units: {},
    // A stand-in reading carries its tag's unit, as the runtime draws it.
    unitOf: (path) => units?.get(path) ?? '',
    limits: {},
    symbols: {},
    run: () => {},
    press: () => () => {},
    frame: null,
  };
}

type Drag =
  | { kind: 'move'; x0: number; y0: number; base: PageDocument; ids: string[]; lead?: Component; els: HTMLElement[]; lifted?: boolean; dx: number; dy: number }
  | { kind: 'resize'; x0: number; y0: number; base: PageDocument; id: string; handle: Handle }
  | { kind: 'rotate'; base: PageDocument; c: Component }
  | { kind: 'frame'; x0: number; y0: number; x: number; y: number; keep: string[] };

// The travel of a move as it will land: the lead component snapped to the grid.
export function snappedTravel(doc: PageDocument, lead: Component | undefined, dx: number, dy: number): [number, number] {
  if (!lead) return [0, 0];
  const g = gridOf(doc);
  return [snap(lead.x + dx, g) - lead.x, snap(lead.y + dy, g) - lead.y];
}

export interface CanvasProps {
  doc: PageDocument;
  zoom: number;
  selected: string[];
  editable: boolean;
  onSelect(ids: string[]): void;
  // A change in progress (drawn, not yet a history step) and its end.
  onPreview(doc: PageDocument): void;
  onCommit(base: PageDocument, doc: PageDocument): void;
  onDropType(type: string, x: number, y: number): void;
  // The newest document, when the one drawn may lag behind it (a large page draws a drop
  // a few frames late): a drag that starts meanwhile builds on the newest.
  latest?: () => PageDocument;
  // A drag with the pointer starts and ends (the property panel waits for its end).
  onDragging?(on: boolean): void;
  // Tag units by path, for the stand-in readings.
  units?: ReadonlyMap<string, string>;
}

export function DesignCanvas({ doc, zoom, selected, editable, onSelect, onPreview, onCommit, onDropType, latest, onDragging, units }: CanvasProps) {
  const newest = () => latest?.() ?? doc;
  const rt = useMemo(() => designRuntime(units), [units]);
  const stage = useRef<HTMLDivElement>(null);
  const drag = useRef<Drag | null>(null);
  const last = useRef<PageDocument | null>(null);
  const frameEl = useRef<HTMLDivElement>(null);
  const settling = useRef<HTMLElement[]>([]);
  // Dropped elements stay on their own layer, unshifted, while they are selected: taking
  // them off it paints their part of the page again, which the drop's frame cannot afford.
  const parked = useRef(new Set<HTMLElement>());
  const settle = () => {
    // The elements of a drag still running stay shifted; its own drop settles them.
    const d = drag.current;
    const live = new Set(d?.kind === 'move' ? d.els : []);
    const keep: HTMLElement[] = [];
    for (const el of settling.current) {
      if (live.has(el)) keep.push(el);
      else if (el !== ghostEl.current && shifts.has(el)) parked.current.add(el);
      else restore(el);
    }
    settling.current = keep;
    // A parked element shows the transform React gives it now (a turn may have changed it).
    for (const el of parked.current) if (!live.has(el)) shift(el, 0, 0);
    if (ghostEl.current && !live.has(ghostEl.current)) ghostEl.current.style.display = 'none';
  };
  // Drawn at the new place: the shift of the drag is no longer needed.
  useLayoutEffect(settle, [doc]);
  // A new selection takes the others off their layers (it paints those parts anyway).
  useLayoutEffect(() => {
    const want = new Set(selected);
    const live = new Set(drag.current?.kind === 'move' ? drag.current.els : []);
    for (const el of parked.current) {
      const id = el.dataset.id;
      if (live.has(el) || (el.isConnected && (id === undefined ? selected.length === 1 : want.has(id)))) continue;
      parked.current.delete(el);
      restore(el);
    }
  }, [selected]);
  const ghostEl = useRef<HTMLDivElement>(null);
  const list = useMemo(() => byZ(topLevel(doc)), [doc]);
  const sel = useMemo(() => new Set(selected), [selected]);
  const w = doc.canvas?.width ?? 1920;
  const h = doc.canvas?.height ?? 1080;

  const at = (e: { clientX: number; clientY: number }) => {
    const r = stage.current!.getBoundingClientRect();
    return { x: (e.clientX - r.left) / zoom, y: (e.clientY - r.top) / zoom };
  };

  const begin = (e: ReactPointerEvent, d: Drag) => {
    e.preventDefault();
    e.stopPropagation();
    if (!drag.current) onDragging?.(true);
    drag.current = d;
    last.current = null;
    (e.currentTarget as Element).setPointerCapture?.(e.pointerId);
  };

  const move = (e: ReactPointerEvent) => {
    const d = drag.current;
    if (!d) return;
    const p = at(e);
    if (d.kind === 'frame') {
      d.x = p.x;
      d.y = p.y;
      const f = frameEl.current;
      if (f) {
        f.style.display = 'block';
        f.style.left = `${Math.min(d.x0, p.x) * zoom}px`;
        f.style.top = `${Math.min(d.y0, p.y) * zoom}px`;
        f.style.width = `${Math.abs(p.x - d.x0) * zoom}px`;
        f.style.height = `${Math.abs(p.y - d.y0) * zoom}px`;
      }
      return;
    }
    if (d.kind === 'move') {
      const [sx, sy] = snappedTravel(d.base, d.lead, p.x - d.x0, p.y - d.y0);
      if (sx === d.dx && sy === d.dy) return;
      d.dx = sx;
      d.dy = sy;
      // Lifted onto their own layers at the first travel, not at the press, so that the
      // press draws only the new selection.
      if (!d.lifted) {
        d.lifted = true;
        for (const el of d.els) lift(el);
      }
      for (const el of d.els) {
        // The page layer is scaled; the overlay is drawn at the zoomed size.
        const z = el.dataset.layer === 'page' ? 1 : zoom;
        shift(el, sx * z, sy * z);
      }
      return;
    }
    const next =
      d.kind === 'rotate'
        ? rotateComponent(d.base, d.c.id, angleAt(d.c, p.x, p.y), e.shiftKey ? 1 : ROTATE_STEP)
        : resizeComponent(d.base, d.id, d.handle, p.x - d.x0, p.y - d.y0);
    if (next !== (last.current ?? d.base)) {
      last.current = next;
      onPreview(next);
    }
  };

  const end = () => {
    const d = drag.current;
    drag.current = null;
    if (!d) return;
    onDragging?.(false);
    if (d.kind === 'frame') {
      if (frameEl.current) frameEl.current.style.display = 'none';
      const r = { x: Math.min(d.x0, d.x), y: Math.min(d.y0, d.y), w: Math.abs(d.x - d.x0), h: Math.abs(d.y - d.y0) };
      // With Shift the framed components join the selection.
      if (r.w > 2 || r.h > 2) onSelect(d.keep.length ? [...new Set([...d.keep, ...inside(doc, r)])] : inside(doc, r));
      return;
    }
    if (d.kind === 'move') {
      const next = d.dx === 0 && d.dy === 0 ? d.base : moveComponents(d.base, d.ids, d.dx, d.dy);
      // The moved elements stay shifted until the new document is drawn (which may come
      // a few frames later on a large page), so they never jump back meanwhile.
      const pending = settling.current;
      if (next !== d.base) {
        settling.current = [...pending, ...d.els];
        onCommit(d.base, next);
        return;
      }
      // Not moved after all: only this drag's elements go back (an earlier drop may
      // still be waiting to be drawn).
      for (const el of d.els) {
        if (pending.includes(el)) continue;
        restore(el);
        if (el === ghostEl.current) el.style.display = 'none';
      }
      return;
    }
    if (last.current && last.current !== d.base) onCommit(d.base, last.current);
    last.current = null;
  };

  // The drawn elements of the moved components: their view, their box and the handles.
  const movedElements = (ids: string[], base: PageDocument): HTMLElement[] => {
    const root = stage.current;
    if (!root) return [];
    const want = new Set(ids);
    const g = ghostEl.current;
    if (ids.length > GHOST_OVER && g) {
      const list = topLevel(base).filter((c) => want.has(c.id));
      const x0 = Math.min(...list.map((c) => c.x));
      const y0 = Math.min(...list.map((c) => c.y));
      const x1 = Math.max(...list.map((c) => c.x + c.w));
      const y1 = Math.max(...list.map((c) => c.y + c.h));
      Object.assign(g.style, { display: 'block', left: `${x0 * zoom}px`, top: `${y0 * zoom}px`, width: `${(x1 - x0) * zoom}px`, height: `${(y1 - y0) * zoom}px` });
      g.dataset.layer = 'overlay';
      return [g];
    }
    // A lookup per moved component: walking every element's data set costs more.
    const out: HTMLElement[] = [];
    for (const id of ids) {
      const q = `[data-id="${attrText(id)}"]`;
      for (const [sel, layer] of [
        [`.dz-page > .dz-bucket > ${q}`, 'page'],
        [`.dz-overlay > .dz-bucket > ${q}`, 'overlay'],
      ]) {
        const el = root.querySelector<HTMLElement>(sel);
        if (!el) continue;
        el.dataset.layer = layer;
        out.push(el);
      }
    }
    const hs = root.querySelector<HTMLElement>('.dz-handles');
    if (hs) out.push(hs);
    return out;
  };

  const downOnComponent = (e: ReactPointerEvent, id: string) => {
    if (e.button !== 0) return;
    let ids = selected;
    if (e.shiftKey || e.ctrlKey || e.metaKey) {
      ids = sel.has(id) ? selected.filter((s) => s !== id) : [...selected, id];
      onSelect(ids);
      e.stopPropagation();
      return;
    }
    if (!sel.has(id)) {
      ids = [id];
      onSelect(ids);
    }
    if (!editable) return e.stopPropagation();
    const p = at(e);
    const moved = [id, ...ids.filter((s) => s !== id)];
    // The same lead as moveComponents takes: the first of them in the document.
    const want = new Set(moved);
    const base = newest();
    const lead = topLevel(base).find((c) => want.has(c.id));
    begin(e, { kind: 'move', x0: p.x, y0: p.y, base, ids: moved, lead, els: movedElements(moved, base), dx: 0, dy: 0 });
  };

  const downRef = useRef(downOnComponent);
  downRef.current = downOnComponent;
  const onDown = useMemo(() => (e: ReactPointerEvent, id: string) => downRef.current(e, id), []);

  const one = selected.length === 1 ? list.find((c) => c.id === selected[0]) : undefined;

  return (
    <div
      ref={stage}
      className="dz-stage"
      style={{ width: w * zoom, height: h * zoom }}
      onPointerMove={move}
      onPointerUp={end}
      onPointerCancel={end}
      onPointerDown={(e) => {
        if (e.button !== 0) return;
        const keep = e.shiftKey ? selected : [];
        if (!e.shiftKey) onSelect([]);
        const p = at(e);
        begin(e, { kind: 'frame', x0: p.x, y0: p.y, x: p.x, y: p.y, keep });
      }}
      onDragOver={(e) => {
        if (editable && e.dataTransfer.types.includes(TYPE_MIME)) e.preventDefault();
      }}
      onDrop={(e) => {
        const type = e.dataTransfer.getData(TYPE_MIME);
        if (!type || !editable) return;
        e.preventDefault();
        const p = at(e);
        onDropType(type, p.x, p.y);
      }}
      data-testid="design-canvas"
    >
      <div
        className="dz-page rt-theme rt-canvas"
        style={
          {
            width: w,
            height: h,
            transform: `scale(${zoom})`,
            background: doc.canvas?.background ? colour(doc.canvas.background, PAGE_BACKGROUND) : undefined,
            fontFamily: fontFamily(doc.canvas?.fontFamily),
            // Text as the operator's screen draws it, whatever the zoom here.
            [MIN_TEXT_VAR]: `${designTextFloor(doc.canvas)}px`,
          } as React.CSSProperties
        }
        aria-hidden="true"
        inert
      >
        <PageLayer list={list} rt={rt} />
      </div>
      <div className="dz-overlay">
        <BoxLayer list={list} sel={sel} zoom={zoom} onDown={onDown} />
        {one && editable ? (
          <div className="dz-handles">
            <div
              className="dz-rotate"
              style={{ left: (one.x + one.w / 2) * zoom - 6, top: one.y * zoom - 28 }}
              aria-label="Rotate"
              title="Drag to turn (15° steps; hold Shift for single degrees)"
              onPointerDown={(e) => {
                if (e.button !== 0) return;
                const base = newest();
                begin(e, { kind: 'rotate', base, c: topLevel(base).find((c) => c.id === one.id) ?? one });
              }}
            />
            {HANDLES.map((hd) => (
              <div
                key={hd}
                className={`dz-handle dz-handle--${hd}`}
                style={handleAt(hd, one.x * zoom, one.y * zoom, one.w * zoom, one.h * zoom)}
                aria-label={`Resize ${hd}`}
                onPointerDown={(e) => {
                  if (e.button !== 0) return;
                  const p = at(e);
                  begin(e, { kind: 'resize', x0: p.x, y0: p.y, base: newest(), id: one.id, handle: hd });
                }}
              />
            ))}
          </div>
        ) : null}
        <div className="dz-frame" ref={frameEl} style={{ display: 'none' }} />
        <div className="dz-ghost" ref={ghostEl} style={{ display: 'none' }} />
      </div>
    </div>
  );
}

function handleAt(hd: Handle, x: number, y: number, w: number, h: number): React.CSSProperties {
  const cx = hd.includes('w') ? x : hd.includes('e') ? x + w : x + w / 2;
  const cy = hd.includes('n') ? y : hd.includes('s') ? y + h : y + h / 2;
  return { left: cx - 5, top: cy - 5 };
}
