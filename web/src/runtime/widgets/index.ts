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
import { lazyWidgets, PRODUCTION_TYPES, RECIPE_TYPES, REPORT_TYPES } from './lazyset';
import { SCENE } from './scene3d';
import { STORED } from './stored';
import { TABLES } from './tables';
import types from '../testdata/component-types.json';

// The 117 types of the document model (shared with the browser tests' fixture page).
export const COMPONENT_TYPES: readonly string[] = types;

// Records, recipes and dashboards load with the first page that shows one.
const PRODUCTION = lazyWidgets(PRODUCTION_TYPES, () => import('./production').then((m) => m.PRODUCTION));
const RECIPE = lazyWidgets(RECIPE_TYPES, () => import('./recipe').then((m) => m.RECIPE));
const REPORTS = lazyWidgets(REPORT_TYPES, () => import('../../reports/LiveReports').then((m) => m.REPORTS));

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
