// The 3D scene: objects of "scene.objects" (equipment pictograms, pipes, and models the
// site uploaded) drawn with three.js, which is loaded only when a page shows a scene.
// Live rules per object follow its bindings: "spin" turns it while its tag is 1, "color"
// paints it by state or by value band, "level" fills a tank, "blink" flashes it, and
// "callout" colours its label. Models load only from the site's own asset route.
import { useEffect, useMemo, useRef, useState } from 'react';
import { readBinding, type Scope } from '../bind';
import type { Binding } from '../document';
import { colour, formatValue, fraction, num, text, truthy } from '../look';
import { Unavailable, useRuntime, type WidgetProps } from '../context';
import type { SceneHandle } from './scene3d-view';

export type Vec = [number, number, number];

export interface SceneRule {
  type: string;
  binding?: Binding;
  rpm?: number;
  states?: { when: string; color: string }[];
  levels?: { from: number; to: number; color: string }[];
  inMin?: number;
  inMax?: number;
}

export interface SceneObject {
  id: string;
  name: string;
  kind: string;
  position: Vec;
  rotation: Vec;
  scale: Vec;
  size: { w?: number; h?: number; d?: number; r?: number };
  color: string;
  opacity: number;
  metal: number;
  label: string;
  points: Vec[];
  // A model's asset public id ("as_…"), for kind "model".
  asset: string;
  dynamics: SceneRule[];
  value?: Binding;
  unit: string;
  decimals?: number;
  rows: { label: string; binding: Binding; unit: string; decimals?: number; words: { when: string; text: string }[] }[];
}

export interface SceneSpec {
  objects: SceneObject[];
  background: string;
  floor: boolean;
  floorColor: string;
  autoRotate: boolean;
  labels: boolean;
  controls: boolean;
}

// What the live rules make of an object at one moment.
export interface ObjectState {
  color?: string;
  rpm: number;
  level: number | null;
  blink: boolean;
  callout?: string;
  lines: string[];
}

export const MAX_OBJECTS = 500;
export const MAX_RULES = 16;
export const MAX_PIPE_POINTS = 64;
const ASSET_ID = /^as_[A-Za-z0-9]{2,32}$/;

function vec(v: unknown, d: number): Vec {
  if (!Array.isArray(v)) return [d, d, d];
  const n = (i: number) => Math.max(-10_000, Math.min(10_000, num(v[i], d)));
  return [n(0), n(1), n(2)];
}

function isBinding(v: unknown): v is Binding {
  return !!v && typeof v === 'object' && typeof (v as Binding).kind === 'string';
}

function rulesOf(v: unknown): SceneRule[] {
  if (!Array.isArray(v)) return [];
  return v.slice(0, MAX_RULES).flatMap((r): SceneRule[] => {
    if (!r || typeof r !== 'object' || typeof r.type !== 'string') return [];
    const states = Array.isArray(r.states)
      ? r.states.slice(0, 64).flatMap((s: unknown) => (s && typeof s === 'object' ? [{ when: text((s as { when?: unknown }).when), color: colour((s as { color?: unknown }).color, '') }] : []))
      : undefined;
    const levels = Array.isArray(r.levels)
      ? r.levels.slice(0, 64).flatMap((s: unknown) => {
          const l = s as { from?: unknown; to?: unknown; color?: unknown };
          return s && typeof s === 'object' ? [{ from: num(l.from, -Infinity), to: num(l.to, Infinity), color: colour(l.color, '') }] : [];
        })
      : undefined;
    return [{ type: r.type, binding: isBinding(r.binding) ? r.binding : undefined, rpm: num(r.rpm, 60), states, levels, inMin: num(r.inMin, 0), inMax: num(r.inMax, 100) }];
  });
}

// The scene of a component's props, every member checked and bounded.
export function sceneOf(p: Record<string, unknown>): SceneSpec {
  const scene = p.scene && typeof p.scene === 'object' ? (p.scene as { objects?: unknown }) : {};
  const list = Array.isArray(scene.objects) ? scene.objects.slice(0, MAX_OBJECTS) : [];
  const objects = list.flatMap((o: unknown, i): SceneObject[] => {
    if (!o || typeof o !== 'object') return [];
    const x = o as Record<string, unknown>;
    const size = x.size && typeof x.size === 'object' ? (x.size as Record<string, unknown>) : {};
    const dim = (k: string) => (typeof size[k] === 'number' && (size[k] as number) > 0 ? Math.min(1000, size[k] as number) : undefined);
    const asset = text(x.asset ?? x.model ?? x.assetId);
    const rows = Array.isArray(x.rows)
      ? x.rows.slice(0, 12).flatMap((r: unknown) => {
          const row = r as Record<string, unknown>;
          if (!row || typeof row !== 'object' || !isBinding(row.binding)) return [];
          const words = Array.isArray(row.words) ? row.words.slice(0, 32).map((w) => ({ when: text((w as { when?: unknown })?.when), text: text((w as { text?: unknown })?.text) })) : [];
          return [{ label: text(row.label), binding: row.binding, unit: text(row.unit), decimals: typeof row.decimals === 'number' ? row.decimals : undefined, words }];
        })
      : [];
    return [
      {
        id: text(x.id, `o${i + 1}`),
        name: text(x.name),
        kind: text(x.kind, 'box'),
        position: vec(x.position, 0),
        rotation: vec(x.rotation, 0),
        scale: vec(x.scale, 1),
        size: { w: dim('w'), h: dim('h'), d: dim('d'), r: dim('r') },
        color: colour(x.color, '#9aa5b1'),
        opacity: Math.min(1, Math.max(0.05, num(x.opacity, 1))),
        metal: Math.min(1, Math.max(0, num(x.metal, 0.2))),
        label: text(x.label),
        points: Array.isArray(x.points) ? x.points.slice(0, MAX_PIPE_POINTS).map((v) => vec(v, 0)) : [],
        asset: ASSET_ID.test(asset) ? asset : '',
        dynamics: rulesOf(x.dynamics),
        value: isBinding(x.value) ? x.value : undefined,
        unit: text(x.unit),
        decimals: typeof x.decimals === 'number' ? x.decimals : undefined,
        rows,
      },
    ];
  });
  return {
    objects,
    background: p.background === '' || p.background === undefined ? '' : colour(p.background, ''),
    floor: p.floor === true,
    floorColor: p.floorColor ? colour(p.floorColor, '') : '',
    autoRotate: p.autoRotate === true,
    labels: p.labels !== false,
    controls: p.controls !== false,
  };
}

