// The page document as the runtime reads it, and the answers of the runtime API.
import type { Scalar } from './expr';

export type PageKind = 'page' | 'popup' | 'header' | 'sidebar';
export type ScaleMode = 'fit' | 'fitWidth' | 'none';

export interface Canvas {
  width: number;
  height: number;
  grid?: number;
  scaleMode: ScaleMode;
  background?: string;
  backgroundImage?: string;
  fontFamily?: string;
}

export interface Parameter {
  name: string;
  type: 'machine' | 'tag' | 'string' | 'number' | 'boolean' | 'color' | 'enum';
  label?: string;
  default?: Scalar;
  options?: (string | number)[];
}

export interface MapCase {
  eq: number | string | boolean;
  value: unknown;
}

export interface Binding {
  kind: 'static' | 'tag' | 'expr' | 'map' | 'param';
  tag?: string;
  expr?: string;
  name?: string;
  value?: unknown;
  cases?: MapCase[];
  default?: unknown;
}

export interface Style {
  fill?: string;
  stroke?: string;
  textColor?: string;
  strokeWidth?: number;
  dash?: 'solid' | 'dashed' | 'dotted';
  radius?: number;
  fontSize?: number;
  fontWeight?: number;
  fontFamily?: string;
  align?: 'left' | 'center' | 'right';
}

export interface DynamicCase {
  when?: Binding;
  color?: string;
  style?: { fill?: string; stroke?: string; text?: string; icon?: string; label?: string };
}

export interface Dynamic {
  type: 'color' | 'visibility' | 'disable' | 'size' | 'move' | 'rotate' | 'blink' | 'stateStyle';
  id?: string;
  onBadQuality?: 'hold' | 'default';
  input?: Binding;
  when?: Binding;
  target?: 'fill' | 'stroke' | 'text';
  mode?: 'discrete' | 'analog';
  cases?: DynamicCase[];
  min?: number;
  max?: number;
  startAngle?: number;
  endAngle?: number;
  startColor?: string;
  endColor?: string;
  altColor?: string;
  rateMs?: number;
  minOpacity?: number;
  [key: string]: unknown;
}

export interface Command {
  type: 'writeTag' | 'navigate' | 'openPopup' | 'closePopup' | 'navigateBack' | 'logout' | 'setParameter' | 'openUrl' | 'recipe';
  tag?: string;
  op?: 'set' | 'toggle' | 'value' | 'increment' | 'momentary';
  value?: Scalar;
  values?: Scalar[];
  step?: number;
  pressValue?: number | boolean;
  releaseValue?: number | boolean;
  maxHoldMs?: number;
  pulseMs?: number;
  min?: number;
  max?: number;
  pageId?: string;
  popupId?: string;
  params?: Record<string, string | number | boolean>;
  position?: 'center' | 'nearComponent';
  modal?: boolean;
  name?: string;
  url?: string;
}

export type Trigger = 'click' | 'doubleClick' | 'pointerEnter' | 'pointerLeave' | 'checked' | 'unchecked' | 'valueCommit';

export interface Action {
  id: string;
  trigger: Trigger;
  timing: 'onDown' | 'onUp' | 'whileDown' | 'momentary';
  intervalMs?: number;
  confirm?: 'none' | 'confirm' | 'confirm_with_reason' | 'confirm_with_password';
  label?: string;
  releaseOnLeave?: boolean;
  requiresOperate?: boolean;
  notify?: boolean;
  command: Command;
}

export interface Component {
  id: string;
  type: string;
  name?: string;
  x: number;
  y: number;
  w: number;
  h: number;
  z?: number;
  rotation?: number;
  pivot?: { x: number; y: number };
  visible?: boolean;
  opacity?: number;
  tooltip?: { enabled?: boolean; showTag?: boolean; showQuality?: boolean; text?: string };
  style?: Style;
  props?: Record<string, unknown>;
  bindings?: Record<string, Binding>;
  dynamics?: Dynamic[];
  actions?: Action[];
  children?: (Component | null)[];
  symbolId?: string;
  symbolVersion?: number;
  params?: Record<string, Scalar>;
}

export interface PageDocument {
  schemaVersion: 1;
  id: string;
  name: string;
  slug?: string;
  kind?: PageKind;
  icon?: string;
  canvas: Canvas;
  parameters: Parameter[];
  components: (Component | null)[];
  popups: string[];
}

export interface SymbolDocument {
  schemaVersion: 1;
  id: string;
  name: string;
  width: number;
  height: number;
  parameters: Parameter[];
  components: (Component | null)[];
}

export interface TagLimits {
  min?: number;
  max?: number;
  step?: number;
  stringLength?: number;
}

export interface AppMachine {
  id: number;
  name: string;
  lineName: string;
}

export type Level = 'none' | 'view' | 'operate';

export interface AppPage {
  id: string;
  name: string;
  slug: string;
  kind: PageKind;
  icon: string;
  version: number;
  level: Level;
  document: PageDocument;
  tagMap: Record<string, number>;
  units: Record<string, string>;
  limits: Record<string, TagLimits>;
  symbols: Record<string, SymbolDocument>;
  machines: AppMachine[];
  draft?: boolean;
  draftRev?: number;
}

export interface MachineTagMap {
  machine: string;
  id: number;
  tags: Record<string, number>;
  units: Record<string, string>;
  limits: Record<string, TagLimits>;
}

export interface NavEntry {
  kind: 'page' | 'folder' | 'divider' | 'heading';
  label: string;
  icon: string;
  pageId?: string;
  slug?: string;
  params?: Record<string, unknown>;
  level?: 'view' | 'operate';
  children?: NavEntry[];
}

export interface Navigation {
  items: NavEntry[];
  home: NavEntry | null;
}

export interface SearchEntry {
  pageId: string;
  slug: string;
  name: string;
  icon?: string;
  machine?: string;
  params?: Record<string, string>;
  tags: { path: string; description?: string; unit?: string }[];
}

export interface RotationEntry {
  pageId: string;
  seconds: number;
  slug?: string;
}

// Sizes the document model allows; a document outside them is not drawn.
export const MAX_COMPONENTS = 5000;
export const MAX_DEPTH = 16;

// Children that are not objects (the schema allows null entries) are dropped.
export function componentsOf(list: (Component | null)[] | undefined): Component[] {
  if (!Array.isArray(list)) return [];
  const out: Component[] = [];
  for (const c of list) if (c && typeof c === 'object' && typeof c.type === 'string') out.push(c);
  return out;
}

// Stacking order: by "z", equal z in document order.
export function byZ(list: Component[]): Component[] {
  return list
    .map((c, i) => ({ c, i }))
    .sort((a, b) => (a.c.z ?? 0) - (b.c.z ?? 0) || a.i - b.i)
    .map((x) => x.c);
}
