// What the widgets of a page share with the page renderer: the page runtime and its hook,
// the props each widget gets, and the pieces containers draw with. The renderer imports the
// widgets; the widgets import only this module.
import { createContext, useContext, type ReactNode } from 'react';
import type { Reading, Scope, ShownQuality } from './bind';
import { byZ, componentsOf, MAX_DEPTH, type Action, type Component, type Level, type SymbolDocument, type TagLimits, type Trigger } from './document';
import type { RuntimeLink } from './link';

export interface FrameInfo {
  title: string;
  site: string;
  connection: string;
  breadcrumb: { label: string; slug?: string }[];
  favourite: boolean;
  toggleFavourite(): void;
  toggleMenu(): void;
  back(): void;
  fullScreen(): void;
  print(): void;
  search(q: string): void;
  navigate(slug: string, params?: Record<string, unknown>): void;
  signOut(): void;
  user: string;
  alarms: { active: number; unacked: number; top?: string };
  nav: { label: string; slug?: string; level?: string }[];
  allowedUrls: string[];
  // The machines of the page shown, for the machine status in the header.
  machines?: { id: number; name: string }[];
  // Administrators get the way into the administration.
  admin?: boolean;
  openScreen?(path: string): void;
  split?: boolean;
  toggleSplit?(): void;
}

export interface PageRuntime {
  scope: Scope;
  link: RuntimeLink | null;
  level: Level;
  pageId: string;
  units: Record<string, string>;
  // The unit of a tag by its path, where the page knows no tag ids (the designer).
  unitOf?: (path: string) => string;
  limits: Record<string, TagLimits>;
  symbols: Record<string, SymbolDocument>;
  run(a: Action, c: Component, value?: unknown): void;
  press(a: Action, c: Component): () => void;
  frame: FrameInfo | null;
  // Embedded pages (container.embed) by public id, drawn by the screen.
  embed?: (pageId: string, params: Record<string, unknown>) => ReactNode;
}

const Ctx = createContext<PageRuntime | null>(null);

export function useRuntime(): PageRuntime {
  const rt = useContext(Ctx);
  if (!rt) throw new Error('component drawn outside a page');
  return rt;
}

export function RuntimeProvider({ value, children }: { value: PageRuntime; children: ReactNode }) {
  return <Ctx.Provider value={value}>{children}</Ctx.Provider>;
}

export interface Look {
  hidden: boolean;
  disabled: boolean;
  fill?: string;
  stroke?: string;
  text?: string;
  label?: string;
  rotate: number;
  blink: boolean;
  reason?: string;
  // Size and move dynamics: a scale about an anchor, and an offset along a path.
  scaleX?: number;
  scaleY?: number;
  anchor?: string;
  dx?: number;
  dy?: number;
}

export interface WidgetProps {
  c: Component;
  p: Record<string, unknown>;
  q: ShownQuality | null;
  // Bindings written inside props, by path ("pens[0]").
  inner: Record<string, Reading>;
  look: Look;
  depth: number;
  // Controls: whether a person may act (operate level, not disabled).
  enabled: boolean;
  fire(trigger: Trigger, value?: unknown): void;
  unit: string;
}

export const QUALITY_TEXT: Record<ShownQuality, string> = {
  good: 'Good',
  stale: 'Stale: the value has not been updated recently',
  bad: 'Bad: the value cannot be trusted',
  offline: 'Offline: no current value',
};

type DrawComponent = (props: { c: Component; depth: number }) => ReactNode;

// The renderer registers how it draws one component when it loads; containers draw their
// children through it without importing the renderer.
let drawComponent: DrawComponent | null = null;

export function setComponentView(draw: DrawComponent): void {
  drawComponent = draw;
}

export function ComponentView({ c, depth }: { c: Component; depth: number }) {
  const Draw = drawComponent;
  if (!Draw) throw new Error('component drawn before the page renderer loaded');
  return <Draw c={c} depth={depth} />;
}

// Children of a container drawn inside its box.
export function Children({ list, depth }: { list: (Component | null)[] | undefined; depth: number }) {
  if (depth >= MAX_DEPTH) return null;
  return (
    <>
      {byZ(componentsOf(list)).map((c) => (
        <ComponentView key={c.id} c={c} depth={depth + 1} />
      ))}
    </>
  );
}

// Unavailable: a component whose data the server does not serve yet.
export function Unavailable({ c, why }: { c: Component; why: string }) {
  return (
    <div className="rt-placeholder rt-placeholder--soon" role="img" aria-label={`${c.type}: ${why}`}>
      <span>{c.name || c.type}</span>
      <small>{why}</small>
    </div>
  );
}