// A rule's "when" text against a value: "1" matches true and 1, "run" matches "run".
export function matches(when: string, v: unknown): boolean {
  if (v === null || v === undefined) return false;
  if (typeof v === 'boolean') return when === (v ? '1' : '0') || when.toLowerCase() === String(v);
  if (typeof v === 'number') return when.trim() !== '' && Number(when) === v;
  return String(v) === when;
}

export function objectState(o: SceneObject, read: (b: Binding) => unknown): ObjectState {
  const st: ObjectState = { rpm: 0, level: null, blink: false, lines: [] };
  for (const r of o.dynamics) {
    if (!r.binding) continue;
    const v = read(r.binding);
    switch (r.type) {
      case 'spin':
        if (truthy(v) && num(v, 1) !== 0) st.rpm = Math.min(600, Math.max(0, r.rpm ?? 60));
        break;
      case 'color': {
        const hit = r.states?.find((s) => matches(s.when, v));
        const n = num(v, NaN);
        const band = Number.isFinite(n) ? r.levels?.find((l) => n >= l.from && n <= l.to) : undefined;
        const col = hit?.color || band?.color;
        if (col) st.color = col;
        break;
      }
      case 'level':
        st.level = fraction(v, r.inMin ?? 0, r.inMax ?? 100);
        break;
      case 'blink':
        if (truthy(v) && num(v, 1) !== 0) st.blink = true;
        break;
      case 'callout': {
        const hit = r.states?.find((s) => matches(s.when, v));
        if (hit?.color) st.callout = hit.color;
        break;
      }
    }
  }
  if (o.value) st.lines.push(`${formatValue(read(o.value), o.decimals)}${o.unit ? ` ${o.unit}` : ''}`);
  for (const row of o.rows) {
    const v = read(row.binding);
    const word = row.words.find((w) => matches(w.when, v));
    st.lines.push(`${row.label ? `${row.label}: ` : ''}${word ? word.text : `${formatValue(v, row.decimals)}${row.unit ? ` ${row.unit}` : ''}`}`);
  }
  return st;
}

export function sceneStates(scope: Scope, spec: SceneSpec): ObjectState[] {
  return spec.objects.map((o) => objectState(o, (b) => readBinding(scope, b).v));
}

function Scene3d({ c, p }: WidgetProps) {
  const rt = useRuntime();
  const box = useRef<HTMLDivElement>(null);
  const handle = useRef<SceneHandle | null>(null);
  const [failed, setFailed] = useState('');
  // The 3D engine comes over the network on a scene's first use; until then the box says so.
  const [loading, setLoading] = useState(true);
  const specKey = c.props?.scene;
  // The scene is built again only when its description changes.
  // eslint-disable-next-line react-hooks/exhaustive-deps
  const spec = useMemo(() => sceneOf(p), [specKey, p.background, p.floor, p.floorColor, p.autoRotate, p.labels, p.controls]);
  const states = sceneStates(rt.scope, spec);
  const latest = useRef(states);
  latest.current = states;
  const noCanvas = typeof navigator !== 'undefined' && /jsdom/i.test(navigator.userAgent);
  useEffect(() => {
    if (noCanvas) return;
    let gone = false;
    import('./scene3d-view')
      .then(({ mountScene }) => {
        if (gone || !box.current) return;
        handle.current = mountScene(box.current, spec, {
          onError: (m) => !gone && setFailed(m),
        });
        handle.current.update(latest.current);
        setLoading(false);
      })
      .catch((e: unknown) => !gone && setFailed(e instanceof Error ? e.message : String(e)));
    return () => {
      gone = true;
      handle.current?.dispose();
      handle.current = null;
    };
  }, [spec, noCanvas]);
  useEffect(() => {
    handle.current?.update(states);
  });
  if (spec.objects.length === 0) return <Unavailable c={c} why="The scene has no objects yet" />;
  return (
    <div ref={box} className="rt-scene" role="img" aria-label={`${c.name || '3D scene'}: ${spec.objects.length} objects`} style={{ background: spec.background || undefined }}>
      {loading && !failed && !noCanvas ? <div className="rt-chart__loading">Loading the 3D view…</div> : null}
      {failed ? <div className="rt-chart__note" role="alert">{failed}</div> : null}
    </div>
  );
}

export const SCENE = { 'display.scene3d': Scene3d };
