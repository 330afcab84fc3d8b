// Draws a published page document: the canvas scaled to its box as the document asks,
// components in stacking order with their position, size, rotation and opacity, bindings
// to live values (each component re-renders only when one of its own tags changes),
// dynamics, the quality of what it shows, and its actions.
import { useEffect, useLayoutEffect, useMemo, useReducer, useRef, useState } from 'react';
import { componentTagIds, evaluateComponent, readBinding, tagIdOf, type Scope, type ShownQuality } from './bind';
import { QUALITY_TEXT, setComponentView, useRuntime, type Look, type PageRuntime, type WidgetProps } from './context';
import { byZ, componentsOf, type Action, type Canvas, type Component, type Trigger } from './document';
import { blend, colour, fontFamily, fraction, num, truthy } from './look';
import { canvasScale, MIN_TEXT_VAR, minTextAt } from './readable';
import { WIDGETS } from './widgets';

export { canvasScale };
// The screens that draw a page take its runtime from here; widgets import './context' itself,
// never this module, which imports them.
export { RuntimeProvider, type FrameInfo, type PageRuntime } from './context';

export function PageCanvas({ canvas, components, label }: { canvas: Canvas; components: (Component | null)[]; label: string }) {
  const box = useRef<HTMLDivElement>(null);
  const [size, setSize] = useState<[number, number]>([0, 0]);
  useLayoutEffect(() => {
    const el = box.current;
    if (!el) return;
    const measure = () => setSize([el.clientWidth, el.clientHeight]);
    measure();
    if (typeof ResizeObserver === 'undefined') return;
    const ro = new ResizeObserver(measure);
    ro.observe(el);
    return () => ro.disconnect();
  }, []);
  const w = num(canvas?.width, 1920);
  const h = num(canvas?.height, 1080);
  const s = canvasScale({ width: w, height: h, scaleMode: canvas?.scaleMode ?? 'fit' }, size[0], size[1]);
  const list = byZ(componentsOf(components));
  return (
    <div ref={box} className={`rt-box rt-box--${canvas?.scaleMode ?? 'fit'}`}>
      <div className="rt-scaled" style={{ width: w * s, height: h * s }}>
        <div
          className="rt-canvas"
          role="region"
          aria-label={label}
          data-scale={s.toFixed(4)}
          style={
            {
              width: w,
              height: h,
              transform: `scale(${s})`,
              background: colour(canvas?.background, 'transparent'),
              fontFamily: fontFamily(canvas?.fontFamily),
              [MIN_TEXT_VAR]: `${minTextAt(s)}px`,
            } as React.CSSProperties
          }
        >
          {list.map((c) => (
            <ComponentView key={c.id} c={c} depth={0} />
          ))}
        </div>
      </div>
    </div>
  );
}

// Re-renders the caller when any of the given tags changes, and keeps them subscribed.
function useTags(rt: PageRuntime, ids: number[]): void {
  const [, bump] = useReducer((n: number) => n + 1, 0);
  const key = ids.join(',');
  const { store } = rt.scope;
  const { link } = rt;
  useEffect(() => {
    const list = key ? key.split(',').map(Number) : [];
    const offs = list.map((id) => store.subscribe(id, bump));
    const done = link?.use(list);
    return () => {
      for (const off of offs) off();
      done?.();
    };
  }, [store, link, key]);
}

const MAX_SCALE = 10;
const MAX_PATH = 200;

// The point at fraction t of a polyline's length.
export function alongPath(path: unknown, t: number): [number, number] | null {
  if (!Array.isArray(path)) return null;
  const pts = path
    .slice(0, MAX_PATH)
    .filter((p): p is [number, number] => Array.isArray(p) && p.length === 2 && Number.isFinite(p[0]) && Number.isFinite(p[1]))
    .map(([x, y]) => [Math.max(-20000, Math.min(20000, x)), Math.max(-20000, Math.min(20000, y))] as [number, number]);
  if (pts.length === 0) return null;
  if (pts.length === 1) return pts[0];
  const lens = pts.slice(1).map((p, i) => Math.hypot(p[0] - pts[i][0], p[1] - pts[i][1]));
  const total = lens.reduce((a, b) => a + b, 0);
  if (!(total > 0)) return pts[0];
  let left = Math.min(1, Math.max(0, t)) * total;
  for (let i = 0; i < lens.length; i++) {
    if (left <= lens[i] || i === lens.length - 1) {
      const k = lens[i] > 0 ? Math.min(1, left / lens[i]) : 0;
      return [pts[i][0] + (pts[i + 1][0] - pts[i][0]) * k, pts[i][1] + (pts[i + 1][1] - pts[i][1]) * k];
    }
    left -= lens[i];
  }
  return pts[pts.length - 1];
}

