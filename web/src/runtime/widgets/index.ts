// Every component type of the document model, by name, with what draws it. Types whose
// data the server does not serve yet draw a labelled placeholder, never nothing.
import type { ReactNode } from 'react';
import { createElement } from 'react';
import { Unavailable, type WidgetProps } from '../Renderer';
import { BASIC } from './basic';
import { CONTROLS } from './controls';
import { DISPLAY } from './display';
import { FRAME } from './frame';
import { PROCESS } from './process';

export const COMPONENT_TYPES = [
  'basic.rect', 'basic.path', 'basic.ellipse', 'basic.line', 'basic.polyline', 'basic.pipe', 'basic.text', 'basic.image', 'basic.group',
  'display.value', 'display.lamp', 'display.gauge', 'display.linearGauge', 'display.bar', 'display.tank', 'display.sparkline',
  'display.datetime', 'display.machineStatus', 'display.oeeTile', 'display.simpleGauge', 'display.neonGauge', 'display.ledStrip',
  'display.valueCard', 'display.progressBar', 'display.shapedTank', 'display.battery', 'display.signal', 'display.compass',
  'display.thermometer', 'display.lcd', 'display.analogClock', 'display.alarmCount', 'display.machineGrid', 'display.infoCard',
  'display.timer', 'display.scene3d',
  'control.powerButton', 'control.stepper', 'control.knob', 'control.button', 'control.toggle', 'control.checkbox',
  'control.multistate', 'control.numericEntry', 'control.slider', 'control.dropdown', 'control.textEntry',
  'data.rangeChart', 'data.compareChart', 'data.snapshotChart', 'data.flowChart', 'data.calendar', 'data.shiftProduction',
  'data.checklist', 'data.manualEntry', 'data.trend', 'data.barChart', 'data.stateTimeline', 'data.xyChart', 'data.analysisChart',
  'data.alarmChart', 'data.table', 'data.dataFilter', 'data.recordCard', 'data.recordTable', 'data.alarmTable', 'data.recipe',
  'data.report', 'data.logbook', 'data.liveReports', 'data.liveTable',
  'process.motor', 'process.pump', 'process.fan', 'process.compressor', 'process.agitator', 'process.valve', 'process.controlValve',
  'process.tank', 'process.vessel', 'process.silo', 'process.conveyor', 'process.heater', 'process.heatExchanger', 'process.cylinder',
  'process.breaker', 'process.instrument',
  'container.panel', 'container.web', 'container.embed', 'container.tabs',
  'nav.menuButton', 'nav.pageTitle',
  'frame.back', 'frame.menuToggle', 'frame.breadcrumb', 'frame.screenTitle', 'frame.favourite', 'frame.logo', 'frame.siteName',
  'frame.alarmCounts', 'frame.alarmBanner', 'frame.sound', 'frame.logbook', 'frame.search', 'frame.split', 'frame.print',
  'frame.fullScreen', 'frame.settings', 'frame.help', 'frame.connection', 'frame.machineStatus', 'frame.userMenu', 'frame.navMenu',
  'frame.update', 'frame.admin',
  'symbol',
] as const;

// Charts and tables over stored data wait for the server's history and table routes.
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
};
