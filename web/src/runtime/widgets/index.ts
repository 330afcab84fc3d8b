// Every component type of the document model, by name, with what draws it. Types whose
// data this server does not have draw a placeholder that says so, never nothing.
import type { ReactNode } from 'react';
import type { WidgetProps } from '../context';
import { BASIC } from './basic';
import { CHARTS } from './charts';
import { CONTROLS } from './controls';
import { DISPLAY } from './display';
import { FILTER } from './filter';
import { FRAME } from './frame';
import { LIVE } from './live';
import { PROCESS } from './process';
import { PRODUCTION } from './production';
import { RECIPE } from './recipe';
import { REPORTS } from '../../reports/LiveReports';
import { SCENE } from './scene3d';
import { STORED } from './stored';
import { TABLES } from './tables';
import types from '../testdata/component-types.json';

// The 117 types of the document model (shared with the browser tests' fixture page).
export const COMPONENT_TYPES: readonly string[] = types;

export const WIDGETS: Record<string, (w: WidgetProps) => ReactNode> = {
  ...BASIC,
  ...DISPLAY,
  ...CONTROLS,
  ...PROCESS,
  ...FRAME,
  ...CHARTS,
  ...TABLES,
  ...SCENE,
  ...LIVE,
  ...STORED,
  ...FILTER,
  ...RECIPE,
  ...PRODUCTION,
  ...REPORTS,
};