// The dynamics of a component applied to its look.
export function applyDynamics(scope: Scope, c: Component): Look {
  const look: Look = { hidden: false, disabled: false, rotate: 0, blink: false };
  for (const d of c.dynamics ?? []) {
    if (!d || typeof d !== 'object') continue;
    const input = readBinding(scope, d.input);
    const bad = input.q === 'bad' || input.q === 'offline';
    if (bad && d.onBadQuality !== 'default' && input.q !== null) continue; // hold: the look stays
    const when = d.when ? truthy(readBinding(scope, d.when).v) : true;
    switch (d.type) {
      case 'visibility':
        if (!(d.when ? when : truthy(input.v))) look.hidden = true;
        break;
      case 'disable':
        if (d.when ? when : truthy(input.v)) {
          look.disabled = true;
          if (typeof d.reason === 'string') look.reason = d.reason;
        }
        break;
      case 'blink':
        if (d.when ? when : truthy(input.v)) look.blink = true;
        break;
      case 'rotate': {
        if (!when) break;
        const t = fraction(input.v, num(d.min, 0), num(d.max, 100));
        look.rotate = num(d.startAngle, 0) + (num(d.endAngle, 360) - num(d.startAngle, 0)) * t;
        break;
      }
      case 'color': {
        if (!when) break;
        let col: string | undefined;
        if (d.mode === 'analog') {
          const t = fraction(input.v, num(d.min, 0), num(d.max, 100));
          col = blend(colour(d.startColor, '#000000'), colour(d.endColor, '#ffffff'), t);
        } else if (Array.isArray(d.cases)) {
          const hit = d.cases.find((k) => k && (k.when ? truthy(readBinding(scope, k.when).v) : false));
          if (hit) col = colour(hit.color, undefined);
        }
        if (!col) break;
        if (d.target === 'stroke') look.stroke = col;
        else if (d.target === 'text') look.text = col;
        else look.fill = col;
        break;
      }
      case 'stateStyle': {
        if (!Array.isArray(d.cases)) break;
        const hit = d.cases.find((k) => k && (k.when ? truthy(readBinding(scope, k.when).v) : false));
        if (!hit) break;
        if (hit.style?.fill) look.fill = colour(hit.style.fill);
        if (hit.style?.stroke) look.stroke = colour(hit.style.stroke);
        if (hit.style?.text) look.text = colour(hit.style.text);
        if (typeof hit.style?.label === 'string') look.label = hit.style.label;
        if (hit.color) look.fill = colour(hit.color);
        break;
      }
      case 'size': {
        if (!when) break;
        const t = fraction(input.v, num(d.min, 0), num(d.max, 100));
        const from = num(d.startPercent, 0);
        const k = Math.min(MAX_SCALE, Math.max(0, (from + (num(d.endPercent, 100) - from) * t) / 100));
        // Neither axis named: both; one named: only that one.
        const hz = typeof d.horizontal === 'boolean' ? d.horizontal : d.vertical === undefined;
        const vt = typeof d.vertical === 'boolean' ? d.vertical : d.horizontal === undefined;
        if (hz) look.scaleX = k;
        if (vt) look.scaleY = k;
        const pct = (v: unknown, dflt: number) => Math.min(100, Math.max(0, num(v, dflt)));
        look.anchor = `${pct(d.anchorX, 50)}% ${pct(d.anchorY, 50)}%`;
        break;
      }
      case 'move': {
        if (!when) break;
        const at = alongPath(d.path, fraction(input.v, num(d.min, 0), num(d.max, 100)));
        if (at) [look.dx, look.dy] = at;
        break;
      }
      default:
        break;
    }
  }
  return look;
}

// Triggers the component box handles itself; controls fire the others through `fire`.
const BOX_TRIGGERS: Trigger[] = ['click', 'doubleClick', 'pointerEnter', 'pointerLeave'];

export function writesAllowed(rt: PageRuntime, actions: Action[] | undefined): boolean {
  if (rt.level !== 'operate') return !(actions ?? []).some((a) => a?.command?.type === 'writeTag' || a?.requiresOperate);
  return true;
}

