// Every component type of the document model, by name, with what draws it. Types whose
// data the server does not serve yet draw a labelled placeholder, never nothing.
import type { ReactNode } from 'react';
import { createElement } from 'react';
import { Unavailable, type WidgetProps } from '../Renderer';
import { BASIC } from './basic';
import { CHARTS } from './charts';
import { CONTROLS } from './controls';
import { DISPLAY } from './display';
import { FRAME } from './frame';
import { PROCESS } from './process';
import { SCENE } from './scene3d';
import { TABLES } from './tables';
import types from '../testdata/component-types.json';

// The 117 types of the document model (shared with the browser tests' fixture page).
export const COMPONENT_TYPES: readonly string[] = types;

// Data components whose routes this client does not read yet.
function NeedsServerData({ c }: WidgetProps) {
  return createElement(Unavailable, { c, why: 'Stored data is not available to this screen yet' });
}

export const WIDGETS: Record<string, (w: WidgetProps) => ReactNode> = {
  ...Object.fromEntries(COMPONENT_TYPES.filter((t) => t.startsWith('data.')).map((t) => [t, NeedsServerData])),
  ...BASIC,
  ...DISPLAY,
  ...CONTROLS,
  ...PROCESS,
  ...FRAME,
  ...CHARTS,
  ...TABLES,
  ...SCENE,
};