export function ComponentView({ c, depth }: { c: Component; depth: number }) {
  const rt = useRuntime();
  const ids = useMemo(() => {
    const s = new Set<number>();
    componentTagIds(rt.scope, c, s);
    return [...s].sort((a, b) => a - b);
  }, [rt.scope, c]);
  useTags(rt, ids);
  const { props, q, inner } = evaluateComponent(rt.scope, c);
  const look = applyDynamics(rt.scope, c);
  if (c.visible === false || look.hidden) return null;
  const Widget = WIDGETS[c.type] ?? Placeholder;
  const actions = (c.actions ?? []).filter((a) => a && typeof a === 'object' && a.command);
  const enabled = !look.disabled && writesAllowed(rt, actions);
  const fire = (trigger: Trigger, value?: unknown) => {
    if (!enabled) return;
    for (const a of actions) if (a.trigger === trigger && a.timing !== 'momentary' && a.timing !== 'whileDown') rt.run(a, c, value);
  };
  // Widgets that draw their own button fire their click actions themselves.
  const control = c.type.startsWith('control.') || c.type === 'nav.menuButton';
  const boxActions = control ? [] : actions.filter((a) => BOX_TRIGGERS.includes(a.trigger));
  const clickable = boxActions.some((a) => a.trigger === 'click' || a.trigger === 'doubleClick');
  const bind = (t: Trigger) => (boxActions.some((a) => a.trigger === t) ? () => fire(t) : undefined);
  const rot = num(c.rotation, 0);
  const pivot = c.pivot && typeof c.pivot === 'object' ? `${num(c.pivot.x, 0.5) * 100}% ${num(c.pivot.y, 0.5) * 100}%` : '50% 50%';
  const firstTag = Object.values(c.bindings ?? {}).find((b) => b && (b.kind === 'tag' || b.kind === 'map'))?.tag;
  const unitId = tagIdOf(rt.scope, firstTag);
  const unit = unitId !== undefined ? rt.units[String(unitId)] ?? '' : firstTag && rt.unitOf ? rt.unitOf(firstTag) : '';
  const tip = tooltip(c, firstTag, q);
  return (
    <div
      className={`rt-c${q && q !== 'good' ? ` rt-q rt-q--${q}` : ''}${look.blink ? ' rt-blink' : ''}${moves(c) ? ' rt-c--moves' : ''}${clickable ? ' rt-c--click' : ''}${
        !enabled && actions.length > 0 ? ' rt-c--disabled' : ''
      }`}
      data-type={c.type}
      data-id={c.id}
      data-quality={q ?? undefined}
      title={tip}
      style={{
        left: num(c.x, 0),
        top: num(c.y, 0),
        width: Math.max(0, num(c.w, 0)),
        height: Math.max(0, num(c.h, 0)),
        transform: transformOf(rot + look.rotate, look),
        transformOrigin: look.anchor ?? pivot,
        opacity: typeof c.opacity === 'number' ? Math.min(1, Math.max(0, c.opacity)) : undefined,
        zIndex: typeof c.z === 'number' ? c.z : undefined,
      }}
      role={clickable ? 'button' : undefined}
      aria-disabled={clickable && !enabled ? true : undefined}
      aria-label={clickable ? c.name || c.id : undefined}
      tabIndex={clickable && enabled ? 0 : undefined}
      onClick={bind('click')}
      onDoubleClick={bind('doubleClick')}
      onPointerEnter={bind('pointerEnter')}
      onPointerLeave={bind('pointerLeave')}
      onKeyDown={clickable ? (e) => (e.key === 'Enter' || e.key === ' ') && fire('click') : undefined}
    >
      <Widget c={c} p={props} q={q} inner={inner} look={look} depth={depth} enabled={enabled} fire={fire} unit={unit} />
      {q && q !== 'good' ? <span className="rt-q__mark" aria-label={QUALITY_TEXT[q]} /> : null}
    </div>
  );
}

setComponentView(ComponentView);

function transformOf(deg: number, look: Look): string | undefined {
  const parts: string[] = [];
  if (look.dx !== undefined || look.dy !== undefined) parts.push(`translate(${look.dx ?? 0}px, ${look.dy ?? 0}px)`);
  if (deg) parts.push(`rotate(${deg}deg)`);
  if (look.scaleX !== undefined || look.scaleY !== undefined) parts.push(`scale(${look.scaleX ?? 1}, ${look.scaleY ?? 1})`);
  return parts.length ? parts.join(' ') : undefined;
}

// Components that change size or place glide to each new value.
function moves(c: Component): boolean {
  return (c.dynamics ?? []).some((d) => d && (d.type === 'size' || d.type === 'move'));
}

function tooltip(c: Component, tag: string | undefined, q: ShownQuality | null): string | undefined {
  const t = c.tooltip;
  if (!t || typeof t !== 'object' || t.enabled === false) return undefined;
  const parts: string[] = [];
  if (typeof t.text === 'string' && t.text) parts.push(t.text);
  if (t.showTag && tag) parts.push(tag);
  if (t.showQuality && q) parts.push(QUALITY_TEXT[q]);
  return parts.length ? parts.join('\n') : undefined;
}


export function Placeholder({ c }: WidgetProps) {
  return (
    <div className="rt-placeholder" role="img" aria-label={`${c.type} cannot be shown here`}>
      <span>{c.type}</span>
    </div>
  );
}


